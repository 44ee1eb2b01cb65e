// Control calls and the failover rule over real QUIC connections on
// loopback: two server nodes with one identity (one server reached twice),
// each answering with the real file service, and a scripted peer for the
// replies a file service never gives.
#include "net/client/session.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <ctime>
#include <fstream>
#include <future>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>

#include "net/client/calls.hpp"
#include "net/client/folder.hpp"
#include "net/client/test_support.hpp"
#include "net/common/log.hpp"
#include "net/proto/frame.hpp"
#include "net/quic/test_support.hpp"
#include "net/server/serve.hpp"
#include "net/server/test_support.hpp"
#include "net/transport/identity.hpp"
#include "net/transport/tls_config.hpp"

namespace linkrill::client {
namespace {

using namespace std::chrono_literals;
using proto::EntryKind;
using proto::Request;
using proto::Response;
using quic::testing::Runtime;
using server::testing::b3sum;
using server::testing::TempTree;

using testing::ConnPair;

using testing::Serve;

class Loopback : public ::testing::Test {
 protected:
  // Declared first so that it is destroyed last: the destructor of `peers` waits for the server
  // coroutines, which need a running runtime to finish.
  Runtime rt;
  testing::LoopbackPeers peers{rt};

  Session connect(Serve serve) { return peers.connect(std::move(serve)); }
  static Serve file_service(std::shared_ptr<server::FileServiceContext> ctx) {
    return testing::LoopbackPeers::file_service(std::move(ctx));
  }
  // The peer reads `*reply` afresh for each request, after the delay, so a test that keeps the
  // pointer can change the answer between calls.
  static Serve scripted(std::shared_ptr<Response> reply, std::chrono::milliseconds delay = 0ms) {
    return testing::LoopbackPeers::scripted(std::move(reply), delay);
  }

  template <class T>
  T run(Task<T> task) {
    return rt.run(std::move(task));
  }
};

class Calls : public Loopback {
 protected:
  TempTree t;
  std::string docs = t.dir("docs");
  Session s = connect(
      file_service(server::testing::make_context(t.dir("default"), {{"docs", docs}, {"pub", t.dir("pub")}})));
};

TEST_F(Calls, ExpectedRepliesFromTheFileService) {
  EXPECT_EQ(s.peer_fingerprint, peers.server_id.fingerprint);
  t.file("docs/b.txt", std::string(70'000, 'b'));
  t.dir("docs/sub");

  auto shares = run(list_dir_rpc(s, ""));
  ASSERT_TRUE(shares) << shares.error().message();
  ASSERT_EQ(shares->size(), 2u);
  EXPECT_EQ((*shares)[0].name, "docs");
  EXPECT_EQ((*shares)[1].name, "pub");
  EXPECT_EQ((*shares)[1].kind, EntryKind::Dir);

  ASSERT_TRUE(run(mkdir_rpc(s, "docs/new")));
  EXPECT_TRUE(std::filesystem::is_directory(docs + "/new"));

  auto meta = run(stat_rpc(s, "docs/b.txt"));
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->kind, EntryKind::File);
  EXPECT_EQ(meta->size, 70'000u);

  // The size lengthens the deadline: 70,000 bytes count as one started step of 100 MB, so 11 s by
  // the default timing.
  auto version = run(file_version_rpc(s, "docs/b.txt", 70'000));
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(*version, b3sum(docs + "/b.txt"));

  auto listed = run(list_dir_for_tree(s, "docs"));
  ASSERT_TRUE(listed);
  // b.txt, sub and the folder `new` that the mkdir above made.
  EXPECT_EQ(listed->size(), 3u);
}

// A large listing is encoded and decoded off the runtime's threads: with
// the client and the server on one runtime thread, no stretch of its work
// lasts long while a 20,000-entry folder is listed. A watchdog posts a probe
// to the runtime every millisecond and measures the CPU time the runtime's
// thread spent between the post and the probe's run: what the handlers
// ahead of it took, whatever the machine's load (a thread waiting for a
// core spends none).
TEST(LargeAnswers, NoHandlerHoldsTheRuntimeThreadWhileAFolderOf20000IsListed) {
  // With one thread, a single CPU clock covers the handlers of both ends; work done on other
  // threads does not count on it.
  Runtime rt(1);
  TempTree t;
  const std::string docs = t.dir("docs/many");
  for (int i = 0; i < 20'000; ++i) std::ofstream(docs + "/entry-" + std::to_string(i) + ".txt");
  testing::LoopbackPeers peers{rt};
  const Session s = peers.connect(testing::LoopbackPeers::file_service(
      server::testing::make_context(t.dir("default"), {{"docs", t.dir("docs")}})));

  clockid_t runtime_cpu{};
  std::promise<clockid_t> found;
  // The clock must be looked up by the thread it measures, so a handler does it; the `get` below
  // blocks until that has run, which also keeps `found` alive for it.
  asio::post(rt.executor(), [&found] {
    clockid_t id{};
    pthread_getcpuclockid(pthread_self(), &id);
    found.set_value(id);
  });
  runtime_cpu = found.get_future().get();
  auto cpu_now = [](clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> longest_ns{0};
  std::thread watchdog([&] {
    while (!stop.load()) {
      const auto before = cpu_now(runtime_cpu);
      std::promise<void> ran;
      asio::post(rt.executor(), [&] {
        const auto spent = (cpu_now(runtime_cpu) - before).count();
        // A plain load and store is enough: the next probe is posted only after this one has run,
        // so no two of them update the maximum at once.
        if (spent > longest_ns.load()) longest_ns = spent;
        ran.set_value();
      });
      // The probe refers to this round's `before` and `ran`, so the round must not end first.
      ran.get_future().wait();
      std::this_thread::sleep_for(1ms);
    }
  });
  auto listed = rt.run(list_dir_rpc(s, "docs/many"));
  // Joined before the assertion: a failed ASSERT leaves the test, and destroying a thread that is
  // still joinable terminates the process. The join also settles `longest_ns` before it is read.
  stop = true;
  watchdog.join();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->size(), 20'000u);
  std::printf("[ info ] the runtime's thread was held for at most %.2f ms\n", static_cast<double>(longest_ns.load()) / 1e6);
  EXPECT_LT(longest_ns.load(), std::chrono::nanoseconds(5ms).count());
}

TEST_F(Calls, ServerRefusalsPassAsTheirText) {
  t.file("docs/f.txt");
  // What the server itself says, asked without the client layer.
  auto raw = [&](Request req) {
    auto r = run(proto::rpc_round_trip(*s.connection, std::move(req)));
    EXPECT_TRUE(r && r->is<Response::Error>());
    return r->get<Response::Error>()->text;
  };
  auto missing = run(stat_rpc(s, "docs/none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), raw(Request::Stat{"docs/none"}));
  // Two empty texts would pass the comparison above, so the text must also say something.
  EXPECT_FALSE(missing.error().message().empty());

  auto not_a_folder = run(list_dir_rpc(s, "docs/f.txt"));
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error().message(), raw(Request::List{"docs/f.txt"}));

  auto exists = run(mkdir_rpc(s, "docs/f.txt"));
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message(), raw(Request::Mkdir{"docs/f.txt"}));

  // A folder has no file version: the server gives no answer at all.
  EXPECT_FALSE(run(file_version_rpc(s, "docs")));
}

class Scripted : public Loopback {
 protected:
  std::shared_ptr<Response> reply = std::make_shared<Response>(Response::Ok{});
  Session s = connect(scripted(reply));
};

TEST_F(Scripted, EachCallMapsEachReply) {
  const proto::EntryMeta dir{"d", EntryKind::Dir, 0, 5};
  // Each row is the one reply that all four calls get, then what each call makes of it. The call
  // whose reply kind fits succeeds. On another kind, list, stat and mkdir report an unexpected
  // response type, while the version call says that the peer does not support the check. An Error
  // passes as its text, even an empty one. With `Meta`, for instance, only stat succeeds.
  struct Case {
    Response reply;
    std::string list, stat, mkdir, version;  // "=" marks the expected success
  } cases[] = {
      {Response::Entries{{dir}}, "=", "意外响应类型", "意外响应类型", "对端不支持安全文件版本校验，请升级服务器"},
      {Response::Meta{dir}, "意外响应类型", "=", "意外响应类型", "对端不支持安全文件版本校验，请升级服务器"},
      {Response::Ok{}, "意外响应类型", "意外响应类型", "=", "对端不支持安全文件版本校验，请升级服务器"},
      {Response::FileHash{"not-hex"}, "意外响应类型", "意外响应类型", "意外响应类型", "="},
      {Response::Error{"拒绝"}, "拒绝", "拒绝", "拒绝", "拒绝"},
      {Response::Error{""}, "", "", "", ""},
      {Response::Capabilities{{2, true, true}}, "意外响应类型", "意外响应类型", "意外响应类型",
       "对端不支持安全文件版本校验，请升级服务器"},
  };
  // Generic because the calls' result types differ. The ASSERT leaves only this lambda, so the
  // other calls of a row are still checked after a failure.
  auto check = [](const auto& got, const std::string& want, int i, const char* call) {
    if (want == "=") {
      EXPECT_TRUE(got) << i << " " << call << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << i << " " << call;
      EXPECT_EQ(got.error().message(), want) << i << " " << call;
    }
  };
  int i = 0;
  for (const auto& c : cases) {
    *reply = c.reply;
    auto list = run(list_dir_rpc(s, "x"));
    check(list, c.list, i, "list");
    if (list) {
      EXPECT_EQ(list->at(0).kind, EntryKind::Dir);
    }
    auto stat = run(stat_rpc(s, "x"));
    check(stat, c.stat, i, "stat");
    if (stat) {
      EXPECT_EQ(stat->name, "d");
    }
    check(run(mkdir_rpc(s, "x")), c.mkdir, i, "mkdir");
    auto version = run(file_version_rpc(s, "x"));
    check(version, c.version, i, "version");
    if (version) {
      EXPECT_EQ(*version, "not-hex");  // passed on unchecked
    }
    ++i;
  }
}

// Ten seconds, plus one for each started 100 MB: 100'000'000 bytes are one step and give 11 s, one
// byte more starts a second step and gives 12 s, and 5'000'000'000 are 50 steps and give 60 s. An
// unknown size gets the bare ten seconds.
TEST(FileVersionDeadline, GrowsWithTheKnownSize) {
  struct Case {
    std::optional<std::uint64_t> size;
    std::chrono::seconds want;
  } cases[] = {
      {std::nullopt, 10s}, {0, 10s}, {1, 11s}, {100'000'000, 11s}, {100'000'001, 12s}, {5'000'000'000, 60s},
  };
  for (const auto& c : cases) EXPECT_EQ(file_version_deadline(c.size), c.want) << c.size.value_or(0);
  // The largest size neither overflows nor ends the call early.
  EXPECT_GT(file_version_deadline(UINT64_MAX), 24h);
  CallTiming huge;
  huge.hash_per_100mb = std::chrono::nanoseconds::max();
  // One step is already the largest duration, so adding the base must stop at that maximum instead
  // of wrapping.
  EXPECT_EQ(file_version_deadline(1, huge), std::chrono::nanoseconds::max());
}

TEST_F(Loopback, SlowHashAnswerWithinTheSizedDeadline) {
  auto reply = std::make_shared<Response>(Response::FileHash{std::string(64, 'a')});
  Session s = connect(scripted(reply, 250ms));
  CallTiming timing;
  timing.rpc.call = 100ms;
  timing.rpc.frames.read = 50ms;  // each frame's own limit is raised with the call's
  timing.hash_per_100mb = 200ms;
  auto plain = run(file_version_rpc(s, "big", std::nullopt, timing));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "控制面 RPC 超时");
  EXPECT_TRUE(plain.error().is(ErrorKind::TimedOut));
  // The peer serves its streams one after another, so this request first waits out the remaining
  // 150 ms or so of the one that timed out, then its own 250 ms: about 400 ms of the 500 ms
  // allowed.
  auto sized = run(file_version_rpc(s, "big", 200'000'000, timing));  // 100 + 2 x 200 ms
  ASSERT_TRUE(sized) << sized.error().message();
}

TEST_F(Loopback, ACallOnAClosedConnectionFails) {
  auto reply = std::make_shared<Response>(Response::Ok{});
  Session s = connect(scripted(reply));
  s.connection->close(0, "gone");
  EXPECT_FALSE(run(mkdir_rpc(s, "x")));
  // A default session holds no connection at all; that too must come back as a failure, not as a
  // crash on the null pointer.
  EXPECT_FALSE(run(mkdir_rpc(Session{}, "x")));
}

TEST(BuildTransferClient, StandbyMustNameThePrimarysPeer) {
  Session a, upper;
  a.peer_fingerprint = std::string(64, 'a');
  upper.peer_fingerprint = std::string(64, 'A');
  EXPECT_TRUE(build_transfer_client(a, std::nullopt));
  EXPECT_TRUE(build_transfer_client(a, a));
  auto r = build_transfer_client(a, upper);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "主备连接的对端指纹不一致");
}

// The log lines of a retry, read from a ring of recent lines.
class LogRing {
 public:
  // The ring keeps the last 64 lines. The pattern is logger name, level and text, without a time,
  // so that `lines` can select by name and a test can compare a whole line.
  LogRing() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    sink_->set_pattern("%n %l %v");
    log::set_log_sinks({sink_});
  }
  ~LogRing() { log::set_log_sinks({}); }
  // This module's lines only: the file service logs each request too.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    // The space after the name keeps out loggers whose names merely start with it. The substr cuts
    // the line end, keeping everything up to the last character that is not a newline.
    for (auto& l : sink_->last_formatted())
      if (l.starts_with("linkrill::client ")) out.push_back(l.substr(0, l.find_last_not_of('\n') + 1));
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

class Failover : public Loopback {
 protected:
  LogRing logs;
  // The same server reached twice; only the standby's node holds the file.
  TempTree primary_tree, standby_tree;
  Session primary = connect(file_service(
      server::testing::make_context(primary_tree.dir("d"), {{"docs", primary_tree.dir("docs")}})));
  Session standby = connect(file_service(
      server::testing::make_context(standby_tree.dir("d"), {{"docs", standby_tree.dir("docs")}})));
  // Both server ends use one identity, so the pair is accepted and the result can be dereferenced.
  // The client holds copies, so tests can compare its connection pointers with those of `primary`
  // and `standby`.
  TransferClient client = *build_transfer_client(primary, standby);
  int runs = 0;

  // Download-shaped: the file's size and version, as a download starts.
  auto fetch(std::string path) {
    // The coroutine reads `path` from the lambda's captures, also after it has been suspended.
    // That holds because `run_with_failover` keeps the lambda as its own parameter until both
    // attempts are over.
    return [this, path](Session s) -> Task<Result<std::string>> {
      ++runs;
      auto meta = co_await stat_rpc(s, path);
      if (!meta) co_return std::unexpected(meta.error());
      co_return co_await file_version_rpc(s, path, meta->size);
    };
  }
};

TEST_F(Failover, APrimaryFailureRunsOnceOnTheStandbyWhichBecomesPrimary) {
  standby_tree.file("docs/a.bin", "standby's file");
  auto primary_error = run(stat_rpc(primary, "docs/a.bin")).error().message();

  auto got = run(run_with_failover(client, fetch("docs/a.bin")));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, b3sum(standby_tree.at("docs/a.bin")));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(client.primary.connection, standby.connection);
  EXPECT_FALSE(client.standby);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "linkrill::client info 主连接操作失败（" + primary_error + "），切换备连接 127.0.0.1:" +
                          std::to_string(standby.remote.port()));

  // The standby is spent: the next failure comes back without a retry.
  runs = 0;
  auto again = run(run_with_failover(client, fetch("docs/none")));
  ASSERT_FALSE(again);
  EXPECT_EQ(runs, 1);
  // The ring still holds the line of the first failover, so a count of one means that nothing was
  // added.
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(client.primary.connection, standby.connection);
}

TEST_F(Failover, CancelledIsNeverRetried) {
  auto cancelled = [this](Session) -> Task<Result<void>> {
    ++runs;
    co_return std::unexpected(Cancelled::error());
  };
  // A cancel returns before the standby is taken out of the client, which is why the checks below
  // find it in place and no log line.
  auto got = run(run_with_failover(client, cancelled));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "已取消");
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(client.standby);  // still there for a later failure
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Failover, WithoutStandbyTheFailurePassesUpUnchanged) {
  TransferClient alone = *build_transfer_client(primary, std::nullopt);
  auto direct = run(stat_rpc(primary, "docs/none"));
  auto got = run(run_with_failover(alone, fetch("docs/none")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), direct.error().message());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Failover, BothFailingGivesTheStandbysFailure) {
  // The operation tells the two attempts apart by the connection and gives each its own text, so
  // the message shows whose failure came back.
  auto got = run(run_with_failover(client, [this](Session s) -> Task<Result<std::string>> {
    ++runs;
    if (s.connection == primary.connection) co_return fail(ErrorKind::Other, "first");
    co_return fail(ErrorKind::Other, "second");
  }));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "second");
  EXPECT_EQ(runs, 2);
  // The standby is promoted only on success, so the primary stays; the standby itself was taken
  // out of the client before its attempt and is gone either way.
  EXPECT_EQ(client.primary.connection, primary.connection);
  EXPECT_FALSE(client.standby);
}

TEST_F(Failover, MkdirAfterTheTransportFailed) {
  // Closed locally, so the first attempt fails for want of a connection and not through a refusal
  // by the server; such a failure is retried just the same.
  primary.connection->close(0, "lost");
  ASSERT_TRUE(run(mkdir_with_failover(client, "docs/made")));
  EXPECT_TRUE(std::filesystem::is_directory(standby_tree.at("docs/made")));
  EXPECT_FALSE(std::filesystem::exists(primary_tree.at("docs/made")));
  EXPECT_EQ(client.primary.connection, standby.connection);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("切换备连接 127.0.0.1:"), std::string::npos);
}

}  // namespace
}  // namespace linkrill::client
