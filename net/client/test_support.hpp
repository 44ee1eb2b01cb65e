// Endpoints on IPv4 loopback for the tests of this folder, and one
// connection between two of them seen from both ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "net/common/async.hpp"
#include "net/quic/quic.hpp"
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

}  // namespace linkrill::client::testing
