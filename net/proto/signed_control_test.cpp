/*
 * Tests signing, encoding, decoding, verification and replay detection against real keys. The
 * identities are created on first use and shared by the tests: p256() and ed25519() act as senders
 * and other() is the recipient. signed_by makes a valid envelope, which a test then alters to
 * reach one particular check. The Ed25519, RSA and P-384 keys come from the openssl command, which
 * must be on the path, and their files stay in the scratch folder, where IndependentSignatures
 * picks the Ed25519 key up again.
 */
#include "net/proto/signed_control.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "net/common/crypto.hpp"
#include "net/common/hash.hpp"

namespace linkrill::proto {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so the failure shows up in whatever uses the bytes.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::span<const std::uint8_t> b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Returns 0 on success. The command's output is discarded, so a failure shows only as a nonzero
// status.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A scratch folder per test program run.
fs::path scratch() {
  // Initialised once, so all tests share the folder; the process ID keeps parallel runs apart.
  static fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("signed-control-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// An identity made by openssl with the given genpkey arguments.
transport::NodeIdentity openssl_identity(const std::string& name, const std::string& genpkey_args) {
  auto d = scratch() / name;
  fs::create_directories(d);
  std::string k = (d / "k.pem").string(), c = (d / "c.der").string(), p8 = (d / "k.der").string();
  EXPECT_EQ(sh("openssl genpkey " + genpkey_args + " -out " + k), 0);
  EXPECT_EQ(sh("openssl req -x509 -new -key " + k + " -subj /CN=peer -days 2 -outform DER -out " + c), 0);
  // The PEM key is kept for later openssl calls; the identity itself needs the key as unencrypted
  // PKCS#8 DER.
  EXPECT_EQ(sh("openssl pkcs8 -topk8 -nocrypt -in " + k + " -outform DER -out " + p8), 0);
  auto id = transport::identity_from_parts(read_file(c), read_file(p8));
  EXPECT_TRUE(id) << (id ? "" : id.error().message());
  // An empty identity lets the test carry on to a reported failure instead of dereferencing an
  // error.
  return id ? *id : transport::NodeIdentity{};
}

const transport::NodeIdentity& p256() {
  // Static, because a new key on each call would change the fingerprint that tests compare
  // against.
  static auto id = *transport::generate_identity();
  return id;
}
const transport::NodeIdentity& ed25519() {
  static auto id = openssl_identity("ed25519", "-algorithm ed25519");
  return id;
}
const transport::NodeIdentity& other() {
  static auto id = *transport::generate_identity();
  return id;
}

constexpr ControlSessionId kSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const Bytes kPayload = {'P', '2', 'P', 'C', 'A', 'P', '2', '?'};

std::uint64_t now() { return *control_now_ms(); }

// A ttl of 60,000 is the largest that works. The expiry is computed before sign_control reads the
// clock, so time passing in between only shortens the remaining life.
SignedControl signed_by(const transport::NodeIdentity& id, std::uint64_t ttl = 30'000) {
  auto c = sign_control(id, other().fingerprint, kSession, 7, kPayload, now() + ttl);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? *c : SignedControl{};
}

// Success yields "<ok>", so a call that should have been refused appears as a text mismatch.
std::string error_text(const auto& r) { return r ? std::string("<ok>") : r.error().text(); }

TEST(SignedControl, SignEncodeDecodeVerifyBothSchemes) {
  for (const auto* id : {&p256(), &ed25519()}) {
    auto c = signed_by(*id);
    EXPECT_EQ(c.scheme, id == &p256() ? kSchemeEcdsaP256Sha256 : kSchemeEd25519);
    auto bytes = encode_control(c);
    ASSERT_TRUE(bytes) << bytes.error().message();
    // The fixed-width fields and the two 64-character IDs take 228 bytes: 2 + 64 + 64 + 16 + 8 + 8
    // + 32 + 32 + 2. The other 40 are the lengths of the five strings and byte vectors, 8 each.
    EXPECT_EQ(bytes->size(), 268 + c.payload.size() + c.certificate.size() + c.signature.size());
    auto back = decode_control(*bytes, now());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c);
    auto payload = verify_control(*back, id->fingerprint, other().fingerprint, now());
    ASSERT_TRUE(payload) << payload.error().message();
    EXPECT_EQ(*payload, kPayload);
  }
}

// Each row changes one thing; rows are in the order the checks run, and the
// digest rows come before any signature work.
TEST(SignedControl, TamperTableInCheckOrder) {
  const auto base = signed_by(p256());
  const std::string from = p256().fingerprint, to = other().fingerprint;
  // mutate can also change the expected IDs, because some refusals depend on what the caller
  // expects and not on the envelope.
  struct Row {
    const char* name;
    std::function<void(SignedControl&, std::string& ef, std::string& et)> mutate;
    const char* text;
  };
  std::string upper = from;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // verify_control stops at its first failure, so the text shows how far a row got. The epoch row
  // passes every earlier check and fails only because the epoch is part of the signed bytes.
  const Row rows[] = {
      {"version", [](auto& c, auto&, auto&) { c.version = 2; }, "unsupported control version"},
      {"upper-case from", [&](auto& c, auto&, auto&) { c.from = upper; }, "invalid canonical control NodeID"},
      {"upper-case expected", [&](auto&, auto& ef, auto&) { ef = upper; }, "invalid canonical control NodeID"},
      {"zero session", [](auto& c, auto&, auto&) { c.session_id = {}; }, "invalid control session/nonce"},
      {"zero nonce", [](auto& c, auto&, auto&) { c.nonce = {}; }, "invalid control session/nonce"},
      {"expired", [](auto& c, auto&, auto&) { c.expiry = 1; }, "control expired or TTL exceeds limit"},
      {"scheme", [](auto& c, auto&, auto&) { c.scheme = 0x0804; }, "unsupported control signature scheme"},
      {"no certificate", [](auto& c, auto&, auto&) { c.certificate.clear(); }, "invalid control certificate size"},
      {"no signature", [](auto& c, auto&, auto&) { c.signature.clear(); }, "invalid control signature size"},
      {"sender", [&](auto&, auto& ef, auto&) { ef = to; }, "control sender mismatch"},
      {"recipient", [&](auto&, auto&, auto& et) { et = from; }, "control recipient mismatch"},
      {"certificate of another node", [&](auto& c, auto&, auto&) { c.certificate = other().certificate; },
       "control certificate/NodeID mismatch"},
      {"payload", [](auto& c, auto&, auto&) { c.payload[0] ^= 1; }, "control payload hash mismatch"},
      {"garbage certificate",
       [](auto& c, auto& ef, auto&) {
         c.certificate = {0x30, 0x03, 0x02, 0x01, 0x00};
         // The sender ID and the expectation follow the new certificate, otherwise the row would
         // stop at the sender or digest check and never reach the DER parser.
         c.from = to_hex(blake3_256(c.certificate));
         ef = c.from;
       },
       "invalid control certificate DER"},
      {"epoch", [](auto& c, auto&, auto&) { c.epoch++; }, "invalid control signature"},
      {"signature bit", [](auto& c, auto&, auto&) { c.signature.back() ^= 1; }, "invalid control signature"},
  };
  for (const auto& row : rows) {
    // Each row starts from a fresh copy, so changes do not add up.
    SignedControl c = base;
    std::string ef = from, et = to;
    row.mutate(c, ef, et);
    EXPECT_EQ(error_text(verify_control(c, ef, et, now())), row.text) << row.name;
  }
}

// The time is an argument, so a fixed t makes the limits exact. The edits break the signature,
// which does not matter here because the shape check does not verify it.
TEST(SignedControl, ShapeBoundaries) {
  const std::uint64_t t = 1'000'000;
  SignedControl c = signed_by(p256());
  c.expiry = t + 60'000;
  EXPECT_TRUE(check_control_shape(c, t, true));
  c.expiry = t + 60'001;
  EXPECT_EQ(error_text(check_control_shape(c, t, true)), "control expired or TTL exceeds limit");
  c.expiry = t;
  EXPECT_EQ(error_text(check_control_shape(c, t, true)), "control expired or TTL exceeds limit");
  // The smallest expiry that passes; the copies below start from it, so they can fail only on the
  // field they change.
  c.expiry = t + 1;

  SignedControl big = c;
  // Filler bytes are enough, since only the size is checked. The whole envelope stays far below
  // 65,536 bytes, so the refusal below comes from the certificate limit.
  big.certificate.assign(16'384, 0x55);
  EXPECT_TRUE(check_control_shape(big, t, true));
  big.certificate.push_back(0);
  EXPECT_EQ(error_text(check_control_shape(big, t, true)), "invalid control certificate size");

  SignedControl sig = c;
  sig.signature.assign(128, 1);
  EXPECT_TRUE(check_control_shape(sig, t, true));
  sig.signature.push_back(1);
  EXPECT_EQ(error_text(check_control_shape(sig, t, true)), "invalid control signature size");
  sig.signature.clear();
  // This is the state of an envelope inside sign_control just before it is signed.
  EXPECT_TRUE(check_control_shape(sig, t, false));

  // Exactly 65,536 encoded bytes pass; one more is over the budget.
  SignedControl fit = c;
  // 268 is the encoded size with payload, certificate and signature empty, so this payload fills
  // the envelope to the last byte.
  fit.payload.assign(kMaxSignal - 268 - fit.certificate.size() - fit.signature.size(), 0);
  EXPECT_EQ(encoded_len(fit), kMaxSignal);
  EXPECT_TRUE(check_control_shape(fit, t, true));
  fit.payload.push_back(0);
  // The payload alone is still below the limit; it is the count of the whole envelope that refuses
  // it.
  EXPECT_EQ(error_text(check_control_shape(fit, t, true)), std::string(kTextSizeLimit));
  SignedControl over = c;
  // Here the payload alone is too large, so the earlier payload check answers, with a different
  // text.
  over.payload.assign(kMaxSignal + 1, 0);
  EXPECT_EQ(error_text(check_control_shape(over, t, true)), "control envelope exceeds MAX_SIGNAL");
}

TEST(SignedControl, SigningRefusals) {
  const Bytes full(kMaxSignal, 0);
  // The payload itself fits, the envelope around it does not.
  auto r = sign_control(p256(), other().fingerprint, kSession, 1, full, now() + 1000);
  EXPECT_EQ(error_text(r), std::string(kTextSizeLimit));
  const Bytes too_big(kMaxSignal + 1, 0);
  EXPECT_EQ(error_text(sign_control(p256(), other().fingerprint, kSession, 1, too_big, now() + 1000)),
            "control payload exceeds MAX_SIGNAL");
  std::string upper = other().fingerprint;
  // Setting the first character makes the ID invalid whatever the random fingerprint was.
  upper[0] = 'A';
  EXPECT_EQ(error_text(sign_control(p256(), upper, kSession, 1, kPayload, now() + 1000)),
            "invalid canonical control NodeID");
  auto broken = p256();
  // The fingerprint no longer belongs to the certificate and key, so the identity check refuses it
  // before anything is signed.
  broken.fingerprint = other().fingerprint;
  EXPECT_EQ(error_text(sign_control(broken, other().fingerprint, kSession, 1, kPayload, now() + 1000)),
            "invalid control signing identity");
  for (const char* args : {"-algorithm rsa -pkeyopt rsa_keygen_bits:2048",
                           "-algorithm ec -pkeyopt ec_paramgen_curve:P-384"}) {
    // Index 11 is the first character after "-algorithm ", 'r' for rsa and 'e' for ec, and picks
    // the folder name. Both identities load correctly; the refusal comes when a scheme is chosen.
    auto id = openssl_identity(args[11] == 'r' ? "rsa" : "p384", args);
    EXPECT_EQ(error_text(sign_control(id, other().fingerprint, kSession, 1, kPayload, now() + 1000)),
              "control key requires unsupported signature scheme")
        << args;
  }
}

TEST(SignedControl, DecodeRefusals) {
  auto bytes = *encode_control(signed_by(p256()));
  Bytes longer = bytes;
  // One trailing byte is enough for a refusal, as decoding must use up the input exactly.
  longer.push_back(0);
  EXPECT_EQ(error_text(decode_control(longer, now())), "invalid control encoding");
  // The zeros are not a valid envelope either, so this text shows that the size is checked before
  // parsing.
  EXPECT_EQ(error_text(decode_control(Bytes(kMaxSignal + 1, 0), now())), "control envelope exceeds MAX_SIGNAL");
  EXPECT_EQ(error_text(decode_control(std::span(bytes).first(bytes.size() - 1), now())), "invalid control encoding");
}

// Compares the signing input with a hand-written layout, so a change of field order, width or byte
// order fails even if signer and verifier still agree with each other.
TEST(SignedControl, SigningInputLayout) {
  SignedControl c;
  c.from = std::string(64, 'a');
  c.to = std::string(62, '0') + "ff";
  c.scheme = kSchemeEd25519;
  c.session_id = kSession;
  // All bytes differ, so a reversed byte order would be visible.
  c.epoch = 0x0102030405060708ULL;
  c.expiry = 0x1122334455667788ULL;
  c.nonce.fill(0xee);
  // 300 is 0x12c, expected below as the eight bytes 000000000000012c.
  c.payload.assign(300, 0);
  // Not the hash of the payload: control_signing_bytes copies the field without checking it.
  c.payload_hash.fill(0x77);
  auto in = control_signing_bytes(c);
  ASSERT_TRUE(in);
  std::string hex = to_hex(*in);
  std::string expected = to_hex(std::span(reinterpret_cast<const std::uint8_t*>(kControlSigningLabel.data()), kControlSigningLabel.size())) + "00" + "0001" + "0807" +
                         std::string(64, 'a') + std::string(62, '0') + "ff" + "0102030405060708090a0b0c0d0e0f10" +
                         "0102030405060708" + "1122334455667788" + std::string(64, 'e') + "000000000000012c" +
                         std::string(64, '7');
  EXPECT_EQ(hex, expected);
  EXPECT_EQ(in->size(), 201u);
}

// A signature made by openssl over our signing input verifies with ours, and
// ours verifies with openssl.
TEST(SignedControl, IndependentSignatures) {
  // Calling ed25519() first matters: it creates the folder and the k.pem that the openssl commands
  // below read.
  auto c = signed_by(ed25519());
  auto input = *control_signing_bytes(c);
  auto d = scratch() / "ed25519";
  write_file(d / "msg", input);
  write_file(d / "ours.sig", c.signature);
  ASSERT_EQ(sh("openssl pkey -in " + (d / "k.pem").string() + " -pubout -out " + (d / "pub.pem").string()), 0);
  EXPECT_EQ(sh("openssl pkeyutl -verify -pubin -inkey " + (d / "pub.pem").string() + " -rawin -in " +
               (d / "msg").string() + " -sigfile " + (d / "ours.sig").string()),
            0);
  ASSERT_EQ(sh("openssl pkeyutl -sign -inkey " + (d / "k.pem").string() + " -rawin -in " + (d / "msg").string() +
               " -out " + (d / "theirs.sig").string()),
            0);
  // The signature is not part of the signing input, so it can be swapped without touching anything
  // else.
  c.signature = read_file(d / "theirs.sig");
  auto payload = verify_control(c, ed25519().fingerprint, other().fingerprint, now());
  EXPECT_TRUE(payload) << payload.error().message();
}

TEST(ControlReplayCache, Scenario) {
  ControlReplayCache cache = new_replay_cache();
  const std::uint64_t t = now();
  auto a = signed_by(p256());
  const std::string to = other().fingerprint;
  EXPECT_TRUE(control_replay_check(cache, a, p256().fingerprint, to, t));
  EXPECT_EQ(error_text(control_replay_check(cache, a, p256().fingerprint, to, t)), "control nonce replay");

  // Another sender with the same nonce is another key.
  auto b = signed_by(ed25519());
  b.nonce = a.nonce;
  b.signature.clear();
  // The nonce is signed, so b needs a new signature after taking over a's nonce.
  b.signature = *crypto::PrivateKey::from_pkcs8_der(ed25519().key)
                     ->sign(crypto::SignatureScheme::Ed25519, *control_signing_bytes(b));
  EXPECT_TRUE(control_replay_check(cache, b, ed25519().fingerprint, to, t));

  // Refused for the time alone, before verification: this envelope is new and valid.
  EXPECT_EQ(error_text(control_replay_check(cache, signed_by(p256()), p256().fingerprint, to, t - 1)),
            "control replay clock moved backwards");

  // A failed verification does not move the cache's time.
  auto bad = signed_by(p256());
  bad.payload[0] ^= 1;
  // The time t + 5 would have been accepted, so the unchanged last_time below is due to the failed
  // payload hash.
  EXPECT_FALSE(control_replay_check(cache, bad, p256().fingerprint, to, t + 5));
  EXPECT_EQ(cache.last_time(), t);
  EXPECT_EQ(cache.size(), 2u);

  // Pruned at expiry by the next passing check.
  auto late = signed_by(p256(), 60'000);
  // At exactly a.expiry the first envelope counts as expired and is pruned, while `late`, signed
  // for 60 seconds, is still valid.
  EXPECT_TRUE(control_replay_check(cache, late, p256().fingerprint, to, a.expiry));
  EXPECT_FALSE(replay_cache_contains(cache, {a.from, a.nonce}));
  EXPECT_TRUE(replay_cache_contains(cache, {late.from, late.nonce}));
}

TEST(ControlReplayCache, FullAt4096) {
  ControlReplayCache cache;
  auto c = signed_by(ed25519(), 60'000);
  // One fixed time for all checks means no entry expires during the loop, so the cache can really
  // fill up.
  const std::uint64_t t = c.expiry - 30'000;  // well inside the envelope's lifetime
  auto key = crypto::PrivateKey::from_pkcs8_der(ed25519().key);
  const std::string to = other().fingerprint;
  SignedControl first;
  // Runs once more than the capacity; the last round must be refused.
  for (std::size_t i = 0; i <= ControlReplayCache::kCapacity; ++i) {
    // The first two bytes hold i, so all 4,097 nonces differ: the last, 4096 = 0x1000, gives 00
    // and 10. The third byte keeps the nonce from being all zeros.
    c.nonce[0] = static_cast<std::uint8_t>(i);
    c.nonce[1] = static_cast<std::uint8_t>(i >> 8);
    c.nonce[2] = 1;
    // Signed directly with the key, because sign_control would draw a random nonce of its own.
    c.signature = *key->sign(crypto::SignatureScheme::Ed25519, *control_signing_bytes(c));
    if (i == 0) first = c;
    auto r = control_replay_check(cache, c, ed25519().fingerprint, to, t);
    if (i < ControlReplayCache::kCapacity) {
      ASSERT_TRUE(r) << i << ": " << r.error().message();
    } else {
      EXPECT_EQ(error_text(r), "control replay cache full");
    }
  }
  // The replay is still recognised in a full cache, because the lookup runs before the capacity
  // check.
  EXPECT_EQ(error_text(control_replay_check(cache, first, ed25519().fingerprint, to, t)), "control nonce replay");
  EXPECT_EQ(cache.size(), ControlReplayCache::kCapacity);
}

}  // namespace
}  // namespace linkrill::proto
