// Public-key crypto over GnuTLS: strict PKCS#8 private keys, X.509 DER
// certificates, key/certificate matching, ECDSA P-256 (SHA-256, DER
// signatures) and Ed25519 signing and verification, and self-signed
// certificate generation. GnuTLS types stay out of this header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/common/error.hpp"

namespace linkrill::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The algorithm (and for ECDSA the curve) of a public or private key.
enum class KeyAlgorithm {
  EcdsaP256,
  EcdsaP384,
  EcdsaP521,
  EcdsaOther,
  Ed25519,
  Ed448,
  Rsa,
  RsaPss,
  Other,  // DSA, GOST, ...: not usable for TLS 1.3 signing
};
std::string_view key_algorithm_name(KeyAlgorithm algorithm);

// The TLS 1.3 SignatureScheme code points this system signs and verifies with.
enum class SignatureScheme : std::uint16_t {
  EcdsaSecp256r1Sha256 = 0x0403,  // ECDSA on P-256 over SHA-256, ASN.1 DER signature
  Ed25519 = 0x0807,
};

// Whether `code` is one of the schemes above.
std::optional<SignatureScheme> signature_scheme_from_code(std::uint16_t code);

// The scheme a key of `algorithm` signs with, if it is one of ours
// (P-256 -> 0x0403, Ed25519 -> 0x0807; RSA, P-384 and the rest -> none).
std::optional<SignatureScheme> scheme_for(KeyAlgorithm algorithm);

// A private key. Movable, not copyable.
class PrivateKey {
 public:
  // Imports an unencrypted PKCS#8 PrivateKeyInfo in DER. SEC1, PKCS#1, PEM
  // and encrypted PKCS#8 are refused.
  static Result<PrivateKey> from_pkcs8_der(ByteView der);

  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();

  KeyAlgorithm algorithm() const;
  // True for the algorithms a TLS 1.3 stack can sign handshakes with:
  // RSA, RSA-PSS, ECDSA on P-256/P-384/P-521, Ed25519, Ed448.
  bool usable_for_tls() const;
  // The first scheme of `offered` that this key can sign with, or none.
  std::optional<SignatureScheme> choose_scheme(std::span<const SignatureScheme> offered) const;
  // The public half as a DER SubjectPublicKeyInfo.
  Result<Bytes> public_key_der() const;
  // Signs `message` (not a digest) under `scheme`; fails when the key does
  // not fit the scheme.
  Result<Bytes> sign(SignatureScheme scheme, ByteView message) const;

  struct Impl;

 private:
  explicit PrivateKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A parsed X.509 certificate. Movable, not copyable.
class Certificate {
 public:
  // Parses one certificate in DER. Nothing beyond the encoding is checked
  // (no validity period, chain, name or key usage).
  static Result<Certificate> from_der(ByteView der);

  Certificate(Certificate&&) noexcept;
  Certificate& operator=(Certificate&&) noexcept;
  ~Certificate();

  // The subject public key's algorithm.
  KeyAlgorithm key_algorithm() const;
  // The subject public key as a DER SubjectPublicKeyInfo.
  Result<Bytes> public_key_der() const;
  // Verifies `signature` over `message` with the subject public key under
  // `scheme`; fails when the key does not fit the scheme or the signature
  // is wrong.
  Result<void> verify(SignatureScheme scheme, ByteView message, ByteView signature) const;

  struct Impl;

 private:
  explicit Certificate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Success when the certificate's subject public key is the key's public key;
// InvalidData "certificate and private key do not match" otherwise.
Result<void> check_key_matches_certificate(const PrivateKey& key, const Certificate& certificate);

struct SelfSignedCertificate {
  Bytes certificate_der;
  Bytes key_pkcs8_der;  // unencrypted PKCS#8
};

// Generates a new ECDSA P-256 key and a self-signed certificate for it,
// signed with ecdsa-with-SHA256, whose subject alternative names are exactly
// `dns_names` (each a DNS name entry, in order).
Result<SelfSignedCertificate> generate_self_signed(std::span<const std::string> dns_names);

}  // namespace linkrill::crypto
