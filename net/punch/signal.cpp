/*
 * Sends punch messages over signalling along two paths. The legacy path encodes a message and
 * passes it on unsigned, on links that carry such messages. The signed path seals the envelope,
 * signs the sealed bytes, encodes the result and sends it reliably, each step working on the
 * output of the one before. A step that fails ends the send with its error, and the status of a
 * reliable send is finally turned into success or an error.
 */
#include "net/punch/signal.hpp"

#include "net/common/hash.hpp"
#include "net/proto/signed_control.hpp"
#include "net/punch_session/punch_session.hpp"
#include "net/signaling/reliable.hpp"

namespace linkrill::punch {

std::vector<node::SocketAddr> from_wire(const std::vector<puncher::WireSocketAddr>& list) {
  std::vector<node::SocketAddr> out;
  out.reserve(list.size());
  for (const auto& a : list) out.push_back(puncher::from_wire_addr(a));
  return out;
}

Result<void> check_send_status(proto::SendStatus status) {
  switch (status) {
    case proto::SendStatus::Accepted:
    // A duplicate counts as success, so repeating a send that was already taken is harmless to the
    // caller.
    case proto::SendStatus::Duplicate: return {};
    case proto::SendStatus::RecipientOffline:
      return fail(ErrorKind::NotFound, std::string(proto::kTextRecipientOffline));
    case proto::SendStatus::Backpressure:
      return fail(ErrorKind::WouldBlock, std::string(proto::kTextSignalBackpressure));
  }
  // Reached by a status outside the four named above, which is reported as invalid data.
  return fail(ErrorKind::InvalidData, std::string(signaling::kTextUnsupportedReliableSend));
}

std::string punch_signal_id(const std::array<std::uint8_t, 16>& session_id, std::uint32_t round,
                            std::uint64_t network_epoch) {
  // Round 2 in epoch 9 gives the session's hex, "-2-9-" and the random part, which keeps repeated
  // sends of one round apart.
  return to_hex(session_id) + "-" + std::to_string(round) + "-" + std::to_string(network_epoch) + "-" +
         to_hex(random_array<16>());
}

Task<Result<void>> send_legacy_punch(const signaling::SignalingLink& link, std::string peer, puncher::PunchMsg message,
                                     rpc::RpcTiming timing) {
  if (!signaling::carries_legacy(link)) co_return fail(ErrorKind::Unsupported, std::string(kTextHttpsNoLegacy));
  LR_CO_TRY_ASSIGN(proto::Bytes payload, proto::encode_to_vec(message));
  co_return co_await signaling::send_legacy(link, std::move(peer), std::move(payload), timing);
}

Task<Result<void>> send_signed_punch(const node::PeerNode& node, signaling::SignalingLink link, std::string peer,
                                     const puncher::PunchEnvelope& envelope, std::uint32_t ttl_ms,
                                     rpc::RpcTiming timing) {
  LR_CO_TRY_ASSIGN(proto::Bytes sealed, punch_session::seal_punch_envelope(envelope, node.unix_now()));
  // Session, epoch and expiry are taken from the envelope itself, so the signed values agree with
  // the sealed ones.
  LR_CO_TRY_ASSIGN(proto::SignedControl control,
                   proto::sign_control(node.identity(), peer, envelope.session_id, envelope.network_epoch, sealed,
                                       envelope.expires_at_ms));
  LR_CO_TRY_ASSIGN(proto::Bytes encoded, proto::encode_control(control));
  auto id = punch_signal_id(envelope.session_id, envelope.round, envelope.network_epoch);
  // `peer` is moved only here because signing still needed it.
  LR_CO_TRY_ASSIGN(proto::SendStatus status,
                   co_await signaling::reliable_send_https(std::move(link), std::move(encoded), std::move(peer),
                                                           std::move(id), ttl_ms, timing));
  co_return check_send_status(status);
}

}  // namespace linkrill::punch
