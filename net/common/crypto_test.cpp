// The facade is checked against the openssl command-line tool as an
// independent producer and checker of keys, certificates and signatures.
#include "net/common/crypto.hpp"
#include "net/common/test_command.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace linkrill::crypto {
namespace {

namespace fs = std::filesystem;

using linkrill::testing::CommandResult;
// Shell commands in these tests go through here; callers check `status` and pass `output` to the
// assertion so that a failing openssl call shows its own text.
CommandResult run(const std::string& command) { return linkrill::testing::run_command(command); }

// Reads the file unformatted. A file that cannot be opened gives an empty vector rather than an
// error, so a caller that needs real content must check for that itself.
Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The stream is flushed and closed on return, so an openssl process
// started next sees the whole file.
void write_bytes(const fs::path& p, ByteView b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Gives each test its own temporary directory, through which keys, certificates, messages and
// signatures pass between this process and openssl. File names need to be unique only within one
// test; the helpers overwrite a name that is used again.
class CryptoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "linkrill-crypto-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of `tmpl`, and
    // `dir_` may be set only afterwards, when the final name is known.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  // A PKCS#8 DER key made by openssl: `genpkey_args` as for `openssl genpkey`.
  Bytes openssl_pkcs8(const std::string& genpkey_args, const char* pem_name) {
    // The helpers return a value, which rules out the ASSERT macros. After a failed command they
    // carry on, and the caller may receive empty bytes.
    auto r = run("openssl genpkey " + genpkey_args + " -out " + path(pem_name));
    EXPECT_EQ(r.status, 0) << r.output;
    std::string der = std::string(pem_name) + ".der";
    // `openssl pkey -outform der` would write SEC1/PKCS#1 for EC/RSA keys.
    r = run("openssl pkcs8 -topk8 -nocrypt -in " + path(pem_name) + " -outform der -out " + path(der.c_str()));
    EXPECT_EQ(r.status, 0) << r.output;
    return read_bytes(path(der.c_str()));
  }

  // A self-signed certificate (DER) for the PEM key `pem_name`.
  Bytes openssl_cert(const char* pem_name, const char* der_name) {
    auto r = run("openssl req -x509 -new -key " + path(pem_name) + " -subj /CN=peer -days 2 -outform der -out " +
                 path(der_name));
    EXPECT_EQ(r.status, 0) << r.output;
    return read_bytes(path(der_name));
  }

  fs::path dir_;
};

const Bytes kMessage = [] {
  std::string s = "signed control input \x00\x01\x02 with binary bytes";
  return Bytes(s.begin(), s.end());
}();

TEST_F(CryptoTest, GeneratedIdentityCertificateAsOpensslSeesIt) {
  const std::vector<std::string> names{"link-rill"};
  auto made = generate_self_signed(names);
  ASSERT_TRUE(made) << made.error().message();
  write_bytes(path("cert.der"), made->certificate_der);
  write_bytes(path("key.pkcs8"), made->key_pkcs8_der);

  auto text = run("openssl x509 -inform der -in " + path("cert.der") + " -noout -text");
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_NE(text.output.find("NIST CURVE: P-256"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.output.find("DNS:link-rill"), std::string::npos);
  // Exactly one subject alternative name.
  auto san = run("openssl x509 -inform der -in " + path("cert.der") + " -noout -ext subjectAltName");
  // openssl prints the alternative names on one line separated by commas, so a comma would mean a
  // second entry.
  EXPECT_EQ(san.output.find(','), std::string::npos) << san.output;
  // Self-signed: the certificate verifies under its own key.
  ASSERT_EQ(run("openssl x509 -inform der -in " + path("cert.der") + " -out " + path("cert.pem")).status, 0);
  // By default openssl does not check the signature of a self-signed root it was told to trust;
  // -check_ss_sig makes it do so. Without the flag, "OK" would say nothing about the signature.
  auto self = run("openssl verify -check_ss_sig -CAfile " + path("cert.pem") + " " + path("cert.pem"));
  EXPECT_NE(self.output.find("OK"), std::string::npos) << self.output;

  // The key is plain PKCS#8 (openssl reads it as DER without a password) and
  // belongs to the certificate.
  auto key = run("openssl pkey -inform der -in " + path("key.pkcs8") + " -noout -text");
  ASSERT_EQ(key.status, 0) << key.output;
  EXPECT_NE(key.output.find("NIST CURVE: P-256"), std::string::npos);
  auto cert_pub = run("openssl x509 -inform der -in " + path("cert.der") + " -noout -pubkey");
  auto key_pub = run("openssl pkey -inform der -in " + path("key.pkcs8") + " -pubout");
  // Both commands print the public key in the same PEM form, so equal text means an equal key.
  EXPECT_EQ(cert_pub.output, key_pub.output);

  auto k = PrivateKey::from_pkcs8_der(made->key_pkcs8_der);
  auto c = Certificate::from_der(made->certificate_der);
  ASSERT_TRUE(k && c);
  EXPECT_EQ(k->algorithm(), KeyAlgorithm::EcdsaP256);
  EXPECT_EQ(c->key_algorithm(), KeyAlgorithm::EcdsaP256);
  EXPECT_TRUE(check_key_matches_certificate(*k, *c));

  // GnuTLS certificate credentials (the TLS layer's own pairing check) take
  // the pair as it is exported.
  gnutls_certificate_credentials_t cred = nullptr;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
  // A datum is only a pointer and a size. The vectors inside `made` keep ownership and must stay
  // alive and unmodified until the call below returns.
  gnutls_datum_t cert_d{made->certificate_der.data(), static_cast<unsigned>(made->certificate_der.size())};
  gnutls_datum_t key_d{made->key_pkcs8_der.data(), static_cast<unsigned>(made->key_pkcs8_der.size())};
  // GnuTLS reports errors as negative numbers, hence the test for zero or more. EXPECT rather than
  // ASSERT lets a failure still reach the call that frees the credentials.
  EXPECT_GE(
      gnutls_certificate_set_x509_key_mem2(cred, &cert_d, &key_d, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN), 0);
  gnutls_certificate_free_credentials(cred);

  // Two generations give two different keys.
  auto other = generate_self_signed(names);
  ASSERT_TRUE(other);
  EXPECT_NE(other->key_pkcs8_der, made->key_pkcs8_der);
  EXPECT_NE(other->certificate_der, made->certificate_der);
}

// One row of the interoperability test: how openssl makes the key, what our side must report for
// it, and the commands for each direction of the signature check.
struct SchemeCase {
  const char* name;
  const char* genpkey_args;
  SignatureScheme scheme;
  KeyAlgorithm algorithm;
  // openssl commands, with {key} {pub} {msg} {sig} placeholders.
  const char* openssl_verify;
  const char* openssl_sign;
};

// Replaces every occurrence of each placeholder, so "-sign {key}" becomes "-sign " followed by the
// key's path. The search restarts from the beginning after each replacement, so a value must not
// contain its own placeholder, or the loop would never end.
std::string fill(std::string cmd, const std::map<std::string, std::string>& values) {
  for (const auto& [k, v] : values) {
    for (size_t at; (at = cmd.find(k)) != std::string::npos;) cmd.replace(at, k.size(), v);
  }
  return cmd;
}

TEST_F(CryptoTest, SignaturesInteroperateWithOpenssl) {
  // The commands differ because ECDSA signs a SHA-256 digest, which `dgst -sha256` computes, while
  // Ed25519 takes the message itself, which `pkeyutl` accepts with -rawin.
  const SchemeCase cases[] = {
      {"ecdsa-p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", SignatureScheme::EcdsaSecp256r1Sha256,
       KeyAlgorithm::EcdsaP256, "openssl dgst -sha256 -verify {pub} -signature {sig} {msg}",
       "openssl dgst -sha256 -sign {key} -out {sig} {msg}"},
      {"ed25519", "-algorithm ED25519", SignatureScheme::Ed25519, KeyAlgorithm::Ed25519,
       "openssl pkeyutl -verify -pubin -inkey {pub} -rawin -in {msg} -sigfile {sig}",
       "openssl pkeyutl -sign -inkey {key} -rawin -in {msg} -out {sig}"},
  };
  write_bytes(path("msg"), kMessage);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both rows use the same file names, so each pass must recreate the key, certificate and
    // public key before using them.
    Bytes pkcs8 = openssl_pkcs8(tc.genpkey_args, "k.pem");
    Bytes cert_der = openssl_cert("k.pem", "c.der");
    ASSERT_EQ(run("openssl pkey -in " + path("k.pem") + " -pubout -out " + path("pub.pem")).status, 0);
    // The map holds paths, not contents, so it can be built before the signature file exists and
    // serves both directions.
    std::map<std::string, std::string> v{
        {"{key}", path("k.pem")}, {"{pub}", path("pub.pem")}, {"{msg}", path("msg")}, {"{sig}", path("sig")}};

    auto key = PrivateKey::from_pkcs8_der(pkcs8);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->algorithm(), tc.algorithm);
    EXPECT_TRUE(key->usable_for_tls());
    const std::array<SignatureScheme, 2> offered{SignatureScheme::EcdsaSecp256r1Sha256, SignatureScheme::Ed25519};
    // P-256 comes first in `offered`, so the Ed25519 row shows that the choice depends on the key
    // and does not simply take the first entry.
    EXPECT_EQ(key->choose_scheme(offered), tc.scheme);
    auto cert = Certificate::from_der(cert_der);
    ASSERT_TRUE(cert) << cert.error().message();
    EXPECT_EQ(cert->key_algorithm(), tc.algorithm);
    EXPECT_TRUE(check_key_matches_certificate(*key, *cert));

    // Ours, checked by openssl.
    auto sig = key->sign(tc.scheme, kMessage);
    ASSERT_TRUE(sig) << sig.error().message();
    // The same file later receives openssl's signature, so openssl has to check ours before the
    // signing command below overwrites it.
    write_bytes(path("sig"), *sig);
    auto r = run(fill(tc.openssl_verify, v));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(cert->verify(tc.scheme, kMessage, *sig));

    // openssl's, checked by ours.
    r = run(fill(tc.openssl_sign, v));
    ASSERT_EQ(r.status, 0) << r.output;
    Bytes theirs = read_bytes(path("sig"));
    EXPECT_TRUE(cert->verify(tc.scheme, kMessage, theirs));

    // A changed message, a changed signature, an empty one and the other
    // scheme all fail.
    Bytes changed = kMessage;
    changed.back() ^= 1;
    EXPECT_FALSE(cert->verify(tc.scheme, changed, theirs));
    Bytes bad = theirs;
    // The middle byte lies inside the signature's numbers, not its framing. In a 64-byte Ed25519
    // signature, index 32 starts the second half; in a 72-byte DER ECDSA signature, index 36 is
    // the last byte of r.
    bad[bad.size() / 2] ^= 0x10;
    EXPECT_FALSE(cert->verify(tc.scheme, kMessage, bad));
    EXPECT_FALSE(cert->verify(tc.scheme, kMessage, Bytes{}));
    // The original signature is intact here, so this fails only if the verifier insists on the
    // exact length instead of ignoring what follows.
    Bytes trailing = theirs;
    trailing.push_back(0);
    EXPECT_FALSE(cert->verify(tc.scheme, kMessage, trailing));
    SignatureScheme wrong =
        tc.scheme == SignatureScheme::Ed25519 ? SignatureScheme::EcdsaSecp256r1Sha256 : SignatureScheme::Ed25519;
    EXPECT_FALSE(cert->verify(wrong, kMessage, theirs));
    // Signing must refuse the mismatch as well, rather than quietly using the scheme that fits the
    // key.
    EXPECT_FALSE(key->sign(wrong, kMessage));
  }
}

TEST_F(CryptoTest, KeysWithoutOneOfOurSchemesAreRefusedForSigning) {
  // These keys import and match their certificates normally; only signing and verifying under our
  // two schemes is refused.
  const struct {
    const char* args;
    KeyAlgorithm algorithm;
  } cases[] = {
      {"-algorithm EC -pkeyopt ec_paramgen_curve:P-384", KeyAlgorithm::EcdsaP384},
      {"-algorithm RSA -pkeyopt rsa_keygen_bits:2048", KeyAlgorithm::Rsa},
  };
  const std::array<SignatureScheme, 2> offered{SignatureScheme::EcdsaSecp256r1Sha256, SignatureScheme::Ed25519};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args);
    Bytes pkcs8 = openssl_pkcs8(tc.args, "k.pem");
    auto key = PrivateKey::from_pkcs8_der(pkcs8);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->algorithm(), tc.algorithm);
    // A TLS stack could still sign handshakes with it...
    EXPECT_TRUE(key->usable_for_tls());
    // ...but it has neither of our two schemes.
    EXPECT_EQ(key->choose_scheme(offered), std::nullopt);
    for (SignatureScheme s : offered) {
      auto sig = key->sign(s, kMessage);
      // Reading error() from a result that holds a value is undefined, so the test has to stop
      // here if signing succeeds.
      ASSERT_FALSE(sig);
      // The kind separates a sound key of an unsuitable algorithm from undecodable input, which
      // the import tests expect as InvalidData.
      EXPECT_EQ(sig.error().kind(), ErrorKind::Unsupported);
    }
    auto cert = Certificate::from_der(openssl_cert("k.pem", "c.der"));
    ASSERT_TRUE(cert);
    EXPECT_EQ(cert->key_algorithm(), tc.algorithm);
    EXPECT_TRUE(check_key_matches_certificate(*key, *cert));
    // The parentheses matter: this is 72 bytes of value 1, whereas braces would make a two-byte
    // vector.
    EXPECT_FALSE(cert->verify(SignatureScheme::EcdsaSecp256r1Sha256, kMessage, Bytes(72, 1)));
  }
}

TEST_F(CryptoTest, OnlyPlainPkcs8DerIsImported) {
  Bytes pkcs8 = openssl_pkcs8("-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "k.pem");
  // The same key is accepted as plain PKCS#8, so the refusals of its SEC1, encrypted and PEM forms
  // below come from the encoding and not from the key.
  ASSERT_TRUE(PrivateKey::from_pkcs8_der(pkcs8));
  ASSERT_EQ(run("openssl ec -in " + path("k.pem") + " -outform der -out " + path("sec1.der")).status, 0);
  ASSERT_EQ(run("openssl pkcs8 -topk8 -in " + path("k.pem") +
                " -v2 aes-256-cbc -passout pass:secret -outform der -out " + path("enc.der"))
                .status,
            0);
  // Called only for the rsa.pem file it leaves behind; the returned PKCS#8 bytes are not needed.
  openssl_pkcs8("-algorithm RSA -pkeyopt rsa_keygen_bits:1024", "rsa.pem");
  // Recent openssl releases write PKCS#8 from this command unless -traditional asks for PKCS#1.
  ASSERT_EQ(run("openssl rsa -in " + path("rsa.pem") + " -traditional -outform der -out " + path("pkcs1.der")).status,
            0);
  Bytes pem = read_bytes(path("k.pem"));
  // One byte too few and one too many: in both cases the length in the outer DER header no longer
  // agrees with the input.
  Bytes truncated(pkcs8.begin(), pkcs8.end() - 1);
  Bytes trailing = pkcs8;
  trailing.push_back(0);

  const struct {
    const char* name;
    Bytes der;
  } refused[] = {
      {"SEC1 EC key", read_bytes(path("sec1.der"))},
      {"encrypted PKCS#8", read_bytes(path("enc.der"))},
      {"PKCS#1 RSA key", read_bytes(path("pkcs1.der"))},
      {"PEM text", pem},
      {"truncated", truncated},
      {"trailing byte", trailing},
      {"empty", {}},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.name);
    // An unreadable file comes back from read_bytes as empty and would be refused for the wrong
    // reason. Only the row named "empty" may have no bytes.
    ASSERT_FALSE(tc.der.empty() && std::string(tc.name) != "empty");
    auto key = PrivateKey::from_pkcs8_der(tc.der);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind(), ErrorKind::InvalidData);
  }
}

TEST_F(CryptoTest, MismatchedKeyAndCertificateAreDetected) {
  const std::vector<std::string> names{"link-rill"};
  auto a = generate_self_signed(names);
  auto b = generate_self_signed(names);
  ASSERT_TRUE(a && b);
  // Key A and certificate B are each valid and share an algorithm, so only comparing the public
  // keys themselves can tell them apart.
  auto key_a = PrivateKey::from_pkcs8_der(a->key_pkcs8_der);
  auto cert_b = Certificate::from_der(b->certificate_der);
  ASSERT_TRUE(key_a && cert_b);
  auto r = check_key_matches_certificate(*key_a, *cert_b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "certificate and private key do not match");

  // Same curve is not enough; a different algorithm is not either.
  Bytes ed = openssl_pkcs8("-algorithm ED25519", "ed.pem");
  auto key_ed = PrivateKey::from_pkcs8_der(ed);
  ASSERT_TRUE(key_ed);
  EXPECT_FALSE(check_key_matches_certificate(*key_ed, *cert_b));

  // A signature by key A does not verify under certificate B.
  auto sig = key_a->sign(SignatureScheme::EcdsaSecp256r1Sha256, kMessage);
  ASSERT_TRUE(sig);
  EXPECT_FALSE(cert_b->verify(SignatureScheme::EcdsaSecp256r1Sha256, kMessage, *sig));
}

TEST_F(CryptoTest, MalformedCertificatesAreRefused) {
  auto a = generate_self_signed(std::vector<std::string>{"link-rill"});
  ASSERT_TRUE(a);
  // A reference into `a`, which therefore has to outlive every use of `der`.
  const Bytes& der = a->certificate_der;
  Bytes trailing = der;
  trailing.push_back(0);
  // Besides empty and wrongly sized input, the list drops the first byte, which removes the outer
  // DER tag, and passes a private key, which is well-formed DER but not a certificate.
  const Bytes inputs[] = {
      {}, trailing, Bytes(der.begin(), der.end() - 1), Bytes(der.begin() + 1, der.end()), a->key_pkcs8_der};
  for (const Bytes& in : inputs) {
    auto c = Certificate::from_der(in);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), ErrorKind::InvalidData);
  }
}

// A plain TEST, since no files are involved and the fixture's directory would go unused.
TEST(SignatureSchemeCodes, OnlyOurTwoCodePoints) {
  EXPECT_EQ(signature_scheme_from_code(0x0403), SignatureScheme::EcdsaSecp256r1Sha256);
  EXPECT_EQ(signature_scheme_from_code(0x0807), SignatureScheme::Ed25519);
  // Some codes are near misses: 0x0503 shares its low byte with 0x0403, 0x0401 shares the high
  // byte, and 0x0808 is one above 0x0807. Matching on one byte or on a range would fail here.
  for (std::uint16_t code : {0x0000, 0x0503, 0x0804, 0x0808, 0x0401}) {
    EXPECT_EQ(signature_scheme_from_code(code), std::nullopt) << code;
  }
}

}  // namespace
}  // namespace linkrill::crypto
