// The signalling hub of a file-service context. A file server keeps no
// registry of online nodes: it relays no legacy signal and lists no node, so
// those requests get fixed answers here. Its working part, the reliable
// signal mailboxes, lives beside it.
#pragma once

#include <cstddef>
#include <memory>

#include "net/proto/request.hpp"
#include "net/proto/response.hpp"
#include "net/server/mailboxes.hpp"

namespace linkrill::server {

class SignalHub {
 public:
  static constexpr std::size_t kMaxSignal = 65'536;

  std::shared_ptr<ReliableMailboxes> reliable_mailboxes = std::make_shared<ReliableMailboxes>();

  // Delivered no; an over-long payload is refused ("信令过大: {} > {}").
  proto::Response signal_send(const proto::Request::SignalSend& req) const;
  // An empty list at once, whatever the wait asks for.
  proto::Response poll_signals(const proto::Request::PollSignals& req) const;
  proto::Response list_online_nodes() const;
  proto::Response lookup_node(const proto::Request::LookupNode& req) const;
  proto::Response directory_info() const;
};

}  // namespace linkrill::server
