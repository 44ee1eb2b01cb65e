/*
 * Builds, checks and opens signed control envelopes. A sender runs sign_control and then
 * encode_control; a receiver runs decode_control and then verify_control, or
 * ControlReplayCache::check, which verifies first and then records the nonce. Each of these
 * applies check_control_shape, so limits are changed in one place. Signer and verifier both derive
 * the signed bytes through control_signing_bytes, so a change to that layout makes existing
 * signatures fail.
 */
#include "net/proto/signed_control.hpp"

#include <algorithm>
#include <chrono>

#include "net/common/crypto.hpp"
#include "net/common/hash.hpp"

namespace linkrill::proto {

namespace {

Error control_error(std::string_view text) { return Error(ErrorKind::InvalidData, std::string(text)); }

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}

// Writes the most significant byte first and advances the caller's pointer, so calls can be
// chained: 0x0807 as a uint16_t gives 08, then 07.
template <class T>
void put_be(std::uint8_t*& p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

}  // namespace

// Upper case is refused so that a node has a single spelling; verify_control relies on this when
// it compares IDs as plain strings.
bool is_canonical_node_text(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::array<std::uint8_t, 32>> control_node_id_bytes(std::string_view node_id) {
  if (!is_canonical_node_text(node_id)) return std::unexpected(control_error("invalid canonical control NodeID"));
  std::array<std::uint8_t, 32> out{};
  // Needs the check above: only 0-9 and a-f map correctly. "7f" becomes 7 << 4 | 15 = 127.
  auto nibble = [](char c) -> std::uint8_t { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < 32; ++i)
    out[i] = static_cast<std::uint8_t>(nibble(node_id[2 * i]) << 4 | nibble(node_id[2 * i + 1]));
  return out;
}

Result<std::uint64_t> control_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return fail(ErrorKind::InvalidData, "system clock is set before 1970");
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  auto s = static_cast<unsigned long long>(secs.count());
  // The bound leaves room for the up to 999 ms added below, so neither the product nor the sum can
  // wrap.
  if (s > (UINT64_MAX - 999) / 1000) return fail(ErrorKind::InvalidData, "control clock overflow");
  return static_cast<std::uint64_t>(s * 1000 + static_cast<std::uint64_t>(nanos) / 1'000'000);
}

// Checks form only; hashes, certificate and signature are left to verify_control. The first
// failing test decides the error text. signature_required is false only while sign_control has not
// signed yet.
Result<void> check_control_shape(const SignedControl& c, std::uint64_t now_ms, bool signature_required) {
  if (c.version != 1) return std::unexpected(control_error("unsupported control version"));
  if (!is_canonical_node_text(c.from) || !is_canonical_node_text(c.to))
    return std::unexpected(control_error("invalid canonical control NodeID"));
  // All zeros is the default of both fields, so an envelope in which either was never filled in is
  // refused.
  if (all_zero(c.session_id) || all_zero(c.nonce)) return std::unexpected(control_error("invalid control session/nonce"));
  // The first comparison must stay first: it keeps the unsigned subtraction from wrapping. At now
  // = 1,000,000 an expiry of 1,060,000 passes, while 1,000,000 and 1,060,001 fail.
  if (c.expiry <= now_ms || c.expiry - now_ms > kMaxControlTtlMs)
    return std::unexpected(control_error("control expired or TTL exceeds limit"));
  if (c.scheme != kSchemeEcdsaP256Sha256 && c.scheme != kSchemeEd25519)
    return std::unexpected(control_error("unsupported control signature scheme"));
  if (c.certificate.empty() || c.certificate.size() > kMaxControlCertificate)
    return std::unexpected(control_error("invalid control certificate size"));
  if (c.signature.size() > kMaxControlSignature || (signature_required && c.signature.empty()))
    return std::unexpected(control_error("invalid control signature size"));
  if (c.payload.size() > kMaxSignal) return std::unexpected(control_error("control envelope exceeds MAX_SIGNAL"));
  // Counted, not encoded: an oversized envelope is refused without building it.
  if (encoded_len(c) > kMaxSignal) return fail(ErrorKind::InvalidInput, std::string(kTextSizeLimit));
  return {};
}

// The certificate is not in the signed bytes; it is bound through `from`, which verify_control
// compares with the certificate's hash. The payload is bound by its length and hash.
Result<std::array<std::uint8_t, kControlSigningBytes>> control_signing_bytes(const SignedControl& c) {
  LR_TRY_ASSIGN(auto from, control_node_id_bytes(c.from));
  LR_TRY_ASSIGN(auto to, control_node_id_bytes(c.to));
  // The widths add up to 201: label 28, zero byte 1, version and scheme 2 + 2, node IDs 32 + 32,
  // session 16, epoch and expiry 8 + 8, nonce 32, payload length 8, payload hash 32. A longer
  // label or an added field needs a larger constant too.
  std::array<std::uint8_t, kControlSigningBytes> out{};
  std::uint8_t* p = out.data();
  std::copy(kControlSigningLabel.begin(), kControlSigningLabel.end(), p);
  p += kControlSigningLabel.size();
  *p++ = 0;
  put_be<std::uint16_t>(p, c.version);
  put_be<std::uint16_t>(p, c.scheme);
  p = std::copy(from.begin(), from.end(), p);
  p = std::copy(to.begin(), to.end(), p);
  p = std::copy(c.session_id.begin(), c.session_id.end(), p);
  put_be<std::uint64_t>(p, c.epoch);
  put_be<std::uint64_t>(p, c.expiry);
  p = std::copy(c.nonce.begin(), c.nonce.end(), p);
  put_be<std::uint64_t>(p, static_cast<std::uint64_t>(c.payload.size()));
  std::copy(c.payload_hash.begin(), c.payload_hash.end(), p);
  return out;
}

Result<SignedControl> sign_control(const transport::NodeIdentity& identity, std::string_view to,
                                   const ControlSessionId& session_id, std::uint64_t epoch,
                                   std::span<const std::uint8_t> payload, std::uint64_t expiry_ms) {
  if (payload.size() > kMaxSignal) return std::unexpected(control_error("control payload exceeds MAX_SIGNAL"));
  if (auto ok = transport::check_identity_keypair(identity); !ok)
    return std::unexpected(std::move(ok).error().context("invalid control signing identity"));
  // Only validates the recipient, before any key work; the decoded bytes are dropped.
  LR_TRY(control_node_id_bytes(to));
  auto key = crypto::PrivateKey::from_pkcs8_der(identity.key);
  if (!key) return std::unexpected(std::move(key).error().context("unsupported control signing key"));
  // Restricts the key to the two schemes check_control_shape accepts; an RSA or P-384 key ends in
  // the refusal below.
  constexpr crypto::SignatureScheme offered[] = {crypto::SignatureScheme::EcdsaSecp256r1Sha256,
                                                 crypto::SignatureScheme::Ed25519};
  auto scheme = key->choose_scheme(offered);
  if (!scheme) return std::unexpected(control_error("control key requires unsupported signature scheme"));

  SignedControl c;
  // Each envelope needs a fresh nonce, because the receiver's replay cache tells a sender's
  // envelopes apart by it.
  if (auto r = secure_random(c.nonce); !r)
    return fail(r.error().kind(), "control nonce generation failed: " + r.error().message());
  c.version = 1;
  c.from = identity.fingerprint;
  c.to = std::string(to);
  c.session_id = session_id;
  c.epoch = epoch;
  c.expiry = expiry_ms;
  c.payload_hash = blake3_256(payload);
  c.payload.assign(payload.begin(), payload.end());
  c.certificate = identity.certificate;
  c.scheme = static_cast<std::uint16_t>(*scheme);

  LR_TRY_ASSIGN(std::uint64_t now, control_now_ms());
  // Catches a bad expiry or an oversized envelope before signing; the signature is still empty,
  // hence false.
  LR_TRY(check_control_shape(c, now, false));
  // Every signed field, including the scheme, must be set by now; a later change would invalidate
  // the signature.
  LR_TRY_ASSIGN(auto input, control_signing_bytes(c));
  auto sig = key->sign(*scheme, input);
  if (!sig) return std::unexpected(std::move(sig).error().context("control signing failed"));
  c.signature = std::move(*sig);
  LR_TRY_ASSIGN(now, control_now_ms());
  // Checked again because the signature has added bytes and time has passed, so the envelope may
  // now be too large or expired.
  LR_TRY(check_control_shape(c, now, true));
  return c;
}

Result<Bytes> encode_control(const SignedControl& c) {
  LR_TRY_ASSIGN(std::uint64_t now, control_now_ms());
  // Time may have passed since signing, so an envelope that has expired meanwhile is not encoded.
  LR_TRY(check_control_shape(c, now, true));
  auto bytes = encode_to_vec(c, kMaxSignal);
  if (!bytes) return std::unexpected(std::move(bytes).error().context("control serialization failed"));
  return bytes;
}

// Returns a well-formed envelope, not an authenticated one: hashes and signature are not looked at
// until verify_control. The size test precedes parsing, and decode_exact refuses both missing and
// trailing bytes.
Result<SignedControl> decode_control(std::span<const std::uint8_t> bytes, std::uint64_t now_ms) {
  if (bytes.size() > kMaxSignal) return std::unexpected(control_error("control envelope exceeds MAX_SIGNAL"));
  auto c = decode_exact<SignedControl>(bytes, kMaxSignal);
  if (!c) return std::unexpected(std::move(c).error().context("invalid control encoding"));
  LR_TRY(check_control_shape(*c, now_ms, true));
  return c;
}

// Returns the payload only after every check has passed. The expected IDs come from the caller, so
// a validly signed envelope from or for another node is still refused.
Result<Bytes> verify_control(const SignedControl& c, std::string_view expected_from, std::string_view expected_to,
                             std::uint64_t now_ms) {
  if (!is_canonical_node_text(expected_from) || !is_canonical_node_text(expected_to))
    return std::unexpected(control_error("invalid canonical control NodeID"));
  LR_TRY(check_control_shape(c, now_ms, true));
  if (c.from != expected_from) return std::unexpected(control_error("control sender mismatch"));
  if (c.to != expected_to) return std::unexpected(control_error("control recipient mismatch"));
  // Cheap digest checks first: a forged envelope costs no signature work.
  if (to_hex(blake3_256(c.certificate)) != c.from)
    return std::unexpected(control_error("control certificate/NodeID mismatch"));
  if (blake3_256(c.payload) != c.payload_hash) return std::unexpected(control_error("control payload hash mismatch"));
  // The certificate already hashes to the sender's ID, so the key taken from it is the one that ID
  // stands for.
  auto cert = crypto::Certificate::from_der(c.certificate);
  if (!cert) return std::unexpected(std::move(cert).error().context("invalid control certificate DER"));
  auto scheme = crypto::signature_scheme_from_code(c.scheme);
  if (!scheme) return std::unexpected(control_error("unsupported control signature scheme"));
  LR_TRY_ASSIGN(auto input, control_signing_bytes(c));
  if (auto ok = cert->verify(*scheme, input, c.signature); !ok)
    return std::unexpected(std::move(ok).error().context("invalid control signature"));
  return c.payload;
}

std::size_t ControlReplayCache::KeyHash::operator()(const Key& k) const {
  std::size_t h = std::hash<std::string>()(k.from);
  // Mixes in only the first sizeof(size_t) bytes of the nonce. Equality still compares the whole
  // key, so a shared hash never makes two nonces count as one.
  std::size_t n = 0;
  std::memcpy(&n, k.nonce.data(), sizeof n);  // the nonce is random already
  return h ^ (n + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void ControlReplayCache::prune(std::uint64_t now_ms) {
  // Uses the same <= as the expiry test in check_control_shape: an entry goes at the moment its
  // envelope stops being acceptable.
  std::erase_if(entries_, [now_ms](const auto& e) { return e.second <= now_ms; });
}

Result<Bytes> ControlReplayCache::check(const SignedControl& c, std::string_view expected_from,
                                        std::string_view expected_to, std::uint64_t now_ms) {
  // An earlier time could make an envelope current again after its entry was pruned, so time may
  // stand still but not go back.
  if (last_time_ && now_ms < *last_time_) return std::unexpected(control_error("control replay clock moved backwards"));
  // Verification comes before any change of state, so a failed envelope neither moves the clock
  // nor takes up an entry.
  LR_TRY_ASSIGN(Bytes payload, verify_control(c, expected_from, expected_to, now_ms));
  last_time_ = now_ms;
  prune(now_ms);
  Key key{c.from, c.nonce};
  if (entries_.contains(key)) return std::unexpected(control_error("control nonce replay"));
  // A full cache refuses new envelopes instead of evicting, since a dropped entry that has not
  // expired could be replayed. The lookup comes first, so a replay is reported as such even when
  // full.
  if (entries_.size() >= kCapacity) return std::unexpected(control_error("control replay cache full"));
  entries_.emplace(std::move(key), c.expiry);
  return payload;
}

}  // namespace linkrill::proto
