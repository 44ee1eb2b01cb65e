// The request side: kinds and bounds, the JSON body, the signed envelope,
// the pin check, and the reader of the relay's Reply.
#include <algorithm>

#include "net/common/hash.hpp"
#include "net/common/json.hpp"
#include "net/https_control_client/https_control_client.hpp"

namespace linkrill::https_control_client {

namespace {

// Merges several lambdas into one callable for std::visit. Without a catch-all among them, a new
// request kind does not compile until both visitors below handle it.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Writes bytes as a JSON array of decimal numbers: the bytes 1, 0 and 255 become [1,0,255], and an
// empty span becomes [].
void append_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

void append_bytes(std::string& out, std::string_view bytes) {
  append_bytes(out, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The JSON library adds the quotes and escapes, and throws on text that is not UTF-8. The throw
// happens before anything is appended, so out is unchanged on failure.
Result<void> append_text(std::string& out, const std::string& text) {
  try {
    out += json(text).dump();
  } catch (const std::exception&) {
    return fail(ErrorKind::InvalidInput, "request text is not UTF-8");
  }
  return {};
}

bool all_zero(const LeaseOwner& owner) {
  return std::all_of(owner.begin(), owner.end(), [](std::uint8_t b) { return b == 0; });
}

Result<void> invalid(std::string_view text) { return fail(ErrorKind::InvalidInput, std::string(text)); }

}  // namespace

Result<void> is_canonical_node_id(std::string_view text) {
  if (proto::is_canonical_node_text(text)) return {};
  return invalid(kTextNotCanonical);
}

// Returns milliseconds since 1970, rounded down: 12.3456 seconds become 12 seconds and 345
// milliseconds, hence 12345. A clock set before 1970 is an error, as the unsigned result could not
// hold it.
Result<std::uint64_t> unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return fail(ErrorKind::Other, "system clock is before 1970");
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  const auto s = static_cast<std::uint64_t>(secs.count());
  // Tests by division before multiplying, so the product and the added milliseconds cannot
  // overflow.
  if (s > (UINT64_MAX - static_cast<std::uint64_t>(millis)) / 1'000)
    return fail(ErrorKind::Other, "system clock overflows Unix milliseconds");
  return s * 1'000 + static_cast<std::uint64_t>(millis);
}

// Checks a request before it is encoded and signed, one lambda for each kind. The node id and the
// time are needed for Deliver alone, which carries a signed envelope of its own.
Result<void> check_https_bounds(const HttpsControlRequest& request, std::string_view own_node_id,
                                std::uint64_t now_ms) {
  return std::visit(
      Overloaded{
          [](const HttpsControlRequest::Register& r) -> Result<void> {
            // The lease must lie between 1 and kLeaseMs, both included, and an owner made up of
            // zeros is refused as if it were unset.
            if (all_zero(r.owner) || r.lease_ms < 1 || r.lease_ms > kLeaseMs) return invalid(kTextBadRegistrationLease);
            return {};
          },
          [](const HttpsControlRequest::Unregister& r) -> Result<void> {
            if (all_zero(r.owner)) return invalid(kTextBadRegistrationOwner);
            return {};
          },
          [](const HttpsControlRequest::Lookup& r) -> Result<void> { return is_canonical_node_id(r.peer); },
          [](const HttpsControlRequest::Poll& r) -> Result<void> {
            // Has no lower bound, so a wait of 0 passes.
            if (r.wait_ms > kMaxPollWaitMs) return invalid(kTextPollTooLong);
            return {};
          },
          [&](const HttpsControlRequest::Deliver& r) -> Result<void> {
            LR_TRY(is_canonical_node_id(r.to));
            if (r.id.empty() || r.id.size() > kMaxIdLen || r.ttl_ms < 1 || r.ttl_ms > kMaxDeliveryTtlMs)
              return invalid(kTextBadDelivery);
            // The inner envelope must decode and verify as sent by this node to the same peer that
            // is named in the request. An envelope signed by or meant for another node is refused
            // here.
            LR_TRY_ASSIGN(auto envelope, proto::decode_control(r.envelope, now_ms));
            LR_TRY(proto::verify_control(envelope, own_node_id, r.to, now_ms));
            return {};
          },
          [](const HttpsControlRequest::Ack& r) -> Result<void> {
            // An empty list passes, because the bounds concern the number of ids and the length of
            // each one, which must be at least 1.
            if (r.ids.size() > kMaxAckIds ||
                std::any_of(r.ids.begin(), r.ids.end(), [](const auto& id) { return id.empty() || id.size() > kMaxIdLen; }))
              return invalid(kTextBadAck);
            return {};
          },
          [](const HttpsControlRequest::DirectoryInfo&) -> Result<void> { return {}; },
      },
      request.value);
}

// Builds the body text by hand in a fixed field order. Kinds with fields become an object with one
// key, such as {"Poll":{"wait_ms":0}}.
Result<std::string> https_request_body(const HttpsControlRequest& request) {
  std::string out;
  out.reserve(128);
  Result<void> ok = std::visit(
      Overloaded{
          [&](const HttpsControlRequest::Register& r) -> Result<void> {
            out += "{\"Register\":{\"owner\":";
            append_bytes(out, r.owner);
            out += ",\"lease_ms\":" + std::to_string(r.lease_ms) + "}}";
            return {};
          },
          [&](const HttpsControlRequest::Unregister& r) -> Result<void> {
            out += "{\"Unregister\":{\"owner\":";
            append_bytes(out, r.owner);
            out += "}}";
            return {};
          },
          [&](const HttpsControlRequest::Lookup& r) -> Result<void> {
            out += "{\"Lookup\":{\"peer\":";
            LR_TRY(append_text(out, r.peer));
            out += "}}";
            return {};
          },
          [&](const HttpsControlRequest::Poll& r) -> Result<void> {
            out += "{\"Poll\":{\"wait_ms\":" + std::to_string(r.wait_ms) + "}}";
            return {};
          },
          [&](const HttpsControlRequest::Deliver& r) -> Result<void> {
            out += "{\"Deliver\":{\"to\":";
            // LR_TRY leaves the lambda and not the function, so an error here reaches the caller
            // through the visit result checked at the end.
            LR_TRY(append_text(out, r.to));
            out += ",\"id\":";
            LR_TRY(append_text(out, r.id));
            out += ",\"envelope\":";
            append_bytes(out, r.envelope);
            out += ",\"ttl_ms\":" + std::to_string(r.ttl_ms) + "}}";
            return {};
          },
          [&](const HttpsControlRequest::Ack& r) -> Result<void> {
            out += "{\"Ack\":{\"ids\":[";
            for (std::size_t i = 0; i < r.ids.size(); ++i) {
              if (i != 0) out += ',';
              LR_TRY(append_text(out, r.ids[i]));
            }
            out += "]}}";
            return {};
          },
          [&](const HttpsControlRequest::DirectoryInfo&) -> Result<void> {
            // This kind has no fields and is written as a bare JSON string instead of an object.
            out += "\"DirectoryInfo\"";
            return {};
          },
      },
      request.value);
  // On failure the partly written text is discarded and the error alone is returned.
  if (!ok) return fail(std::move(ok).error());
  return out;
}

// Runs in a fixed order: bounds, body text, envelope, session id, signature. A failure at one step
// means that nothing is signed.
Result<proto::Bytes> encode_https_request(const transport::NodeIdentity& identity, std::string_view relay_node_id,
                                          const HttpsControlRequest& request) {
  // One clock reading serves the bounds check, the issue time and the expiry, so the expiry lies
  // exactly kRequestExpiryMs after issued_ms.
  LR_TRY_ASSIGN(const std::uint64_t now, unix_millis_now());
  LR_TRY(check_https_bounds(request, identity.fingerprint, now));
  LR_TRY_ASSIGN(const std::string body, https_request_body(request));

  std::string envelope;
  // A byte takes at most three digits and a comma, hence four characters per body byte. The 256 is
  // room for the hash and the fixed text. It is just a reservation, and the string can still grow.
  envelope.reserve(body.size() * 4 + 256);
  envelope += "{\"domain\":\"";
  // The domain, method and path are inserted without escaping, so these constants must not contain
  // quotes, backslashes or control characters.
  envelope += kRequestDomain;
  envelope += "\",\"method\":\"";
  envelope += kRequestMethod;
  envelope += "\",\"path\":\"";
  envelope += kRequestPath;
  envelope += "\",\"issued_ms\":" + std::to_string(now) + ",\"body_hash\":";
  // The hash covers the body text itself and not its form as a list of numbers. A reader has to
  // turn the array back into bytes before hashing.
  append_bytes(envelope, blake3_256(body));
  envelope += ",\"body\":";
  append_bytes(envelope, body);
  envelope += '}';

  // Filled with fresh random bytes for every request. The carrier refuses a reply whose session id
  // differs.
  proto::ControlSessionId session{};
  if (auto r = secure_random(session); !r)
    return fail(std::move(r).error().context(std::string(kTextSessionRandomness)));
  // A view into envelope, which therefore must not change or go away before signing is done.
  const auto payload = std::span(reinterpret_cast<const std::uint8_t*>(envelope.data()), envelope.size());
  LR_TRY_ASSIGN(auto signed_request,
                proto::sign_control(identity, relay_node_id, session, 0, payload, now + kRequestExpiryMs));
  return proto::encode_control(signed_request);
}

// Accepts a chain of exactly one certificate whose fingerprint equals the pin. An empty chain or
// one with additional certificates is refused, even if its first certificate would match.
Result<void> verify_https_pin(const CertificateChain& chain, std::string_view pin) {
  if (chain.size() == 1) {
    const std::string id = transport::identity_fingerprint(chain.front());
    if (id.size() == pin.size() && id == pin) return {};
  }
  return fail(ErrorKind::PermissionDenied, std::string(kTextPinMismatch));
}

// Reads the verified payload of a reply, which may be an object with two named fields or an array
// with the values in that order.
Result<HttpsReply> read_https_reply(std::string_view json_text) {
  LR_TRY_ASSIGN(auto doc, parse_json_document(json_text));
  // The order matters: it gives the index into fields below, 0 for the nonce and 1 for the body.
  static constexpr std::array<std::string_view, 2> kNames = {"request_nonce", "body"};
  const json& root = doc.root();
  LR_TRY_ASSIGN(auto fields, json_record_fields(root, kNames, {.name = "struct Reply"}, &doc));
  // Comes before the search for missing fields, so an array with one element is reported as having
  // length 1 and not as lacking the body.
  if (root.is_array() && root.size() < kNames.size())
    return fail(ErrorKind::InvalidData,
                "invalid length " + std::to_string(root.size()) + ", expected struct Reply with 2 elements");
  // A null pointer marks an absent field. The reads below dereference these pointers and depend on
  // this check.
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (fields[i] == nullptr) return fail(json_missing_field(kNames[i]));

  // Fails on the first element that is not a byte, so a partly read array is not returned.
  auto read_bytes = [&](const json& v, std::string_view name) -> Result<proto::Bytes> {
    if (!v.is_array()) return fail(ErrorKind::InvalidData, "invalid type: expected a byte array for `" + std::string(name) + "`");
    proto::Bytes out;
    out.reserve(v.size());
    for (const auto& e : v) {
      LR_TRY_ASSIGN(auto b, json_u8(e, &doc));
      out.push_back(b);
    }
    return out;
  };
  HttpsReply reply;
  LR_TRY_ASSIGN(auto nonce, read_bytes(*fields[0], kNames[0]));
  // Must precede the copy, which does not check bounds: a longer nonce would run past the end of
  // the array, and a shorter one would leave part of it unset.
  if (nonce.size() != reply.request_nonce.size())
    return fail(ErrorKind::InvalidData,
                "invalid length " + std::to_string(nonce.size()) + ", expected an array of length 32");
  std::copy(nonce.begin(), nonce.end(), reply.request_nonce.begin());
  LR_TRY_ASSIGN(reply.body, read_bytes(*fields[1], kNames[1]));
  return reply;
}

}  // namespace linkrill::https_control_client
