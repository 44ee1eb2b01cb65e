/*
 * Answers each request without reading or changing any hub state. Only signal_send looks at its
 * input, and then only at the payload size.
 */
#include "net/server/hub.hpp"

#include <string>

namespace linkrill::server {

proto::Response SignalHub::signal_send(const proto::Request::SignalSend& req) const {
  // The limit is inclusive: 65536 bytes pass and 65537 are refused, with both sizes in the error
  // text.
  if (req.payload.size() > kMaxSignal)
    return proto::Response::Error{"信令过大: " + std::to_string(req.payload.size()) + " > " + std::to_string(kMaxSignal)};
  return proto::Response::Delivered{false};
}

proto::Response SignalHub::poll_signals(const proto::Request::PollSignals&) const { return proto::Response::Signals{}; }

proto::Response SignalHub::list_online_nodes() const { return proto::Response::OnlineNodes{}; }

proto::Response SignalHub::lookup_node(const proto::Request::LookupNode&) const {
  return proto::Response::OnlineNode{std::nullopt};
}

proto::Response SignalHub::directory_info() const {
  return proto::Response::DirectoryInfo{proto::SignalDirectoryInfo{"", 0, false}};
}

}  // namespace linkrill::server
