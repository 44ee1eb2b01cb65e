/*
 * Tests the HTTPS relay carrier from the inside out. The first tests call the bounds check, body
 * writer, envelope encoder, pin check and reply reader directly, without a network. The RelayTest
 * cases then run whole requests against a relay in this process, which can be told to misbehave in
 * one chosen way. The last test puts openssl in the relay's place to capture the bytes on the
 * wire. Requests run on a Runtime while the test thread blocks on their results, so faults are set
 * before the request they are meant for.
 */
#include "net/common/runtime.hpp"
#include "net/common/timeout.hpp"
#include "net/https_control_client/https_control_client.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "net/common/hash.hpp"
#include "net/common/json.hpp"
#include "net/common/test_command.hpp"
#include "net/https_control_client/http_message.hpp"
#include "tests/support/relay/relay.hpp"

namespace linkrill::https_control_client {
namespace {

using namespace std::chrono_literals;
using linkrill::testing::RelayFault;
using linkrill::testing::RelayServer;
using R = HttpsControlRequest;

transport::NodeIdentity new_identity() { return *transport::generate_identity(); }

// A lease owner of sixteen zero bytes is refused, so one byte is set. Index 3 also makes the byte
// order visible in the expected JSON, [0,0,0,7,0,...].
LeaseOwner some_owner() {
  LeaseOwner o{};
  o[3] = 7;
  return o;
}

// Builds an encoded control message signed by `from` for `to`, valid for 30 seconds. A Deliver
// request must carry such an envelope, whose sender is the requesting node and whose recipient is
// the request's `to`; the mismatch cases below vary one of the two.
proto::Bytes signed_envelope(const transport::NodeIdentity& from, const std::string& to, std::size_t payload = 16) {
  proto::ControlSessionId session = random_array<16>();
  std::vector<std::uint8_t> bytes(payload, 0x5a);
  auto c = proto::sign_control(from, to, session, 0, bytes, *unix_millis_now() + 30'000);
  EXPECT_TRUE(c) << c.error().message();
  return *proto::encode_control(*c);
}

TEST(HttpsEnvelope, BoundsOfEachKind) {
  const auto self = new_identity();
  const auto peer = new_identity();
  const auto other = new_identity();
  const std::string to = peer.fingerprint;
  const auto envelope = signed_envelope(self, to);
  std::string upper = to;
  // Writing a capital A works whatever the first character was; upper-casing it would change
  // nothing if it were a digit.
  upper[0] = 'A';
  struct Case {
    const char* name;
    R request;
    std::string_view error;  // empty: passes
  };
  // Limits are probed on both sides where they matter: a poll of 20,000 ms passes and 20,001
  // fails, an id of 128 characters passes and 129 fails. Each failing Deliver breaks one rule
  // only, so the expected text identifies the check that refused it. An Ack with no ids is
  // allowed.
  const Case cases[] = {
      {"lease 30000", {R::Register{some_owner(), 30'000}}, ""},
      {"lease 30001", {R::Register{some_owner(), 30'001}}, kTextBadRegistrationLease},
      {"lease 0", {R::Register{some_owner(), 0}}, kTextBadRegistrationLease},
      {"zero owner", {R::Register{LeaseOwner{}, 30'000}}, kTextBadRegistrationLease},
      {"unregister zero", {R::Unregister{LeaseOwner{}}}, kTextBadRegistrationOwner},
      {"lookup upper", {R::Lookup{upper}}, kTextNotCanonical},
      {"poll 20000", {R::Poll{20'000}}, ""},
      {"poll 0", {R::Poll{0}}, ""},
      {"poll 20001", {R::Poll{20'001}}, kTextPollTooLong},
      {"deliver ok", {R::Deliver{to, std::string(128, 'i'), envelope, 60'000}}, ""},
      {"deliver id 129", {R::Deliver{to, std::string(129, 'i'), envelope, 1}}, kTextBadDelivery},
      {"deliver id empty", {R::Deliver{to, "", envelope, 1}}, kTextBadDelivery},
      {"deliver ttl 0", {R::Deliver{to, "m", envelope, 0}}, kTextBadDelivery},
      {"deliver ttl 60001", {R::Deliver{to, "m", envelope, 60'001}}, kTextBadDelivery},
      {"deliver to upper", {R::Deliver{upper, "m", envelope, 1}}, kTextNotCanonical},
      {"deliver to 63", {R::Deliver{to.substr(1), "m", envelope, 1}}, kTextNotCanonical},
      {"deliver to 65", {R::Deliver{to + "a", "m", envelope, 1}}, kTextNotCanonical},
      {"deliver for another", {R::Deliver{other.fingerprint, "m", envelope, 1}}, "control recipient mismatch"},
      {"deliver by another", {R::Deliver{to, "m", signed_envelope(other, to), 1}}, "control sender mismatch"},
      {"ack 64", {R::Ack{std::vector<std::string>(64, "a")}}, ""},
      {"ack none", {R::Ack{}}, ""},
      {"ack 65", {R::Ack{std::vector<std::string>(65, "a")}}, kTextBadAck},
      {"ack long id", {R::Ack{{std::string(129, 'a')}}}, kTextBadAck},
      {"directory", {R::DirectoryInfo{}}, ""},
  };
  const auto now = *unix_millis_now();
  for (const auto& c : cases) {
    auto r = check_https_bounds(c.request, self.fingerprint, now);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

// The expected strings fix member order and spacing as well as content. A kind without members is
// a bare JSON string, so DirectoryInfo takes 13 letters plus two quotes, 15 bytes. Byte arrays are
// written as decimal numbers, and quotes inside an id are escaped.
TEST(HttpsEnvelope, BodiesAreCompactJson) {
  EXPECT_EQ(*https_request_body({R::DirectoryInfo{}}), "\"DirectoryInfo\"");
  EXPECT_EQ(https_request_body({R::DirectoryInfo{}})->size(), 15u);
  EXPECT_EQ(*https_request_body({R::Register{some_owner(), 30'000}}),
            "{\"Register\":{\"owner\":[0,0,0,7,0,0,0,0,0,0,0,0,0,0,0,0],\"lease_ms\":30000}}");
  EXPECT_EQ(*https_request_body({R::Deliver{"n", "i\"d", {1, 255}, 5}}),
            "{\"Deliver\":{\"to\":\"n\",\"id\":\"i\\\"d\",\"envelope\":[1,255],\"ttl_ms\":5}}");
  EXPECT_EQ(*https_request_body({R::Ack{{"a", "b"}}}), "{\"Ack\":{\"ids\":[\"a\",\"b\"]}}");
  EXPECT_EQ(*https_request_body({R::Poll{0}}), "{\"Poll\":{\"wait_ms\":0}}");
  // The byte 0xff cannot occur in UTF-8, so the text has no JSON form and the writer must return
  // an error.
  EXPECT_FALSE(https_request_body({R::Lookup{"\xff"}}));
}

// Encodes the same request twice, since two sends must still differ in session and nonce; the
// reply is later matched to its request by these. The payload is read only after verify_control
// has accepted the signature, sender and recipient.
TEST(HttpsEnvelope, SignedEnvelopeCarriesTheBody) {
  const auto self = new_identity();
  const auto relay = new_identity();
  const R request{R::Poll{5}};
  auto a = encode_https_request(self, relay.fingerprint, request);
  auto b = encode_https_request(self, relay.fingerprint, request);
  ASSERT_TRUE(a && b) << (a ? b.error().message() : a.error().message());
  const auto now = *unix_millis_now();
  auto ca = *proto::decode_control(*a, now);
  auto cb = *proto::decode_control(*b, now);
  auto payload = proto::verify_control(ca, self.fingerprint, relay.fingerprint, now);
  ASSERT_TRUE(payload) << payload.error().message();
  EXPECT_EQ(ca.epoch, 0u);
  EXPECT_NE(ca.session_id, cb.session_id);
  EXPECT_NE(ca.nonce, cb.nonce);

  const std::string text(payload->begin(), payload->end());
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  auto env = *parse_strict_json(text);
  std::vector<std::string> keys;
  EXPECT_TRUE(text.starts_with("{\"domain\":\"p2p-https-request-v1\",\"method\":\"POST\",\"path\":\"/v1/control\","
                               "\"issued_ms\":"));
  // The expiry of the signed message is derived from the issue time inside its payload, so the two
  // must come from one clock reading: issued at 1,000 means expiry at 31,000.
  EXPECT_EQ(ca.expiry, env["issued_ms"].get<std::uint64_t>() + 30'000);
  std::string body;
  // The body travels as an array of byte values, for example 123 for an opening brace, and is
  // turned back into text before it is compared.
  for (const auto& e : env["body"]) body += static_cast<char>(e.get<int>());
  EXPECT_EQ(body, "{\"Poll\":{\"wait_ms\":5}}");
  ASSERT_EQ(env["body_hash"].size(), 32u);
  // The hash covers the body's original bytes, not the digits of the array that carries them.
  const auto digest = blake3_256(body);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(env["body_hash"][i].get<int>(), digest[i]);
  EXPECT_LT(text.find("\"body_hash\""), text.find("\"body\":"));
}

TEST(HttpsEnvelope, ByteArraysOutgrowTheSignalLimit) {
  // Every envelope byte grows to up to four body characters, and every body
  // character to up to four envelope characters.
  const auto self = new_identity();
  const auto peer = new_identity();
  const auto relay = new_identity();
  const auto envelope = signed_envelope(self, peer.fingerprint, 7'000);
  const R deliver{R::Deliver{peer.fingerprint, "m", envelope, 1'000}};
  // The envelope is within the forwarding bound, so the refusal below comes from encoding alone. A
  // payload byte 0x5a written as a number is "90,", and those three characters become "57,48,44,"
  // in the outer array: nine characters for one byte.
  EXPECT_TRUE(check_https_bounds(deliver, self.fingerprint, *unix_millis_now()));
  auto r = encode_https_request(self, relay.fingerprint, deliver);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "control payload exceeds MAX_SIGNAL");
}

TEST(HttpsPin, AcceptsOnlyTheLoneMatchingCertificate) {
  const auto relay = new_identity();
  const auto other = new_identity();
  EXPECT_TRUE(verify_https_pin({relay.certificate}, relay.fingerprint));
  // Besides a wrong certificate, the chains cover the right one followed by another, and none at
  // all. A matching first certificate is not enough: the chain must hold exactly one.
  for (const CertificateChain& chain : {CertificateChain{other.certificate}, CertificateChain{relay.certificate, other.certificate},
                                        CertificateChain{}}) {
    auto r = verify_https_pin(chain, relay.fingerprint);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kTextPinMismatch);
  }
  // The pin is compared as lower-case hex text, so the same digest in capitals does not match.
  std::string upper = relay.fingerprint;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(verify_https_pin({relay.certificate}, upper));
  EXPECT_EQ(PinnedCertificate::debug_text(), "PinnedCertificate");
}

TEST(HttpsReplyReader, Forms) {
  // The nonce is the array 0 to 31, so element 31 must read back as 31, which shows that the full
  // length was copied in order.
  const std::string nonce = [] {
    std::string s = "[";
    for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(i);
    return s + "]";
  }();
  struct Case {
    std::string text;
    std::string error;  // empty: reads, with body [1,2]
  };
  // Blank space around the document is accepted, but a further character is not. The array form
  // takes exactly two elements in the order nonce, body. Values 256 and -1 lie just outside a byte
  // and must be refused rather than wrapped to 0 and 255.
  const Case cases[] = {
      {"{\"request_nonce\":" + nonce + ",\"body\":[1,2]}", ""},
      {"{\"body\":[1,2],\"request_nonce\":" + nonce + "}", ""},
      {" {\"extra\":{\"x\":1},\"body\":[1,2],\"request_nonce\":" + nonce + "}\n", ""},
      {"[" + nonce + ",[1,2]]", ""},
      {"{\"body\":[1,2]}", "missing field `request_nonce`"},
      {"{\"request_nonce\":" + nonce + "}", "missing field `body`"},
      {"{\"body\":[1],\"body\":[1,2],\"request_nonce\":" + nonce + "}", "duplicate field `body`"},
      {"[" + nonce + "]", "expected struct Reply with 2 elements"},
      {"[" + nonce + ",[1,2],[3]]", "invalid length 3"},
      {"{\"request_nonce\":" + nonce + ",\"body\":[1,2]}x", "trailing characters"},
      {"{\"request_nonce\":[1,2],\"body\":[1,2]}", "expected an array of length 32"},
      {"{\"request_nonce\":" + nonce + ",\"body\":[1,256]}", "256"},
      {"{\"request_nonce\":" + nonce + ",\"body\":[1,-1]}", "-1"},
  };
  for (const auto& c : cases) {
    auto r = read_https_reply(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->body, (proto::Bytes{1, 2}));
      EXPECT_EQ(r->request_nonce[31], 31);
    } else {
      ASSERT_FALSE(r) << c.text;
      // Looks for the expected text anywhere in the message, because the reader may add details
      // such as a position around it.
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.text << ": " << r.error().message();
    }
  }
}

// Gives each test a fresh runtime, node identity and relay. The order of the members matters: the
// relay starts on the runtime's executor, so it is declared after the runtime and destroyed before
// it.
class RelayTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  transport::NodeIdentity node = new_identity();
  std::unique_ptr<RelayServer> relay = *RelayServer::start(rt.executor());

  std::shared_ptr<HttpsControlClient> client(HttpsClientTiming timing = {}) {
    return HttpsControlClient::create(rt.executor(), relay->address(), relay->fingerprint(), node, timing);
  }
  // Runs one typed request to its end on the calling thread. Success means only that a valid
  // Response arrived, which can itself be an Error, so callers also check its kind.
  Result<proto::Response> request(std::shared_ptr<HttpsControlClient> c, R req, std::chrono::nanoseconds deadline = 5s) {
    return rt.block_on(https_typed_request(std::move(c), std::move(req), deadline));
  }
  // Uses the client's own lease owner, the value that a later Unregister has to repeat.
  R register_request(const std::shared_ptr<HttpsControlClient>& c) { return {R::Register{c->lease_owner(), kLeaseMs}}; }
};

// One client goes through every fault in turn. Each request opens its own connection, so a refused
// exchange leaves nothing behind for the next, and the plain registration at the end shows that
// the client still works. The status column has meaning only for the Status rows; 204 is refused
// although it is a success code in HTTP.
TEST_F(RelayTest, CarrierRefusals) {
  struct Case {
    const char* name;
    RelayFault fault;
    int status;
    std::string_view error;
  };
  const Case cases[] = {
      {"wrong pin", RelayFault::OtherCertificate, 0, kTextPinMismatch},
      {"other signer", RelayFault::OtherSigner, 0, "control sender mismatch"},
      {"other recipient", RelayFault::OtherRecipient, 0, "control recipient mismatch"},
      {"other session", RelayFault::OtherSession, 0, kTextSessionMismatch},
      {"other nonce", RelayFault::OtherNonce, 0, kTextRequestMismatch},
      {"expired reply", RelayFault::ExpiredReply, 0, "control expired or TTL exceeds limit"},
      {"reply too far ahead", RelayFault::FarExpiry, 0, "control expired or TTL exceeds limit"},
      {"typed body 8193", RelayFault::OversizeTyped, 0, kTextTypedBudget},
      {"trailing bytes", RelayFault::TrailingBytes, 0, kTextBadTypedResponse},
      {"chunked", RelayFault::Chunked, 0, kTextBadFraming},
      {"content-type parameter", RelayFault::ContentTypeParam, 0, kTextBadFraming},
      {"17 header fields", RelayFault::TooManyFields, 0, kTextTooManyFields},
      {"head over 16 KiB", RelayFault::HeadTooLarge, 0, kTextHeadTooLarge},
      {"status 204", RelayFault::Status, 204, kTextRejected},
      {"status 500", RelayFault::Status, 500, kTextRejected},
  };
  auto c = client();
  for (const auto& k : cases) {
    relay->set_fault(k.fault, k.status);
    auto r = request(c, register_request(c));
    ASSERT_FALSE(r) << k.name;
    // Only the start of the message is compared, which leaves room for details after the fixed
    // text.
    EXPECT_EQ(r.error().message().substr(0, k.error.size()), k.error) << k.name << ": " << r.error().message();
  }
  relay->set_fault(RelayFault::None);
  auto ok = request(c, register_request(c));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->get<proto::Response::Ok>());
}

TEST_F(RelayTest, Deadlines) {
  auto c = client();
  // The accepted range is above zero and up to 30 seconds inclusive: one nanosecond more fails,
  // while exactly 30 seconds passes below.
  for (auto bad : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(30s) + 1ns}) {
    auto r = request(c, register_request(c), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kTextBadDeadline);
  }
  // Checked before the first valid request, while the count can still prove that a bad deadline is
  // refused without connecting.
  EXPECT_EQ(relay->connections(), 0u);
  auto ok = request(c, register_request(c), 30s);
  ASSERT_TRUE(ok) << ok.error().message();

  relay->set_fault(RelayFault::Silent);
  const auto start = std::chrono::steady_clock::now();
  auto r = request(c, register_request(c), 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kTextDeadline);
  EXPECT_TRUE(r.error().is(ErrorKind::TimedOut));
  // Only a lower bound is tested, since a busy machine may finish later but a correct deadline
  // cannot fire early.
  EXPECT_GE(took, 300ms);
}

// The order follows the life of a lease. Registration comes first, so the node can find itself; an
// unknown node is a successful answer with an empty `node`, not an error. After Unregister the
// relay answers the same DirectoryInfo request with an Error response, which still arrives as a
// successful Result.
TEST_F(RelayTest, AnswersEachKind) {
  auto c = client();
  ASSERT_TRUE(request(c, register_request(c)));
  auto dir = request(c, {R::DirectoryInfo{}});
  ASSERT_TRUE(dir && dir->get<proto::Response::DirectoryInfo>()) << (dir ? "" : dir.error().message());
  auto self = request(c, {R::Lookup{node.fingerprint}});
  ASSERT_TRUE(self && self->get<proto::Response::OnlineNode>());
  EXPECT_TRUE(self->get<proto::Response::OnlineNode>()->node);
  auto absent = request(c, {R::Lookup{new_identity().fingerprint}});
  ASSERT_TRUE(absent && absent->get<proto::Response::OnlineNode>());
  EXPECT_FALSE(absent->get<proto::Response::OnlineNode>()->node);
  auto poll = request(c, {R::Poll{0}});
  ASSERT_TRUE(poll && poll->get<proto::Response::ReliableSignals>());
  ASSERT_TRUE(request(c, {R::Unregister{c->lease_owner()}}));
  EXPECT_FALSE(relay->has_lease(node.fingerprint));
  auto after = request(c, {R::DirectoryInfo{}});
  ASSERT_TRUE(after && after->get<proto::Response::Error>());
}

TEST_F(RelayTest, LeaseRenewsWhileTheTaskRuns) {
  // A 40 ms interval replaces the default ten seconds, so several renewals happen within a short
  // test.
  auto c = client({.connect_budget = 5s, .renewal_interval = 40ms});
  ASSERT_TRUE(rt.block_on(https_register(c)));
  EXPECT_TRUE(c->registered());
  HttpsLink link(c, 1);
  link.renewal->with([&](auto& slot) { slot.emplace(spawn(rt.executor(), registration_refresh_task(c))); });
  // The first of the four requests is the direct registration above, the other three are renewals.
  // Their bodies must be identical: a renewal repeats the same owner and the full 30,000 ms lease.
  auto seen = rt.block_on(relay->wait_for_requests(4));
  ASSERT_TRUE(seen) << seen.error().message();
  for (const auto& r : *seen) {
    EXPECT_EQ(r.kind, "Register");
    EXPECT_EQ(r.body, *https_request_body({R::Register{c->lease_owner(), 30'000}}));
  }
  EXPECT_TRUE(ensure_https_registered(link));

  // A refused renewal ends the task and leaves the client unregistered.
  relay->refuse_register(true);
  // Polls for at least two seconds before giving up, as the refusal takes effect only at the next
  // renewal.
  for (int i = 0; i < 200 && c->registered(); ++i) rt.block_on(sleep_for(10ms));
  EXPECT_FALSE(c->registered());
  // Moves the task out of the link so that it can be joined. Dropping it would abort it and hide
  // whether it had ended by itself; the timeout keeps a task that is still renewing from blocking
  // the test.
  auto stopped = link.renewal->with([](auto& slot) { return std::move(slot); });
  auto ended = rt.block_on(with_timeout(2s, stopped->join(), Error(ErrorKind::TimedOut, "renewal still running")));
  EXPECT_TRUE(ended) << ended.error().message();
  auto guard = ensure_https_registered(link);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().message(), kTextNotRegistered);

  // The renewal task returns no value, so a direct registration is used to see the error that
  // ended it.
  auto again = rt.block_on(https_register(c));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kTextRegistrationRejected);
}

TEST_F(RelayTest, ClosedClientSendsNothing) {
  auto c = client();
  ASSERT_TRUE(rt.block_on(https_register(c)));
  // Counted after the successful registration, so any connection made by the closed client would
  // show as a difference at the end.
  const auto before = relay->connections();
  EXPECT_TRUE(c->mark_closed());
  EXPECT_FALSE(c->mark_closed());
  auto r = rt.block_on(https_register(c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kTextClientClosed);
  EXPECT_FALSE(c->registered());
  EXPECT_FALSE(ensure_https_registered(HttpsLink(c, 1)));
  EXPECT_EQ(relay->connections(), before);
}

// The relay's end closes its listener and ends the connections it serves:
// a request the relay holds unanswered fails then, not at its deadline.
TEST_F(RelayTest, StoppedRelayEndsItsConnections) {
  auto c = client();
  relay->set_fault(RelayFault::Silent);
  auto held = spawn(rt.executor(), https_typed_request(c, {R::DirectoryInfo{}}, 20s));
  // Waits until the relay holds the request. Stopping it sooner could test a refused connection
  // instead of one that is cut while waiting.
  ASSERT_TRUE(rt.block_on(relay->wait_for_requests(1)));
  // Copied before the reset destroys the relay, because the probe below needs the address.
  const auto address = relay->address();
  relay.reset();
  auto r = rt.block_on(held.join());
  ASSERT_FALSE(r);
  // The request had 20 seconds left, so an error other than a timeout shows that the closed
  // connection ended it.
  EXPECT_FALSE(r.error().is(ErrorKind::TimedOut)) << r.error().message();

  asio::io_context io;
  asio::ip::tcp::socket probe(io);
  std::error_code ec;
  probe.connect(address, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

// openssl as the TLS server shows the exact bytes of one request.
TEST(HttpsCarrier, RequestBytesSeenByOpenssl) {
  if (testing::run_command("openssl version").status != 0) GTEST_SKIP() << "openssl missing";
  const auto relay = new_identity();
  const auto node = new_identity();
  // The process id keeps test processes running at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("lr_relay_openssl_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
  };
  write("cert.der", relay.certificate);
  write("key.der", relay.key);
  // A free loopback port for openssl.
  asio::io_context io;
  // Binding to port 0 lets the system choose a free port. The acceptor is closed again before
  // openssl starts, as openssl has to bind that port itself.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  const auto out = dir / "received";
  // -quiet leaves only what the peer sent on stdout.
  auto server = testing::BackgroundProcess::start(
      {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-certform", "DER", "-cert",
       (dir / "cert.der").string(), "-keyform", "DER", "-key", (dir / "key.der").string(), "-alpn", "http/1.1", "-quiet"},
      out, dir / "err");
  ASSERT_TRUE(server);
  Runtime rt(2);
  auto c = HttpsControlClient::create(rt.executor(), {asio::ip::make_address("127.0.0.1"), port}, relay.fingerprint, node);
  // openssl answers nothing: a request is dropped once openssl shows it
  // whole; one refused while openssl still starts is tried again.
  auto whole = [](const std::string& text) {
    const auto at = text.find("\r\n\r\n");
    const auto length = text.find("content-length: ");
    if (at == std::string::npos || length == std::string::npos) return false;
    return text.size() >= at + 4 + std::stoul(text.substr(length + 16));
  };
  std::string got;
  auto read = [&] {
    std::ifstream in(out, std::ios::binary);
    got.assign(std::istreambuf_iterator<char>(in), {});
  };
  // Up to 200 attempts are made. The inner loop rereads the file every 10 ms until the request is
  // whole or the attempt has ended, which happens early when openssl is not listening yet.
  for (int i = 0; i < 200 && !whole(got); ++i) {
    auto request = spawn(rt.executor(), https_typed_request(c, {R::DirectoryInfo{}}, 10s));
    while (!request.is_finished() && !whole(got)) {
      std::this_thread::sleep_for(10ms);
      read();
    }
    // The request would otherwise wait for an answer until its deadline. Joining after the abort
    // lets it finish first, and its result must be an error in either case.
    request.abort();
    auto r = rt.block_on(request.join());
    ASSERT_FALSE(r);
    // Reads once more, because the last bytes may have reached the file after the inner loop's
    // final look.
    read();
    if (!whole(got)) std::this_thread::sleep_for(50ms);
  }
  server->stop();
  const auto at = got.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos) << got;
  const std::string body = got.substr(at + 4);
  // Compares the whole head, so a changed field order, spelling or extra field fails here. The
  // expected content-length comes from the captured body itself.
  EXPECT_EQ(got.substr(0, at + 4), "POST /v1/control HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
                                       "\r\ncontent-type: application/p2p-control\r\ncontent-length: " +
                                       std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n");
  // The body is the encoded control message with nothing around it, so it decodes directly and
  // names the node as sender and the pinned relay as recipient.
  auto control = proto::decode_control(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                                       *unix_millis_now());
  ASSERT_TRUE(control) << control.error().message();
  EXPECT_EQ(control->to, relay.fingerprint);
  EXPECT_EQ(control->from, node.fingerprint);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace linkrill::https_control_client
