// The connection slot and the file commands' failover over real QUIC on
// loopback: a slot filled by hand with sessions to server ends that serve
// files, refuse, stay silent or reset their streams.
#include "manager/connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "manager/files.hpp"
#include "manager/test_support.hpp"
#include "net/client/test_support.hpp"
#include "net/rpc/rpc.hpp"
#include "net/server/test_support.hpp"

namespace ferrant_gui {
namespace {

using namespace std::chrono_literals;
using linkrill::Error;
using linkrill::ErrorKind;
using linkrill::ErrorOrigin;
using linkrill::Task;
using linkrill::client::Session;
using linkrill::client::testing::LoopbackPeers;
using linkrill::client::testing::Serve;
using linkrill::proto::Response;

// Reads each request and resets the stream instead of answering.
Task<void> reset_all(std::shared_ptr<linkrill::quic::Connection> conn) {
  for (;;) {
    auto stream = co_await conn->accept_bi();
    // Accepting fails once the connection is gone, which ends the task.
    if (!stream) co_return;
    (void)co_await linkrill::proto::read_request_timed(*stream->recv);
    // The request is read first, so the client has sent it and meets the failure while waiting for
    // its reply. Code 1 reappears in the error text the tests expect.
    stream->send->reset(1);
  }
}

// Carries out each Move on the tree under `root`, then loses the reply.
Task<void> move_then_reset(std::shared_ptr<linkrill::quic::Connection> conn, std::string root) {
  for (;;) {
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return;
    auto req = co_await linkrill::proto::read_request_timed(*stream->recv);
    // An unreadable request or one of another kind gives null here and is only reset, so a listing
    // sent to this peer changes nothing on disk.
    if (auto* move = req ? req->get<linkrill::proto::Request::Move>() : nullptr) {
      std::error_code ignored;
      // The error is swallowed because the peer reports nothing either way; the tests look at the
      // tree through a later listing.
      std::filesystem::rename(root + "/" + move->from, root + "/" + move->to, ignored);
    }
    stream->send->reset(1);
  }
}

// Fixture with a runtime, loopback peers and a slot that tests fill directly, without a connect
// attempt. Member order matters: `peers` is built from `rt`, and `app` from `state` and `rt`, so
// each must be declared after what it uses.
class Slot : public ::testing::Test {
 protected:
  linkrill::quic::testing::Runtime rt;
  LoopbackPeers peers{rt};
  AppState state;
  App app{state, rt.executor(), std::nullopt, {}, {}};
  linkrill::server::testing::TempTree tree;
  std::atomic<int> standby_requests{0};

  Slot() {
    auto timing = std::make_shared<ConnectTiming>();
    // Well under the 2 s a silent peer waits before it answers, so that case ends in a timeout
    // after about 300 ms.
    timing->calls.rpc.call = 300ms;
    app.connect.timing = timing;
    tree.file("docs/a.txt", "hello");
  }

  // The real file service, counting the requests it serves.
  Serve files() {
    auto ctx = linkrill::server::testing::make_context(tree.dir("default"), {{"docs", tree.dir("docs")}});
    auto hooks = std::make_shared<linkrill::server::ServeTestHooks>();
    // The hook captures the fixture, so the service must not outlive it. Only servers made by
    // `files()` count; resetting and scripted peers leave the counter alone.
    hooks->on_request = [this](const linkrill::proto::Request&) { ++standby_requests; };
    ctx->test_hooks = hooks;
    return LoopbackPeers::file_service(ctx);
  }
  // The same reply goes to whatever is asked, which lets a test send a refusal, a wrong kind or,
  // with a long delay, what looks like silence.
  static Serve answering(Response reply, std::chrono::milliseconds delay = 0ms) {
    return LoopbackPeers::scripted(std::make_shared<Response>(std::move(reply)), delay);
  }
  static Serve resetting() { return [](std::shared_ptr<linkrill::quic::Connection> c) { return reset_all(c); }; }

  void fill(const Session& primary, std::optional<Session> standby) {
    state.connection.with([&](std::optional<ActiveConnection>& slot) {
      // Overwrites whatever the slot held and leaves the generation as it is; the null node means
      // there is no mapping to withdraw.
      slot = ActiveConnection{primary, remote_text(primary.remote), "p2p", std::move(standby), nullptr};
    });
  }
  CommandResult list(const std::string& path) { return rt.run(list_command(app, path)); }
  std::optional<uint64_t> primary_id() {
    return state.connection.with([](const std::optional<ActiveConnection>& slot) -> std::optional<uint64_t> {
      // An empty slot gives nullopt; a filled one must have a primary with a connection, since its
      // id is read without a check.
      if (!slot) return std::nullopt;
      return slot->primary.connection->stable_id();
    });
  }
  bool has_standby() {
    return state.connection.with([](const std::optional<ActiveConnection>& slot) { return slot && slot->standby; });
  }
};

TEST_F(Slot, TransportErrorsAreToldByOriginNeverByText) {
  // A server may send text that reads like a lost connection. It arrives as an ordinary reply, has
  // no connection origin and must not cause a retry.
  auto server_text = linkrill::rpc::expect_response<Response::Ok>(Response{Response::Error{"QUIC connection lost"}});
  auto lost = Error(ErrorKind::ConnectionAborted, "QUIC connection closed by peer (code 0): x")
                  .with_origin(ErrorOrigin::Connection);
  struct Case {
    const char* name;
    Error error;
    bool transport;
  } cases[] = {
      {"server text", server_text.error(), false},
      {"server text wrapped", server_text.error().context("移动失败"), false},
      {"deadline", Error(ErrorKind::TimedOut, "控制面 RPC 超时"), false},
      {"unexpected reply", Error(ErrorKind::Other, "意外响应类型"), false},
      {"connection", lost, true},
      {"connection as a cause", Error(ErrorKind::Other, "列目录失败", lost), true},
      {"stream write", Error(ErrorKind::BrokenPipe, "w").with_origin(ErrorOrigin::StreamWrite), true},
      {"stream read", Error(ErrorKind::UnexpectedEof, "early eof").with_origin(ErrorOrigin::StreamRead), true},
      {"cancelled over a lost connection", Error(ErrorKind::Cancelled, "已取消", lost), false},
  };
  // The last row has a lost connection as its cause and still gives false, because cancellation
  // outranks origin.
  for (const auto& c : cases) EXPECT_EQ(is_transport_error(c.error), c.transport) << c.name;
}

TEST_F(Slot, FailoverRunsOnceOnAnOpenStandbyAfterTransportFailuresOnly) {
  struct Case {
    const char* name;
    Serve primary;
    bool close_primary_first;
    bool standby_fails;
    std::string want;  // "" for success
    // Counts requests that reached the real file service, not tries of the command. When the
    // standby resets as well, the command runs twice but the count stays 0.
    int standby_runs;
    bool promoted;
  } cases[] = {
      {"server refusal starting with QUIC", answering(Response::Error{"QUIC 不是传输错误"}), false, false,
       "QUIC 不是传输错误", 0, false},
      {"wrong reply kind", answering(Response::Ok{}), false, false, "意外响应类型", 0, false},
      {"silent peer", answering(Response::Ok{}, 2s), false, false, "控制面 RPC 超时", 0, false},
      {"stream reset", resetting(), false, false, "", 1, true},
      {"primary already closed", answering(Response::Ok{}), true, false, "", 1, true},
      {"standby fails too", resetting(), false, true, "QUIC stream reset by peer (code 1)", 0, false},
  };
  // The first three rows show failures that came over a working connection: a refusal, a wrong
  // reply and a timeout. Each must surface unchanged with the standby untouched. The two promoted
  // rows take different paths: a reset fails on the primary and is retried, while a closed primary
  // is replaced before the command runs at all.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter belongs to the fixture and is shared by all rows, so each starts from 0.
    standby_requests = 0;
    auto primary = peers.connect(c.primary);
    auto standby = peers.connect(c.standby_fails ? resetting() : files());
    fill(primary, standby);
    // Closed after the slot was filled; the slot's copy shares the connection and sees it closed.
    if (c.close_primary_first) primary.connection->close(0, "lost");
    const auto generation = state.generation.load();
    auto got = list("docs");
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ((*got)["names"], nlohmann::ordered_json::array({"a.txt"}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want);
    }
    EXPECT_EQ(standby_requests.load(), c.standby_runs);
    // Stable ids tell which connection now sits in the primary's place, even though both lead to
    // peers with the same fingerprint.
    EXPECT_EQ(primary_id(), c.promoted ? standby.connection->stable_id() : primary.connection->stable_id());
    EXPECT_EQ(has_standby(), !c.promoted);
    // Promotion must not raise the generation, or a commit waiting on the old number would be
    // refused although no teardown took place.
    EXPECT_EQ(state.generation.load(), generation);
    if (c.promoted) {
      // The shown address has to follow the promotion; left alone it would still name the dead
      // primary.
      EXPECT_EQ(status_snapshot(state)["remote"], remote_text(standby.remote));
    }
  }
}

// A change whose reply was lost is retried on the standby, where it fails;
// the page sees the primary's failure, and the next listing (never cached)
// shows what the server did.
TEST_F(Slot, ALostReplyFailsTheRetryButTheNextListingShowsTheChange) {
  // Both servers work on this one tree: the primary renames docs/a.txt to docs/b.txt and loses the
  // reply, so the standby looks for a.txt and no longer finds it.
  const std::string root = tree.dir("");
  auto primary = peers.connect([root](std::shared_ptr<linkrill::quic::Connection> c) { return move_then_reset(c, root); });
  auto standby = peers.connect(files());
  fill(primary, standby);
  auto moved = rt.run(move_command(app, "docs/a.txt", "docs/b.txt"));
  ASSERT_FALSE(moved);
  // The primary's error comes back, not the standby's complaint about the missing file, and the
  // failed retry promotes nothing.
  EXPECT_EQ(moved.error(), "QUIC stream reset by peer (code 1)");
  EXPECT_EQ(standby_requests.load(), 1);
  // The primary resets the listing too, the standby answers it, and this success is what promotes
  // the standby checked below.
  auto listed = list("docs");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["names"][0], "b.txt");
  EXPECT_EQ(primary_id(), standby.connection->stable_id());
}

TEST_F(Slot, CommandsFailWithTheSlotsTexts) {
  // One argument set serves all five commands; with an empty slot each must give the same text.
  for (const char* command : {"list", "mkdir", "remove", "move_entry", "copy_entry"}) {
    testing::FakeShell shell;
    auto pending =
        testing::start_call(app, shell, command, {{"path", "docs/x"}, {"recursive", false}, {"from", "a"}, {"to", "b"}});
    EXPECT_EQ(testing::await_answer(*pending).body, kNotConnected) << command;
  }
  auto primary = peers.connect(files());
  auto standby = peers.connect(files());
  auto other = standby;
  // The standby is a working session with only its fingerprint altered, so the refusal can come
  // from the comparison alone.
  other.peer_fingerprint = std::string(64, 'e');
  fill(primary, other);
  EXPECT_EQ(list("docs").error(), "主备连接的对端指纹不一致");

  fill(primary, standby);
  // With both ends closed the standby is dropped without being promoted, so the status below keeps
  // the primary's address and fingerprint.
  primary.connection->close(0, "lost");
  standby.connection->close(0, "lost");
  EXPECT_EQ(list("docs").error(), kConnectionLost);
  auto status = status_snapshot(state);
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["remote"], remote_text(primary.remote));
  EXPECT_EQ(status["fingerprint"], primary.peer_fingerprint);
  EXPECT_EQ(status["mode"], "p2p");
}

TEST_F(Slot, TeardownAndCommitFollowTheGeneration) {
  auto first = peers.connect(files());
  // The slot starts at generation 0, so a commit expecting 0 is accepted.
  auto stored = replace_session(state, 0, ActiveConnection{first, "a", "p2p", std::nullopt, nullptr});
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->connected);
  EXPECT_EQ(stored->fingerprint, first.peer_fingerprint);

  auto [sender, cancel] = linkrill::oneshot<bool>();
  // Stands in for a connect attempt in flight: teardown takes the sender out and fires it, which
  // the receiver sees below.
  state.attempt_cancel.with([&](auto& slot) { slot = std::move(sender); });
  EXPECT_EQ(teardown_session(state, kReasonClientClosed), 1u);
  EXPECT_TRUE(cancel.try_recv());
  // Server ends are listed in order of connecting, so index 0 belongs to `first` and index 1 to
  // `late`.
  auto closed = rt.run(peers.server_ends.at(0)->closed());
  EXPECT_EQ(closed.reason, "client closed");

  // A commit for generation 0 comes too late.
  auto late = peers.connect(files());
  auto refused = replace_session(state, 0, ActiveConnection{late, "b", "p2p", std::nullopt, nullptr});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kSwitchedAway);
  EXPECT_EQ(rt.run(peers.server_ends.at(1)->closed()).reason, "superseded");
  // Compared as text, so the order of the keys is checked as well as their values.
  EXPECT_EQ(status_snapshot(state).dump(),
            R"({"connected":false,"remote":"","fingerprint":"","mode":"","generation":1})");

  // Two disconnects with nothing connected still count.
  EXPECT_TRUE(rt.run(client_disconnect(app)));
  auto again = rt.run(client_disconnect(app));
  ASSERT_TRUE(again);
  // One teardown and two disconnects, each adding 1, take the generation from 0 to 3.
  EXPECT_EQ((*again)["generation"], 3u);
}

}  // namespace
}  // namespace ferrant_gui
