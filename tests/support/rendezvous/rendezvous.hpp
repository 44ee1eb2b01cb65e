// A rendezvous server for tests and the namespace lab. It is a QUIC endpoint
// with an identity of its own (so a node can pin it or trust it on first
// use) that admits any node presenting a certificate, keeps a registry of
// the connected nodes, relays legacy signals by push, stores reliable
// signals in the file service's mailboxes and pushes them to subscribers,
// and answers the directory questions. Tests set fault knobs per instance:
// pushes of frames they craft, an Error or no answer for one request kind,
// and dropped pushes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/common/task.hpp"
#include "net/proto/hub_push.hpp"
#include "net/proto/records.hpp"
#include "net/quic/quic.hpp"
#include "net/transport/identity.hpp"

namespace linkrill::testing {

struct RendezvousOptions {
  quic::SocketAddr listen{asio::ip::make_address("127.0.0.1"), 0};
  // A fresh identity when none is given.
  std::optional<transport::NodeIdentity> identity;
  // GetCapabilities: {2, reliable, application ack}, or legacy-only {1, no, no}.
  bool reliable = true;
  proto::SignalDirectoryInfo directory{"", 0, false};
  // The whole exchange of one push the server makes for a send. Longer than
  // the hub's 2 s: on a loaded test machine a push that runs late would turn
  // a delivered legacy signal into "对端不在线".
  std::chrono::nanoseconds push_deadline = std::chrono::seconds(10);
  std::chrono::nanoseconds request_deadline = std::chrono::seconds(30);
  // Reported as every node's observed address in place of its real one.
  std::optional<std::string> observed_override;
};

// How a node answered one push.
struct PushOutcome {
  std::optional<proto::SignalAck> ack;  // the answer frame of an acknowledged push
  bool finished = false;                // the node ended the stream without an answer
  std::optional<std::uint64_t> reset_code;
  std::optional<std::string> error;  // any other failure, as its text
};

// A connection of a node that has ended, and why.
struct ClosedConnection {
  std::string fingerprint;
  quic::CloseInfo info;
};

class RendezvousServer {
 public:
  static Result<std::unique_ptr<RendezvousServer>> start(Executor executor, RendezvousOptions options = {});
  // Closes every connection and ends all the server's tasks.
  ~RendezvousServer();
  // The same, waiting (outside the runtime's threads, at most `limit`) until
  // every task of the server has ended, so that stopping the runtime next
  // leaves nothing of the server behind. True when they all ended in time.
  bool stop(std::chrono::nanoseconds limit = std::chrono::seconds(10));
  RendezvousServer(const RendezvousServer&) = delete;
  RendezvousServer& operator=(const RendezvousServer&) = delete;

  quic::SocketAddr address() const;
  // The "host:port" text a node is configured with.
  std::string target() const;
  const std::string& fingerprint() const;
  const transport::NodeIdentity& identity() const;

  // The registry: every node with an open connection, and its observed address.
  std::vector<proto::OnlineNode> online_nodes() const;
  Task<Result<void>> wait_for_node(std::string fingerprint,
                                   std::chrono::nanoseconds limit = std::chrono::seconds(5));
  std::vector<ClosedConnection> closed_connections() const;
  // Waits until at least `count` connections have ended.
  Task<Result<std::vector<ClosedConnection>>> wait_for_closed(std::size_t count,
                                                              std::chrono::nanoseconds limit = std::chrono::seconds(5));

  // Knobs, by request number (the request's wire index).
  void set_capabilities(proto::SignalCapabilities caps);
  void set_directory(proto::SignalDirectoryInfo info);
  void set_observed_override(std::optional<std::string> text);
  void answer_error(std::uint32_t request, std::string text);
  void answer_nothing(std::uint32_t request);
  // Answers as usual, but sends each answer `delay` after it is ready (a
  // legacy poll's signals are taken off the hub before the wait).
  void delay_answers(std::uint32_t request, std::chrono::nanoseconds delay);
  void answer_normally(std::uint32_t request);
  // The next `n` pushes the server would make for sends are skipped (as if lost).
  void drop_next_pushes(std::size_t n);
  // How many requests of that number the server has read so far.
  std::size_t requests_seen(std::uint32_t request) const;
  // Every id of every AckSignals read so far, in order.
  std::vector<std::string> acknowledged_ids() const;

  // Pushes `frame` (a frame payload) to a connected node on a new stream and
  // reports the node's answer, waiting at most `limit` for it.
  Task<Result<PushOutcome>> push_frame(std::string node, proto::Bytes frame,
                                       std::chrono::nanoseconds limit = std::chrono::seconds(5));
  // Opens a push stream whose frame never arrives (half a length prefix).
  Task<Result<PushOutcome>> push_without_frame(std::string node,
                                               std::chrono::nanoseconds limit = std::chrono::seconds(5));
  static proto::Bytes reliable_frame(const proto::ReliableSignal& signal,
                                     std::array<std::uint8_t, 8> magic = proto::kSignalPushMagic);
  static proto::Bytes legacy_frame(const proto::SignalMsg& signal);

  struct State;

 private:
  explicit RendezvousServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace linkrill::testing
