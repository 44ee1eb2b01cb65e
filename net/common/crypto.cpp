/*
 * Wraps GnuTLS keys and certificates in owning objects, signs and verifies with them, and makes
 * self-signed certificates. Parsing a key or a certificate also extracts its public key and
 * classifies it once; the stored algorithm then decides which signature scheme sign and verify
 * accept. A public key GnuTLS cannot handle does not fail the parse: the algorithm becomes Other
 * and later operations report Unsupported. Inputs are borrowed as datums for the length of a call,
 * while outputs are copied out of GnuTLS buffers before those are freed.
 */
#include "net/common/crypto.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <ctime>
#include <limits>
#include <type_traits>

namespace linkrill::crypto {
namespace {

// The library's own message becomes the cause, under the same kind as the outer error.
Error gnutls_error(ErrorKind kind, std::string text, int rc) {
  return Error(kind, std::move(text), Error(kind, gnutls_strerror(rc)));
}

// A datum whose buffer GnuTLS allocated.
struct OwnedDatum {
  gnutls_datum_t d{nullptr, 0};
  OwnedDatum() = default;
  // A copy would free the same buffer twice.
  OwnedDatum(const OwnedDatum&) = delete;
  OwnedDatum& operator=(const OwnedDatum&) = delete;
  ~OwnedDatum() { gnutls_free(d.data); }
  // Copies the data, so the result outlives the datum; a datum that was never filled gives empty
  // bytes.
  Bytes bytes() const { return d.data ? Bytes(d.data, d.data + d.size) : Bytes{}; }
};

// The datum only points into `bytes`, which must stay alive and unchanged while GnuTLS uses it.
Result<gnutls_datum_t> view_datum(ByteView bytes) {
  // The datum's size field is an unsigned int. Where that has 32 bits, an input of 4 GiB plus 5
  // bytes would otherwise be cut to 5 bytes without notice.
  if (bytes.size() > std::numeric_limits<unsigned int>::max()) {
    return fail(ErrorKind::InvalidInput, "input too large for the crypto library");
  }
  // GnuTLS takes a non-const pointer but only reads inputs.
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
}

// GnuTLS handles are themselves pointers, so the aliases below strip the pointer to name the
// pointee, and these deleters call the matching deinit. unique_ptr does not call them for null.
struct PubkeyDeleter {
  void operator()(gnutls_pubkey_t p) const { gnutls_pubkey_deinit(p); }
};
struct PrivkeyDeleter {
  void operator()(gnutls_privkey_t p) const { gnutls_privkey_deinit(p); }
};
struct X509KeyDeleter {
  void operator()(gnutls_x509_privkey_t p) const { gnutls_x509_privkey_deinit(p); }
};
struct CrtDeleter {
  void operator()(gnutls_x509_crt_t p) const { gnutls_x509_crt_deinit(p); }
};
using PubkeyPtr = std::unique_ptr<std::remove_pointer_t<gnutls_pubkey_t>, PubkeyDeleter>;
using PrivkeyPtr = std::unique_ptr<std::remove_pointer_t<gnutls_privkey_t>, PrivkeyDeleter>;
using X509KeyPtr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, X509KeyDeleter>;
using CrtPtr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;

KeyAlgorithm algorithm_of(gnutls_pubkey_t pub) {
  // Both parsers pass null when the public key could not be obtained.
  if (!pub) return KeyAlgorithm::Other;
  unsigned bits = 0;
  int pk = gnutls_pubkey_get_pk_algorithm(pub, &bits);
  switch (pk) {
    case GNUTLS_PK_RSA:
      return KeyAlgorithm::Rsa;
    case GNUTLS_PK_RSA_PSS:
      return KeyAlgorithm::RsaPss;
    case GNUTLS_PK_EDDSA_ED25519:
      return KeyAlgorithm::Ed25519;
    case GNUTLS_PK_EDDSA_ED448:
      return KeyAlgorithm::Ed448;
    // GnuTLS reports one algorithm for all these curves, so the curve has to be read from the key.
    // The export also allocates the point's coordinates, which are not used here but must be
    // freed, hence the OwnedDatums.
    case GNUTLS_PK_ECDSA: {
      gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
      OwnedDatum x, y;
      if (gnutls_pubkey_export_ecc_raw2(pub, &curve, &x.d, &y.d, 0) < 0) return KeyAlgorithm::EcdsaOther;
      switch (curve) {
        case GNUTLS_ECC_CURVE_SECP256R1:
          return KeyAlgorithm::EcdsaP256;
        case GNUTLS_ECC_CURVE_SECP384R1:
          return KeyAlgorithm::EcdsaP384;
        case GNUTLS_ECC_CURVE_SECP521R1:
          return KeyAlgorithm::EcdsaP521;
        default:
          return KeyAlgorithm::EcdsaOther;
      }
    }
    default:
      return KeyAlgorithm::Other;
  }
}

Result<Bytes> spki_der(gnutls_pubkey_t pub) {
  // Null means the key was not understood when it was parsed, which is told apart from an export
  // that fails below (InvalidData).
  if (!pub) return fail(ErrorKind::Unsupported, "public key algorithm not supported");
  OwnedDatum out;
  int rc = gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &out.d);
  if (rc < 0) return fail(gnutls_error(ErrorKind::InvalidData, "public key export failed", rc));
  return out.bytes();
}

gnutls_sign_algorithm_t sign_algorithm(SignatureScheme scheme) {
  // Every scheme other than Ed25519 maps to P-256 with SHA-256, so sign and verify call
  // check_scheme_fits first.
  return scheme == SignatureScheme::Ed25519 ? GNUTLS_SIGN_EDDSA_ED25519 : GNUTLS_SIGN_ECDSA_SECP256R1_SHA256;
}

Result<void> check_scheme_fits(KeyAlgorithm algorithm, SignatureScheme scheme) {
  // scheme_for gives nullopt for keys without a scheme, and nullopt differs from any scheme, so an
  // RSA or P-384 key is refused whatever is asked for.
  if (scheme_for(algorithm) != scheme) {
    return fail(ErrorKind::Unsupported,
                std::string(key_algorithm_name(algorithm)) + " key cannot use signature scheme " +
                    (scheme == SignatureScheme::Ed25519 ? "ed25519" : "ecdsa_secp256r1_sha256"));
  }
  return {};
}

}  // namespace

std::string_view key_algorithm_name(KeyAlgorithm algorithm) {
  switch (algorithm) {
    case KeyAlgorithm::EcdsaP256:
      return "ECDSA P-256";
    case KeyAlgorithm::EcdsaP384:
      return "ECDSA P-384";
    case KeyAlgorithm::EcdsaP521:
      return "ECDSA P-521";
    case KeyAlgorithm::EcdsaOther:
      return "ECDSA";
    case KeyAlgorithm::Ed25519:
      return "Ed25519";
    case KeyAlgorithm::Ed448:
      return "Ed448";
    case KeyAlgorithm::Rsa:
      return "RSA";
    case KeyAlgorithm::RsaPss:
      return "RSA-PSS";
    case KeyAlgorithm::Other:
      break;
  }
  // Reached for Other and for a value outside the enum.
  return "unsupported";
}

std::optional<SignatureScheme> signature_scheme_from_code(std::uint16_t code) {
  // The codes are the TLS signature scheme numbers; one that is not listed gives nullopt rather
  // than an error, so a caller can skip it.
  switch (code) {
    case 0x0403:
      return SignatureScheme::EcdsaSecp256r1Sha256;
    case 0x0807:
      return SignatureScheme::Ed25519;
    default:
      return std::nullopt;
  }
}

// Each supported key type has exactly one scheme. P-384, P-521, Ed448 and RSA keys have none here,
// although usable_for_tls accepts them.
std::optional<SignatureScheme> scheme_for(KeyAlgorithm algorithm) {
  if (algorithm == KeyAlgorithm::EcdsaP256) return SignatureScheme::EcdsaSecp256r1Sha256;
  if (algorithm == KeyAlgorithm::Ed25519) return SignatureScheme::Ed25519;
  return std::nullopt;
}

// ---- PrivateKey ----

struct PrivateKey::Impl {
  PrivkeyPtr key;
  PubkeyPtr pub;  // derived public half; null if GnuTLS cannot derive it
  KeyAlgorithm algorithm = KeyAlgorithm::Other;
};

// The moves and the destructor are defined in this file because unique_ptr needs the complete Impl
// to destroy it. A moved-from key has no Impl, so its other methods must not be called.
PrivateKey::PrivateKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

// Imports in two stages: the PKCS#8 form is parsed into an X.509 private key, which is then handed
// to the abstract key that signing uses.
Result<PrivateKey> PrivateKey::from_pkcs8_der(ByteView der) {
  LR_TRY_ASSIGN(gnutls_datum_t datum, view_datum(der));
  gnutls_x509_privkey_t raw = nullptr;
  int rc = gnutls_x509_privkey_init(&raw);
  if (rc < 0) return fail(gnutls_error(ErrorKind::Other, "private key allocation failed", rc));
  // Owns the handle from here on, so the error returns below free it.
  X509KeyPtr x509(raw);
  // GNUTLS_PKCS_PLAIN: only an unencrypted PrivateKeyInfo; never the SEC1 or
  // PKCS#1 forms that the generic import would also take.
  rc = gnutls_x509_privkey_import_pkcs8(x509.get(), &datum, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  if (rc < 0) return fail(gnutls_error(ErrorKind::InvalidData, "invalid PKCS#8 private key", rc));

  auto impl = std::make_unique<Impl>();
  gnutls_privkey_t pk = nullptr;
  rc = gnutls_privkey_init(&pk);
  if (rc < 0) return fail(gnutls_error(ErrorKind::Other, "private key allocation failed", rc));
  impl->key.reset(pk);
  // With AUTO_RELEASE a successful import makes pk free the X.509 key. The unique_ptr therefore
  // lets go only after the check: earlier would leak on failure, and not at all would free it
  // twice.
  rc = gnutls_privkey_import_x509(pk, x509.get(), GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE);
  if (rc < 0) return fail(gnutls_error(ErrorKind::InvalidData, "invalid PKCS#8 private key", rc));
  x509.release();  // now owned by pk

  gnutls_pubkey_t pub = nullptr;
  // Failing to derive the public half is not an error. The key is still returned with algorithm
  // Other, but sign and public_key_der then answer Unsupported.
  if (gnutls_pubkey_init(&pub) >= 0) {
    impl->pub.reset(pub);
    if (gnutls_pubkey_import_privkey(pub, pk, 0, 0) < 0) impl->pub.reset();
  }
  impl->algorithm = algorithm_of(impl->pub.get());
  return PrivateKey(std::move(impl));
}

KeyAlgorithm PrivateKey::algorithm() const { return impl_->algorithm; }

// Wider than what sign accepts: an RSA key passes here, yet sign refuses it.
bool PrivateKey::usable_for_tls() const {
  switch (impl_->algorithm) {
    case KeyAlgorithm::EcdsaP256:
    case KeyAlgorithm::EcdsaP384:
    case KeyAlgorithm::EcdsaP521:
    case KeyAlgorithm::Ed25519:
    case KeyAlgorithm::Ed448:
    case KeyAlgorithm::Rsa:
    case KeyAlgorithm::RsaPss:
      return true;
    default:
      return false;
  }
}

std::optional<SignatureScheme> PrivateKey::choose_scheme(std::span<const SignatureScheme> offered) const {
  auto own = scheme_for(impl_->algorithm);
  if (!own) return std::nullopt;
  // The order of `offered` does not matter, since the key has one scheme at most. A P-256 key
  // offered Ed25519 and then ECDSA P-256 returns the latter; offered only Ed25519, it returns
  // nullopt.
  for (SignatureScheme s : offered) {
    if (s == *own) return s;
  }
  return std::nullopt;
}

Result<Bytes> PrivateKey::public_key_der() const { return spki_der(impl_->pub.get()); }

Result<Bytes> PrivateKey::sign(SignatureScheme scheme, ByteView message) const {
  // Also turns away a key whose type is unknown before GnuTLS sees it.
  LR_TRY(check_scheme_fits(impl_->algorithm, scheme));
  LR_TRY_ASSIGN(gnutls_datum_t data, view_datum(message));
  OwnedDatum sig;
  // Takes the whole message, not a digest; any hashing the scheme needs happens inside GnuTLS.
  int rc = gnutls_privkey_sign_data2(impl_->key.get(), sign_algorithm(scheme), 0, &data, &sig.d);
  if (rc < 0) return fail(gnutls_error(ErrorKind::Other, "signing failed", rc));
  return sig.bytes();
}

// ---- Certificate ----

struct Certificate::Impl {
  CrtPtr crt;
  PubkeyPtr pub;  // null when GnuTLS does not know the key's algorithm
  KeyAlgorithm algorithm = KeyAlgorithm::Other;
};

Certificate::Certificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Certificate::Certificate(Certificate&&) noexcept = default;
Certificate& Certificate::operator=(Certificate&&) noexcept = default;
Certificate::~Certificate() = default;

// Only parses: the issuer's signature, the dates and the names are not checked here.
Result<Certificate> Certificate::from_der(ByteView der) {
  LR_TRY_ASSIGN(gnutls_datum_t datum, view_datum(der));
  auto impl = std::make_unique<Impl>();
  gnutls_x509_crt_t crt = nullptr;
  int rc = gnutls_x509_crt_init(&crt);
  if (rc < 0) return fail(gnutls_error(ErrorKind::Other, "certificate allocation failed", rc));
  impl->crt.reset(crt);
  rc = gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER);
  if (rc < 0) return fail(gnutls_error(ErrorKind::InvalidData, "invalid X.509 DER certificate", rc));

  gnutls_pubkey_t pub = nullptr;
  if (gnutls_pubkey_init(&pub) >= 0) {
    impl->pub.reset(pub);
    // As for private keys, an unreadable public key leaves pub null and the certificate still
    // loads.
    if (gnutls_pubkey_import_x509(pub, crt, 0) < 0) impl->pub.reset();
  }
  impl->algorithm = algorithm_of(impl->pub.get());
  return Certificate(std::move(impl));
}

KeyAlgorithm Certificate::key_algorithm() const { return impl_->algorithm; }

Result<Bytes> Certificate::public_key_der() const { return spki_der(impl_->pub.get()); }

// Checks `signature` over `message` with the certificate's public key; it says nothing about
// whether the certificate itself should be accepted.
Result<void> Certificate::verify(SignatureScheme scheme, ByteView message, ByteView signature) const {
  // Keeps a null pub from reaching GnuTLS below: null always goes with algorithm Other, which fits
  // no scheme.
  LR_TRY(check_scheme_fits(impl_->algorithm, scheme));
  LR_TRY_ASSIGN(gnutls_datum_t data, view_datum(message));
  LR_TRY_ASSIGN(gnutls_datum_t sig, view_datum(signature));
  int rc = gnutls_pubkey_verify_data2(impl_->pub.get(), sign_algorithm(scheme), 0, &data, &sig);
  if (rc < 0) return fail(gnutls_error(ErrorKind::InvalidData, "signature verification failed", rc));
  return {};
}

Result<void> check_key_matches_certificate(const PrivateKey& key, const Certificate& certificate) {
  auto key_spki = key.public_key_der();
  auto crt_spki = certificate.public_key_der();
  // Compares the encoded public keys, algorithm included. A key that cannot be exported counts as
  // a mismatch, and testing for that first keeps a failed Result from being dereferenced.
  if (!key_spki || !crt_spki || *key_spki != *crt_spki) {
    return fail(ErrorKind::InvalidData, "certificate and private key do not match");
  }
  return {};
}

// ---- generation ----

Result<SelfSignedCertificate> generate_self_signed(std::span<const std::string> dns_names) {
  // The key is generated first, then the certificate's fields are filled in, and signing comes
  // last because the signature covers them all.
  gnutls_x509_privkey_t raw_key = nullptr;
  int rc = gnutls_x509_privkey_init(&raw_key);
  if (rc < 0) return fail(gnutls_error(ErrorKind::Other, "private key allocation failed", rc));
  X509KeyPtr key(raw_key);
  // The macro packs the curve into the bits argument, so this selects P-256 itself and not merely
  // a key size.
  rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rc < 0) return fail(gnutls_error(ErrorKind::Other, "ECDSA P-256 key generation failed", rc));

  gnutls_x509_crt_t raw_crt = nullptr;
  rc = gnutls_x509_crt_init(&raw_crt);
  if (rc < 0) return fail(gnutls_error(ErrorKind::Other, "certificate allocation failed", rc));
  CrtPtr crt(raw_crt);

  // Names the field that failed, so that one error text serves all the setters below.
  auto step = [](int code, const char* what) -> Result<void> {
    if (code < 0)
      return fail(gnutls_error(ErrorKind::Other, std::string("certificate generation failed: ") + what, code));
    return {};
  };

  // Positive 16-byte serial number.
  std::array<unsigned char, 16> serial{};
  LR_TRY(step(gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()), "serial number"));
  // Clearing the top bit keeps the DER integer positive; setting the next one keeps the first byte
  // from being zero, so the serial stays 16 bytes long. For example, 0xff becomes 0x7f and 0x80
  // becomes 0x40.
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x40);

  // The first name serves as the subject and is also listed among the alternative names below.
  const std::string common_name = dns_names.empty() ? std::string("self-signed") : dns_names.front();
  const std::time_t now = std::time(nullptr);
  LR_TRY(step(gnutls_x509_crt_set_version(crt.get(), 3), "version"));
  LR_TRY(step(gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size()), "serial number"));
  // A day of slack for peers whose clocks run behind; no real expiry, since
  // peers are recognised by fingerprint, not by validity.
  LR_TRY(step(gnutls_x509_crt_set_activation_time(crt.get(), now - 86400), "activation time"));
  // GnuTLS takes -1 to mean that there is no well-defined expiry date.
  LR_TRY(step(gnutls_x509_crt_set_expiration_time(crt.get(), static_cast<std::time_t>(-1)), "expiration time"));
  LR_TRY(step(gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                            static_cast<unsigned>(common_name.size())),
              "subject name"));
  // APPEND adds to the names already set instead of replacing them. With no names the extension is
  // left out.
  for (const std::string& name : dns_names) {
    LR_TRY(step(gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, name.data(),
                                                     static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND),
                "subject alternative name"));
  }
  LR_TRY(step(gnutls_x509_crt_set_key(crt.get(), key.get()), "public key"));
  // Passing the certificate as its own issuer makes it self-signed; the issuer name is taken from
  // the subject, which must be set by now.
  LR_TRY(step(gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0), "signature"));

  SelfSignedCertificate out;
  {
    OwnedDatum der;
    rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der.d);
    if (rc < 0) return fail(gnutls_error(ErrorKind::Other, "certificate export failed", rc));
    out.certificate_der = der.bytes();
  }
  {
    OwnedDatum der;
    // The key leaves unencrypted, in the form from_pkcs8_der reads back.
    rc = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &der.d);
    if (rc < 0) return fail(gnutls_error(ErrorKind::Other, "PKCS#8 key export failed", rc));
    out.key_pkcs8_der = der.bytes();
  }
  return out;
}

}  // namespace linkrill::crypto
