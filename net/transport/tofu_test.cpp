/*
 * Exercises the trust store through its public functions: parsing, sibling file names, formatting,
 * lookups and commits. Tests that touch the disk work in a ScratchDir of their own and judge the
 * outcome by error texts, the bytes in the store and the folder listing from snapshot(). Where
 * nothing may be written, state_of() is taken before the call and expect_untouched() compares
 * afterwards. The last test forks two processes that race for one host, since the lock has to work
 * between processes.
 */
#include "net/transport/tofu.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "net/transport/test_support.hpp"

namespace linkrill::transport {
namespace {

using namespace linkrill::transport::testing;

// Exactly the accepted length; the damaged cases below shorten it to 63 or lengthen it to 65.
const std::string F1 = std::string(64, 'a');
const std::string F2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The digits of F2 in the other case: passing this and expecting F2 shows that fingerprints are
// folded to lower case.
const std::string F2_UPPER = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
// The messages are spelled out again here, so a changed wording in the store makes these tests
// fail.
const std::string kDamaged = "TOFU 信任库格式损坏";
const std::string kDuplicate = "TOFU 信任库有重复主机";
const std::string kReadFailed = "读取 TOFU 信任库失败";
const std::string kInvalid = "无效 TOFU 主机/指纹";

// Content alone would miss a rewrite with equal bytes. A rename brings in another inode, and a
// write in place moves the modification time.
struct FileState {
  Bytes content;
  ino_t inode;
  struct timespec mtime;
};

FileState state_of(const fs::path& p) {
  struct stat st {};
  // EXPECT is needed because ASSERT_* returns without a value, which does not compile in a
  // function that returns one.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return FileState{read_bytes(p), st.st_ino, st.st_mtim};
}

void expect_untouched(const FileState& before, const fs::path& p) {
  FileState after = state_of(p);
  EXPECT_EQ(after.content, before.content);
  EXPECT_EQ(after.inode, before.inode) << "the file was replaced";
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
}

// Each row is a whole store file. Most refusals hinge on one detail: the full-width digit takes
// three bytes, so 61 letters plus that digit pass the length test of 64 and fail on the
// characters.
TEST(TofuStore, ReadingTable) {
  ScratchDir dir;
  using E = std::vector<TofuEntry>;
  const struct {
    const char* name;
    std::string content;
    E entries;         // when text is empty
    std::string text;  // the expected failure
  } cases[] = {
      {"empty file", "", {}, ""},
      {"one line", "h " + F1 + "\n", {{"h", F1}}, ""},
      {"no final line feed", "h " + F1, {{"h", F1}}, ""},
      {"CRLF, tabs, runs and edges of white space",
       "  a.example:3478\t\t" + F1 + " \r\nB.example \t" + F2_UPPER + "\r\n",
       {{"a.example:3478", F1}, {"B.example", F2}},
       ""},
      {"Unicode white space separates", "h\u3000" + F1 + "\u00a0\nk\u2028" + F2 + "\n", {{"h", F1}, {"k", F2}}, ""},
      {"non-ASCII hosts differing in case are distinct",
       "\u00c9 " + F1 + "\n\u00e9 " + F2 + "\n",
       {{"\u00c9", F1}, {"\u00e9", F2}},
       ""},
      {"a line feed alone", "\n", {}, kDamaged},
      {"blank line between entries", "h " + F1 + "\n\nk " + F2 + "\n", {}, kDamaged},
      {"blank line at the end", "h " + F1 + "\n\n", {}, kDamaged},
      {"white space only line", "h " + F1 + "\n \t\r\n", {}, kDamaged},
      {"white space after the last line feed", "h " + F1 + "\n  ", {}, kDamaged},
      {"three fields", "h " + F1 + " extra\n", {}, kDamaged},
      {"one field", F1 + "\n", {}, kDamaged},
      {"letter beyond f", "h " + F1.substr(1) + "g\n", {}, kDamaged},
      {"63 digits", "h " + F1.substr(1) + "\n", {}, kDamaged},
      {"65 digits", "h " + F1 + "a\n", {}, kDamaged},
      {"full-width digits", "h " + F1.substr(3) + "\uff10\n", {}, kDamaged},
      {"duplicate host in another case", "Host.Example " + F1 + "\nhOST.eXAMPLE " + F2 + "\n", {}, kDuplicate},
      {"duplicate host and fingerprint", "h " + F1 + "\nh " + F1 + "\n", {}, kDuplicate},
      {"first bad line decides (duplicate)", "h " + F1 + "\nH " + F1 + "\nbad\n", {}, kDuplicate},
      {"first bad line decides (damage)", "bad\nh " + F1 + "\nh " + F1 + "\n", {}, kDamaged},
      {"invalid UTF-8", "h\xff " + F1 + "\n", {}, kReadFailed},
      {"overlong UTF-8", "h\xc0\xaf " + F1 + "\n", {}, kReadFailed},
      {"UTF-8 surrogate", "h\xed\xa0\x80 " + F1 + "\n", {}, kReadFailed},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The counter gives each row its own store, so a file left by one row cannot change the next.
    const fs::path store = dir / ("store" + std::to_string(n++) + ".txt");
    write_text(store, tc.content);
    auto r = load_tofu_store(store);
    if (tc.text.empty()) {
      // ASSERT leaves the test here, before *r would be read from a failed result.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, tc.entries);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), tc.text) << r.error().message();
      // A damaged store is refused by lookups and commits too, and not rewritten.
      auto lookup = tofu_lookup(store, "h");
      ASSERT_FALSE(lookup);
      EXPECT_EQ(lookup.error().text(), tc.text);
      // Host and fingerprint are valid, so the refusal has to come from loading the store and not
      // from the check of the arguments.
      auto commit = commit_tofu_store(store, "new-host", F1);
      ASSERT_FALSE(commit);
      EXPECT_EQ(commit.error().text(), tc.text);
      EXPECT_EQ(read_text(store), tc.content);
      // The commit had taken the lock before it loaded the store, so a missing lock file shows
      // that the error return released it.
      EXPECT_FALSE(fs::exists(tofu_lock_path(store)));
    }
  }

  // Missing file or folder: empty. A folder in the store's place: unreadable.
  auto missing = load_tofu_store(dir / "no" / "such" / "store.txt");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // This path exists, so it does not count as a missing store; reading it as a file then fails.
  fs::create_directories(dir / "folder.txt");
  auto folder = load_tofu_store(dir / "folder.txt");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), kReadFailed);
}

// The last dot starts the extension unless it is the first character: "..x" is cut to ".", and
// adding ".tofu.lock" gives "..tofu.lock".
TEST(TofuStore, SiblingFileNames) {
  const struct {
    const char* store;
    const char* lock;
  } cases[] = {
      {"signaling-tofu.txt", "signaling-tofu.tofu.lock"},
      {"/var/lib/VANTREL/signaling-tofu.txt", "/var/lib/VANTREL/signaling-tofu.tofu.lock"},
      {"dir.d/store", "dir.d/store.tofu.lock"},
      {"a.b.c", "a.b.tofu.lock"},
      {".hidden", ".hidden.tofu.lock"},
      {"..x", "..tofu.lock"},
      {"a.", "a.tofu.lock"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(tofu_lock_path(tc.store), fs::path(tc.lock)) << tc.store;
  }
  EXPECT_EQ(tofu_pending_path("x/signaling-tofu.txt"), fs::path("x/signaling-tofu.tofu.pending"));
}

TEST(TofuStore, FormatWritesOneSpaceAndLineFeeds) {
  EXPECT_EQ(format_tofu_lines({}), "");
  EXPECT_EQ(format_tofu_lines({{"a", F1}, {"B", F2}}), "a " + F1 + "\nB " + F2 + "\n");
}

TEST(TofuStore, FirstCommitCreatesFolderAndOneLine) {
  ScratchDir dir;
  const fs::path store = dir / "data" / "VANTREL" / "signaling-tofu.txt";
  // Neither the file nor its folder exists yet, and that has to be a success without a value.
  auto none = tofu_lookup(store, "relay.example:443");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // The host keeps its capitals in the file while the digits are lowered; the lookup further down
  // then uses a third spelling.
  ASSERT_TRUE(commit_tofu_store(store, "Relay.Example:443", F2_UPPER));
  EXPECT_EQ(read_text(store), "Relay.Example:443 " + F2 + "\n");
  EXPECT_EQ(snapshot(store.parent_path()).size(), 1u) << "lock or pending file left behind";

  auto found = tofu_lookup(store, "relay.EXAMPLE:443");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, F2);

  // A second host goes behind the first, and the first line stays as it was.
  ASSERT_TRUE(commit_tofu_store(store, "other", F1));
  EXPECT_EQ(read_text(store), "Relay.Example:443 " + F2 + "\nother " + F1 + "\n");
}

TEST(TofuStore, KnownHostSameFingerprintWritesNothing) {
  ScratchDir dir;
  const fs::path store = dir / "signaling-tofu.txt";
  // Written by hand: tab, upper-case digits, CRLF. Must stay exactly so.
  write_text(store, "Relay.Example\t" + F2 + "\r\n");
  const FileState before = state_of(store);
  // Host and digits both differ in case from the file and still count as the stored pair.
  ASSERT_TRUE(commit_tofu_store(store, "relay.example", F2_UPPER));
  expect_untouched(before, store);
  EXPECT_EQ(snapshot(dir.path()).size(), 1u);
}

TEST(TofuStore, MismatchIsRefusedAndFileUnchanged) {
  ScratchDir dir;
  const fs::path store = dir / "signaling-tofu.txt";
  write_text(store, "relay.example " + F1 + "\n");
  const FileState before = state_of(store);
  auto r = commit_tofu_store(store, "RELAY.example", F2_UPPER);
  ASSERT_FALSE(r);
  // The message shows host and new fingerprint as passed, upper case included, but the expected
  // fingerprint as stored.
  EXPECT_EQ(r.error().text(), "已信任的指纹不匹配: RELAY.example 期望 " + F1 + " 实际 " + F2_UPPER);
  expect_untouched(before, store);
  EXPECT_FALSE(fs::exists(tofu_lock_path(store)));
}

TEST(TofuStore, InvalidArgumentsTouchNothing) {
  ScratchDir dir;
  const fs::path store = dir / "nested" / "signaling-tofu.txt";
  // Each row spoils one argument. The ideographic space U+3000 is white space by Unicode alone,
  // and the last fingerprint is 64 characters long but begins with a blank.
  const struct {
    std::string host, fingerprint;
  } cases[] = {
      {"a b", F1},   {"a\tb", F1},        {"", F1},        {"a\u3000b", F1},          {"a\n", F1},
      {"h\xff", F1}, {"h", F1.substr(1)}, {"h", F1 + "a"}, {"h", F1.substr(1) + "g"}, {"h", " " + F1.substr(1)},
  };
  for (const auto& tc : cases) {
    auto r = commit_tofu_store(store, tc.host, tc.fingerprint);
    ASSERT_FALSE(r) << tc.host;
    EXPECT_EQ(r.error().text(), kInvalid);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  }
  // The absent folder shows that the arguments are checked before any directory is created.
  EXPECT_FALSE(fs::exists(dir / "nested"));
}

TEST(TofuStore, LeftoverPendingOrLockBlocksCommits) {
  ScratchDir dir;
  const fs::path store = dir / "signaling-tofu.txt";
  write_text(store, "a " + F1 + "\n");
  const FileState before = state_of(store);

  // Stands for a commit that stopped midway. The next one has to fail without overwriting or
  // removing this file.
  write_text(tofu_pending_path(store), "half-written");
  auto pending = commit_tofu_store(store, "b", F2);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().kind(), ErrorKind::AlreadyExists);
  expect_untouched(before, store);
  EXPECT_EQ(read_text(tofu_pending_path(store)), "half-written");
  EXPECT_FALSE(fs::exists(tofu_lock_path(store)));  // released on the failure path
  // Cleared so that the second half meets the lock file alone.
  fs::remove(tofu_pending_path(store));

  write_text(tofu_lock_path(store), "1\n");  // held by a live process (init)
  auto locked = commit_tofu_store(store, "b", F2);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text(), "无法独占锁 " + tofu_lock_path(store).string() + "（并发操作或未完成事务）");
  expect_untouched(before, store);
  EXPECT_EQ(read_text(tofu_lock_path(store)), "1\n");  // never broken while held
  // Lookups take no lock.
  auto found = tofu_lookup(store, "A");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, F1);
}

TEST(TofuStore, AddingRewritesOlderLinesInWrittenForm) {
  ScratchDir dir;
  const fs::path store = dir / "signaling-tofu.txt";
  // The second line has no line feed; adding text at the end of the file would glue the new entry
  // to it, whereas a full rewrite separates them.
  write_text(store, "  old.example\t\t" + F2_UPPER + "\r\nsecond " + F1);
  ASSERT_TRUE(commit_tofu_store(store, "new.example", F1));
  EXPECT_EQ(read_text(store), "old.example " + F2 + "\nsecond " + F1 + "\nnew.example " + F1 + "\n");
}

// Two processes recording different fingerprints for one new host at once:
// exactly one succeeds and the store holds exactly its fingerprint.
TEST(TofuStore, ConcurrentFirstCommitsRecordOneFingerprint) {
  ScratchDir dir;
  // Each round uses a fresh folder, so the two processes also compete to create it.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const fs::path store = dir / ("round" + std::to_string(round)) / "signaling-tofu.txt";
    const std::string fps[2] = {F1, F2};
    // The pipe is a starting gate: a read blocks until all copies of the write end are closed,
    // which releases both children together.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t kids[2];
    for (int i = 0; i < 2; ++i) {
      kids[i] = ::fork();
      ASSERT_GE(kids[i], 0);
      // The child inherits the write end too and has to close its copy, or its own read would not
      // end. It leaves through _exit, which skips the exit handlers and buffered output copied
      // from the test process.
      if (kids[i] == 0) {
        ::close(go[1]);
        char c;
        (void)::read(go[0], &c, 1);
        ::_exit(commit_tofu_store(store, "relay.example", fps[i]) ? 0 : 1);
      }
    }
    ::close(go[0]);
    ::close(go[1]);  // starts both
    int winners = 0;
    std::string winner;
    for (int i = 0; i < 2; ++i) {
      int status = 0;
      ASSERT_EQ(::waitpid(kids[i], &status, 0), kids[i]);
      // A child that died from a signal has no exit code to count.
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == 0) {
        ++winners;
        winner = fps[i];
      }
    }
    // The loser either cannot take the lock or finds the winner's entry and reports a mismatch;
    // both make it exit with 1.
    ASSERT_EQ(winners, 1);
    EXPECT_EQ(read_text(store), "relay.example " + winner + "\n");
    // The store is the one file left, so neither process leaves a lock or pending file behind.
    EXPECT_EQ(snapshot(store.parent_path()).size(), 1u);
  }
}

}  // namespace
}  // namespace linkrill::transport
