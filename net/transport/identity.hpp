// The node identity: a self-signed certificate and its PKCS#8 private key,
// named by the BLAKE3-256 fingerprint of the certificate (the NodeID), and the
// identity folder that keeps them across restarts. Doubtful folders are
// refused, never repaired or regenerated.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/common/error.hpp"
#include "net/transport/durable.hpp"

namespace linkrill::transport {

// Every NodeIdentity handed out here was built by identity_from_parts, so the
// fingerprint belongs to the certificate and the key to its public key.
struct NodeIdentity {
  std::string fingerprint;                // 64 lower-case hex digits
  std::vector<std::uint8_t> certificate;  // X.509 DER
  std::vector<std::uint8_t> key;          // PKCS#8 DER, unencrypted

  bool operator==(const NodeIdentity&) const = default;
};

// Lower-case hex of the BLAKE3-256 digest of the certificate's DER bytes.
std::string identity_fingerprint(std::span<const std::uint8_t> certificate_der);

// Key usable for TLS signing, certificate holding the key's public key, and
// fingerprint equal to the certificate's (compared byte for byte).
Result<void> check_identity_keypair(const NodeIdentity& identity);

Result<NodeIdentity> identity_from_parts(std::vector<std::uint8_t> certificate, std::vector<std::uint8_t> key);

// The secret a node's QUIC endpoint makes its stateless reset tokens from:
// derived from the identity's private key under a label of its own, so a
// node started again with the same identity can still reset the
// connections of the process before it, and nobody without the key can.
// Never logged or stored.
std::array<std::uint8_t, 32> stateless_reset_secret(const NodeIdentity& identity);

// A new ECDSA P-256 identity whose self-signed certificate names exactly the
// DNS name "link-rill".
Result<NodeIdentity> generate_identity();

// The file names inside an identity folder.
inline constexpr const char* kIdentityBundleFile = "identity.bundle";
inline constexpr const char* kIdentityPendingFile = "identity.bundle.pending";
inline constexpr const char* kIdentityCertFile = "cert.der";
inline constexpr const char* kIdentityKeyFile = "key.pkcs8";
inline constexpr const char* kIdentityLockFile = "identity.lock";

// Writes the identity into a folder that holds none of its files: the pending
// bundle, cert.der, key.pkcs8, then the bundle as a hard link of the pending
// file, which is removed last. Takes no lock; callers hold identity.lock.
Result<void> commit_identity_bundle(const NodeIdentity& identity, const std::filesystem::path& folder);

// The identity stored in the folder, none for a folder without one, or the
// refusal of a damaged folder. Takes no lock and writes nothing.
Result<std::optional<NodeIdentity>> load_identity(const std::filesystem::path& folder);

// Under identity.lock: the stored identity, or a new one committed to a
// folder that holds none.
Result<NodeIdentity> load_or_create_identity(const std::filesystem::path& folder);

// Under identity.lock: installs `identity` where the folder holds none;
// succeeds without writing when it is already stored; refuses to replace a
// different one. Returns the path of cert.der.
Result<std::filesystem::path> create_identity(const NodeIdentity& identity, const std::filesystem::path& folder);

}  // namespace linkrill::transport
