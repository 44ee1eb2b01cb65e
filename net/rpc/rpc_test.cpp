// Control calls over a real QUIC connection on loopback, against a peer that
// answers each request the way its path asks for.
#include "net/common/sync.hpp"
#include "net/common/tasks.hpp"
#include "net/rpc/rpc.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "net/proto/frame.hpp"
#include "net/quic/quic.hpp"
#include "net/quic/test_support.hpp"
#include "net/transport/identity.hpp"
#include "net/transport/tls_config.hpp"

namespace linkrill::rpc {
namespace {

using namespace std::chrono_literals;
using proto::Request;
using proto::Response;
using quic::testing::Runtime;

// Each wait is capped before the margin is added: 9'999 ms gives 9'999 + 2'000 = 11'999 ms, while
// 20'000 ms is cut to 10'000 and gives 12'000 ms. The largest 32-bit wait shows that the sum does
// not wrap. Kinds without a wait get the plain 10 s.
TEST(RpcDeadline, ChosenFromTheKindOfRequest) {
  struct Case {
    Request req;
    std::chrono::milliseconds want;
  } cases[] = {
      {Request::PollSignals{0}, 2'000ms},          {Request::PollSignals{9'999}, 11'999ms},
      {Request::PollSignals{10'000}, 12'000ms},    {Request::PollSignals{20'000}, 12'000ms},
      {Request::PollSignals{4'294'967'295u}, 12'000ms}, {Request::PollReliable{0}, 2'000ms},
      {Request::PollReliable{9'999}, 11'999ms},    {Request::PollReliable{10'000}, 12'000ms},
      {Request::PollReliable{4'294'967'295u}, 12'000ms}, {Request::List{"docs"}, 10'000ms},
      {Request::GetCapabilities{}, 10'000ms},      {Request::AckSignals{}, 10'000ms},
  };
  // Uses the default timing, so a change to the defaults in RpcTiming shows up here. The wire
  // index tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(rpc_deadline(c.req), c.want) << c.req.wire_index();
}

// Feeds hand-made results to the check, with no network: the expected kind, an Error reply,
// another kind with the default and with a given text, and a call that had already failed.
TEST(ExpectResponse, TheCallersCheck) {
  auto entries = expect_response<Response::Entries>(Response(Response::Entries{{{"a", {}, 1, 2}}}));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->entries.at(0).name, "a");
  auto error = expect_response<Response::Entries>(Response(Response::Error{"路径为空"}));
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message(), "路径为空");
  EXPECT_EQ(expect_response<Response::Entries>(Response(Response::Ok{})).error().message(), "意外响应类型");
  EXPECT_EQ(expect_response<Response::Entries>(Response(Response::Ok{}), "别的文本").error().message(), "别的文本");
  Result<Response> failed = fail(ErrorKind::TimedOut, "控制面 RPC 超时");
  // The kind is what matters here: a failed call keeps its TimedOut, whereas an Error reply is
  // turned into ErrorKind::Other.
  EXPECT_EQ(expect_response<Response::Entries>(failed).error().kind(), ErrorKind::TimedOut);
}

// A connected pair with the system's TLS settings; the server side answers
// each stream by the request's path: "silent" never answers, "half" sends
// part of a reply frame, "empty" answers Error, "odd" answers Ok, anything
// else an empty listing.
class ScriptedPeer : public ::testing::Test {
 protected:
  // Connects the two endpoints before the test body starts, then leaves serve() running in the
  // background to answer the calls.
  void SetUp() override {
    auto id = *transport::generate_identity();
    auto bind = [&](std::optional<quic::ServerConfig> server) {
      // Port 0 lets the system pick a free port, so tests running side by side do not collide; the
      // client asks local_addr() for the real one.
      auto sock = quic::bind_udp_socket(rt.executor(), quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
      quic::Endpoint::Options o;
      o.server = std::move(server);
      return *quic::Endpoint::create(rt.executor(), *sock, o);
    };
    // Only this endpoint gets a server configuration; the client's is left empty.
    server_ep = bind(*transport::server_tls_config(id));
    client_ep = bind(std::nullopt);
    // The lambda captures nothing and takes the fixture as an argument, so the pointer is kept in
    // the coroutine's own frame.
    auto pair = rt.run([](ScriptedPeer* self) -> Task<Result<std::shared_ptr<quic::Connection>>> {
      using namespace asio::experimental::awaitable_operators;
      auto accept = [self]() -> Task<Result<std::shared_ptr<quic::Connection>>> {
        auto in = co_await self->server_ep->accept();
        if (!in) co_return fail(ErrorKind::Closed, "no attempt");
        co_return co_await in->accept();
      };
      auto cfg = *transport::client_tls_config_with_cert(*transport::generate_identity());
      // Accepting and connecting have to run together, as each needs the other side to make
      // progress. Failures come back as values, so both results must be looked at: `s` here, `c`
      // by the assertion after run().
      auto [s, c] = co_await (accept() && self->client_ep->connect_with(cfg, *self->server_ep->local_addr(),
                                                                         std::string(transport::kServerName)));
      if (!s) co_return std::unexpected(s.error());
      self->server_conn = *s;
      co_return c;
    }(this));
    ASSERT_TRUE(pair) << pair.error().message();
    client = *pair;
    // serve() gets shared pointers to the connection and the held streams, not the fixture, so its
    // frame keeps both alive.
    serving = spawn(rt.executor(), serve(server_conn, held));
  }
  // googletest calls this even when an assertion in SetUp failed, so the pointers may still be
  // null.
  void TearDown() override {
    serving.abort();
    if (client) client->close(0, "done");
    if (server_ep) server_ep->close(0, "end");
    if (client_ep) client_ep->close(0, "end");
  }

  using Held = std::shared_ptr<Locked<std::vector<proto::BiStream>>>;
  // Takes one stream at a time and must not wait on an unanswered one, or later calls would get no
  // reply. It ends when no further stream can be accepted.
  static Task<void> serve(std::shared_ptr<quic::Connection> conn, Held held) {
    for (;;) {
      auto s = co_await conn->accept_bi();
      if (!s) co_return;
      auto req = co_await proto::read_request_timed(*s->recv);
      // A request that cannot be read costs only its own stream; the loop goes on with the next.
      if (!req) continue;
      const auto* list = req->get<Request::List>();
      // Any request other than List counts as an empty path and so gets the empty listing.
      std::string path = list ? list->path : "";
      if (path == "half") {
        // The stream is left unfinished after these bytes, so the caller starts reading a reply
        // that never completes.
        std::uint8_t part[] = {100, 0, 0, 0, 3, 0, 0, 0};
        (void)co_await s->send->write_all(part);
      }
      if (path == "silent" || path == "half") {
        // Moving the stream into `held` keeps it alive while the caller waits. `*s` is moved from
        // after this, so the loop must not touch it again.
        held->with([&](auto& v) { v.push_back(std::move(*s)); });
        continue;
      }
      Response resp = path == "empty" ? Response(Response::Error{"路径为空"})
                      : path == "odd" ? Response(Response::Ok{})
                                      : Response(Response::Entries{});
      (void)co_await proto::send_response_timed(*s->send, resp);
      (void)co_await s->send->finish();
    }
  }

  // Blocks the test's thread until the call ends; the coroutine itself runs on the runtime's
  // threads.
  Result<Response> call(std::string path, RpcTiming timing = {}) {
    return rt.run(rpc_with_timeout(client, Request::List{std::move(path)}, timing));
  }

  // Declared first so that it is destroyed last: the endpoints, connections and task handle below
  // go while their executor still exists.
  Runtime rt;
  std::shared_ptr<quic::Endpoint> server_ep, client_ep;
  std::shared_ptr<quic::Connection> server_conn, client;
  Held held = std::make_shared<Locked<std::vector<proto::BiStream>>>();
  TaskHandle<void> serving;
};

// The call itself succeeds for all three replies, even Error and Ok; turning the latter two into
// failures is left to expect_response.
TEST_F(ScriptedPeer, RepliesComeBackAsSentAndTheCheckReadsThem) {
  auto listed = call("docs");
  ASSERT_TRUE(listed) << kind_name(listed.error().kind()) << " " << listed.error().message();
  EXPECT_TRUE(listed->is<Response::Entries>());
  EXPECT_EQ(expect_response<Response::Entries>(call("empty")).error().message(), "路径为空");
  EXPECT_EQ(expect_response<Response::Entries>(call("odd")).error().message(), "意外响应类型");
}

TEST_F(ScriptedPeer, NoAnswerWithinTheDeadlineTimesOutAndLeavesTheConnectionOpen) {
  RpcTiming fast;
  // Replaces the 10 s default, so each of the two rounds lasts about 300 ms.
  fast.call = 300ms;
  // "half" adds the case where part of a reply has arrived: that must not extend the deadline or
  // change the error.
  for (const char* path : {"silent", "half"}) {
    auto r = call(path, fast);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind(), ErrorKind::TimedOut);
    EXPECT_EQ(r.error().message(), "控制面 RPC 超时");
  }
  EXPECT_FALSE(client->is_closed());
  // A new stream on the same connection is still answered, because the peer has set the two
  // abandoned ones aside.
  EXPECT_TRUE(call("docs"));
}

TEST_F(ScriptedPeer, CallsOnOneConnectionDoNotWaitForEachOther) {
  RpcTiming slow;
  slow.call = 2s;
  // The connection and timing are parameters, so they live in the coroutine's frame, which
  // outlasts the inner lambdas that refer to them.
  auto both = rt.run([](std::shared_ptr<quic::Connection> c, RpcTiming slow)
                         -> Task<std::pair<Result<Response>, std::chrono::steady_clock::duration>> {
    using namespace asio::experimental::awaitable_operators;
    auto start = std::chrono::steady_clock::now();
    auto quick = [&]() -> Task<Result<Response>> {
      // Requests are built outside co_await: g++ 12 destroys aggregate
      // temporaries inside a co_await expression twice.
      Request req = Request::List{"docs"};
      co_return co_await rpc_with_timeout(c, std::move(req));
    };
    auto silent = [&]() -> Task<std::chrono::steady_clock::duration> {
      Request req = Request::List{"silent"};
      (void)co_await rpc_with_timeout(c, std::move(req), slow);
      co_return std::chrono::steady_clock::now() - start;
    };
    // Ends when both calls have ended, so the whole takes about as long as the silent one.
    auto [q, elapsed] = co_await (quick() && silent());
    co_return std::pair{std::move(q), elapsed};
  }(client, slow));
  EXPECT_TRUE(both.first) << both.first.error().message();
  // The silent call has no reply to end it early, so it must use up its full 2 s.
  EXPECT_GE(both.second, 2s);
}

TEST_F(ScriptedPeer, ADroppedCallEndsAtOnce) {
  auto pending = spawn(rt.executor(), rpc_with_timeout(client, Request::List{"silent"}));
  // Gives the call time to send its request and start waiting, so the abort hits a call in
  // progress.
  rt.run(quic::testing::sleep(100ms));
  auto start = std::chrono::steady_clock::now();
  pending.abort();
  auto r = rt.run(pending.join());
  // The call runs with the default 10 s deadline, so ending within 2 s cannot be a time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled) << r.error().message();
  // Aborting one call must leave the connection usable for the next.
  EXPECT_TRUE(call("docs"));
}

}  // namespace
}  // namespace linkrill::rpc
