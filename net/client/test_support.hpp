// Endpoints on IPv4 loopback for the tests of the client side, one
// connection between two of them seen from both ends, and server ends of one
// identity that answer as a test tells them, with the client's sessions on
// them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "net/client/session.hpp"
#include "net/common/runtime.hpp"
#include "net/proto/frame.hpp"
#include "net/quic/quic.hpp"
#include "net/quic/test_support.hpp"
#include "net/server/serve.hpp"
#include "net/transport/identity.hpp"
#include "net/transport/tls_config.hpp"

namespace linkrill::client::testing {

using ConnPair = std::pair<std::shared_ptr<quic::Connection>, std::shared_ptr<quic::Connection>>;

inline std::shared_ptr<quic::Endpoint> bind_loopback(Executor ex, std::optional<quic::ServerConfig> server) {
  auto sock = quic::bind_udp_socket(ex, quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  quic::Endpoint::Options o;
  o.server = std::move(server);
  return *quic::Endpoint::create(ex, *sock, o);
}

// (the server's end, the client's end) of one connection from `c` to `s`.
inline Task<Result<ConnPair>> connect_pair(quic::Endpoint& s, quic::Endpoint& c, quic::ClientConfig cfg) {
  using namespace asio::experimental::awaitable_operators;
  auto accept = [&]() -> Task<Result<std::shared_ptr<quic::Connection>>> {
    auto in = co_await s.accept();
    if (!in) co_return fail(ErrorKind::Closed, "no attempt");
    co_return co_await in->accept();
  };
  auto [sc, cc] = co_await (accept() && c.connect_with(cfg, *s.local_addr(), std::string(transport::kServerName)));
  if (!sc) co_return std::unexpected(sc.error());
  if (!cc) co_return std::unexpected(cc.error());
  co_return ConnPair{*sc, *cc};
}

// How a server end answers the streams of one connection.
using Serve = std::function<Task<void>(std::shared_ptr<quic::Connection>)>;

// Server ends of one identity (one server reached many times) and the
// client's sessions on them; everything closes when it goes.
class LoopbackPeers {
 public:
  explicit LoopbackPeers(quic::testing::Runtime& rt) : rt_(rt) {}
  ~LoopbackPeers() {
    for (auto& e : endpoints_) e->close(0, "end");
    for (auto& f : served_) f.wait_for(std::chrono::seconds(10));
  }
  LoopbackPeers(const LoopbackPeers&) = delete;
  LoopbackPeers& operator=(const LoopbackPeers&) = delete;

  transport::NodeIdentity server_id = *transport::generate_identity();
  // The server's end of every connection made, in order.
  std::vector<std::shared_ptr<quic::Connection>> server_ends;
  // Both ends' transport settings for the connections made from now on.
  quic::TransportConfig transport_config{};

  std::shared_ptr<quic::Endpoint> bind(std::optional<quic::ServerConfig> server) {
    auto ep = bind_loopback(rt_.executor(), std::move(server));
    endpoints_.push_back(ep);
    return ep;
  }

  // A new server end, one connection to it, and the client's session on it.
  Session connect(Serve serve) {
    if (!client_ep_) client_ep_ = bind(std::nullopt);
    auto server_config = *transport::server_tls_config(server_id);
    server_config.transport = transport_config;
    auto server_ep = bind(std::move(server_config));
    auto client_config = *transport::client_tls_config_with_cert(*transport::generate_identity());
    client_config.transport = transport_config;
    auto pair = rt_.run(connect_pair(*server_ep, *client_ep_, std::move(client_config)));
    EXPECT_TRUE(pair) << pair.error().message();
    server_ends.push_back(pair->first);
    served_.push_back(quic::testing::spawn_future(rt_.strand(), serve(pair->first)));
    const auto& certs = pair->second->peer_certificates();
    Session session;
    session.peer_fingerprint = transport::identity_fingerprint(certs.at(0));
    session.remote = pair->second->remote_address();
    session.connection = pair->second;
    return session;
  }

  // The coroutines take their state as parameters: a lambda's captures die
  // with the lambda, before the coroutine it started ends.
  static Task<void> serve_files(std::shared_ptr<quic::Connection> conn,
                                std::shared_ptr<server::FileServiceContext> ctx) {
    auto closer = [conn](std::uint64_t code, std::string_view reason) { conn->close(code, reason); };
    co_await server::accept_request_streams(conn, "manager", ctx, closer);
  }
  static Serve file_service(std::shared_ptr<server::FileServiceContext> ctx) {
    return [ctx](std::shared_ptr<quic::Connection> conn) { return serve_files(std::move(conn), ctx); };
  }

  // Answers every request with `reply` after `delay`.
  static Task<void> answer_all(std::shared_ptr<quic::Connection> conn, std::shared_ptr<proto::Response> reply,
                               std::chrono::milliseconds delay) {
    for (;;) {
      auto stream = co_await conn->accept_bi();
      if (!stream) co_return;
      auto req = co_await proto::read_request_timed(*stream->recv);
      if (!req) continue;
      if (delay > std::chrono::milliseconds(0)) co_await quic::testing::sleep(delay);
      if (co_await proto::send_response_timed(*stream->send, *reply)) co_await stream->send->finish();
    }
  }
  static Serve scripted(std::shared_ptr<proto::Response> reply,
                        std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    return [reply, delay](std::shared_ptr<quic::Connection> conn) { return answer_all(std::move(conn), reply, delay); };
  }

 private:
  quic::testing::Runtime& rt_;
  std::vector<std::shared_ptr<quic::Endpoint>> endpoints_;
  std::vector<std::future<void>> served_;
  std::shared_ptr<quic::Endpoint> client_ep_;
};

}  // namespace linkrill::client::testing
