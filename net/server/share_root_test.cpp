// A shared folder that its owner swaps for a link, or for another folder,
// while the service runs or before it loads the shares again: the service
// runs as root, so no request may follow the swap anywhere.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/common/runtime.hpp"
#include "net/common/tasks.hpp"
#include "net/common/test_log.hpp"
#include "net/proto/frame.hpp"
#include "net/proto/memory_stream.hpp"
#include "net/server/serve.hpp"
#include "net/server/test_support.hpp"

namespace linkrill::server {
namespace {

namespace fs = std::filesystem;
using proto::Request;
using proto::Response;
using testing::slurp;
using testing::TempTree;

constexpr uid_t kOwner = 65534;  // nobody: owns the shared folder and the folder above it
constexpr uid_t kSomeoneElse = 23456;

// One connection served with `ctx`, as an admitted peer's.
class Served {
 public:
  // The closer holds its own pointer to the server end, which therefore lives as long as the
  // serving task may need to close it.
  explicit Served(std::shared_ptr<FileServiceContext> ctx) {
    auto [c, s] = proto::memory_connection_pair();
    client_ = c;
    serving_ = spawn(rt_.executor(), accept_request_streams(s, "peer", std::move(ctx),
                                                            [s = s](std::uint64_t, std::string_view) { s->close(); }));
  }
  // The client has to close before the join, since the serving loop ends with its connection;
  // without the join the runtime would be torn down under a running task.
  ~Served() {
    client_->close();
    rt_.block_on(serving_.join());
  }
  Result<Response> call(const Request& req) { return rt_.block_on(proto::rpc_round_trip(*client_, req)); }

 private:
  // Declared first so that it is destroyed last, after the connection and the task handle that
  // were used with it.
  Runtime rt_{2};
  std::shared_ptr<proto::MemoryConnection> client_;
  TaskHandle<void> serving_;
};

// The names in a folder and the text of each, links not followed.
std::vector<std::pair<std::string, std::string>> contents(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::directory_iterator(dir)) out.emplace_back(e.path().filename(), slurp(e.path()));
  // Directory iteration has no fixed order, so two listings can be compared only after sorting.
  std::sort(out.begin(), out.end());
  return out;
}

// Needs root to hand folders to other users, and setpriv to act as one of them. The shared folder
// and its parent belong to kOwner, who can therefore rename pub and put a link in its place.
class SwappedShareRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv missing";
    t.file("home/pub/f.txt", "mine");
    ASSERT_EQ(::chown(home.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(::chown(pub.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(::chown((pub + "/f.txt").c_str(), kOwner, kOwner), 0);
    t.file("locked/f.txt", "root only");
    // With these modes the owner of pub cannot read the folder, but a service running as root
    // could, so following the link would expose it.
    ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
    ASSERT_EQ(::chmod((locked + "/f.txt").c_str(), 0600), 0);
    t.file("other/f.txt", "someone else's");
    ASSERT_EQ(::chown(other.c_str(), kSomeoneElse, kSomeoneElse), 0);
    ASSERT_EQ(::chown((other + "/f.txt").c_str(), kSomeoneElse, kSomeoneElse), 0);
  }
  // A shell command run by the shared folder's owner in the folder above it.
  void as_owner(const std::string& command) {
    // The command is placed between single quotes for the inner shell, so it must not contain any
    // itself. Dropping the groups as well leaves the swap with no more rights than the owner has.
    const std::string run = "cd '" + home + "' && setpriv --reuid=" + std::to_string(kOwner) + " --regid=" +
                            std::to_string(kOwner) + " --clear-groups sh -c '" + command + "'";
    ASSERT_EQ(std::system(run.c_str()), 0) << command;
  }
  // Builds a fresh context from the same path, which stands for a service that loads its shares
  // again.
  std::shared_ptr<FileServiceContext> load() { return testing::make_context(def, {{"pub", pub}}); }

  linkrill::testing::LogCapture logs;
  TempTree t;
  std::string def = t.dir("default");
  std::string home = t.dir("home");
  std::string pub = t.dir("home/pub");
  std::string locked = t.dir("locked");
  std::string other = t.dir("other");
};

TEST_F(SwappedShareRoot, EveryRequestOnItIsRefusedUntilTheFolderIsBack) {
  const std::string refused = "共享目录已被替换，拒绝访问: pub";
  // Covers reading, writing and both ends of Copy and Move. The targets out.txt and taken.txt
  // carry no share alias and so belong to the default folder.
  const Request requests[] = {
      Request::List{"pub"},
      Request::List{"pub/"},
      Request::Stat{"pub"},
      Request::Stat{"pub/f.txt"},
      Request::Read{"pub/f.txt", 0, std::nullopt},
      Request::Write{"pub/up.bin", 1, 0, std::nullopt},
      Request::Write{"pub/ch.bin", 2, 0, proto::ChunkMeta{"up", 0, 2, 4}},
      Request::Mkdir{"pub/made"},
      Request::Copy{"pub/f.txt", "pub/copy.txt"},
      Request::Copy{"pub/f.txt", "out.txt"},
      Request::Move{"pub/f.txt", "pub/moved.txt"},
      Request::Move{"pub/f.txt", "taken.txt"},
      Request::Remove{"pub/f.txt", false},
  };
  const auto locked_before = contents(locked), other_before = contents(other);
  // Two targets, each swapped before and after loading, give four rounds; each round puts the real
  // folder back, so the next starts from the same state.
  for (const std::string& target : {locked, other}) {
    for (bool restart : {false, true}) {
      SCOPED_TRACE(target + (restart ? ", loaded after the swap" : ", swapped while served"));
      auto ctx = load();
      // The real folder is moved aside rather than deleted, because the second half of the round
      // needs that very folder back under its name.
      as_owner("mv pub pub.orig && ln -s " + target + " pub");
      // Now the context is built while pub is already a link, so it has never seen the real folder
      // under that name and must still refuse.
      if (restart) ctx = load();
      {
        Served served(ctx);
        for (const Request& req : requests) {
          SCOPED_TRACE(req.value.index());
          auto r = served.call(req);
          ASSERT_TRUE(r) << r.error().message();
          ASSERT_TRUE(r->is<Response::Error>());
          EXPECT_EQ(r->get<Response::Error>()->text, refused);
        }
        // HashFile ends its stream without an answer when the path is refused.
        auto hash = served.call(Request::HashFile{"pub/f.txt"});
        EXPECT_FALSE(hash && hash->is<Response::FileHash>());

        // The connection and context stay the same here, so access has to return without another
        // load.
        as_owner("rm pub && mv pub.orig pub");
        auto listed = served.call(Request::List{"pub"});
        ASSERT_TRUE(listed && listed->is<Response::Entries>());
        // A single entry also shows that none of the refused requests left a file, folder or
        // upload remnant in the real folder.
        ASSERT_EQ(listed->get<Response::Entries>()->entries.size(), 1u);
        EXPECT_EQ(listed->get<Response::Entries>()->entries[0].name, "f.txt");
        auto read = served.call(Request::Read{"pub/f.txt", 0, std::nullopt});
        ASSERT_TRUE(read && read->is<Response::ReadLength>());
        // The length is 4 for the text mine, so the file read is the owner's own and not one of
        // the longer ones behind the link.
        EXPECT_EQ(read->get<Response::ReadLength>()->len, 4u);
      }
      EXPECT_EQ(contents(locked), locked_before);
      EXPECT_EQ(contents(other), other_before);
      // An empty default folder shows that the Copy and Move out of the share were refused before
      // anything was written at their targets.
      EXPECT_TRUE(fs::is_empty(def));
      EXPECT_EQ(contents(pub), (std::vector<std::pair<std::string, std::string>>{{"f.txt", "mine"}}));
    }
  }
  EXPECT_NE(logs.text().find("共享目录已被替换（请求被拒绝）: pub → " + pub), std::string::npos) << logs.text();
}

}  // namespace
}  // namespace linkrill::server
