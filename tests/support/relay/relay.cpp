/*
 * Runs a signalling relay in memory: each TLS connection carries one signed HTTP request and gets
 * one signed reply. The accept loop spawns a task per connection, which reads the request, checks
 * its signature wrapper, replay state, time window and body hash, answers from the lease table or
 * the mailboxes, and signs the result. A fault set by the test is read once as a connection is
 * served and bends the certificate, the reply or its framing. State is held by shared pointer in
 * the tasks, and its mutex guards what they share; it is not held across a wait. Destruction
 * cancels the tasks and waits a limited time for them.
 */
#include "tests/support/relay/relay.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "net/common/crypto.hpp"
#include "net/common/hash.hpp"
#include "net/common/json.hpp"
#include "net/common/log.hpp"
#include "net/common/timeout.hpp"
#include "net/https_control_client/http_message.hpp"
#include "net/https_control_client/https_control_client.hpp"
#include "net/https_control_client/tls_stream.hpp"
#include "net/proto/signed_control.hpp"
#include "net/server/mailboxes.hpp"

namespace linkrill::testing {

namespace {

namespace hcc = https_control_client;
using proto::Request;
using proto::Response;
using tcp = asio::ip::tcp;

// Stands for a leased owner in the mailboxes, which count a recipient with a
// recorded subscriber as online. Nothing is ever pushed through it: a relay's
// recipients poll.
class LeaseMark final : public proto::Connection {
 public:
  Task<Result<proto::BiStream>> open_bi() override { co_return fail(ErrorKind::Other, "a relay lease carries no streams"); }
  Task<Result<proto::BiStream>> accept_bi() override {
    co_return fail(ErrorKind::Other, "a relay lease carries no streams");
  }
  // Atomic because Unregister clears it under the relay's mutex, while the mailboxes read it
  // through is_open without reference to that mutex.
  std::atomic<bool> open{true};
};

// An unregistered owner's mark no longer counts, so its mailbox can be pruned.
server::MailboxOptions lease_mailbox_options() {
  server::MailboxOptions options;
  options.is_open = [](const proto::Connection& c) {
    // A connection of some other type counts as open; only a LeaseMark can say that it is closed.
    auto* mark = dynamic_cast<const LeaseMark*>(&c);
    return mark == nullptr || mark->open.load();
  };
  return options;
}

const std::shared_ptr<spdlog::logger>& relay_logger() {
  static const auto l = log::get("linkrill::test_relay");
  return l;
}

// Connections served at once; one more is accepted and closed without a reply.
constexpr std::size_t kMaxConnections = 64;
// Limits new nodes only: a node already in the table can still renew when it is full.
constexpr std::size_t kMaxLeases = 4'096;
// Past this many, requests are still answered but no longer recorded.
constexpr std::size_t kMaxRecorded = 4'096;
constexpr std::uint64_t kIssuedWindowMs = 30'000;
constexpr hcc::HttpLimits kRequestLimits{32, 16'384};

std::string_view as_text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Writes bytes as a JSON array of numbers: 1 and 255 give [1,255], and no bytes give [].
std::string json_bytes(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
  return out + "]";
}

Result<proto::Bytes> bytes_of(const json* v) {
  // A null pointer, which is how member reports a missing key, fails like a wrong type, so callers
  // can pass its result straight in.
  if (v == nullptr || !v->is_array()) return fail(ErrorKind::InvalidData, "expected a byte array");
  proto::Bytes out;
  for (const auto& e : *v) {
    LR_TRY_ASSIGN(auto b, json_u8(e));
    out.push_back(b);
  }
  return out;
}

// The pointer refers into obj and is good only while obj lives unchanged. Null means that the key
// is missing or obj is not an object; a key holding JSON null still gives a pointer.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Result<hcc::LeaseOwner> owner_of(const json& fields) {
  LR_TRY_ASSIGN(auto bytes, bytes_of(member(fields, "owner")));
  // The length is checked before the copy, since the target has a fixed size and the input sets
  // the byte count.
  if (bytes.size() != 16) return fail(ErrorKind::InvalidData, "owner must have 16 bytes");
  hcc::LeaseOwner o{};
  std::copy(bytes.begin(), bytes.end(), o.begin());
  return o;
}

Result<std::uint32_t> u32_of(const json& fields, const char* key) {
  const json* v = member(fields, key);
  if (v == nullptr) return fail(json_missing_field(key));
  return json_u32(*v);
}

Result<std::string> text_of(const json& fields, const char* key) {
  const json* v = member(fields, key);
  if (v == nullptr) return fail(json_missing_field(key));
  return json_string(*v);
}

// The request body as the carrier writes it.
Result<std::pair<std::string, hcc::HttpsControlRequest>> decode_body(std::string_view text) {
  // Accepts two shapes: the bare string "DirectoryInfo", or an object with one key that names the
  // kind and holds its fields. {"Poll":{"wait_ms":0}} becomes the kind "Poll" and a Poll with a
  // wait of 0. The kind is returned beside the typed request for the record that tests read.
  LR_TRY_ASSIGN(json v, parse_strict_json(text));
  using R = hcc::HttpsControlRequest;
  if (v.is_string() && v.get<std::string>() == "DirectoryInfo") return std::pair{std::string("DirectoryInfo"), R{R::DirectoryInfo{}}};
  // Exactly one key is required, which also makes the use of begin() below valid for an object
  // that would otherwise be empty.
  if (!v.is_object() || v.size() != 1) return fail(ErrorKind::InvalidData, "unknown request shape");
  const std::string kind = v.begin().key();
  const json& f = v.begin().value();
  if (!f.is_object()) return fail(ErrorKind::InvalidData, "request fields must be an object");
  // Only a starting value: each branch below replaces it or returns an error.
  R out{R::DirectoryInfo{}};
  if (kind == "Register") {
    LR_TRY_ASSIGN(auto owner, owner_of(f));
    LR_TRY_ASSIGN(auto lease, u32_of(f, "lease_ms"));
    out.value = R::Register{owner, lease};
  } else if (kind == "Unregister") {
    LR_TRY_ASSIGN(auto owner, owner_of(f));
    out.value = R::Unregister{owner};
  } else if (kind == "Lookup") {
    LR_TRY_ASSIGN(auto peer, text_of(f, "peer"));
    out.value = R::Lookup{peer};
  } else if (kind == "Poll") {
    LR_TRY_ASSIGN(auto wait, u32_of(f, "wait_ms"));
    out.value = R::Poll{wait};
  } else if (kind == "Deliver") {
    R::Deliver d;
    LR_TRY_ASSIGN(d.to, text_of(f, "to"));
    LR_TRY_ASSIGN(d.id, text_of(f, "id"));
    LR_TRY_ASSIGN(d.envelope, bytes_of(member(f, "envelope")));
    LR_TRY_ASSIGN(d.ttl_ms, u32_of(f, "ttl_ms"));
    out.value = std::move(d);
  } else if (kind == "Ack") {
    const json* ids = member(f, "ids");
    if (ids == nullptr) return fail(json_missing_field("ids"));
    LR_TRY_ASSIGN(auto list, json_string_array(*ids));
    out.value = R::Ack{std::move(list)};
  } else {
    return fail(ErrorKind::InvalidData, "unknown request kind " + kind);
  }
  return std::pair{kind, std::move(out)};
}

// A reply SignedControl with any expiry, for the knobs that need one the
// signing helper refuses.
Result<proto::Bytes> sign_reply_raw(const transport::NodeIdentity& id, const proto::SignedControl& request,
                                    std::span<const std::uint8_t> payload, std::uint64_t expiry) {
  // The reply goes back to the request's sender under the same session and epoch, which ties it to
  // that request; only the nonce is new.
  proto::SignedControl c;
  c.nonce = random_array<32>();
  c.from = id.fingerprint;
  c.to = request.from;
  c.session_id = request.session_id;
  c.epoch = request.epoch;
  c.expiry = expiry;
  c.payload_hash = blake3_256(payload);
  c.payload.assign(payload.begin(), payload.end());
  c.certificate = id.certificate;
  c.scheme = proto::kSchemeEcdsaP256Sha256;
  // The signing bytes are derived from the fields, so each field has to be set before this line. A
  // later change would leave a signature that does not match.
  LR_TRY_ASSIGN(auto input, proto::control_signing_bytes(c));
  LR_TRY_ASSIGN(auto key, crypto::PrivateKey::from_pkcs8_der(id.key));
  LR_TRY_ASSIGN(c.signature, key.sign(crypto::SignatureScheme::EcdsaSecp256r1Sha256, input));
  return proto::encode_to_vec(c, proto::kMaxSignal);
}

}  // namespace

struct RelayServer::State {
  Executor executor;
  // Touched only by the accept loop once it runs: it closes the acceptor on
  // its own strand as it ends, never racing a pending accept's cancellation.
  tcp::acceptor acceptor;
  // Taken once from the bound acceptor, so it can be read without a lock and after the acceptor
  // has closed. It is declared after acceptor because its initializer reads that member.
  tcp::endpoint address;
  transport::NodeIdentity identity;
  transport::NodeIdentity other;  // for the certificate and signer knobs
  RelayOptions options;
  // Called both with and without the mutex below held, so that mutex is not what protects it.
  server::ReliableMailboxes mailboxes{lease_mailbox_options()};

  mutable std::mutex mutex;
  RelayFault fault = RelayFault::None;
  // The HTTP status sent under RelayFault::Status; other faults ignore it.
  int status = 500;
  bool refuse_register = false;
  proto::ControlReplayCache replay;
  // One node's registration, keyed by its fingerprint. An entry stays in the map after until_ms
  // passes, so leased() decides whether it counts, not its presence.
  struct Lease {
    hcc::LeaseOwner owner{};
    std::uint64_t until_ms = 0;
    std::shared_ptr<LeaseMark> mark;
  };
  std::map<std::string, Lease> leases;
  std::vector<RelayRequest> requests;
  // Connections accepted so far, including those closed at once because too many were open.
  std::size_t connections = 0;
  // Connection tasks not yet ended. The accept loop raises it before the spawn and Running lowers
  // it, so the destructor cannot miss a task that is only just starting.
  std::size_t live = 0;
  std::uint64_t next_task = 0;
  // Handles by key, kept so that the destructor can cancel what is still running.
  std::map<std::uint64_t, TaskHandle<void>> tasks;
  std::set<std::uint64_t> finished;  // tasks that ended before their handle was stored
  bool stopping = false;
  bool accepting = true;        // the accept loop still holds the acceptor
  std::condition_variable ended;  // a connection task or the accept loop ended
  Notify changed;
  TaskHandle<void> accept_task;

  State(Executor ex, tcp::acceptor a, transport::NodeIdentity id, transport::NodeIdentity o, RelayOptions opts)
      : executor(std::move(ex)), acceptor(std::move(a)), address(acceptor.local_endpoint()), identity(std::move(id)),
        other(std::move(o)), options(std::move(opts)) {}

  // The caller holds the mutex. The end is exclusive: a lease until 1000 is over at 1000, so a
  // lease of 0 ms is never live at the time it was made.
  bool leased(const std::string& node, std::uint64_t now) const {
    auto it = leases.find(node);
    return it != leases.end() && it->second.until_ms > now;
  }

  // The typed answer to one verified request.
  Task<Response> answer(std::string from, hcc::HttpsControlRequest req, std::uint64_t now) {
    using R = hcc::HttpsControlRequest;
    // Register and Unregister come before the lease check, since a node has no lease when it first
    // registers. The remaining kinds need a live one.
    if (auto* r = std::get_if<R::Register>(&req.value)) {
      std::lock_guard lock(mutex);
      if (refuse_register) co_return Response{Response::Error{"registration refused"}};
      if (!leases.contains(from) && leases.size() >= kMaxLeases) co_return Response{Response::Error{"lease table full"}};
      auto& lease = leases[from];
      // Only a node's first registration subscribes its mark; a renewal keeps the mark and just
      // moves the owner and the end time.
      if (!lease.mark) {
        lease.mark = std::make_shared<LeaseMark>();
        auto subscribed = mailboxes.subscribe_pushes(from, lease.mark);
        if (subscribed.get<Response::Error>() != nullptr) {
          // The entry already holds a mark, so leaving it would make the next Register take it for
          // a renewal and skip the subscription.
          leases.erase(from);
          co_return subscribed;
        }
      }
      lease.owner = r->owner;
      // The sum is made in 64 bits, so the longest 32-bit lease does not overflow it. A renewal
      // counts from now and not from the old end, so it can also shorten a lease.
      lease.until_ms = now + r->lease_ms;
      co_return Response{Response::Ok{}};
    }
    if (auto* r = std::get_if<R::Unregister>(&req.value)) {
      std::lock_guard lock(mutex);
      auto it = leases.find(from);
      // Only the current owner can end the lease. If a node registers as A and then as B, a late
      // Unregister from A changes nothing, yet it is answered with Ok like the others.
      if (it != leases.end() && it->second.owner == r->owner) {
        // Closed before the entry goes, because the table then no longer holds the mark through
        // which the mailboxes judge the node online.
        it->second.mark->open = false;
        leases.erase(it);
      }
      co_return Response{Response::Ok{}};
    }
    {
      std::lock_guard lock(mutex);
      if (!leased(from, now)) co_return Response{Response::Error{"not registered"}};
    }
    if (auto* r = std::get_if<R::Lookup>(&req.value)) {
      std::lock_guard lock(mutex);
      // A peer without a live lease is a normal answer with no node filled in, not an error.
      Response::OnlineNode out;
      if (leased(r->peer, now)) out.node = proto::OnlineNode{r->peer, ""};
      co_return Response{out};
    }
    if (auto* r = std::get_if<R::Poll>(&req.value)) {
      Request::PollReliable poll{r->wait_ms};
      // No lock is held here, so a poll that waits does not stop other connections from
      // registering or delivering.
      auto polled = co_await mailboxes.poll_reliable(from, std::move(poll));
      if (!polled) co_return Response{Response::Error{polled.error().text()}};
      co_return std::move(*polled);
    }
    if (auto* r = std::get_if<R::Deliver>(&req.value)) {
      {
        std::lock_guard lock(mutex);
        // An offline recipient is reported as a send status, which the sender can tell apart from
        // an Error answer. Nothing is stored for it.
        if (!leased(r->to, now)) co_return Response{Response::SendStatus{proto::SendStatus::RecipientOffline}};
      }
      // Named before the co_await: g++ 12 can destroy braced temporaries there twice.
      Request::V2SignalSend send{r->to, r->id, std::move(r->envelope), r->ttl_ms};
      co_return co_await mailboxes.v2_signal_send(from, std::move(send));
    }
    if (auto* r = std::get_if<R::Ack>(&req.value)) {
      auto acked = mailboxes.ack_signals(from, Request::AckSignals{r->ids});
      if (!acked) co_return Response{Response::Error{acked.error().text()}};
      co_return std::move(*acked);
    }
    // What is left is DirectoryInfo. A request kind added later without its own branch above would
    // end up here too.
    co_return Response{Response::DirectoryInfo{options.directory}};
  }

  // The checks of one request's bytes; the typed answer, or why it is refused.
  Task<Result<std::pair<proto::SignedControl, Response>>> handle(proto::Bytes body) {
    LR_CO_TRY_ASSIGN(auto now, hcc::unix_millis_now());
    // The wrapper is decoded with this first time; the clock is read again below, and that later
    // value serves the remaining checks.
    LR_CO_TRY_ASSIGN(auto control, proto::decode_control(body, now));
    proto::Bytes envelope_bytes;
    {
      // The cache refuses a time older than the last it saw, so the clock is
      // read under the lock that orders the checks: a connection served
      // beside this one may have read a later time before it took the lock.
      std::lock_guard lock(mutex);
      LR_CO_TRY_ASSIGN(now, hcc::unix_millis_now());
      replay.prune(now);
      // The check gets the sender named in the request and this relay's own fingerprint as the
      // recipient. It runs before the envelope is parsed and hands back the bytes to parse.
      LR_CO_TRY_ASSIGN(envelope_bytes, replay.check(control, control.from, identity.fingerprint, now));
    }
    LR_CO_TRY_ASSIGN(json envelope, parse_strict_json(as_text(envelope_bytes)));
    // A missing key or a value that is not a string counts as a mismatch, so such an envelope is
    // refused rather than read by a wrong type.
    auto text_is = [&](const char* key, std::string_view want) {
      const json* v = member(envelope, key);
      return v && v->is_string() && v->get<std::string>() == want;
    };
    if (!text_is("domain", hcc::kRequestDomain) || !text_is("method", hcc::kRequestMethod) ||
        !text_is("path", hcc::kRequestPath))
      co_return fail(ErrorKind::InvalidData, "envelope domain, method or path");
    const json* issued_v = member(envelope, "issued_ms");
    if (issued_v == nullptr) co_return fail(json_missing_field("issued_ms"));
    LR_CO_TRY_ASSIGN(auto issued, json_u64(*issued_v));
    // With now at 100000, an issue time from 70000 to 130000 passes and 69999 does not. The expiry
    // may lie at most 30000 ms after the issue time, so a sender cannot ask for a longer life.
    if (issued + kIssuedWindowMs < now || issued > now + kIssuedWindowMs || control.expiry > issued + kIssuedWindowMs)
      co_return fail(ErrorKind::InvalidData, "envelope outside its time window");
    LR_CO_TRY_ASSIGN(auto hash, bytes_of(member(envelope, "body_hash")));
    LR_CO_TRY_ASSIGN(auto req_body, bytes_of(member(envelope, "body")));
    const auto digest = blake3_256(req_body);
    // The form with two end iterators compares lengths as well, so a hash that is too short is
    // neither read past its end nor accepted as a prefix.
    if (!std::equal(hash.begin(), hash.end(), digest.begin(), digest.end()))
      co_return fail(ErrorKind::InvalidData, "body hash mismatch");
    LR_CO_TRY_ASSIGN(auto decoded, decode_body(as_text(req_body)));
    {
      // Recorded before it is answered, so a test can see a poll that is still waiting. Requests
      // refused by the checks above are not recorded, but those that end in a typed Error are.
      std::lock_guard lock(mutex);
      if (requests.size() < kMaxRecorded)
        requests.push_back({control.from, decoded.first, std::string(as_text(req_body))});
    }
    changed.notify_all();
    auto response = co_await answer(control.from, std::move(decoded.second), now);
    // The signed request goes back with the answer, because the reply needs its nonce, sender,
    // session and epoch.
    co_return std::pair{std::move(control), std::move(response)};
  }

  // The reply bytes (head and body) for an answer, bent by the fault.
  Result<std::string> reply_bytes(const proto::SignedControl& request, const Response& response, RelayFault f,
                                  int code) {
    LR_TRY_ASSIGN(auto typed, proto::response_to_bytes(response));
    // These two change the typed bytes before they are signed, so the signature and hash stay
    // right and only the typed body is wrong. The oversize one ends a single byte past the limit.
    if (f == RelayFault::TrailingBytes) typed.push_back(0);
    if (f == RelayFault::OversizeTyped) typed.resize(hcc::kMaxTypedResponse + 1, 0);
    const auto nonce = f == RelayFault::OtherNonce ? random_array<32>() : request.nonce;
    const std::string reply = "{\"request_nonce\":" + json_bytes(nonce) + ",\"body\":" + json_bytes(typed) + "}";
    // A view into reply, which has to stay alive and unchanged until the signing below is done.
    const auto payload = std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
    LR_TRY_ASSIGN(auto now, hcc::unix_millis_now());
    proto::Bytes body;
    // The signing helper refuses these expiries: one lies a second in the past, the other 120 s
    // ahead where a normal reply has 30 s.
    if (f == RelayFault::ExpiredReply || f == RelayFault::FarExpiry) {
      LR_TRY_ASSIGN(body, sign_reply_raw(identity, request, payload,
                                         f == RelayFault::ExpiredReply ? now - 1'000 : now + 120'000));
    } else {
      // Each of these knobs swaps one input of an otherwise normal signing, so the client meets
      // one wrong field at a time.
      const auto& signer = f == RelayFault::OtherSigner ? other : identity;
      const std::string to = f == RelayFault::OtherRecipient ? other.fingerprint : request.from;
      const auto session = f == RelayFault::OtherSession ? random_array<16>() : request.session_id;
      LR_TRY_ASSIGN(auto c, proto::sign_control(signer, to, session, request.epoch, payload, now + 30'000));
      LR_TRY_ASSIGN(body, proto::encode_control(c));
    }

    std::string head = f == RelayFault::Status ? "HTTP/1.1 " + std::to_string(code) + " Refused\r\n" : "HTTP/1.1 200 OK\r\n";
    head += f == RelayFault::ContentTypeParam ? "content-type: application/p2p-control; charset=utf-8\r\n"
                                              : "content-type: application/p2p-control\r\n";
    // The length is given in one way only, either by chunking or by content-length.
    if (f == RelayFault::Chunked) {
      head += "transfer-encoding: chunked\r\n";
    } else {
      head += "content-length: " + std::to_string(body.size()) + "\r\n";
    }
    head += "connection: close\r\n";
    if (f == RelayFault::TooManyFields)
      for (int i = 0; i < 14; ++i) head += "x-fill-" + std::to_string(i) + ": 1\r\n";  // 17 in all
    if (f == RelayFault::HeadTooLarge) head += "x-fill: " + std::string(16'400, 'a') + "\r\n";
    head += "\r\n";
    if (f == RelayFault::Chunked) {
      char size[32];
      // The chunk size is in hexadecimal: a body of 300 bytes starts with 12c. The body goes out
      // as one chunk, and the chunk of size 0 after it ends the message.
      std::snprintf(size, sizeof size, "%zx\r\n", body.size());
      return head + size + std::string(as_text(body)) + "\r\n0\r\n\r\n";
    }
    return head + std::string(as_text(body));
  }

  Task<Result<void>> serve(tcp::socket socket) {
    RelayFault f;
    int code;
    {
      // Copied once, so a connection keeps one fault from handshake to reply even if the test sets
      // another meanwhile.
      std::lock_guard lock(mutex);
      f = fault;
      code = status;
    }
    // Only the TLS certificate changes here; the reply is still signed with identity unless the
    // fault is OtherSigner.
    const auto& id = f == RelayFault::OtherCertificate ? other : identity;
    hcc::TlsServerOptions tls{id.certificate, id.key, {std::string(hcc::kAlpn)}};
    LR_CO_TRY_ASSIGN(auto stream, co_await hcc::TlsStream::accept(std::move(socket), tls));

    std::vector<std::uint8_t> buffer;
    std::array<std::uint8_t, 4'096> chunk{};
    std::optional<hcc::HttpHead> head;
    // The head may arrive in pieces, so the whole buffer is parsed again after each read until a
    // head comes out. An error in this loop ends the connection without an HTTP answer, unlike the
    // refusals below.
    while (!head) {
      LR_CO_TRY_ASSIGN(auto got, co_await stream->read_some(chunk));
      if (got == 0) co_return fail(ErrorKind::UnexpectedEof, "request head cut short");
      buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
      LR_CO_TRY_ASSIGN(head, hcc::parse_request_head(as_text(buffer), kRequestLimits));
    }
    const auto lengths = head->values("content-length");
    const auto types = head->values("content-type");
    // Sends a bare 400 and returns the reason as the error, which reaches the log but not the
    // client. Write failures are ignored, since the refusal is already the outcome. It refers to
    // stream and to the caller's text, so each call has to be awaited on the spot.
    auto refuse = [&](std::string_view why) -> Task<Result<void>> {
      const std::string text = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
      (void)co_await stream->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      (void)co_await stream->shutdown();
      co_return fail(ErrorKind::InvalidData, std::string(why));
    };
    // Exactly one content-length and one content-type are required, so a repeated field is refused
    // instead of one of them being picked.
    if (head->method != "POST" || head->target != hcc::kRequestPath || head->minor_version != 1 ||
        !head->values("transfer-encoding").empty() || lengths.size() != 1 || types.size() != 1 ||
        types[0] != hcc::kContentType)
      co_return co_await refuse("request framing");
    auto declared = hcc::parse_content_length(lengths[0]);
    // Checked before the body is read on, so the declared length bounds how much is collected.
    if (!declared || *declared < 1 || *declared > hcc::kMaxRequestBytes) co_return co_await refuse("request length");
    // The reads for the head may have taken part of the body too: with 500 bytes read and a head
    // of 200, the body starts with 300.
    proto::Bytes body(buffer.begin() + static_cast<std::ptrdiff_t>(head->length), buffer.end());
    while (body.size() < *declared) {
      LR_CO_TRY_ASSIGN(auto got, co_await stream->read_some(chunk));
      if (got == 0) break;
      body.insert(body.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    }
    // Catches both a connection that ended early and one that sent more than it declared.
    if (body.size() != *declared) co_return co_await refuse("request body length");

    auto handled = co_await handle(std::move(body));
    if (!handled) co_return co_await refuse(handled.error().message());
    // Placed after handle, so the request is recorded and takes effect although no reply comes.
    // The loop ends when the client closes, or when the connection limit cuts it off.
    if (f == RelayFault::Silent) {
      // Hold the connection until the client gives up.
      while (true) {
        auto got = co_await stream->read_some(chunk);
        if (!got || *got == 0) co_return Result<void>{};
      }
    }
    LR_CO_TRY_ASSIGN(auto reply, reply_bytes(handled->first, handled->second, f, code));
    LR_CO_TRY(co_await stream->write_all(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size())));
    (void)co_await stream->shutdown();
    co_return Result<void>{};
  }

  // Counts one running task of the relay; its end, however it comes (a
  // frame destroyed with its runtime included), is what the destructor waits for.
  struct Running {
    // A plain pointer is enough, because the coroutine that holds a Running also holds the State
    // by shared pointer, and its locals go before its parameters.
    State* s;
    bool* flag = nullptr;  // the accept loop's, else a connection's
    ~Running() {
      {
        // The change is made under the mutex that the destructor waits with, so the wake-up cannot
        // slip in between its check and its wait.
        std::lock_guard lock(s->mutex);
        if (flag != nullptr) {
          *flag = false;
        } else {
          --s->live;
        }
      }
      s->ended.notify_all();
    }
  };

  static Task<void> serve_connection(std::shared_ptr<State> st, tcp::socket socket, std::uint64_t key) {
    {
      // The inner block lowers live before the bookkeeping below runs. The relay's destructor may
      // return in between, so st is what keeps the State alive for those last lines.
      Running running{st.get()};
      auto served = co_await with_timeout(st->options.connection_limit, st->serve(std::move(socket)),
                                          Error(ErrorKind::TimedOut, "relay connection limit"));
      // Why a connection ended early, for the test that sees its effect;
      // connections cut by the relay's own end say nothing.
      bool stopping;
      {
        std::lock_guard lock(st->mutex);
        stopping = st->stopping;
      }
      if (!served && !stopping) relay_logger()->warn("relay connection ended: {}", served.error().message());
    }
    std::lock_guard lock(st->mutex);
    // Nothing to erase means that the handle is not in the list: the accept loop has not stored it
    // yet, or the destructor has taken it. The key is left in finished so that the accept loop
    // does not store a handle for an ended task.
    if (st->tasks.erase(key) == 0) st->finished.insert(key);
  }

  static Task<void> accept_loop(std::shared_ptr<State> s) {
    struct Closer {
      tcp::acceptor& acceptor;
      ~Closer() {
        std::error_code ec;
        acceptor.close(ec);
      }
    };
    Running running{s.get(), &s->accepting};
    // Declared after running, so it is destroyed first: the acceptor is closed before accepting
    // turns false and lets the destructor go on.
    Closer closer{s->acceptor};
    for (;;) {
      // Errors come back as values, so one failed accept can be skipped without an exception
      // leaving the loop.
      auto [ec, socket] = co_await s->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) {
        // Cancellation ends the loop; after another error it accepts again.
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      std::uint64_t key;
      {
        std::lock_guard lock(s->mutex);
        if (s->stopping) co_return;
        ++s->connections;
        if (s->live >= kMaxConnections) continue;  // the socket closes as it goes
        // Raised before the spawn, under the same lock as the check of stopping, so a destructor
        // that comes next already counts this connection.
        ++s->live;
        key = s->next_task++;
      }
      s->changed.notify_all();
      auto handle = spawn(s->executor, serve_connection(s, std::move(socket), key));
      bool stopped;
      {
        std::lock_guard lock(s->mutex);
        stopped = s->stopping;
        // The task may have ended before this line; its key is then in finished and is removed
        // there, and the handle is dropped. Otherwise the handle is stored, unless the relay is
        // stopping and the list has already been taken.
        if (s->finished.erase(key) == 0 && !stopped) s->tasks.emplace(key, handle);
      }
      // The destructor took the task list before this task was in it.
      if (stopped) handle.abort();
    }
  }
};

Result<std::unique_ptr<RelayServer>> RelayServer::start(Executor executor, RelayOptions options) {
  transport::NodeIdentity identity;
  if (options.identity) {
    identity = *options.identity;
  } else {
    LR_TRY_ASSIGN(identity, transport::generate_identity());
  }
  // Made on each start, so the faults that need a second identity can be set later without a
  // failure of their own.
  LR_TRY_ASSIGN(auto other, transport::generate_identity());
  tcp::acceptor acceptor(executor);
  std::error_code ec;
  acceptor.open(options.listen.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec keeps the first error. Reusing the
  // address lets a relay bind a port again soon after the last one left it.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(options.listen, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::from_error_code(ec, "relay listen"));
  auto state = std::make_shared<State>(executor, std::move(acceptor), std::move(identity), std::move(other),
                                       std::move(options));
  // The loop gets its own reference to the State, so the State lasts as long as the loop does,
  // even past the RelayServer.
  state->accept_task = spawn(executor, State::accept_loop(state));
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(state)));
}

RelayServer::~RelayServer() {
  std::map<std::uint64_t, TaskHandle<void>> tasks;
  {
    std::lock_guard lock(state_->mutex);
    // Set under the same lock that takes the list, so a new connection task is either in the list
    // or finds stopping set and is aborted by the accept loop.
    state_->stopping = true;
    tasks.swap(state_->tasks);
  }
  // Each task is cancelled on its own strand; the accept loop then closes the
  // acceptor there. Waiting for them all means no socket of the relay is
  // still in use once it is gone. The wait is bounded: a destructor run on
  // one of the runtime's own threads must not hang.
  state_->accept_task.abort();
  // Aborted without the mutex held, because ending tasks take it themselves.
  for (auto& [k, t] : tasks) t.abort();
  std::unique_lock lock(state_->mutex);
  state_->ended.wait_for(lock, std::chrono::seconds(5), [&] { return !state_->accepting && state_->live == 0; });
}

asio::ip::tcp::endpoint RelayServer::address() const { return state_->address; }
const std::string& RelayServer::fingerprint() const { return state_->identity.fingerprint; }
const transport::NodeIdentity& RelayServer::identity() const { return state_->identity; }

// Applies to connections whose serving starts afterwards; one already being served keeps the fault
// it read.
void RelayServer::set_fault(RelayFault fault, int status) {
  std::lock_guard lock(state_->mutex);
  state_->fault = fault;
  state_->status = status;
}

// Refuses renewals as well as first registrations, but leaves existing leases to run out on their
// own time.
void RelayServer::refuse_register(bool refuse) {
  std::lock_guard lock(state_->mutex);
  state_->refuse_register = refuse;
}

std::vector<RelayRequest> RelayServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t RelayServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

// A clock that cannot be read counts as no lease.
bool RelayServer::has_lease(const std::string& node) const {
  auto now = hcc::unix_millis_now();
  std::lock_guard lock(state_->mutex);
  return now && state_->leased(node, *now);
}

Task<Result<std::vector<RelayRequest>>> RelayServer::wait_for_requests(std::size_t count,
                                                                       std::chrono::nanoseconds limit) {
  // A copy of the shared pointer, so the wait does not depend on the RelayServer once it has
  // begun.
  auto state = state_;
  // Takes its inputs as parameters and captures nothing: a coroutine's frame keeps its parameters,
  // but not the captures of the lambda that made it.
  auto wait = [](std::shared_ptr<State> s, std::size_t n) -> Task<Result<std::vector<RelayRequest>>> {
    for (;;) {
      // Read before the count is checked, so a request recorded between the check and the wait
      // still ends the wait. Read afterwards, that notification would be missed.
      const auto epoch = s->changed.epoch();
      {
        std::lock_guard lock(s->mutex);
        // Returns everything recorded so far, which may be more than asked for. A count above
        // kMaxRecorded is never reached and ends in the timeout.
        if (s->requests.size() >= n) co_return s->requests;
      }
      LR_CO_TRY(co_await s->changed.wait_since(epoch));
    }
  };
  co_return co_await with_timeout(limit, wait(state, count), Error(ErrorKind::TimedOut, "relay requests"));
}

}  // namespace linkrill::testing
