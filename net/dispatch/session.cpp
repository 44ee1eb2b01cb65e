#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "net/common/hash.hpp"
#include "net/common/log.hpp"
#include "net/dispatch/dispatch.hpp"
#include "net/proto/frame.hpp"
#include "net/proto/hub_push.hpp"
#include "net/proto/request.hpp"
#include "net/proto/response.hpp"
#include "net/proto/signed_control.hpp"
#include "net/signaling/push_receiver.hpp"
#include "net/signaling/carrier.hpp"

namespace linkrill::dispatch {

namespace hcc = https_control_client;
using proto::ReliableSignal;
using proto::Request;
using proto::Response;
using proto::SignalMsg;
using punch_session::PunchEnvelope;
using punch_session::PunchSessionKey;

namespace {

// A reliable punch message handled before is only acknowledged again; the
// memory is emptied whole when it would pass this many ids.
constexpr std::size_t kHandledIdsBound = 512;
// Verified punch messages waiting for room in a session inbox or the
// request queue.
constexpr std::size_t kPendingRouteBound = 64;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("linkrill::dispatch");
  return l;
}

Task<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

bool equals(std::span<const std::uint8_t> bytes, std::string_view text) {
  return std::equal(bytes.begin(), bytes.end(), text.begin(), text.end(),
                    [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
}

bool is_capability(std::span<const std::uint8_t> payload) {
  return equals(payload, kCapabilityQuery) || equals(payload, kCapabilityAnswer);
}

class Dispatcher {
 public:
  explicit Dispatcher(SessionInputs& in)
      : in_(in), own_(in.identity.fingerprint), check_signals_(signaling::signals_need_checking(in.link)) {}

  Task<void> run() {
    for (;;) {
      if (in_.v2_enabled) {
        auto batch = co_await receive_reliable();
        if (co_await cancelled()) co_return;
        if (!batch) {
          logger()->warn("V2 dispatcher结束: {}", batch.error().message());
          co_return;
        }
        for (auto& signal : *batch) {
          co_await handle_reliable(std::move(signal));
          if (co_await cancelled()) co_return;
        }
      }
      auto batch = co_await receive_legacy();
      if (co_await cancelled()) co_return;
      if (!batch) {
        logger()->warn("legacy dispatcher结束: {}", batch.error().message());
        co_return;
      }
      for (auto& msg : *batch) {
        co_await handle_legacy(std::move(msg));
        if (co_await cancelled()) co_return;
      }
    }
  }

 private:
  using PendingKey = std::tuple<std::string, std::string, Blake3Digest>;

  std::uint64_t now_ms() const { return in_.unix_clock(); }

  // ---- receiving

  Task<Result<std::vector<ReliableSignal>>> receive_reliable() {
    co_return co_await signaling::receive_reliable(in_.link, in_.timing);
  }

  Task<Result<std::vector<SignalMsg>>> receive_legacy() {
    co_return co_await signaling::receive_legacy(in_.link, receiving_, in_.timing, in_.v2_enabled);
  }

  // ---- answering

  Task<void> acknowledge(std::string id) {
    std::vector<std::string> ids{std::move(id)};
    auto acked = co_await signaling::reliable_ack_https(in_.link, std::move(ids), in_.timing.rpc);
    (void)acked;  // a lost acknowledgement only means the hub offers the signal again
  }

  void mark_peer(const std::string& peer) { in_.nominating_peers->mark(peer); }

  Task<void> answer_capability(std::string peer, proto::SignedControl query) {
    const std::uint32_t ttl = in_.timing.capability_answer_ttl_ms;
    auto answer = seal_capability(in_.identity, peer, query.session_id, query.epoch, kCapabilityAnswer, now_ms() + ttl);
    if (!answer) co_return;
    auto sent = co_await signaling::reliable_send_https(in_.link, std::move(answer->bytes), std::move(peer),
                                                        std::move(answer->id), ttl, in_.timing.rpc);
    (void)sent;  // an answer that does not arrive is not retried: the peer asks again
  }

  // ---- one reliable signal

  void prune_handled(std::uint64_t now_s) {
    std::erase_if(handled_, [&](const auto& e) { return e.second <= now_s; });
  }

  void prune_pending(std::uint64_t now) {
    std::erase_if(pending_, [&](const auto& e) { return now >= e.second.expires_at_ms; });
  }

  Task<void> handle_reliable(ReliableSignal signal) {
    const std::uint64_t now = now_ms();
    // Polled entries get the checks a push gets: nothing of another shape
    // reaches the caches. One whose id a hub takes is acknowledged, so it
    // is not offered again.
    if (!proto::reliable_signal_shape_ok(signal)) {
      if (!signal.id.empty() && signal.id.size() <= proto::kMaxSignalIdLen) co_await acknowledge(std::move(signal.id));
      co_return;
    }
    if (check_signals_) {
      // What the relay hands out is checked entry by entry; a failing one is
      // refused and acknowledged so the relay stops offering it.
      auto decoded = proto::decode_control(signal.payload, now);
      auto checked = decoded ? proto::verify_control(*decoded, signal.from, own_, now)
                             : Result<proto::Bytes>(std::unexpected(decoded.error()));
      if (!checked) {
        logger()->debug("拒绝未认证V2信令: {}", checked.error().message());
        co_await acknowledge(std::move(signal.id));
        co_return;
      }
    }
    if (now / 1'000 >= signal.expires_at) {
      co_await acknowledge(std::move(signal.id));
      co_return;
    }
    prune_handled(now / 1'000);
    if (handled_.contains(signal.id)) {
      co_await acknowledge(std::move(signal.id));
      co_return;
    }

    auto control = proto::decode_control(signal.payload, now);
    if (control && is_capability(control->payload)) {
      // Not recorded as handled: the replay cache refuses a second copy.
      if (replay_.check(*control, signal.from, own_, now)) {
        mark_peer(signal.from);
        if (equals(control->payload, kCapabilityQuery)) co_await answer_capability(signal.from, *control);
      }
      co_await acknowledge(std::move(signal.id));
      co_return;
    }

    prune_pending(now);
    PendingKey key{signal.from, signal.id, blake3_256(signal.payload)};
    std::optional<PunchEnvelope> envelope;
    if (auto hit = pending_.find(key); hit != pending_.end()) {
      envelope = hit->second;
    } else {
      auto verified = verify_punch(control, signal.from, now);
      if (!verified) {
        logger()->debug("拒绝未认证V2信令: {}", verified.error().message());
        co_await finish(key, std::move(signal));
        co_return;
      }
      pending_.emplace(key, *verified);
      envelope = std::move(*verified);
    }

    mark_peer(signal.from);
    PunchSessionKey session{signal.from, in_.link_id, envelope->session_id, envelope->network_epoch, envelope->round};
    // No room: left unacknowledged (and kept verified) for the hub to offer again.
    if (!punch_session::deliver_punch_message(*in_.sessions, in_.requests, session, std::move(envelope->message)))
      co_return;
    co_await finish(key, std::move(signal));
  }

  Result<PunchEnvelope> verify_punch(const Result<proto::SignedControl>& control, const std::string& from,
                                     std::uint64_t now) {
    if (!control) return std::unexpected(control.error());
    LR_TRY_ASSIGN(proto::Bytes inner, replay_.check(*control, from, own_, now));
    LR_TRY_ASSIGN(PunchEnvelope envelope, punch_session::decode_punch_envelope(inner, now));
    LR_TRY(punch_session::check_typed_candidates(envelope, now));
    if (control->session_id != envelope.session_id || control->epoch != envelope.network_epoch ||
        control->expiry != envelope.expires_at_ms) {
      return fail(ErrorKind::InvalidData, std::string(kTextSessionMismatch));
    }
    if (pending_.size() >= kPendingRouteBound) return fail(ErrorKind::Other, std::string(kTextPendingRouteFull));
    return envelope;
  }

  // Recorded as handled and acknowledged, so that the hub stops offering it.
  Task<void> finish(const PendingKey& key, ReliableSignal signal) {
    pending_.erase(key);
    if (handled_.size() >= kHandledIdsBound) handled_.clear();
    handled_[signal.id] = signal.expires_at;
    co_await acknowledge(std::move(signal.id));
  }

  // ---- one legacy signal

  Task<void> handle_legacy(SignalMsg msg) {
    if (!proto::legacy_signal_shape_ok(msg)) co_return;
    const std::uint64_t now = now_ms();
    if (auto control = proto::decode_control(msg.payload, now)) {
      auto checked = replay_.check(*control, msg.from, own_, now);
      if (!checked || !is_capability(*checked)) {
        logger()->debug("拒绝未认证/重放能力消息");
        co_return;
      }
      if (!in_.v2_enabled) co_return;
      mark_peer(msg.from);
      if (equals(*checked, kCapabilityQuery)) co_await answer_capability(msg.from, *control);
      co_return;
    }
    // A peer that proved reliable signalling never falls back to unsigned messages.
    if (in_.nominating_peers->contains(msg.from) || !in_.legacy_enabled->load()) co_return;
    auto punch = proto::decode_record<punch_session::PunchMsg>(msg.payload);
    if (!punch) co_return;
    (void)punch_session::deliver_punch_message(*in_.sessions, in_.requests,
                                               PunchSessionKey::legacy(msg.from, in_.link_id), std::move(*punch));
  }

  SessionInputs& in_;
  const std::string own_;
  const bool check_signals_;
  std::map<std::string, std::uint64_t> handled_;  // id -> expires_at, Unix seconds
  proto::ControlReplayCache replay_ = proto::new_replay_cache();
  std::map<PendingKey, PunchEnvelope> pending_;
  // What receiving keeps between rounds (a legacy poll's reply still to come).
  signaling::ReceiveState receiving_;
};

// The link's entry and sessions go first, then the request queue closes, so
// a listener that sees the end finds the link gone from the table.
struct EndOfLink {
  SessionInputs& in;
  ~EndOfLink() {
    in.registration.release();
    in.requests.close();
  }
};

}  // namespace

Result<CapabilityMessage> seal_capability(const transport::NodeIdentity& identity, std::string_view peer,
                                          const std::array<std::uint8_t, 16>& session_id, std::uint64_t epoch,
                                          std::string_view payload, std::uint64_t expiry_ms) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  LR_TRY_ASSIGN(auto control, proto::sign_control(identity, peer, session_id, epoch, bytes, expiry_ms));
  LR_TRY_ASSIGN(auto encoded, proto::encode_control(control));
  return CapabilityMessage{"cap-" + to_hex(random_array<16>()), std::move(encoded)};
}

Task<void> signaling_session(SessionInputs inputs) {
  EndOfLink end{inputs};
  // Whoever spawns the task may run its start at once, on its own thread and
  // inside its own locks (the link set-up holds the link table's); a receive
  // that failed before its first wait would then end the task there, and the
  // registration would take that lock again. Start on a later turn instead.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  Dispatcher dispatcher(inputs);
  co_await dispatcher.run();
}

}  // namespace linkrill::dispatch
