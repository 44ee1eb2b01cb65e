// Requests served over a real QUIC connection on loopback.
#include <gtest/gtest.h>

#include <cstdio>

#include "net/proto/frame.hpp"
#include "net/quic/quic.hpp"
#include "net/quic/test_support.hpp"
#include "net/server/serve.hpp"
#include "net/server/server_details.hpp"
#include "net/server/test_support.hpp"

namespace linkrill::server {
namespace {

using namespace std::chrono_literals;
using proto::Request;
using proto::Response;
using server::testing::slurp;
using server::testing::b3sum;
using server::testing::TempTree;

// The requests run in order on one connection and build on each other's files, so moving or
// dropping one changes what the later ones expect.
TEST(ServeOverQuic, RequestsOnALoopbackConnection) {
  quic::testing::Runtime rt;
  auto cert = quic::testing::make_cert();
  quic::TlsConfig::Options so;
  so.side = quic::TlsConfig::Side::Server;
  so.alpn = {"t/1"};
  so.certificate_chain = {cert.certificate};
  so.private_key = cert.key;
  auto server_tls = *quic::TlsConfig::create(so);
  quic::TlsConfig::Options co;
  // The client sets neither side nor certificate, but it must offer the same ALPN text as the
  // server, since a QUIC handshake fails without a common protocol.
  co.alpn = {"t/1"};
  auto client_tls = *quic::TlsConfig::create(co);
  auto endpoint = [&](std::optional<quic::ServerConfig> server) {
    // Port 0 lets the system pick a free port, so runs side by side do not collide; the client
    // learns the port from local_addr below.
    auto sock = quic::bind_udp_socket(rt.executor(), quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    quic::Endpoint::Options o;
    o.server = std::move(server);
    return *quic::Endpoint::create(rt.executor(), *sock, o);
  };
  auto server_ep = endpoint(quic::ServerConfig{server_tls, {}});
  auto client_ep = endpoint(std::nullopt);
  // The endpoints come in as parameters rather than captures, because a coroutine keeps its
  // parameters in its own frame while captures stay in the lambda object.
  auto connected = rt.run([](quic::Endpoint& s, quic::Endpoint& c, std::shared_ptr<const quic::TlsConfig> tls)
                              -> Task<Result<std::pair<std::shared_ptr<quic::Connection>, std::shared_ptr<quic::Connection>>>> {
    using namespace asio::experimental::awaitable_operators;
    auto to = *s.local_addr();
    auto accept = [&]() -> Task<Result<std::shared_ptr<quic::Connection>>> {
      auto in = co_await s.accept();
      if (!in) co_return fail(ErrorKind::Closed, "no attempt");
      co_return co_await in->accept();
    };
    // Both halves must run at once: accept waits for an attempt that exists only after the client
    // has begun to connect, so awaiting them one after the other would hang.
    auto [sc, cc] = co_await (accept() && c.connect_with(quic::ClientConfig{tls, {}}, to, "link-rill"));
    if (!sc) co_return std::unexpected(sc.error());
    if (!cc) co_return std::unexpected(cc.error());
    co_return std::pair{*sc, *cc};
  }(*server_ep, *client_ep, client_tls));
  ASSERT_TRUE(connected) << connected.error().message();
  auto [server_conn, client_conn] = *connected;

  TempTree t;
  std::string docs = t.dir("docs");
  t.file("docs/a.txt", std::string(300000, 'a'));
  auto ctx = build_file_service_context(t.dir("default"), {{"docs", docs}}, {}, std::make_shared<ServerDetails>());
  // Stays at -1 until the closer runs, so a closer that was never called cannot pass for a real
  // code.
  std::atomic<int> close_code{-1};
  // Holds the connection by shared pointer but close_code by reference, so the serving task has to
  // end before this test's locals go.
  auto closer = [&close_code, c = server_conn](std::uint64_t code, std::string_view reason) {
    close_code = static_cast<int>(code);
    c->close(code, reason);
  };
  auto served = asio::co_spawn(rt.strand(), accept_request_streams(server_conn, "peer", ctx, closer), asio::use_future);

  auto call = [&](Request req) { return rt.run(proto::rpc_round_trip(*client_conn, req)); };
  EXPECT_EQ(*call(Request::Mkdir{"docs/sub"}), Response(Response::Ok{}));
  EXPECT_EQ(*call(Request::Copy{"docs/a.txt", "docs/sub/b.txt"}), Response(Response::Ok{}));
  EXPECT_EQ(*call(Request::Move{"docs/sub/b.txt", "docs/c.txt"}), Response(Response::Ok{}));
  auto listed = call(Request::List{"docs"});
  ASSERT_TRUE(listed && listed->is<Response::Entries>());
  // The folder now holds a.txt, c.txt and sub, which in name order puts c.txt at index 1.
  ASSERT_EQ(listed->get<Response::Entries>()->entries.size(), 3u);
  EXPECT_EQ(listed->get<Response::Entries>()->entries[1].name, "c.txt");
  auto hash = call(Request::HashFile{"docs/c.txt"});
  ASSERT_TRUE(hash && hash->is<Response::FileHash>());
  EXPECT_EQ(hash->get<Response::FileHash>()->hex, b3sum(docs + "/c.txt"));
  EXPECT_FALSE(call(Request::HashFile{"docs/none"}));  // reset, no answer
  // The move took b.txt out of sub, so the folder is empty and can go without the recursive flag.
  EXPECT_EQ(*call(Request::Remove{"docs/sub", false}), Response(Response::Ok{}));
  EXPECT_EQ(*call(Request::Remove{"docs", false}),
            Response(Response::Error{"不能删除共享目录本身——请进入目录后删除其中的内容"}));
  EXPECT_EQ(*call(Request::GetCapabilities{}), Response(Response::Capabilities{{2, true, true}}));
  EXPECT_EQ(slurp(docs + "/c.txt"), std::string(300000, 'a'));

  client_conn->close(0, "done");
  // The client closed with code 0, yet the serving loop ends by calling the closer with its own
  // code, 6. The bounded wait turns a loop that never ends into a failure here.
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(close_code.load(), 6);
  server_ep->close(0, "end");
  client_ep->close(0, "end");
}

}  // namespace
}  // namespace linkrill::server
