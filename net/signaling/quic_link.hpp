// Signalling carriers. A QUIC link to a rendezvous server carries control
// calls on streams of its own and the signals the server pushes; the push
// receiver queues those for the link's dispatcher. An HTTPS link reaches a
// relay one signed request at a time. `SignalingLink` is the carrier a
// node's signalling runs over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/common/sync.hpp"
#include "net/common/tasks.hpp"
#include "net/https_control_client/https_control_client.hpp"
#include "net/proto/records.hpp"
#include "net/quic/quic.hpp"

namespace linkrill::signaling {

// Each push queue takes at most this many entries, and entries of at most
// this many bytes together (what one signal holds: its texts and payload).
inline constexpr std::size_t kPushQueueCapacity = 512;
inline constexpr std::size_t kPushQueueBytes = 2'097'152;

inline std::size_t push_bytes(const proto::SignalMsg& s) { return s.from.size() + s.payload.size(); }
inline std::size_t push_bytes(const proto::ReliableSignal& s) {
  return s.id.size() + s.from.size() + s.payload.size();
}

// A first-in first-out queue of pushed signals bounded by count and bytes;
// each call holds its lock only for the one step.
template <class T>
class PushFifo {
 public:
  // False, and nothing queued, when the queue is full.
  bool push(T item) {
    const std::size_t bytes = push_bytes(item);
    return state_.with([&](State& s) {
      if (s.queue.size() >= kPushQueueCapacity || bytes > kPushQueueBytes - s.bytes) return false;
      s.bytes += bytes;
      s.queue.push_back(std::move(item));
      return true;
    });
  }
  std::optional<T> pop() {
    return state_.with([](State& s) -> std::optional<T> {
      if (s.queue.empty()) return std::nullopt;
      T out = std::move(s.queue.front());
      s.queue.pop_front();
      s.bytes -= push_bytes(out);
      return out;
    });
  }
  std::vector<T> take_all() {
    return state_.with([](State& s) {
      std::vector<T> out(std::make_move_iterator(s.queue.begin()), std::make_move_iterator(s.queue.end()));
      s.queue.clear();
      s.bytes = 0;
      return out;
    });
  }
  std::size_t size() const {
    return state_.with([](const State& s) { return s.queue.size(); });
  }
  std::size_t bytes() const {
    return state_.with([](const State& s) { return s.bytes; });
  }

 private:
  struct State {
    std::deque<T> queue;
    std::size_t bytes = 0;
  };
  Locked<State> state_;
};

// Pushed legacy signals, and the wake-up notice that every accepted push of
// the link (legacy or reliable) raises.
class LegacyPushQueue : public PushFifo<proto::SignalMsg> {
 public:
  // Wakes the tasks waiting at that moment and is not stored for a task that
  // starts waiting later: read epoch() before looking at the queues, then
  // wait_since() it.
  Notify& wake_up() { return wake_up_; }

 private:
  Notify wake_up_;
};

// Pushed reliable signals.
class ReliablePushQueue : public PushFifo<proto::ReliableSignal> {};

// A signalling connection to a rendezvous server with its push receiver.
// Copies share everything; when the last copy goes, the receiver is aborted.
struct QuicLink {
  std::string server_node_id;  // the server's accepted fingerprint, lower case
  quic::SocketAddr server_addr;
  std::shared_ptr<quic::Connection> connection;
  std::shared_ptr<LegacyPushQueue> legacy;
  std::shared_ptr<ReliablePushQueue> reliable;
  std::shared_ptr<ScopedTask<void>> receiver;
  // The node endpoint's UDP port when the link was opened over that endpoint.
  std::optional<std::uint16_t> local_port;
};

using https_control_client::HttpsLink;
using SignalingLink = std::variant<QuicLink, HttpsLink>;

}  // namespace linkrill::signaling
