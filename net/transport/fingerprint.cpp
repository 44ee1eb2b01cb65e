/*
 * Brings certificates and text to one lower-case form of fingerprint, so that comparison is plain
 * string equality. Parsing goes through fingerprint_key, which makes table keys and parsed
 * fingerprints agree.
 */
#include "net/transport/fingerprint.hpp"

#include <algorithm>

#include "net/common/white_space.hpp"
#include "net/quic/quic.hpp"
#include "net/transport/identity.hpp"

namespace linkrill::transport {

namespace {

// Upper case is not accepted here because parse has already lower-cased the text.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string fingerprint_key(std::string_view text) {
  std::string out(trim_white_space(text));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Fingerprint Fingerprint::of_certificate(std::span<const std::uint8_t> certificate_der) {
  return Fingerprint(identity_fingerprint(certificate_der));
}

std::optional<Fingerprint> Fingerprint::parse(std::string_view text) {
  std::string key = fingerprint_key(text);
  // The length is taken after trimming, so padding does not count towards the 64, while white
  // space inside the text fails the digit test.
  if (key.size() != 64 || !std::all_of(key.begin(), key.end(), is_hex_digit)) return std::nullopt;
  return Fingerprint(std::move(key));
}

std::optional<Fingerprint> peer_fingerprint(const quic::Connection& connection) {
  const auto& chain = connection.peer_certificates();
  if (chain.empty() || chain.front().empty()) return std::nullopt;
  return Fingerprint::of_certificate(chain.front());
}

}  // namespace linkrill::transport
