// SignedControl: one control message signed end to end by the sending node,
// so that untrusted carriers (rendezvous servers, the relay, a peer's stream)
// can neither forge nor alter it. Replay protection is the receiver's job
// (ControlReplayCache).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/proto/codec.hpp"
#include "net/transport/identity.hpp"

namespace linkrill::proto {

// The largest encoded envelope, and the largest payload.
inline constexpr std::uint64_t kMaxSignal = 65'536;
inline constexpr std::uint64_t kMaxControlTtlMs = 60'000;
inline constexpr std::size_t kMaxControlCertificate = 16'384;
inline constexpr std::size_t kMaxControlSignature = 128;
inline constexpr std::size_t kControlSigningBytes = 201;
inline constexpr std::string_view kControlSigningLabel = "link-rill/end-to-end-control";
inline constexpr std::uint16_t kSchemeEcdsaP256Sha256 = 0x0403;
inline constexpr std::uint16_t kSchemeEd25519 = 0x0807;

struct SignedControl {
  std::uint16_t version = 1;
  std::string from;
  std::string to;
  std::array<std::uint8_t, 16> session_id{};
  std::uint64_t epoch = 0;
  std::uint64_t expiry = 0;  // Unix milliseconds
  std::array<std::uint8_t, 32> nonce{};
  std::array<std::uint8_t, 32> payload_hash{};
  Bytes payload;
  Bytes certificate;
  std::uint16_t scheme = 0;
  Bytes signature;
  LR_WIRE_FIELDS(SignedControl, version, from, to, session_id, epoch, expiry, nonce, payload_hash, payload,
                 certificate, scheme, signature)
};

using ControlSessionId = std::array<std::uint8_t, 16>;

// Exactly 64 characters, each 0-9 or a-f.
bool is_canonical_node_text(std::string_view s);
Result<std::array<std::uint8_t, 32>> control_node_id_bytes(std::string_view node_id);
Result<std::uint64_t> control_now_ms();
Result<void> check_control_shape(const SignedControl& c, std::uint64_t now_ms, bool signature_required);
Result<std::array<std::uint8_t, kControlSigningBytes>> control_signing_bytes(const SignedControl& c);

Result<SignedControl> sign_control(const transport::NodeIdentity& identity, std::string_view to,
                                   const ControlSessionId& session_id, std::uint64_t epoch,
                                   std::span<const std::uint8_t> payload, std::uint64_t expiry_ms);
Result<Bytes> encode_control(const SignedControl& c);
Result<SignedControl> decode_control(std::span<const std::uint8_t> bytes, std::uint64_t now_ms);
Result<Bytes> verify_control(const SignedControl& c, std::string_view expected_from, std::string_view expected_to,
                             std::uint64_t now_ms);

// The receiver's memory of (sender, nonce) pairs until their envelopes expire.
// Owned by one holder and changed only by it; it has no lock.
class ControlReplayCache {
 public:
  static constexpr std::size_t kCapacity = 4'096;

  struct Key {
    std::string from;
    std::array<std::uint8_t, 32> nonce{};
    bool operator==(const Key&) const = default;
  };

  bool contains(const Key& key) const { return entries_.contains(key); }
  std::size_t size() const { return entries_.size(); }
  std::optional<std::uint64_t> last_time() const { return last_time_; }
  void prune(std::uint64_t now_ms);

  // Verifies the envelope, then accepts its (sender, nonce) once.
  Result<Bytes> check(const SignedControl& c, std::string_view expected_from, std::string_view expected_to,
                      std::uint64_t now_ms);

 private:
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  std::optional<std::uint64_t> last_time_;
  std::unordered_map<Key, std::uint64_t, KeyHash> entries_;
};

inline ControlReplayCache new_replay_cache() { return {}; }
inline Result<Bytes> control_replay_check(ControlReplayCache& cache, const SignedControl& c,
                                          std::string_view expected_from, std::string_view expected_to,
                                          std::uint64_t now_ms) {
  return cache.check(c, expected_from, expected_to, now_ms);
}
inline bool replay_cache_contains(const ControlReplayCache& cache, const ControlReplayCache::Key& key) {
  return cache.contains(key);
}
inline void replay_cache_prune(ControlReplayCache& cache, std::uint64_t now_ms) { cache.prune(now_ms); }

}  // namespace linkrill::proto
