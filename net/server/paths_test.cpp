/*
 * Checks request paths first as plain text and then against folders on disk. The text tests
 * compare the segments, or the exact error with its carried text, that one input gives. The
 * Resolver tests use a fixture that lays out folders, files and links and builds a context with
 * shares over them. They then pass request texts through that context and look at the path, at
 * whether its folder could be opened, or at the refusal. GoogleTest constructs a new fixture
 * object for each test, so the context one test uses is not handed to the next.
 */
#include "net/server/paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "net/server/context.hpp"
#include "net/server/test_support.hpp"

namespace linkrill::server {
namespace {

using testing::TempTree;
using K = PathError::Kind;
using Segs = std::vector<std::string>;

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A path of exactly `bytes` bytes made of segments of at most 255 bytes.
std::string path_of(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    if (!out.empty()) out += '/';
    // The separator counts towards the total: for 4096, twenty segments of 200 and 19 slashes give
    // 4019, one more slash 4020, and the last segment gets the remaining 76. When only the slash
    // fits, as for 201, the segment is empty and the path ends in a slash.
    out += std::string(std::min<std::size_t>(200, bytes - out.size()), 'p');
  }
  return out;
}

struct ParseCase {
  std::string text;
  // Either the segments expected on success or the whole error, so a row also pins the carried
  // text and not just the kind.
  std::variant<Segs, PathError> want;
};

TEST(ParseRequestPath, Table) {
  const std::string zh40 = repeat("中", 40);
  // Only 86 characters, yet over the 255 bytes a segment may have, so its row shows that the limit
  // counts bytes.
  const std::string zh86 = repeat("中", 86);  // 258 bytes
  // Carried text is cut by characters, to 32 for Absolute (the slash and 31 more) and 16 for
  // BadSegment. One character before a colon makes the text Absolute, two make a BadSegment. NUL
  // outranks Absolute, as "/a\0" shows; those rows pass a length because a plain literal would end
  // at the NUL.
  const ParseCase cases[] = {
      {"", Segs{}},
      {"a/", Segs{"a"}},
      {"a//b/./c/", Segs{"a", "b", "c"}},
      {"a\\b\\\\", Segs{"a", "b"}},
      {"照片/2024", Segs{"照片", "2024"}},
      {"/", PathError{K::Absolute, "/"}},
      {"///", PathError{K::Absolute, "///"}},
      {"\\share", PathError{K::Absolute, "\\share"}},
      {"x:y", PathError{K::Absolute, "x:y"}},
      {"C:\\data", PathError{K::Absolute, "C:\\data"}},
      {"/" + zh40, PathError{K::Absolute, "/" + repeat("中", 31)}},
      {std::string("a\0b", 3), PathError{K::NullByte, ""}},
      {std::string("/a\0", 3), PathError{K::NullByte, ""}},
      {"a/../b", PathError{K::BadSegment, ".."}},
      {"..", PathError{K::BadSegment, ".."}},
      {"a/.../b", PathError{K::BadSegment, "..."}},
      {"ab:c", PathError{K::BadSegment, "ab:c"}},
      {"a/b ", PathError{K::BadSegment, "b "}},
      {"a/b./c", PathError{K::BadSegment, "b."}},
      {"dir/" + repeat("x", 30) + "?", PathError{K::BadSegment, repeat("x", 16)}},
      {"a|b", PathError{K::BadSegment, "a|b"}},
      {"tab\there", PathError{K::BadSegment, "tab\there"}},
      {"del\x7f", PathError{K::BadSegment, "del\x7f"}},
      {"c1\xc2\x85x", PathError{K::BadSegment, "c1\xc2\x85x"}},
      {"nbsp\xc2\xa0ok", Segs{"nbsp\xc2\xa0ok"}},
      {repeat("s", 255), Segs{repeat("s", 255)}},
      {repeat("s", 256), PathError{K::BadSegment, repeat("s", 16)}},
      {zh86, PathError{K::BadSegment, repeat("中", 16)}},
      {zh86 + "/" + zh86 + "?", PathError{K::BadSegment, repeat("中", 16)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_request_path(c.text);
    if (std::holds_alternative<Segs>(c.want)) {
      // ASSERT leaves the test function on failure, so the dereference below is reached only with
      // a value, and later rows do not run.
      ASSERT_TRUE(got) << got.error().describe();
      EXPECT_EQ(*got, std::get<Segs>(c.want));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), std::get<PathError>(c.want)) << got.error().describe();
    }
  }
}

// The segments stay under their own limit of 255 bytes, so only the total can cause a refusal.
// With "//" the accepted text has 4098 bytes, while 4097 bytes without trailing separators are
// refused.
TEST(ParseRequestPath, WholePathLimitCountsAfterTrailingSeparators) {
  std::string exact = path_of(4096);
  ASSERT_EQ(exact.size(), 4096u);
  auto ok = parse_request_path(exact + "//");
  ASSERT_TRUE(ok);
  std::string over = path_of(4097);
  auto refused = parse_request_path(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (PathError{K::BadSegment, repeat("p", 16)}));
}

TEST(PathError, MessagesAndDiagnostics) {
  EXPECT_EQ((PathError{K::Absolute, "/x"}).message(), "不允许的绝对路径: /x");
  EXPECT_EQ((PathError{K::BadSegment, ".."}).message(), "不允许的路径段: ..");
  EXPECT_EQ((PathError{K::BadSegment, ".."}).describe(), "BadSegment(\"..\")");
  EXPECT_EQ((PathError{K::Escape, ""}).message(), "路径超出服务根目录");
  EXPECT_EQ((PathError{K::NullByte, ""}).message(), "路径中包含 NUL");
  EXPECT_EQ((PathError{K::UnsafeLink, ""}).message(), "路径包含链接或不可安全访问的目录");
  EXPECT_EQ((PathError{K::Empty, ""}).message(), "路径为空");
  // Three characters here are seven bytes (3 + 3 + 1), so a cut by bytes would split the second
  // one.
  EXPECT_EQ(truncate_chars("中文abc", 3), "中文a");
  EXPECT_EQ(truncate_chars("ab", 5), "ab");
}

class Resolver : public ::testing::Test {
 protected:
  // Must stay the first member: the initializers below call it, and members are initialized in
  // declaration order.
  TempTree t;
  std::string def = t.dir("default");
  std::string docs = t.dir("docs_real");
  std::string outside = t.dir("outside");
  void SetUp() override {
    t.file("outside/secret.txt", "secret");
    t.file("docs_real/sub/f.txt", "f");
    t.link("docs_real/lnk", outside);
    t.link("docs_real/sub/dangling", t.at("nowhere"));
    t.link("share_link", docs);
    t.dir("default/other");
  }
  // Built before SetUp runs, so share_link does not exist yet at this point. The second "docs"
  // tests duplicate aliases, and "ghost" is a read-only alias without a share.
  std::shared_ptr<FileServiceContext> ctx = testing::make_context(
      def, {{"docs", docs}, {"docs", t.at("outside")}, {"viadlink", t.at("share_link")}}, {"docs", "ghost"});

  PathResult<ResolvedPath> resolve(const std::string& text) { return resolve_request_path(*ctx, text); }
};

TEST_F(Resolver, ShareDefaultAndMissingTargets) {
  struct Case {
    std::string text, path;
    // Resolving succeeds in both cases; this tells whether the folder holding the last name could
    // be opened.
    bool dir_open;
  };
  const Case cases[] = {
      {"", def, true},
      {"docs", docs, true},
      {"docs/sub/f.txt", docs + "/sub/f.txt", true},
      {"docs/sub/new.txt", docs + "/sub/new.txt", true},   // not there yet: resolves
      {"docs/nope/new.txt", docs + "/nope/new.txt", false},  // a missing folder on the way
      {"docs/sub/f.txt/x", docs + "/sub/f.txt/x", false},  // a file on the way
      {"other/f.txt", def + "/other/f.txt", true},  // no share called other
      {"Docs", def + "/Docs", true},                // aliases match case-sensitively
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = resolve(c.text);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->dir.valid(), c.dir_open);
  }
  // The first share of a duplicated alias wins.
  auto dup = resolve("docs/secret.txt");
  ASSERT_TRUE(dup);
  // secret.txt exists only in the second share's folder, so the alias alone decides and a missing
  // file does not move the search on.
  EXPECT_EQ(dup->path, docs + "/secret.txt");
}

TEST_F(Resolver, LinksBelowTheRootAreRefused) {
  for (const char* text : {"docs/lnk", "docs/lnk/secret.txt", "docs/lnk/nothing/deeper", "docs/sub/dangling"}) {
    SCOPED_TRACE(text);
    auto r = resolve(text);
    ASSERT_FALSE(r);
    // A dangling link is refused too, not taken for a missing name that could be created.
    EXPECT_EQ(r.error().kind, K::UnsafeLink);
  }
  // A share whose own path leads through a link is refused whole: whoever
  // may change the folder above it may have put the link there.
  for (const char* text : {"viadlink", "viadlink/sub", "viadlink/lnk/secret.txt"}) {
    SCOPED_TRACE(text);
    auto r = resolve(text);
    ASSERT_FALSE(r);
    // The root is judged before the segments below it, so even the text with lnk in it reports
    // RootChanged and not UnsafeLink.
    EXPECT_EQ(r.error(), (PathError{K::RootChanged, "viadlink"}));
  }
  // Lexical refusals come before any file-system check.
  auto lexical = resolve("docs/lnk/../x");
  ASSERT_FALSE(lexical);
  EXPECT_EQ(lexical.error().kind, K::BadSegment);
}

// A root that is another folder than the one the context was built with is
// refused; one that is gone reaches nothing and is not.
TEST_F(Resolver, ARootMustStayTheFolderItWas) {
  ASSERT_EQ(::rename(def.c_str(), t.at("default.orig").c_str()), 0);
  auto gone = resolve("other");
  ASSERT_TRUE(gone) << gone.error().describe();
  EXPECT_FALSE(gone->dir.valid());
  // The original folder still exists as default.orig, so the new one at the old path cannot have
  // the same inode on that file system.
  t.dir("default/other");
  auto swapped = resolve("other");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(), "共享目录已被替换，拒绝访问");
  // rmdir takes only empty folders, so the inner one goes first.
  ASSERT_EQ(::rmdir(t.at("default/other").c_str()), 0);
  ASSERT_EQ(::rmdir(def.c_str()), 0);
  // A rename keeps the inode, so the recorded identity matches again and the same context accepts
  // the root.
  ASSERT_EQ(::rename(t.at("default.orig").c_str(), def.c_str()), 0);
  auto back = resolve("other");
  ASSERT_TRUE(back) << back.error().describe();
  EXPECT_TRUE(back->dir.valid());
}

TEST_F(Resolver, ShareRootAndReadOnlyTests) {
  struct Case {
    std::string text;
    bool root, read_only;
  };
  // Both tests go by the alias in the text: viadlink counts as a share root though it cannot be
  // resolved, and is not read-only though its link points at the docs folder. ghost/x is read-only
  // without any such share. Texts that do not parse, such as "/" and "docs/../x", answer false to
  // both.
  const Case cases[] = {
      {"", true, false},           {"docs", true, true},        {"docs/", true, true},
      {"docs/sub", false, true},   {"viadlink", true, false},   {"ghost/x", false, true},
      {"other", false, false},     {"/", false, false},         {"docs/../x", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_share_root(*ctx, c.text), c.root);
    EXPECT_EQ(is_read_only_share(*ctx, c.text), c.read_only);
  }
}

TEST_F(Resolver, CheckPathComponent) {
  // An O_PATH descriptor is enough as the starting folder for *at calls.
  UniqueFd d(::open(docs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(check_path_component(d.get(), "sub"));
  EXPECT_TRUE(check_path_component(d.get(), "missing"));
  EXPECT_FALSE(check_path_component(d.get(), "lnk"));
  // A name the file system cannot hold is no link: it is refused as too long.
  const std::string long_name = std::string(300, 'n');
  auto too_long = check_path_component(d.get(), long_name);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), (PathError{PathError::Kind::BadSegment, std::string(16, 'n')}));
}

TEST_F(Resolver, OpenRegularFileRefusesSpecialFilesAtOnce) {
  ASSERT_EQ(::mkfifo((docs + "/pipe").c_str(), 0600), 0);
  auto fifo = resolve("docs/pipe");
  // Resolving accepts the FIFO, since it is no link; the file type is judged only on opening.
  ASSERT_TRUE(fifo);
  auto opened = open_regular_file(*fifo);  // would block forever without a writer if opened blocking
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "不是普通文件，拒绝打开");
  auto dir = resolve("docs/sub");
  EXPECT_FALSE(open_regular_file(*dir));
  auto file = resolve("docs/sub/f.txt");
  auto fd = open_regular_file(*file);
  ASSERT_TRUE(fd);
  char c = 0;
  // Reading a byte shows that the descriptor is open for reading, which an O_PATH one would not
  // be.
  EXPECT_EQ(::read(fd->get(), &c, 1), 1);
  EXPECT_EQ(c, 'f');
}

TEST(ShareAliases, AliasRule) {
  std::vector<Share> in;
  for (const char* alias : {"docs", "照片", "a/b", "", "..", "x:", "C:\\data", "docs/", "./docs", "docs"})
    in.push_back({alias, "/srv/" + std::string(alias)});
  auto kept = validate_share_aliases(in);
  std::vector<std::string> aliases;
  for (const auto& s : kept) aliases.push_back(s.alias);
  // What is kept parses to exactly one segment: "a/b" has two, the empty alias none, and "..",
  // "x:" and "C:\\data" are dropped as well. Spelling, order and duplicates are left as given, so
  // "docs/" is not shortened and "docs" appears twice.
  EXPECT_EQ(aliases, (std::vector<std::string>{"docs", "照片", "docs/", "./docs", "docs"}));
  EXPECT_EQ(build_readonly_aliases({"a", "b", "a"}), (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace linkrill::server
