/*
 * Keeps reliable signals per recipient until they expire, and hands them out by push or by long
 * poll. A send stores the signal under the lock, wakes pollers, then pushes to the subscriber with
 * the lock released; a push that is taken acknowledges the signal. Acknowledging only hides a
 * signal from later polls, while expiry removes it and gives back its bytes. One mutex guards the
 * mailboxes and the byte totals per mailbox, per sender and for the hub, which must change
 * together.
 */
#include "net/server/mailboxes.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "net/common/timeout.hpp"

namespace linkrill::server {

using proto::Response;
using proto::SendStatus;

// Clamps the lifetime to the limits, then rounds it up to whole seconds so that a signal never
// expires early: 1500 ms, if within the limits, gives (1500 + 999) / 1000 = 2 seconds. A sum that
// would overflow becomes the largest value instead.
std::uint64_t reliable_expiry(std::uint64_t now_s, std::uint32_t ttl_ms, const MailboxLimits& limits) {
  const std::uint64_t ttl = std::clamp(ttl_ms, limits.min_ttl_ms, limits.max_ttl_ms);
  const std::uint64_t secs = (ttl + 999) / 1000;
  if (now_s > std::numeric_limits<std::uint64_t>::max() - secs) return std::numeric_limits<std::uint64_t>::max();
  return now_s + secs;
}

ReliableMailboxes::ReliableMailboxes(MailboxOptions options) : options_(std::move(options)) {}

std::uint64_t ReliableMailboxes::now_s() const { return options_.clock->unix_seconds(); }

// Without an is_open callback, having a subscriber is enough to count as live.
bool ReliableMailboxes::live(const Mailbox& box) const {
  if (!box.subscriber) return false;
  return !options_.is_open || options_.is_open(*box.subscriber);
}

// Call with the mutex held. Returns null only when the identity is new and the table is full; an
// existing mailbox is found even at the limit.
ReliableMailboxes::Mailbox* ReliableMailboxes::find_or_create(const std::string& identity) {
  auto it = boxes_.find(identity);
  if (it != boxes_.end()) return &it->second;
  if (boxes_.size() >= options_.limits.identities) return nullptr;
  return &boxes_[identity];
}

// Call with the mutex held. Takes the payload size off all three totals before the entry goes, as
// both the size and the sender's name are read from it. A sender whose total reaches zero is
// dropped, so the table doesn't keep idle senders.
void ReliableMailboxes::erase_signal(Mailbox& box, decltype(Mailbox::signals)::iterator it) {
  const std::uint64_t n = it->second.signal.payload.size();
  box.bytes -= n;
  hub_bytes_ -= n;
  auto s = sender_bytes_.find(it->first.first);
  if (s != sender_bytes_.end()) {
    s->second -= n;
    if (s->second == 0) sender_bytes_.erase(s);
  }
  box.signals.erase(it);
}

void ReliableMailboxes::prune_locked(std::uint64_t now) {
  for (auto b = boxes_.begin(); b != boxes_.end();) {
    Mailbox& box = b->second;
    for (auto it = box.signals.begin(); it != box.signals.end();) {
      // Taken first, because erasing the signal invalidates its iterator.
      auto next = std::next(it);
      // The expiry second itself counts as expired: a signal with expiry 100 goes when now is 100.
      if (it->second.signal.expires_at <= now) erase_signal(box, it);
      it = next;
    }
    // A waiting poller keeps its mailbox (and notifier) so that a signal
    // stored for it later still wakes it.
    if (box.signals.empty() && box.pollers == 0 && !live(box)) {
      b = boxes_.erase(b);
    } else {
      ++b;
    }
  }
}

void ReliableMailboxes::prune_reliable_mailboxes(std::uint64_t now) {
  std::lock_guard<std::mutex> g(mutex_);
  prune_locked(now);
}

std::size_t ReliableMailboxes::mailbox_count() const {
  std::lock_guard<std::mutex> g(mutex_);
  return boxes_.size();
}

Response ReliableMailboxes::subscribe_pushes(const std::string& identity, std::shared_ptr<proto::Connection> conn) {
  // Destroying the replaced connection could run its cleanup code, which must not happen while the
  // mutex is held.
  std::shared_ptr<proto::Connection> released;  // dropped outside the lock
  {
    std::lock_guard<std::mutex> g(mutex_);
    Mailbox* box = identity.empty() ? nullptr : find_or_create(identity);
    if (!box) return Response{Response::Error{std::string(kTextSubscriptionRefused)}};
    released = std::exchange(box->subscriber, std::move(conn));
  }
  return Response{Response::Subscribed{}};
}

// Validates, prunes and then decides under one lock, so the limits checked still hold when the
// signal is stored. Malformed input is an error; every other refusal is a status.
Result<ReliableMailboxes::SendDecision> ReliableMailboxes::store_signal(const std::string& sender,
                                                                         const proto::Request::V2SignalSend& req) {
  if (sender.empty() || req.id.empty() || req.id.size() > proto::kMaxReliableIdLen ||
      req.payload.size() > proto::kMaxSignalPayload) {
    return fail(ErrorKind::InvalidInput, std::string(proto::kTextBadReliableSignal));
  }
  const std::uint64_t now = now_s();
  SendDecision out;
  out.signal = proto::ReliableSignal{req.id, sender, req.payload, reliable_expiry(now, req.ttl_ms, options_.limits)};
  const std::uint64_t n = req.payload.size();
  const MailboxLimits& lim = options_.limits;

  std::lock_guard<std::mutex> g(mutex_);
  prune_locked(now);
  // The default for each early return below that sets no other status.
  out.status = SendStatus::Backpressure;
  if (boxes_.size() >= lim.identities && !boxes_.contains(req.to)) return out;
  auto sent = sender_bytes_.find(sender);
  const std::uint64_t from_sender = sent == sender_bytes_.end() ? 0 : sent->second;
  if (hub_bytes_ + n > lim.bytes_per_hub || from_sender + n > lim.bytes_per_sender) return out;
  // Never null here: the check above has ruled out a full table without this recipient, and the
  // lock is still held.
  Mailbox& box = *find_or_create(req.to);
  for (const auto& [key, stored] : box.signals) {
    // Acknowledgements name only the id, so two senders may not share one within a mailbox;
    // otherwise one ack would hide both signals.
    if (key.second == req.id && key.first != sender) return out;
  }
  // A resend with the same payload is a duplicate, even if already acknowledged or if the
  // recipient has since gone offline. The same id with another payload is refused.
  if (auto it = box.signals.find({sender, req.id}); it != box.signals.end()) {
    if (it->second.signal.payload == req.payload) out.status = SendStatus::Duplicate;
    return out;
  }
  if (box.signals.size() >= lim.signals_per_mailbox || box.bytes + n > lim.bytes_per_mailbox) return out;
  if (!live(box)) {
    out.status = SendStatus::RecipientOffline;
    return out;
  }
  box.signals.emplace(std::pair{sender, req.id}, Stored{out.signal, false});
  box.bytes += n;
  hub_bytes_ += n;
  sender_bytes_[sender] += n;
  box.notifier->notify_all();
  // Copied under the lock, so the connection stays alive for the push even if another subscriber
  // replaces it meanwhile.
  out.push_to = box.subscriber;
  out.status = SendStatus::Accepted;
  return out;
}

Task<Response> ReliableMailboxes::v2_signal_send(std::string sender, proto::Request::V2SignalSend req) {
  auto decision = store_signal(sender, req);
  if (!decision) co_return Response{Response::Error{decision.error().text()}};
  if (decision->status == SendStatus::Accepted && decision->push_to && options_.push) {
    // No lock is held across this wait. The signal is already stored, so a poller may also receive
    // it before the push is acknowledged.
    auto accepted = co_await with_timeout<bool>(options_.push_deadline,
                                                options_.push(decision->push_to, decision->signal),
                                                Error(ErrorKind::TimedOut, "push timed out"));
    // A failed or refused push changes nothing: the signal waits for a poll.
    if (accepted && *accepted) ack_reliable_signals(req.to, {decision->signal.id});
  }
  co_return Response{Response::SendStatus{decision->status}};
}

// Returns as soon as there is something to deliver, or an empty list at the deadline. Polling
// doesn't acknowledge, so the same signals come back until they are acked or expire.
Task<Result<Response>> ReliableMailboxes::poll_reliable(std::string identity,
                                                        proto::Request::PollReliable req) {
  // The requested wait is capped by the options; a wait of zero still looks once before returning.
  const auto wait = std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(req.wait_ms), options_.max_poll_wait);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const Response empty{Response::ReliableSignals{}};
  std::shared_ptr<Notify> notifier;
  {
    std::lock_guard<std::mutex> g(mutex_);
    Mailbox* box = find_or_create(identity);
    if (!box) co_return empty;
    notifier = box->notifier;
    ++box->pollers;
  }
  // While this poll runs its mailbox is not pruned, so the notifier taken
  // above is the one a store for this identity wakes.
  struct Leave {
    ReliableMailboxes* self;
    const std::string& identity;
    // Runs on every exit after the count was raised. It takes the mutex itself, so no return below
    // may happen with the lock held.
    ~Leave() {
      std::lock_guard<std::mutex> g(self->mutex_);
      auto it = self->boxes_.find(identity);
      if (it != self->boxes_.end() && it->second.pollers > 0) --it->second.pollers;
    }
  } leave{this, identity};

  for (;;) {
    // Read the epoch before looking, so a store in between still wakes us.
    const std::uint64_t epoch = notifier->epoch();
    Response::ReliableSignals page;
    {
      std::lock_guard<std::mutex> g(mutex_);
      const std::uint64_t now = now_s();
      // Finds the existing mailbox, which the poller count protects from pruning.
      Mailbox& box = boxes_[identity];
      for (auto it = box.signals.begin(); it != box.signals.end();) {
        auto next = std::next(it);
        if (it->second.signal.expires_at <= now) erase_signal(box, it);
        it = next;
      }
      std::uint64_t size = proto::response_encoded_len(empty);
      for (const auto& [key, stored] : box.signals) {
        if (stored.acked) continue;
        const auto& s = stored.signal;
        // Each signal counts its three strings plus 32: an id of 10, a sender of 64 and a payload
        // of 100 add 206 to the page size.
        const std::uint64_t add = s.id.size() + s.from.size() + s.payload.size() + 32;
        // Signals left off this page stay stored for a later poll.
        if (size + add > options_.limits.poll_page) break;
        size += add;
        page.signals.push_back(s);
      }
    }
    if (!page.signals.empty()) co_return Response{std::move(page)};
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) co_return empty;
    // Only the time left is waited, so repeated wake-ups with nothing to deliver can't extend the
    // poll.
    auto woke = co_await with_timeout<void>(left, notifier->wait_since(epoch), Error(ErrorKind::TimedOut, "poll"));
    if (!woke) {
      if (woke.error().is(ErrorKind::TimedOut)) co_return empty;
      co_return std::unexpected(std::move(woke).error());
    }
  }
}

// Marks signals instead of erasing them, so that store_signal still recognises a resend; their
// bytes count against the limits until expiry. Unknown identities and ids are ignored.
void ReliableMailboxes::ack_reliable_signals(const std::string& identity, const std::vector<std::string>& ids) {
  // These views borrow from ids, which outlives the set.
  const std::set<std::string_view> wanted(ids.begin(), ids.end());
  std::lock_guard<std::mutex> g(mutex_);
  auto b = boxes_.find(identity);
  if (b == boxes_.end()) return;
  for (auto& [key, stored] : b->second.signals) {
    if (wanted.contains(key.second)) stored.acked = true;
  }
}

Result<Response> ReliableMailboxes::ack_signals(const std::string& identity, const proto::Request::AckSignals& req) {
  // Too many ids fail the whole request before any signal is marked.
  if (req.ids.size() > proto::kMaxAckIds) return fail(ErrorKind::InvalidInput, std::string(proto::kTextTooManyAckIds));
  ack_reliable_signals(identity, req.ids);
  return Response{Response::Acked{}};
}

}  // namespace linkrill::server
