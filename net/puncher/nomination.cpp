/*
 * Ties a fresh connection to a punch attempt that the accepting node registered beforehand.
 * issue_nomination_ticket puts a key into a shared table and returns a handle that removes it on
 * destruction; nominate_connection signs and sends the round and direction from the other node;
 * exchange_nomination rebuilds the key from the verified message and takes it. One mutex guards
 * the map, and take and clear wake the waiters in gone() after dropping it.
 */
#include "net/puncher/nomination.hpp"

#include "net/common/hash.hpp"
#include "net/proto/frame.hpp"
#include "net/transport/fingerprint.hpp"

namespace linkrill::puncher {

// Issuing and verifying both build their key here, so a change of form reaches both.
// std::to_string promotes the direction byte to int, so it appears as a digit, not a raw
// character: round 2, epoch 7, direction 1 ends in ":2:7:1".
std::string nomination_ticket_key(std::string_view peer, const std::array<std::uint8_t, 16>& session_id,
                                  std::uint32_t round, std::uint64_t epoch, std::uint8_t direction) {
  return transport::fingerprint_key(peer) + ":" + to_hex(session_id) + ":" + std::to_string(round) + ":" + std::to_string(epoch) +
         ":" + std::to_string(direction);
}

// The caller must hold mutex_. A ticket is dead from the very millisecond of its expiry: one
// issued at 1000 expires at 31000 and goes when now_ms is 31000.
void NominationTicketTable::prune_locked(std::uint64_t now_ms) {
  std::erase_if(tickets_, [now_ms](const auto& t) { return t.second <= now_ms; });
}

bool NominationTicketTable::take(const std::string& key, std::uint64_t now_ms) {
  bool taken;
  {
    std::lock_guard<std::mutex> g(mutex_);
    prune_locked(now_ms);
    // Erasing by key is look-up and removal in one step under the lock, so of two nominations
    // racing for one ticket a single one gets true.
    taken = tickets_.erase(key) == 1;
  }
  if (taken) gone_.notify_all();
  return taken;
}

bool NominationTicketTable::contains(const std::string& key) const {
  std::lock_guard<std::mutex> g(mutex_);
  return tickets_.contains(key);
}

void NominationTicketTable::clear() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    tickets_.clear();
  }
  gone_.notify_all();
}

std::size_t NominationTicketTable::size() const {
  std::lock_guard<std::mutex> g(mutex_);
  return tickets_.size();
}

Result<NominationTicket> issue_nomination_ticket(std::shared_ptr<NominationTicketTable> table, std::string_view peer,
                                                 const std::array<std::uint8_t, 16>& session_id, std::uint32_t round,
                                                 std::uint64_t epoch, std::uint8_t direction, std::uint64_t now_ms) {
  std::string key = nomination_ticket_key(peer, session_id, round, epoch, direction);
  {
    std::lock_guard<std::mutex> g(table->mutex_);
    // Pruning first keeps expired tickets from counting towards the cap or blocking the reuse of
    // their key.
    table->prune_locked(now_ms);
    if (table->tickets_.size() >= kMaxNominationTickets || table->tickets_.contains(key))
      return fail(ErrorKind::InvalidInput, "nomination ticket超限或重复");
    table->tickets_.emplace(key, now_ms + kNominationTicketMs);
  }
  return NominationTicket(std::move(key), std::move(table));
}

void NominationTicket::release() {
  if (!table_) return;
  std::lock_guard<std::mutex> g(table_->mutex_);
  table_->tickets_.erase(key_);
  table_.reset();
}

NominationTicket& NominationTicket::operator=(NominationTicket&& o) noexcept {
  // Without this check a self-move would release the ticket it should keep. Otherwise the old key
  // leaves the table first, and the source ends with a null table, so its destructor erases
  // nothing.
  if (this != &o) {
    release();
    key_ = std::move(o.key_);
    table_ = std::move(o.table_);
  }
  return *this;
}

NominationTicket::~NominationTicket() { release(); }

Task<Result<void>> NominationTicket::gone() const {
  // Copies held by the coroutine, so the loop below does not touch the ticket object again after a
  // suspension.
  const auto table = table_;
  const std::string key = key_;
  if (!table) co_return Result<void>{};
  for (;;) {
    // The epoch is read before the look-up, so a take in between still wakes us.
    const std::uint64_t epoch = table->gone_.epoch();
    if (!table->contains(key)) co_return Result<void>{};
    LR_CO_TRY(co_await table->gone_.wait_since(epoch));
  }
}

}  // namespace linkrill::puncher

namespace linkrill::puncher {

namespace {
Error invalid_nomination() { return Error(ErrorKind::InvalidData, "无效nomination"); }
}  // namespace

namespace {
// The ticket key that a nomination frame names once it verified.
Result<std::string> nominated_key(std::span<const std::uint8_t> frame, std::string_view peer,
                                  std::string_view own) {
  LR_TRY_ASSIGN(proto::SignedControl control, proto::decode_record<proto::SignedControl>(frame));
  LR_TRY_ASSIGN(std::uint64_t now, proto::control_now_ms());
  LR_TRY_ASSIGN(proto::Bytes payload, proto::verify_control(control, peer, own, now));
  auto nomination = proto::decode_record<Nomination>(payload);
  // A verified control can still carry a bad payload: only rounds 1 and 2 and directions 0 and 1
  // may reach the key.
  if (!nomination || nomination->magic != kNominationMagic || (nomination->round != 1 && nomination->round != 2) ||
      nomination->direction >= 2)
    return std::unexpected(invalid_nomination());
  // Session and epoch come from the control, round and direction from its payload, and the peer
  // from the caller.
  return nomination_ticket_key(peer, control.session_id, nomination->round, control.epoch, nomination->direction);
}
}  // namespace

Task<Result<std::string>> exchange_nomination(proto::Connection& conn, std::string_view peer, std::string_view own,
                                              NominationTicketTable& tickets, NominationTimings timings) {
  LR_CO_TRY_ASSIGN(proto::BiStream stream, co_await conn.accept_bi());
  // The frame itself is bounded; the envelope's own size rules apply in verify.
  LR_CO_TRY_ASSIGN(proto::Bytes frame, co_await proto::read_frame_within(*stream.recv, timings.read));
  LR_CO_TRY_ASSIGN(std::string key, nominated_key(frame, peer, own));
  LR_CO_TRY_ASSIGN(std::uint64_t now, proto::control_now_ms());
  // The ticket is consumed before the answer goes out, so an answer of true stands for a taken
  // ticket; if the write then fails, the ticket stays spent. Without a match no answer frame is
  // written.
  if (!tickets.take(key, now)) co_return fail(ErrorKind::NotFound, "无待处理会话nomination");
  proto::Bytes accepted(1, 1);  // one boolean byte: true
  LR_CO_TRY(co_await proto::write_frame_timed(*stream.send, std::move(accepted), timings.write));
  // The answer is out and the ticket taken: a dialler that read it and let
  // its stream go may already have stopped our side, which must not turn
  // the accepted nomination into a refusal.
  (void)co_await stream.send->finish();
  co_return key;
}

Task<Result<void>> nominate_connection(proto::Connection& conn, const transport::NodeIdentity& identity,
                                       std::string_view peer, const std::array<std::uint8_t, 16>& session_id,
                                       std::uint64_t epoch, std::uint32_t round, std::uint8_t direction,
                                       NominationTimings timings) {
  Nomination nomination;
  nomination.round = round;
  nomination.direction = direction;
  auto bytes = encode_nomination_bytes(nomination);
  // The 5 s expiry counts from here, so opening the stream and sending the frame use up part of
  // it.
  LR_CO_TRY_ASSIGN(std::uint64_t now, proto::control_now_ms());
  LR_CO_TRY_ASSIGN(proto::SignedControl control,
                   proto::sign_control(identity, peer, session_id, epoch, bytes, now + kNominationExpiryMs));
  LR_CO_TRY_ASSIGN(proto::Bytes envelope, proto::encode_control(control));
  LR_CO_TRY_ASSIGN(proto::BiStream stream, co_await conn.open_bi());
  LR_CO_TRY(co_await proto::write_frame_timed(*stream.send, std::move(envelope), timings.write));
  // The frame is out; a finish refused because the peer already answered and
  // stopped its side must not fail the nomination, so only the answer counts.
  (void)co_await stream.send->finish();
  LR_CO_TRY_ASSIGN(proto::Bytes answer, co_await proto::read_frame_within(*stream.recv, timings.read));
  LR_CO_TRY_ASSIGN(bool accepted, proto::decode_record<bool>(answer));
  if (!accepted) co_return fail(ErrorKind::PermissionDenied, "nomination被拒绝");
  co_return Result<void>{};
}

}  // namespace linkrill::puncher
