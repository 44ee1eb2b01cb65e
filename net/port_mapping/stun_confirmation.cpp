/*
 * Adapts the STUN server probe over a shared socket to the callback a mapping session expects,
 * keeping just the mapped endpoints in the order the results came.
 */
#include "net/port_mapping/stun_confirmation.hpp"

#include "net/stun/stun.hpp"

namespace linkrill::port_mapping {

namespace {
asio::awaitable<std::vector<Endpoint>> probe_mapped(demux::DemuxSocketPtr socket, std::vector<Endpoint> servers,
                                                    std::chrono::nanoseconds per_attempt) {
  auto results = co_await stun::stun_probe_servers(std::move(socket), std::move(servers), per_attempt);
  std::vector<Endpoint> out;
  out.reserve(results.size());
  for (const auto& r : results) out.push_back(r.mapped);
  co_return out;
}
}  // namespace

ConfirmationProbe stun_confirmation_probe(demux::DemuxSocketPtr socket) {
  // A plain lambda calls the coroutine, so the socket pointer is copied into the coroutine's own
  // frame and does not depend on the closure staying alive.
  return [socket](std::vector<Endpoint> servers, std::chrono::nanoseconds per_attempt) {
    return probe_mapped(socket, std::move(servers), per_attempt);
  };
}

}  // namespace linkrill::port_mapping
