// Versions and minisign signatures.
#include <sodium.h>

#include <charconv>
#include <cstring>

#include "platform/updater/updater.hpp"

namespace linkrill::platform::updater {

namespace {

// The static runs sodium_init once, even with several threads, and keeps its result, so a failure
// is reported on each later call too. It returns 1 when the library was already set up, hence the
// test for negative values.
Result<void> sodium_ready() {
  static const int rc = sodium_init();
  if (rc < 0) return fail(ErrorKind::Other, "libsodium could not be initialised");
  return {};
}

// Standard Base64; trailing padding is optional.
Result<std::vector<uint8_t>> base64_decode(std::string_view text, std::string_view what) {
  while (!text.empty() && (text.back() == '=')) text.remove_suffix(1);
  // Room for the decoded bytes with a little to spare: 56 characters give 45 bytes of space for 42
  // bytes of data. The real length is set afterwards.
  std::vector<uint8_t> out(text.size() * 3 / 4 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // Padding has been stripped, so the variant without it fits both spellings. Given an end
  // pointer, the decoder can stop at a foreign character and still succeed; comparing that pointer
  // with the text's end catches this.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return fail(ErrorKind::InvalidData, std::string(what) + " is not valid Base64");
  out.resize(len);
  return out;
}

// The views point into the given text, which must outlive them. Blank lines at the end are dropped
// but inner ones count, so "a\r\nb\n\n" gives two lines; the parsers below rely on exact line
// counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr size_t kMaxFileText = 4096;

// A setting is a whole minisign file wrapped in Base64. This removes the outer layer; the key and
// signature lines inside are Base64 again and are decoded by the callers.
Result<std::string> decode_file_text(std::string_view setting, std::string_view what) {
  auto trimmed = setting;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  // The limit applies to the encoded text, so at most 3072 bytes come out.
  if (trimmed.size() > kMaxFileText) return fail(ErrorKind::InvalidData, std::string(what) + " is too long");
  LR_TRY_ASSIGN(auto bytes, base64_decode(trimmed, what));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// Splits from the back: first the build part after '+', then the pre-release after '-'.
// "1.2.3-rc.1+5" gives 1, 2, 3 and the identifiers "rc" and "1".
Result<Version> parse_version(std::string_view text) {
  auto bad = [&] { return fail(ErrorKind::InvalidData, "invalid version \"" + std::string(text) + "\""); };
  std::string_view rest = text;
  // The build part must go first, as it may itself contain a '-'. It is checked and then dropped,
  // so it plays no part in comparisons.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = rest.substr(plus + 1);
    if (build.empty()) return bad();
    for (char c : build)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return bad();
    rest = rest.substr(0, plus);
  }
  std::string_view pre;
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    if (pre.empty()) return bad();
    rest = rest.substr(0, dash);
  }
  Version v;
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return bad();
    auto num = rest.substr(0, dot);
    if (num.empty() || (num.size() > 1 && num[0] == '0')) return bad();
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), *parts[i]);
    // Catches an overflow of 64 bits as well as characters left after the digits.
    if (ec != std::errc() || p != num.data() + num.size()) return bad();
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    auto id = pre.substr(0, dot);
    if (id.empty()) return bad();
    bool numeric = true;
    for (char c : id) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return bad();
      if (!std::isdigit(static_cast<unsigned char>(c))) numeric = false;
    }
    if (numeric && id.size() > 1 && id[0] == '0') return bad();
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    // Without this test a trailing dot, as in "1.0.0-rc.", would end the loop and be accepted.
    if (pre.empty()) return bad();
  }
  return v;
}

// Gives -1, 0 or 1 for older, equal or newer. For example, 1.0.0-rc.9 is older than 1.0.0-rc.10,
// which is older than 1.0.0.
int compare_versions(const Version& a, const Version& b) {
  auto three = [](const Version& v) { return std::tuple(v.major, v.minor, v.patch); };
  if (three(a) != three(b)) return three(a) < three(b) ? -1 : 1;
  // A pre-release is older than its release.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = std::all_of(x.begin(), x.end(), ::isdigit), yn = std::all_of(y.begin(), y.end(), ::isdigit);
    if (xn && yn) {
      // Numeric identifiers are compared as text, so they cannot overflow. That works because
      // parse_version refuses leading zeros: the longer number is the larger, and equal lengths
      // sort by digit.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters.
      return xn ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // When the shared identifiers are equal, the shorter list is older: "rc" comes before "rc.1".
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

Result<PublicKey> parse_public_key(std::string_view setting) {
  LR_TRY(sodium_ready());
  if (setting.empty()) return fail(ErrorKind::InvalidInput, "no release public key is configured");
  auto text = decode_file_text(setting, "the public key");
  if (!text) return fail(text.error());
  auto lines = lines_of(*text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return fail(ErrorKind::InvalidData, "the public key is not a minisign public-key file");
  LR_TRY_ASSIGN(auto raw, base64_decode(lines[1], "the public key line"));
  // The 42 bytes are a 2-byte algorithm mark, an 8-byte key id and the 32-byte key, which the
  // copies below pick out by offset.
  if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd')
    return fail(ErrorKind::InvalidData, "the public key is not an Ed25519 minisign key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

// Checks form and lengths alone. The result proves nothing about the package or the comment until
// verify_signature has accepted it.
Result<Signature> parse_signature(std::string_view setting) {
  LR_TRY(sodium_ready());
  auto text = decode_file_text(setting, "the package signature");
  if (!text) return fail(text.error());
  auto lines = lines_of(*text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail(ErrorKind::InvalidData, "the package signature is not a minisign signature file");
  LR_TRY_ASSIGN(auto raw, base64_decode(lines[1], "the signature line"));
  // Only the pre-hashed form: the package is checked while it streams in.
  if (raw.size() != 74 || raw[0] != 'E' || raw[1] != 'D')
    return fail(ErrorKind::InvalidData, "the package signature is not a pre-hashed Ed25519 signature");
  LR_TRY_ASSIGN(auto global, base64_decode(lines[3], "the trusted comment's signature"));
  if (global.size() != 64) return fail(ErrorKind::InvalidData, "the trusted comment's signature has the wrong length");
  Signature sig;
  std::memcpy(sig.key_id.data(), raw.data() + 2, 8);
  std::memcpy(sig.signature.data(), raw.data() + 10, 64);
  // Stored without its prefix, because the global signature covers just the text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global.data(), 64);
  return sig;
}

std::array<uint8_t, 64> package_digest(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 64> out{};
  (void)sodium_ready();
  // Unkeyed BLAKE2b with a 64-byte result, the digest that a pre-hashed minisign signature signs
  // in place of the package itself.
  crypto_generichash(out.data(), out.size(), bytes.data(), bytes.size(), nullptr, 0);
  return out;
}

Result<void> verify_signature(const PublicKey& key, const Signature& sig, const std::array<uint8_t, 64>& digest) {
  LR_TRY(sodium_ready());
  // The id just names the key, so this test gives a clearer error; the proof lies in the two
  // signature checks that follow.
  if (sig.key_id != key.key_id)
    return fail(ErrorKind::InvalidData, "the package was signed with another key (key id mismatch)");
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
    return fail(ErrorKind::InvalidData, "the package signature does not match the package");
  // The second signature covers the 64 signature bytes followed by the comment. This binds the
  // comment to this very signature, so one taken from another release fails.
  std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return fail(ErrorKind::InvalidData, "the signature's trusted comment does not match its signature");
  return {};
}

// Reads words such as "program:x platform:y version:1.2.0" in whatever order they come. Call it on
// a comment that verify_signature has accepted, as it checks no signature itself.
Result<ReleaseClaim> parse_release_claim(std::string_view comment) {
  ReleaseClaim claim;
  std::optional<std::string> program, platform, version;
  std::size_t at = 0;
  while (at < comment.size()) {
    std::size_t end = comment.find_first_of(" \t", at);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view word = comment.substr(at, end - at);
    at = end + 1;
    auto colon = word.find(':');
    // Runs of blanks give empty words, which are skipped like words without a colon. The first
    // colon splits the word, so a value may contain further ones.
    if (word.empty() || colon == std::string_view::npos) continue;
    std::string_view key = word.substr(0, colon), value = word.substr(colon + 1);
    std::optional<std::string>* slot = key == "program" ? &program : key == "platform" ? &platform
                                     : key == "version" ? &version : nullptr;
    // Unknown keys are passed over, so a comment can carry other fields beside the claim.
    if (slot == nullptr) continue;
    // A repeated key is an error, even with the same value, so a claim cannot be read two ways.
    if (*slot || value.empty())
      return fail(ErrorKind::InvalidData, "the signed release claim names `" + std::string(key) + "` badly");
    *slot = std::string(value);
  }
  if (!program || !platform || !version)
    return fail(ErrorKind::InvalidData, "the signature's trusted comment holds no release claim "
                                        "(program:, platform: and version:)");
  claim.program = std::move(*program);
  claim.platform = std::move(*platform);
  claim.version = std::move(*version);
  return claim;
}

// The counterpart of parse_release_claim. Values must hold no space or tab: a program named "a b"
// would be read back as "a".
std::string release_claim_text(const ReleaseClaim& claim) {
  return "program:" + claim.program + " platform:" + claim.platform + " version:" + claim.version;
}

}  // namespace linkrill::platform::updater
