#include "net/server/file_ops.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "net/server/context.hpp"
#include "net/server/test_support.hpp"
#include "net/server/tree_walk.hpp"

namespace linkrill::server {
namespace {

using testing::b3sum;
using testing::open_descriptors;
using testing::slurp;
using testing::TempTree;
namespace fs = std::filesystem;

std::vector<std::string> names(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Expects a failure whose outermost message is `text`.
template <class T>
void expect_refused(const Result<T>& r, const std::string& text) {
  ASSERT_FALSE(r) << "expected: " << text;
  EXPECT_EQ(r.error().text(), text) << r.error().message();
}


// A process of its own, as `uid`, that watches `folder` (once it exists)
// and calls `swap` with the full name of each entry made in it, the moment
// inotify shows it; it has started once `ready` exists, and is killed when
// the handle goes. Only plain system calls run in it.
struct Racer {
  pid_t pid = -1;
  Racer(const Racer&) = delete;
  explicit Racer(pid_t p) : pid(p) {}
  ~Racer() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};
template <class Swap>
std::unique_ptr<Racer> race_as(uid_t uid, const std::string& ready, const std::string& folder, Swap swap) {
  const pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    const int in = ::inotify_init1(0);
    ::close(::open(ready.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    int watch = -1;
    while (watch < 0) watch = ::inotify_add_watch(in, folder.c_str(), IN_CREATE);
    alignas(inotify_event) char buf[65536];
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->len > 0) {
          char target[4096];
          const std::size_t dir_len = folder.size(), name_len = std::strlen(ev->name);
          std::memcpy(target, folder.c_str(), dir_len);
          target[dir_len] = '/';
          std::memcpy(target + dir_len + 1, ev->name, name_len + 1);
          swap(static_cast<const char*>(target));
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
  auto racer = std::make_unique<Racer>(pid);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!fs::exists(ready)) return nullptr;
  return racer;
}

class FileOps : public ::testing::Test {
 protected:
  TempTree t;
  std::string def = t.dir("default");
  std::string docs = t.dir("docs");
  std::string pub = t.dir("pub");
  std::string outside = t.dir("outside");
  std::shared_ptr<FileServiceContext> ctx =
      testing::make_context(def, {{"docs", docs}, {"pub", pub}, {"docs2", docs}}, {"pub"});
  void SetUp() override {
    t.file("outside/secret.txt", "secret");
    t.file("outside/deep/keep.txt", "keep");
  }
  // The outside folder is exactly what SetUp put there.
  void expect_outside_untouched() {
    EXPECT_EQ(slurp(outside + "/secret.txt"), "secret");
    EXPECT_EQ(slurp(outside + "/deep/keep.txt"), "keep");
    std::size_t count = 0;
    for (auto it = fs::recursive_directory_iterator(outside); it != fs::recursive_directory_iterator(); ++it) ++count;
    EXPECT_EQ(count, 3u);
  }
};

TEST_F(FileOps, ListRootAndFolders) {
  auto roots = list_directory(*ctx, "");
  ASSERT_TRUE(roots);
  EXPECT_EQ(names(*roots), (std::vector<std::string>{"docs", "pub", "docs2"}));
  EXPECT_TRUE((*roots)[0].is_dir);
  EXPECT_GT((*roots)[0].modified_ms, 0u);
  EXPECT_TRUE(list_directory(*ctx, "/"));

  for (const char* n : {"b2", "A", "b10", "a", "B"}) t.file(std::string("docs/") + n, "12345");
  t.dir("docs/sub");
  t.link("docs/to_sub", docs + "/sub");
  auto listed = list_directory(*ctx, "docs");
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"A", "B", "a", "b10", "b2", "sub", "to_sub"}));
  EXPECT_EQ((*listed)[0].size, 5u);
  EXPECT_FALSE((*listed)[0].is_dir);
  EXPECT_TRUE((*listed)[5].is_dir);
  EXPECT_EQ((*listed)[5].size, 0u);
  EXPECT_TRUE((*listed)[6].is_dir);  // links show what they point to

  // Without shares the root is the default folder, and "/" is absolute.
  auto plain = testing::make_context(docs, {});
  auto own = list_directory(*plain, "");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->size(), 7u);
  expect_refused(list_directory(*plain, "/"), "不允许的绝对路径: /");
  expect_refused(list_directory(*ctx, "docs/missing"), "打开目录 " + docs + "/missing");
  expect_refused(list_directory(*ctx, "docs/to_sub"), "路径包含链接或不可安全访问的目录");
}

// Every entry is listed, also one no request path can name again: bytes
// that are not text show as U+FFFD, and such a name is refused when asked
// for, never silently answered with another file.
TEST_F(FileOps, ListShowsEveryNameAndRefusesTheUnaddressableOnes) {
  for (const char* n : {"ok.txt", "back\\slash", "trail.", "trail ", "co:lon", "ctl\x01", "c1\xc2\x85",
                        "bad\xff" "utf8", "over\xc0\xaf", "中文.txt"})
    t.file(std::string("docs/") + n);
  auto listed = list_directory(*ctx, "docs");
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"back\\slash", "bad\uFFFDutf8", "c1\xc2\x85", "co:lon",
                                                      "ctl\x01", "ok.txt", "over\uFFFD\uFFFD", "trail ", "trail.",
                                                      "中文.txt"}));
  struct Case {
    std::string name;
    std::string refusal;
  } cases[] = {{"trail.", "不允许的路径段: trail."},
               {"trail ", "不允许的路径段: trail "},
               {"co:lon", "不允许的路径段: co:lon"},
               {"ctl\x01", "不允许的路径段: ctl\x01"},
               {"c1\xc2\x85", "不允许的路径段: c1\xc2\x85"},
               {"bad\uFFFDutf8", "读取元数据 " + docs + "/bad\uFFFDutf8"}};
  for (const auto& c : cases) expect_refused(stat_entry(*ctx, "docs/" + c.name), c.refusal);
}

TEST_F(FileOps, ListFailsOnAnEntryWithoutMetadata) {
  t.file("docs/a.txt");
  ::symlink((docs + "/nowhere").c_str(), (docs + "/dangling").c_str());
  expect_refused(list_directory(*ctx, "docs"), "读取元数据 " + docs + "/dangling");
}

TEST_F(FileOps, Stat) {
  t.file("docs/f.txt", "abc");
  auto root = stat_entry(*ctx, "docs");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "docs");  // the folder's own name, not the alias
  auto viaother = stat_entry(*ctx, "docs2");
  ASSERT_TRUE(viaother);
  EXPECT_EQ(viaother->name, "docs");
  auto file = stat_entry(*ctx, "docs/f.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, (FileEntry{"f.txt", false, 3, file->modified_ms}));
  auto slash = testing::make_context("/", {});
  auto top = stat_entry(*slash, "");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->name, "/");
  expect_refused(stat_entry(*ctx, "docs/none"), "读取元数据 " + docs + "/none");
}

TEST_F(FileOps, Mkdir) {
  ASSERT_TRUE(make_directory(*ctx, "docs/a/b/c"));
  EXPECT_TRUE(fs::is_directory(docs + "/a/b/c"));
  EXPECT_TRUE(make_directory(*ctx, "docs/a/b"));
  t.file("docs/file");
  expect_refused(make_directory(*ctx, "docs/file"), "创建目录 " + docs + "/file");
  expect_refused(make_directory(*ctx, "docs/file/x"), "创建目录 " + docs + "/file/x");
  t.link("docs/out", outside);
  expect_refused(make_directory(*ctx, "docs/out/new"), "路径包含链接或不可安全访问的目录");
  expect_outside_untouched();
}

TEST_F(FileOps, RemoveChecksInOrder) {
  for (const char* p : {"", "docs", "docs/", "docs2\\"})
    expect_refused(remove_path(*ctx, p, true), "不能删除共享目录本身——请进入目录后删除其中的内容");
  expect_refused(remove_path(*ctx, "docs/../x", false), "不允许的路径段: ..");
  expect_refused(remove_path(*ctx, "docs/none", false), "目标不存在 " + docs + "/none");
  t.file("docs/full/f");
  expect_refused(remove_path(*ctx, "docs/full", false), "目录非空（需 recursive）");
  t.dir("docs/empty");
  EXPECT_TRUE(remove_path(*ctx, "docs/empty", false));
  EXPECT_TRUE(remove_path(*ctx, "docs/full/f", false));
  EXPECT_FALSE(fs::exists(docs + "/full/f"));
  EXPECT_FALSE(fs::exists(docs + "/empty"));
}

TEST_F(FileOps, RecursiveRemoveNeverFollowsLinks) {
  t.file("docs/tree/a/b/c.txt");
  t.link("docs/tree/a/to_outside", outside);
  ::symlink((outside + "/secret.txt").c_str(), (docs + "/tree/secret_link").c_str());
  ::mkfifo((docs + "/tree/pipe").c_str(), 0600);
  ASSERT_TRUE(remove_path(*ctx, "docs/tree", true));
  EXPECT_FALSE(fs::exists(fs::symlink_status(docs + "/tree")));
  expect_outside_untouched();
}

TEST_F(FileOps, CopyChecksInOrder) {
  t.file("docs/f.txt", "data");
  t.file("docs/other.txt", "other");
  t.dir("docs/d/inner");
  struct Case {
    std::string from, to, text;
  };
  const Case cases[] = {
      {"", "docs/x", "源路径为空"},
      {"docs/f.txt", "", "目标为共享目录本身——请指定其下的完整路径"},
      {"docs/f.txt", "pub/", "目标为共享目录本身——请指定其下的完整路径"},
      {"/abs", "docs/x", "不允许的绝对路径: /abs"},
      {"docs/f.txt", "docs/a?", "不允许的路径段: a?"},
      {"docs/f.txt", "docs//f.txt", "源与目标相同（拒绝原地复制）"},
      {"docs/none", "docs/x", "源不存在: " + docs + "/none"},
      {"docs/f.txt", "docs/other.txt", "目标已存在（拒绝覆盖）: " + docs + "/other.txt"},
      {"docs/f.txt", "docs/nodir/x", "目标父目录不存在（不隐式创建）"},
      {"docs/d", "docs/d/inner/copy", "不能把目录复制进自身内部"},
      {"docs/d", "docs2/d/inner/copy", "不能把目录复制进自身内部"},  // the same folder by another alias
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    expect_refused(copy_path(*ctx, c.from, c.to), c.text);
  }
  EXPECT_FALSE(fs::exists(docs + "/d/inner/copy"));
}

TEST_F(FileOps, CopyFileAndTree) {
  t.file("docs/f.txt", "data");
  ::chmod((docs + "/f.txt").c_str(), 0640);
  ASSERT_TRUE(copy_path(*ctx, "docs/f.txt", "pub/f.txt"));
  EXPECT_EQ(slurp(pub + "/f.txt"), "data");
  EXPECT_EQ(fs::status(pub + "/f.txt").permissions(), fs::perms(0640));

  t.file("docs/tree/a/b.txt", "b");
  t.dir("docs/tree/empty");
  t.link("docs/tree/a/out", outside);
  ::symlink((outside + "/secret.txt").c_str(), (docs + "/tree/secret").c_str());
  ASSERT_TRUE(copy_path(*ctx, "docs/tree", "pub/tree"));
  EXPECT_EQ(slurp(pub + "/tree/a/b.txt"), "b");
  EXPECT_TRUE(fs::is_directory(pub + "/tree/empty"));
  // Links arrive as links with the same text; no outside content was copied.
  EXPECT_TRUE(fs::is_symlink(pub + "/tree/a/out"));
  EXPECT_EQ(fs::read_symlink(pub + "/tree/a/out"), outside);
  EXPECT_TRUE(fs::is_symlink(pub + "/tree/secret"));
  EXPECT_FALSE(fs::exists(pub + "/tree/a/out/secret.txt") && !fs::is_symlink(pub + "/tree/a/out"));
  std::size_t regular = 0;
  for (auto it = fs::recursive_directory_iterator(pub + "/tree"); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && !it->is_symlink()) ++regular;
  EXPECT_EQ(regular, 1u);
  expect_outside_untouched();
}

// Run as root, a copied set-user-id program would become root's own.
TEST_F(FileOps, CopiesDropSetIdBits) {
  t.file("docs/prog", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((docs + "/prog").c_str(), 06755), 0);
  t.file("docs/group/prog", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((docs + "/group/prog").c_str(), 04755), 0);
  ASSERT_EQ(::chmod((docs + "/group").c_str(), 02755), 0);
  ASSERT_TRUE(copy_path(*ctx, "docs/prog", "pub/prog"));
  ASSERT_TRUE(copy_path(*ctx, "docs/group", "pub/group"));
  for (const char* p : {"/prog", "/group", "/group/prog"}) {
    struct ::stat st {};
    ASSERT_EQ(::stat((pub + p).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
  }
}

// A chain of folders "d" below `top`, `levels` in all counting `top`.
std::string chain(const std::string& top, std::size_t levels) {
  std::string p = top;
  for (std::size_t i = 1; i < levels; ++i) p += "/d";
  return p;
}

// Any tree the service lets a peer make can be copied and removed, with a
// bounded number of descriptors open; Mkdir and Move refuse deeper ones.
TEST_F(FileOps, DeepTreesAreWalkedWithFewDescriptorsAndNoDeeperOnesAreMade) {
  const std::string too_deep = "目录层级过深（超过 " + std::to_string(kMaxTreeDepth) + " 层）";
  const std::string deepest = chain("docs/a", kMaxTreeDepth);
  ASSERT_TRUE(make_directory(*ctx, deepest));
  expect_refused(make_directory(*ctx, deepest + "/d"), too_deep);
  t.file(deepest + "/leaf.txt", "leaf");
  t.file(chain("docs/a", 500) + "/mid.txt", "mid");

  // Far fewer descriptors than levels are enough for the walks.
  struct ::rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const std::size_t fds = open_descriptors();
  struct ::rlimit few = old;
  few.rlim_cur = fds + 48;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  auto copied = copy_path(*ctx, "docs/a", "docs/b");
  Result<void> removed = copied;
  if (copied) {
    EXPECT_EQ(slurp(t.at(chain("docs/b", kMaxTreeDepth) + "/leaf.txt")), "leaf");
    EXPECT_EQ(slurp(t.at(chain("docs/b", 500) + "/mid.txt")), "mid");
    removed = remove_path(*ctx, "docs/b", true);
  }
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(copied) << copied.error().message();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(docs + "/b"));
  EXPECT_EQ(open_descriptors(), fds);

  // A copy or a move that would nest it one level deeper is refused; one
  // that keeps its depth, in this root or another, goes through.
  ASSERT_TRUE(make_directory(*ctx, "docs/m"));
  auto nested_copy = copy_path(*ctx, "docs/a", "docs/m/a");
  expect_refused(nested_copy, "复制目录 " + docs + "/a → " + docs + "/m/a");
  EXPECT_EQ(nested_copy.error().cause()->text(), too_deep);
  ASSERT_TRUE(remove_path(*ctx, "docs/m/a", true));
  expect_refused(move_path(*ctx, "docs/a", "docs/m/a"), too_deep);
  ASSERT_TRUE(move_path(*ctx, "docs/a", "docs/z"));
  ASSERT_TRUE(move_path(*ctx, "docs/z", "pub/z"));
  EXPECT_EQ(slurp(t.at(chain("pub/z", kMaxTreeDepth) + "/leaf.txt")), "leaf");
  ASSERT_TRUE(remove_path(*ctx, "pub/z", true));
  EXPECT_FALSE(fs::exists(pub + "/z"));
}

// A tree made deeper than any walk goes, by hand on the server, is refused
// with a clear text instead of exhausting anything.
TEST_F(FileOps, TreesDeeperThanAWalkGoesAreRefused) {
  const std::size_t levels = kMaxWalkDepth + 1;
  UniqueFd top(::open(docs.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(::mkdirat(top.get(), "w", 0755), 0);
  UniqueFd cur(::openat(top.get(), "w", O_RDONLY | O_DIRECTORY));
  UniqueFd half;
  for (std::size_t i = 1; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(cur.get(), "d", 0755), 0);
    if (i == levels / 2) half = UniqueFd(::fcntl(cur.get(), F_DUPFD_CLOEXEC, 0));
    cur = UniqueFd(::openat(cur.get(), "d", O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(cur.valid());
  }
  auto removed = remove_path(*ctx, "docs/w", true);
  expect_refused(removed, "递归删除 " + docs + "/w");
  EXPECT_EQ(removed.error().cause()->text(), "目录层级过深（超过 " + std::to_string(kMaxWalkDepth) + " 层）");
  // Cut in two, each half is removed.
  ASSERT_EQ(::renameat(half.get(), "d", top.get(), "cut"), 0);
  EXPECT_TRUE(remove_path(*ctx, "docs/w", true));
  EXPECT_TRUE(remove_path(*ctx, "docs/cut", true));
  EXPECT_FALSE(fs::exists(docs + "/w"));
  EXPECT_FALSE(fs::exists(docs + "/cut"));
}

// A stop requested before a long operation's next piece ends it there.
TEST_F(FileOps, LongOperationsStopWhenAsked) {
  t.file("docs/tree/a.txt", "a");
  t.file("docs/tree/sub/b.txt", "b");
  std::stop_source stop;
  stop.request_stop();
  auto kind = [](const auto& r) { return r ? std::string("ok") : std::string(kind_name(r.error().kind())); };
  const std::string cancelled(kind_name(ErrorKind::Cancelled));
  EXPECT_EQ(kind(copy_path(*ctx, "docs/tree", "pub/tree", stop.get_token())), cancelled);
  EXPECT_EQ(kind(copy_path(*ctx, "docs/tree/a.txt", "pub/a.txt", stop.get_token())), cancelled);
  EXPECT_EQ(kind(remove_path(*ctx, "docs/tree", true, stop.get_token())), cancelled);
  auto resolved = resolve_request_path(*ctx, "docs/tree/a.txt");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(kind(hash_file_blake3(*resolved, stop.get_token())), cancelled);
  EXPECT_FALSE(fs::exists(pub + "/a.txt"));
  EXPECT_EQ(slurp(docs + "/tree/sub/b.txt"), "b");
}

TEST_F(FileOps, SpecialFilesFailAtOnce) {
  ASSERT_EQ(::mkfifo((docs + "/pipe").c_str(), 0600), 0);
  t.file("docs/withpipe/a.txt");
  ASSERT_EQ(::mkfifo((docs + "/withpipe/pipe").c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  auto pipe = resolve_request_path(*ctx, "docs/pipe");
  ASSERT_TRUE(pipe);
  expect_refused(hash_file_blake3(*pipe), "不是普通文件，拒绝打开");
  expect_refused(copy_path(*ctx, "docs/pipe", "pub/pipe"), "复制文件 " + docs + "/pipe → " + pub + "/pipe");
  expect_refused(copy_path(*ctx, "docs/withpipe", "pub/withpipe"),
                 "复制目录 " + docs + "/withpipe → " + pub + "/withpipe");
  EXPECT_FALSE(fs::exists(pub + "/pipe"));
  // Failing fast is the point: a blocking open would never return.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(FileOps, MoveChecksInOrder) {
  t.file("docs/f.txt", "data");
  t.file("docs/g.txt", "g");
  struct Case {
    std::string from, to, text;
  };
  const Case cases[] = {
      {"", "docs/x", "源路径为空"},
      {"docs", "pub/x", "不能移动共享目录本身——请移动其中的内容"},
      {"docs/f.txt", "pub", "目标为共享目录本身（已存在）"},
      {"docs/f.txt", "ghost_share_dir_missing_but_root", "目标父目录不存在（不隐式创建）: " + def},
      {"docs/f.txt", "docs/none/x", "目标父目录不存在（不隐式创建）: " + docs + "/none"},
      {"docs/f.txt", "docs/g.txt", "目标已存在（拒绝覆盖）: " + docs + "/g.txt"},
      {"docs/none", "docs/new", "移动（复制阶段）" + docs + "/none → " + docs + "/new"},
  };
  fs::remove(def);  // the default folder is gone: nothing can be created in it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    expect_refused(move_path(*ctx, c.from, c.to), c.text);
  }
  auto missing = move_path(*ctx, "docs/none", "docs/new");
  ASSERT_TRUE(missing.error().cause());
  EXPECT_EQ(missing.error().cause()->text(), "源不存在: " + docs + "/none");
  // A share root that does not exist is still refused as a target.
  auto gone = testing::make_context(def, {{"docs", docs}, {"gone", t.at("gone")}});
  expect_refused(move_path(*gone, "docs/f.txt", "gone"), "目标为共享目录本身（已存在）");

  EXPECT_TRUE(move_path(*ctx, "docs/f.txt", "docs/f.txt"));
  EXPECT_EQ(slurp(docs + "/f.txt"), "data");
  ASSERT_TRUE(move_path(*ctx, "docs/f.txt", "pub/moved.txt"));
  EXPECT_EQ(slurp(pub + "/moved.txt"), "data");
  EXPECT_FALSE(fs::exists(docs + "/f.txt"));
}

TEST_F(FileOps, MoveAcrossFileSystemsCopiesThenDeletes) {
  TempTree shm_holder;  // only for its unique name
  std::string other = "/dev/shm/" + shm_holder.root().filename().string();
  fs::create_directories(other);
  struct ::stat a {}, b {};
  ::stat(other.c_str(), &a);
  ::stat(docs.c_str(), &b);
  if (a.st_dev == b.st_dev) {
    fs::remove_all(other);
    GTEST_SKIP() << "no second file system";
  }
  auto two = testing::make_context(def, {{"docs", docs}, {"shm", other}});
  t.file("docs/tree/x/y.txt", "y");
  t.link("docs/tree/out", outside);
  auto moved = move_path(*two, "docs/tree", "shm/tree");
  EXPECT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(slurp(other + "/tree/x/y.txt"), "y");
  EXPECT_TRUE(fs::is_symlink(other + "/tree/out"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(docs + "/tree")));
  fs::remove_all(other);
  expect_outside_untouched();
}

TEST_F(FileOps, HashFileMatchesB3sum) {
  std::string big(262144 * 3 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"empty", ""}, {"small", "hello"}, {"big", big}}) {
    SCOPED_TRACE(name);
    std::string path = t.file("docs/" + name, content);
    auto r = resolve_request_path(*ctx, "docs/" + name);
    ASSERT_TRUE(r);
    auto h = hash_file_blake3(*r);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, b3sum(path));
  }
  auto missing = resolve_request_path(*ctx, "docs/none");
  EXPECT_FALSE(hash_file_blake3(*missing));
}

// While requests run below docs/d, another thread keeps swapping that folder
// with a link to the outside folder. Nothing outside may be read, written or
// deleted.
TEST_F(FileOps, SwappingAFolderForALinkNeverLeadsOutside) {
  t.file("docs/d/inner.txt", "inner");
  t.file("docs/d/sub/s.txt", "s");
  ::symlink(outside.c_str(), (docs + "/d_link").c_str());
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, (docs + "/d").c_str(), AT_FDCWD, (docs + "/d_link").c_str(), RENAME_EXCHANGE);
      swaps.fetch_add(1);
    }
  });
  std::string secret_hash = b3sum(outside + "/secret.txt");
  int rounds = 0, listed = 0, refused = 0;
  while (swaps.load() < 3000 || rounds < 300) {
    ++rounds;
    if (auto l = list_directory(*ctx, "docs/d")) {
      ++listed;
      for (const auto& e : *l) EXPECT_NE(e.name, "secret.txt");
    } else {
      ++refused;
    }
    if (auto r = resolve_request_path(*ctx, "docs/d/secret.txt")) {
      if (auto h = hash_file_blake3(*r)) {
        EXPECT_NE(*h, secret_hash);
      }
      EXPECT_FALSE(open_regular_file(*r));
    }
    (void)stat_entry(*ctx, "docs/d/deep");
    (void)make_directory(*ctx, "docs/d/made/here");
    (void)copy_path(*ctx, "docs/d/secret.txt", "pub/stolen" + std::to_string(rounds));
    (void)copy_path(*ctx, "docs/d", "pub/tree" + std::to_string(rounds));
    (void)copy_path(*ctx, "pub/nothing", "docs/d/planted");
    (void)move_path(*ctx, "docs/d/deep", "pub/deep" + std::to_string(rounds));
    (void)remove_path(*ctx, "docs/d/secret.txt", false);
    (void)remove_path(*ctx, "docs/d/deep", true);
    (void)remove_path(*ctx, "docs/d/made", true);
  }
  stop = true;
  swapper.join();
  // Both sides of the swap were met.
  EXPECT_GT(listed, 0);
  EXPECT_GT(refused, 0);
  expect_outside_untouched();
  for (auto it = fs::recursive_directory_iterator(pub); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && !it->is_symlink()) {
      EXPECT_NE(slurp(it->path()), "secret");
    }
}

// The user who owns the folder a copy lands in renames a hard link of
// another user's file over every link the copy makes, the moment inotify
// shows it (as that user, in a process of its own). Whatever the copy gives
// away must be what it made: the other user's file keeps its owner.
TEST_F(FileOps, ACopyGivesAwayOnlyWhatItMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kRacer = 65534;
  constexpr uid_t kOther = 23456;
  const std::string mine = t.dir("pub/mine");
  ASSERT_EQ(::chown(mine.c_str(), kRacer, kRacer), 0);
  // Readable and writable by all, so that others may link it even where
  // the kernel protects hard links.
  const std::string victim = t.file("outside/victim.txt", "theirs");
  ASSERT_EQ(::chown(victim.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(victim.c_str(), 0666), 0);
  const std::string links = t.dir("docs/links");
  constexpr int kLinks = 8000;
  for (int i = 0; i < kLinks; ++i)
    ASSERT_EQ(::symlink(("target" + std::to_string(i)).c_str(), (links + "/l" + std::to_string(i)).c_str()), 0);

  const std::string copy = mine + "/copy", ready = mine + "/.ready", stage = mine + "/.h";
  auto racer = race_as(kRacer, ready, copy, [&](const char* target) {
    ::unlink(stage.c_str());
    if (::link(victim.c_str(), stage.c_str()) == 0) ::rename(stage.c_str(), target);
  });
  ASSERT_TRUE(racer) << "the racer did not start";

  // The racer may spoil the copy itself; it may not win the other file.
  (void)copy_path(*ctx, "docs/links", "pub/mine/copy");
  struct ::stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_EQ(st.st_gid, kOther);
}

// The same owner moves another user's folder over each folder a Mkdir
// makes, the moment it appears: whatever the service gives away must be
// what it made, and a Mkdir that lost its folder says so.
TEST_F(FileOps, AMkdirGivesAwayOnlyTheFolderItMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kRacer = 65534;
  constexpr uid_t kOther = 23456;
  constexpr int kTries = 3000;
  const std::string mine = t.dir("pub/mine");
  const std::string stash = t.dir("pub/stash");
  ASSERT_EQ(::chown(mine.c_str(), kRacer, kRacer), 0);
  ASSERT_EQ(::chown(stash.c_str(), kRacer, kRacer), 0);
  // Another user's folders that the racer may move (a folder moved to
  // another parent must be writable by the mover), one for each try.
  for (int i = 0; i < kTries; ++i) {
    const std::string theirs = t.dir("pub/stash/t" + std::to_string(i));
    t.file("pub/stash/t" + std::to_string(i) + "/.theirs", "");
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  }
  int next = 0;  // the racer's own copy counts its swaps
  auto racer = race_as(kRacer, stash + "/.ready", mine, [&](const char* made) {
    const std::string theirs = stash + "/t" + std::to_string(next++);
    ::rename(theirs.c_str(), made);
  });
  ASSERT_TRUE(racer) << "the racer did not start";

  for (int i = 0; i < kTries; ++i) {
    auto made = make_directory(*ctx, "pub/mine/d" + std::to_string(i));
    if (!made) {
      EXPECT_NE(made.error().message().find("目录在创建时被替换"), std::string::npos) << made.error().message();
    }
  }
  racer.reset();
  int swapped = 0;
  for (const auto& e : fs::directory_iterator(mine)) {
    if (!fs::exists(e.path() / ".theirs")) continue;  // one the service made
    ++swapped;
    struct ::stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther) << e.path();
    EXPECT_EQ(st.st_gid, kOther) << e.path();
  }
  RecordProperty("swapped", swapped);
  EXPECT_GT(swapped, 0) << "the racer never moved a folder in";
}

}  // namespace
}  // namespace linkrill::server
