/*
 * Checks the folder helpers as plain functions and the walk against real trees on disk, including
 * links, a pipe, permissions and deep nesting. The system's listing order is not fixed, so most
 * walk results are sorted or put into maps before they are compared, and depth-first order is
 * checked by relative positions and unbroken runs. Limits are tested from both sides where that is
 * cheap, as with 255 and 256 bytes or 9 and 8 entries. No server is contacted, and the remote
 * steps are not exercised here.
 */
#include "net/client/folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "net/server/test_support.hpp"

namespace linkrill::client {
namespace {

namespace fs = std::filesystem;
using server::testing::TempTree;

TEST(CheckCancelled, FlagStates) {
  // nullptr becomes an empty shared_ptr, the case of a transfer that cannot be cancelled.
  EXPECT_TRUE(check_cancelled(nullptr));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(check_cancelled(flag));
  flag->store(true);
  auto r = check_cancelled(flag);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "已取消");
  EXPECT_TRUE(is_cancelled(r.error()));
  EXPECT_FALSE(is_cancelled(Error(ErrorKind::Other, "已取消")));  // the same text from elsewhere
}

TEST(JoinRemotePath, AsGiven) {
  EXPECT_EQ(join_remote_path("", "a.txt"), "a.txt");
  EXPECT_EQ(join_remote_path("docs", "a.txt"), "docs/a.txt");
  // The doubled slash is the expected result: a caller that wants a single one must trim the
  // folder first.
  EXPECT_EQ(join_remote_path("docs/", "a.txt"), "docs//a.txt");
}

// The accepted rows mark the edges of the rules: "COM0" and "COM10" fall outside COM1-9, "a.con"
// has the stem "A", and DEL (0x7f) is not below 32. The row with a zero byte needs its explicit
// length, or the literal would end at "a" and be a valid name.
TEST(ValidateEntryName, Table) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a.txt", true},           {"报告.docx", true},        {std::string(255, 'x'), true},
      {".hidden", true},         {"COM0", true},             {"COM10", true},
      {"a.con", true},           {"con_", true},             {"x\x7f", true},
      {"", false},               {std::string(256, 'x'), false}, {".", false},
      {"..", false},             {"a:b", false},             {"a\\b", false},
      {"a/b", false},            {"a\tb", false},            {std::string("a\0b", 3), false},
      {"end.", false},           {"end ", false},            {"con", false},
      {"CON", false},            {"con.txt", false},         {"Lpt3", false},
      {"aux.tar.gz", false},     {"nUl", false},             {"prn.", false},
      {"com9.log", false},       {"LPT1", false},
  };
  // The quotes make an empty name or a trailing space visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(validate_entry_name(c.name), c.ok) << "'" << c.name << "'";
  // 85 three-byte characters are 255 bytes; one more is too long.
  std::string han;
  for (int i = 0; i < 85; ++i) han += "文";
  EXPECT_TRUE(validate_entry_name(han));
  EXPECT_FALSE(validate_entry_name(han + "文"));
}

// Bytes that form the start of a valid sequence collapse into one mark, while bytes that cannot
// start or continue one get a mark each. So E6 96 gives one, but ED A0 80 gives three, since A0
// may not follow ED.
TEST(Utf8Lossy, EachInvalidPartReplaced) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"文件", "文件"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {"\xE6\x96x", "\xEF\xBF\xBDx"},                      // a cut three-byte sequence is one part
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // overlong: two parts
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

// Whether every entry of `list` under `dir` stands in one run, as a depth
// first walk puts them.
template <class T, class Path>
bool contiguous(const std::vector<T>& list, const std::string& dir, Path path) {
  // The "/" added to `dir` keeps "ab/x" out of "a" and also leaves out the folder "a" itself.
  std::vector<bool> inside;
  for (const auto& e : list) inside.push_back(path(e).starts_with(dir + "/"));
  auto first = std::find(inside.begin(), inside.end(), true);
  // base() of the reverse match is one past the last true flag. Flags 0,1,1,0 give the range 1 to
  // 3, all true; 1,0,1 gives 0 to 3 and fails on the gap. At least one entry must lie under `dir`,
  // otherwise `first` would stand behind `last`.
  auto last = std::find(inside.rbegin(), inside.rend(), true).base();
  return std::all_of(first, last, [](bool b) { return b; });
}

TEST(ListLocalTree, NestedFoldersDepthFirst) {
  TempTree t;
  t.dir("root/empty");
  t.file("root/top.txt", "12345");
  t.file("root/a/one.bin", "1");
  t.file("root/a/b/two.bin", "22");
  t.file("root/a/b/c/three.bin", "333");
  t.file("root/a/side.txt", "");
  t.file("root/z/last.txt", "4444");
  auto tree = list_local_tree(t.at("root"));
  ASSERT_TRUE(tree) << tree.error().message();

  // Keyed by path, so the comparison holds whatever order the system lists in.
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& f : tree->files) sizes[f.path] = f.size;
  EXPECT_EQ(sizes, (std::map<std::string, std::uint64_t>{{"top.txt", 5},
                                                         {"a/one.bin", 1},
                                                         {"a/b/two.bin", 2},
                                                         {"a/b/c/three.bin", 3},
                                                         {"a/side.txt", 0},
                                                         {"z/last.txt", 4}}));
  auto& folders = tree->folders;
  ASSERT_EQ(folders.size(), 5u);
  auto pos = [&](const std::string& f) { return std::find(folders.begin(), folders.end(), f) - folders.begin(); };
  EXPECT_LT(pos("a"), pos("a/b"));
  EXPECT_LT(pos("a/b"), pos("a/b/c"));
  // A name that is not found gets position 5, the size of the list, so a smaller value proves it
  // is there.
  EXPECT_LT(pos("empty"), 5);
  EXPECT_LT(pos("z"), 5);
  auto file_path = [](const LocalFile& f) { return f.path; };
  auto folder_path = [](const std::string& f) { return f; };
  EXPECT_TRUE(contiguous(tree->files, "a", file_path));
  // Files of "a/b" must be unbroken inside the run of "a": a walk that queued subfolders for later
  // could put other files between them.
  EXPECT_TRUE(contiguous(tree->files, "a/b", file_path));
  EXPECT_TRUE(contiguous(folders, "a", folder_path));

  // A trailing separator on the root changes nothing.
  auto again = list_local_tree(t.at("root") + "/");
  ASSERT_TRUE(again);
  // Order is compared here too, on the expectation that an unchanged folder lists the same way
  // twice.
  EXPECT_EQ(again->folders, tree->folders);
  EXPECT_EQ(again->files, tree->files);

  auto empty = list_local_tree(t.at("root/empty"));
  ASSERT_TRUE(empty);
  // The root itself is not an entry of its own tree, so an empty root gives empty lists.
  EXPECT_TRUE(empty->folders.empty());
  EXPECT_TRUE(empty->files.empty());
}

TEST(ListLocalTree, InvalidUtf8NamesReplaced) {
  TempTree t;
  // The size of 2 expected below shows that the walk went down by the real bytes: the replaced
  // text names no file on disk.
  t.file("root/bad\xff/x\xfe.bin", "ab");
  auto tree = list_local_tree(t.at("root"));
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(tree->folders, std::vector<std::string>{"bad\xEF\xBF\xBD"});
  EXPECT_EQ(tree->files, (std::vector<LocalFile>{{"bad\xEF\xBF\xBD/x\xEF\xBF\xBD.bin", 2}}));
}

TEST(ListLocalTree, LinksFollowedCyclesCutOtherKindsLeftOut) {
  TempTree t;
  t.file("root/real/f.txt", "abc");
  t.file("outside/g.txt", "g");
  // Caught at the first meeting, because the root's device and inode are recorded before the walk
  // starts; "real" is therefore not listed a second time below itself.
  t.link("root/real/loop", t.at("root"));     // back to the root
  t.link("root/real/self", t.at("root/real"));
  t.link("root/out", t.at("outside"));         // a folder elsewhere, followed
  // Listed under the link's own name with the target's 3 bytes, since stat follows links.
  fs::create_symlink(t.at("root/real/f.txt"), t.at("root/f-link"));
  fs::create_symlink(t.at("root/nowhere"), t.at("root/dangling"));
  // The walk only stats the pipe and never opens it, so the missing writer cannot block the test.
  ASSERT_EQ(::mkfifo(t.at("root/pipe").c_str(), 0600), 0);

  auto tree = list_local_tree(t.at("root"));
  ASSERT_TRUE(tree) << tree.error().message();
  std::vector<std::string> folders = tree->folders;
  // Sorted, because "real" and "out" may be listed in either order.
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"out", "real"}));
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& f : tree->files) sizes[f.path] = f.size;
  EXPECT_EQ(sizes, (std::map<std::string, std::uint64_t>{{"real/f.txt", 3}, {"out/g.txt", 1}, {"f-link", 3}}));
  // Nothing is left out without a word.
  std::map<std::string, std::string> skipped;
  for (const auto& e : tree->skipped) skipped[e.path] = e.reason;
  EXPECT_EQ(skipped, (std::map<std::string, std::string>{{"real/loop", std::string(kTextSkippedCycle)},
                                                         {"real/self", std::string(kTextSkippedCycle)},
                                                         {"dangling", std::string(kTextSkippedDangling)},
                                                         {"pipe", std::string(kTextSkippedSpecial)}}));
}

// A folder reached a second time through a link beside it (no cycle) is
// walked again with everything in it.
TEST(ListLocalTree, AFolderReachedTwiceIsListedBothTimes) {
  TempTree t;
  t.file("root/a/x.bin", "xy");
  // Both names share one device and inode. Whichever is walked first has left the ancestor list
  // before the other is met, so neither counts as a cycle.
  t.link("root/b", t.at("root/a"));
  auto tree = list_local_tree(t.at("root"));
  ASSERT_TRUE(tree) << tree.error().message();
  std::vector<std::string> folders = tree->folders;
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"a", "b"}));
  std::vector<LocalFile> files = tree->files;
  std::sort(files.begin(), files.end(), [](const auto& l, const auto& r) { return l.path < r.path; });
  EXPECT_EQ(files, (std::vector<LocalFile>{{"a/x.bin", 2}, {"b/x.bin", 2}}));
  EXPECT_TRUE(tree->skipped.empty());
}

// Links can make a small tree look huge: the walk stops at its bound.
TEST(ListLocalTree, EntriesAreBounded) {
  TempTree t;
  t.file("root/a/one", "1");
  t.file("root/a/two", "2");
  t.link("root/b", t.at("root/a"));
  t.link("root/c", t.at("root/a"));
  // Three folders with two files each make 3 + 6 = 9 entries. A bound of 9 is met exactly and
  // passes; with 8 the ninth entry fails the walk.
  EXPECT_TRUE(list_local_tree(t.at("root"), 9));
  auto r = list_local_tree(t.at("root"), 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "本地目录条目过多（超过 8 个）");
}

TEST(ListLocalTree, UnreadableFolder) {
  TempTree t;
  auto missing = list_local_tree(t.at("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("读取目录 " + t.at("none") + ": ")) << missing.error().message();
  // The kind must survive the added context, so that callers can still tell a missing folder from
  // other failures.
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));

  // Root ignores the permission bits, so the locked folder would open; the missing folder above
  // has been checked by then.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  t.file("root/locked/x", "x");
  fs::permissions(t.at("root/locked"), fs::perms::none);
  // Stat on "locked" still works, as it needs rights on the parent only. The failure comes from
  // opening its listing and ends the whole walk instead of adding a skipped entry.
  auto r = list_local_tree(t.at("root"));
  // Restored before the assertions, because a failed ASSERT returns at once and would leave the
  // folder locked.
  fs::permissions(t.at("root/locked"), fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("读取目录 " + t.at("root/locked") + ": ")) << r.error().message();
  EXPECT_TRUE(r.error().is(ErrorKind::PermissionDenied));
}

TEST(ListLocalTree, DepthIsBounded) {
  TempTree t;
  std::string rel = "root";
  // This nests 513 folders. The 512th is met with 512 listings open, which is the limit, so the
  // walk fails there. One-letter names keep the full path short enough to create in one call.
  for (std::size_t i = 0; i < kMaxWalkDepth + 1; ++i) rel += "/d";
  fs::create_directories(t.at(rel));
  auto r = list_local_tree(t.at("root"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(std::string(kTextWalkTooDeep))) << r.error().message();
}

}  // namespace
}  // namespace linkrill::client
