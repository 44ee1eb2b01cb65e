// A peer's identity as the rest of the library handles it: the BLAKE3-256
// fingerprint of its certificate, 64 lower-case hex digits. Made once, from a
// certificate or from text, and compared one way, so that every table keyed by
// a peer and every check of an expected peer agree on what "the same" means.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace linkrill::quic {
class Connection;
}

namespace linkrill::transport {

class Fingerprint {
 public:
  static Fingerprint of_certificate(std::span<const std::uint8_t> certificate_der);
  // The text trimmed of Unicode white space and lower-cased, when it is then
  // 64 hex digits; none otherwise.
  static std::optional<Fingerprint> parse(std::string_view text);

  const std::string& text() const { return text_; }

  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
  friend std::strong_ordering operator<=>(const Fingerprint&, const Fingerprint&) = default;
  // A text is the fingerprint when it parses to it.
  friend bool operator==(const Fingerprint& fingerprint, std::string_view text) {
    auto parsed = parse(text);
    return parsed && *parsed == fingerprint;
  }

 private:
  explicit Fingerprint(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The peer's identity: the fingerprint of the first certificate it presented;
// none when it presented none or an empty one.
std::optional<Fingerprint> peer_fingerprint(const quic::Connection& connection);

// The form a peer is keyed by in the node's tables (admission windows,
// nominating peers, nomination tickets, routes): the text trimmed and
// lower-cased, the form Fingerprint::text has. Tables take any text here, a
// fingerprint or not, so that a caller's name for a peer never splits in two.
std::string fingerprint_key(std::string_view text);

}  // namespace linkrill::transport
