// Reliable signal mailboxes of the signalling hub: a sender's signal is
// stored in the target identity's mailbox, pushed at once to the target's
// subscribed connection, kept for polling until it expires and hidden once
// the target acknowledges it. Every limit is counted under one lock; no lock
// is held while a push runs or a poll waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/common/clock.hpp"
#include "net/common/sync.hpp"
#include "net/proto/request.hpp"
#include "net/proto/response.hpp"
#include "net/proto/stream.hpp"

namespace linkrill::server {

inline constexpr std::string_view kTextSubscriptionRefused = "subscription backpressure / identity required";

struct MailboxLimits {
  std::size_t identities = 4'096;
  std::size_t signals_per_mailbox = 512;
  std::uint64_t bytes_per_mailbox = 2'097'152;
  std::uint64_t bytes_per_sender = 4'194'304;
  std::uint64_t bytes_per_hub = 33'554'432;
  std::uint64_t poll_page = 4'194'304;
  std::uint32_t min_ttl_ms = 1'000;
  std::uint32_t max_ttl_ms = 120'000;
};

// Pushes one signal over a subscriber's connection and says whether the
// subscriber accepted it (the hub's push exchange).
using SignalPusher =
    std::function<Task<Result<bool>>(std::shared_ptr<proto::Connection>, proto::ReliableSignal)>;
// Whether a recorded subscriber's connection is still open.
using ConnectionOpen = std::function<bool(const proto::Connection&)>;

struct MailboxOptions {
  std::shared_ptr<const Clock> clock = real_clock();
  std::chrono::nanoseconds push_deadline = std::chrono::seconds(2);
  std::chrono::nanoseconds max_poll_wait = std::chrono::milliseconds(proto::kMaxPollWaitMs);
  SignalPusher push;       // none: signals are only polled
  ConnectionOpen is_open;  // none: a recorded connection counts as open
  MailboxLimits limits;
};

// `expires_at` of a signal sent at `now_s` (Unix seconds) with `ttl_ms`:
// clamped to 1 to 120 s, rounded up to whole seconds, saturating.
std::uint64_t reliable_expiry(std::uint64_t now_s, std::uint32_t ttl_ms, const MailboxLimits& limits = {});

class ReliableMailboxes {
 public:
  explicit ReliableMailboxes(MailboxOptions options = {});

  // Subscribe: records `conn` as the identity's subscriber (replacing one
  // recorded before): Subscribed, or Error when the table is full.
  proto::Response subscribe_pushes(const std::string& identity, std::shared_ptr<proto::Connection> conn);

  // The storing half of V2SignalSend, under the lock: every check in order,
  // and on Stored the subscriber to push to.
  struct SendDecision {
    proto::SendStatus status = proto::SendStatus::Backpressure;
    proto::ReliableSignal signal;
    std::shared_ptr<proto::Connection> push_to;
  };
  Result<SendDecision> store_signal(const std::string& sender, const proto::Request::V2SignalSend& req);
  // V2SignalSend: stores, pushes outside the lock (at most 2 s), answers.
  Task<proto::Response> v2_signal_send(std::string sender, proto::Request::V2SignalSend req);

  // PollReliable: the unacknowledged signals in key order (sender, id) within
  // the page budget, waiting up to min(wait_ms, 10 s) for one to arrive.
  Task<Result<proto::Response>> poll_reliable(std::string identity, proto::Request::PollReliable req);

  // AckSignals: more than 512 ids fail ("too many ACK ids"); else Acked.
  Result<proto::Response> ack_signals(const std::string& identity, const proto::Request::AckSignals& req);
  // Marks the identity's stored signals with any of `ids` (from any sender)
  // acknowledged; they stay counted until they expire.
  void ack_reliable_signals(const std::string& identity, const std::vector<std::string>& ids);

  // Removes expired signals everywhere, then empty mailboxes without a live
  // subscriber (and without a waiting poller).
  void prune_reliable_mailboxes(std::uint64_t now_s);

  std::size_t mailbox_count() const;

 private:
  struct Stored {
    proto::ReliableSignal signal;
    bool acked = false;
  };
  struct Mailbox {
    std::shared_ptr<Notify> notifier = std::make_shared<Notify>();
    std::map<std::pair<std::string, std::string>, Stored> signals;  // (sender, id)
    std::shared_ptr<proto::Connection> subscriber;
    std::uint64_t bytes = 0;
    std::size_t pollers = 0;
  };
  using Table = std::map<std::string, Mailbox>;

  bool live(const Mailbox& box) const;
  Mailbox* find_or_create(const std::string& identity);  // null when the table is full
  void erase_signal(Mailbox& box, decltype(Mailbox::signals)::iterator it);
  void prune_locked(std::uint64_t now_s);
  std::uint64_t now_s() const;

  MailboxOptions options_;
  mutable std::mutex mutex_;
  Table boxes_;
  std::uint64_t hub_bytes_ = 0;
  std::map<std::string, std::uint64_t> sender_bytes_;
};

}  // namespace linkrill::server
