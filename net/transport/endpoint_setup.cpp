/*
 * Binds a UDP socket to a port the system picks, wraps it in a QUIC endpoint, and turns host:port
 * text into socket addresses. The lookup goes through a resolver the caller may replace; it
 * blocks, so the coroutine hands it to spawn_blocking and waits for the result.
 */
#include "net/transport/endpoint_setup.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "net/common/runtime.hpp"

namespace linkrill::transport {

Result<std::shared_ptr<quic::Endpoint>> bind_quic_endpoint(asio::any_io_executor executor, bool ipv6) {
  const char* text = ipv6 ? "[::]:0" : "0.0.0.0:0";
  quic::SocketAddr local(ipv6 ? asio::ip::address(asio::ip::address_v6::any())
                              : asio::ip::address(asio::ip::address_v4::any()),
                         0);
  // Both steps below fail under this one message, so the wrapped error is what tells a failed bind
  // from a failed endpoint.
  auto wrap = [&](Error e) { return fail(std::move(e).context(std::string("绑定客户端 socket ") + text + " 失败")); };
  auto sock = quic::bind_udp_socket(executor, local);
  if (!sock) return wrap(std::move(sock).error());
  auto ep = quic::Endpoint::create(executor, std::move(*sock), {});
  if (!ep) return wrap(std::move(ep).error());
  return std::move(*ep);
}

Result<std::vector<quic::SocketAddr>> system_resolve(const std::string& host, const std::string& port) {
  // The context is never run: it only serves the resolver's constructor, and this resolve overload
  // does its work on the calling thread.
  asio::io_context io;
  asio::ip::udp::resolver resolver(io);
  std::error_code ec;
  auto results = resolver.resolve(host, port, ec);
  if (ec) return fail(Error::from_error_code(ec));
  std::vector<quic::SocketAddr> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  return out;
}

quic::Task<Result<std::vector<quic::SocketAddr>>> resolve_host_port(std::string host_port, HostResolver resolver) {
  // host:port, the host of an IPv6 literal in brackets.
  std::string host, port;
  // The last colon splits the text, so "[::1]:443" gives "[::1]" and "443", and the brackets are
  // then dropped. Without a colon both parts stay empty and are refused below.
  if (auto colon = host_port.rfind(':'); colon != std::string::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  auto failed = "解析服务器地址 " + host_port + " 失败";
  if (host.empty() || port.empty())
    co_return fail(Error(ErrorKind::InvalidInput, failed, Error(ErrorKind::InvalidInput, "expected host:port")));
  auto lookup = [resolver = std::move(resolver), host, port] { return resolver(host, port); };
  auto found = co_await spawn_blocking(std::move(lookup));
  if (!found) co_return fail(std::move(found).error().context(failed));
  if (found->empty()) co_return fail(ErrorKind::NotFound, "服务器地址 " + host_port + " 未解析出任何候选");
  // Stable, to keep the resolver's order in each family: v4a, v6a, v4b, v6b becomes v6a, v6b, v4a,
  // v4b.
  std::stable_partition(found->begin(), found->end(), [](const auto& a) { return a.address().is_v6(); });
  co_return std::move(*found);
}

}  // namespace linkrill::transport
