/*
 * Opens, checks and closes signalling links against loopback relays and rendezvous servers. The
 * fixture holds a runtime, one node and shortened time limits; its helpers fill a NetworkConfig
 * and run each coroutine to its end on that runtime. Results are judged from both sides: by the
 * returned link or error text, and by the requests, leases and closed connections seen at the
 * servers. Instance identifiers come from a counter shared by the whole process, so tests compare
 * them with a value read just before the start and not with fixed numbers.
 */
#include "net/signaling_start/signaling_start.hpp"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "net/config/socket_addr.hpp"
#include "net/https_control_client/https_control_client.hpp"
#include "net/node/test_support.hpp"
#include "tests/support/relay/relay.hpp"
#include "tests/support/rendezvous/rendezvous.hpp"

namespace linkrill::signaling_start {
namespace {

using namespace std::chrono_literals;
namespace hcc = https_control_client;
using linkrill::testing::RelayFault;
using linkrill::testing::RelayOptions;
using linkrill::testing::RelayServer;
using linkrill::testing::RendezvousOptions;
using linkrill::testing::RendezvousServer;
using signaling::QuicLink;

// Handed to the rendezvous server's answer_error and answer_normally to choose the request whose
// reply is scripted.
constexpr std::uint32_t kGetDirectoryInfo = 24;

// Success gets a text as well, so a single EXPECT_EQ checks both that a start failed and why; an
// unexpected link shows up as "a link" in the test output.
std::string message_of(const Result<SignalingLink>& r) { return r ? std::string("a link") : r.error().message(); }

class SignalingStartTest : public ::testing::Test {
 protected:
  // Declared before `node`, which is built on it: members are destroyed in reverse order, so the
  // runtime outlives the node.
  node::testing::Runtime rt;
  std::shared_ptr<node::PeerNode> node = node::testing::make_node(rt);
  SignalingTiming timing = fast_timing();

  // The limits lie well below the defaults of 10 s for connecting and 3 s for closing, so tests
  // that wait on a silent peer end quickly.
  static SignalingTiming fast_timing() {
    SignalingTiming t;
    t.https_connect_budget = 2s;
    t.close_deadline = 300ms;
    t.connect.handshake_limit = 300ms;
    return t;
  }

  // The caller owns the returned server. As a local of the test body it is gone before the
  // fixture's runtime is.
  std::unique_ptr<RelayServer> relay(proto::SignalDirectoryInfo directory = {"", 0, false}) {
    RelayOptions options;
    options.directory = std::move(directory);
    auto r = RelayServer::start(rt.executor(), std::move(options));
    EXPECT_TRUE(r) << r.error().message();
    return std::move(*r);
  }
  std::unique_ptr<RendezvousServer> rendezvous(proto::SignalDirectoryInfo directory = {"", 0, false}) {
    RendezvousOptions options;
    options.directory = std::move(directory);
    auto s = RendezvousServer::start(rt.executor(), std::move(options));
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }

  static void add_relay(config::NetworkConfig& c, const RelayServer& r, std::vector<std::string> pins = {}) {
    // With no pins given, the relay's real fingerprint is used, so plain callers get a target that
    // works. Tests of pin order pass their own list.
    if (pins.empty()) pins.push_back(r.fingerprint());
    const auto a = r.address();
    config::HttpsSignalingTarget target;
    target.address = a.address().to_string() + ":" + std::to_string(a.port());
    target.pins = std::move(pins);
    c.https_signaling_servers.push_back(std::move(target));
  }
  static void add_rendezvous(config::NetworkConfig& c, quic::SocketAddr addr, std::optional<std::string> pin) {
    c.rendezvous_addrs.push_back(addr);
    // Without a pin no map entry is made at all. That differs from an entry holding an empty list,
    // which the start refuses as invalid.
    if (pin) c.signaling_pins[config::socket_addr_text(addr)] = {*pin};
  }

  // `timing` is read at the time of the call, so a test can change it between two starts.
  Result<SignalingLink> start(config::NetworkConfig c, std::optional<std::filesystem::path> store = std::nullopt) {
    return rt.run(start_signaling_client(node, std::move(c), std::move(store), timing));
  }
  Result<SignalingLink> check(SignalingLink link, std::optional<std::string> expected) {
    return rt.run(check_directory_identity(std::move(link), std::move(expected), timing));
  }
  Result<void> close(SignalingLink link) { return rt.run(close_signaling(std::move(link), timing)); }

  std::size_t count_kind(const RelayServer& r, std::string_view kind) {
    const auto requests = r.requests();
    return std::count_if(requests.begin(), requests.end(), [&](const auto& q) { return q.kind == kind; });
  }
  // `count` is the total since the server started, not since the last call, which is why one test
  // asks for 1 and later for 2. A failed wait yields an empty list, so callers assert the size
  // before they index.
  std::vector<linkrill::testing::ClosedConnection> closed_on(RendezvousServer& s, std::size_t count) {
    auto closed = rt.run(s.wait_for_closed(count));
    EXPECT_TRUE(closed) << closed.error().message();
    return closed ? *closed : std::vector<linkrill::testing::ClosedConnection>{};
  }
};

TEST(InstanceCounter, HandsOutAndRaisesUntilTheLargestValue) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // A local counter leaves the process-wide one alone. It starts one below the limit: the first
  // call hands out kMax - 1 and raises it to kMax, where the second call is refused.
  std::atomic<std::uint64_t> counter{kMax - 1};
  auto last = take_instance_id(counter);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, kMax - 1);
  auto exhausted = take_instance_id(counter);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message(), kTextInstanceExhausted);
  EXPECT_EQ(counter.load(), kMax);  // not handed out, not wrapped
}

TEST(LeaseOwner, GeneratorFailureAndZeroBytesAreRefused) {
  auto broken = draw_lease_owner([](std::span<std::uint8_t>) -> Result<void> { return fail(ErrorKind::Other, "no entropy"); });
  ASSERT_FALSE(broken);
  // The source's own text follows the fixed one after a colon, so the cause stays visible to the
  // caller.
  EXPECT_EQ(broken.error().message(), std::string(kTextLeaseRandomness) + ": no entropy");
  auto zeros = draw_lease_owner([](std::span<std::uint8_t> out) -> Result<void> {
    std::fill(out.begin(), out.end(), 0);
    return {};
  });
  ASSERT_FALSE(zeros);
  EXPECT_EQ(zeros.error().message(), kTextZeroLeaseOwner);
  // Uses the default source, os_random.
  auto drawn = draw_lease_owner();
  ASSERT_TRUE(drawn);
  EXPECT_NE(*drawn, hcc::LeaseOwner{});
}

TEST_F(SignalingStartTest, HttpsIsPreferredAndEveryRefusedRegisterFailsTheStart) {
  auto rv = rendezvous();
  auto r1 = relay();
  auto r2 = relay();
  r1->refuse_register(true);
  r2->refuse_register(true);
  config::NetworkConfig c;
  add_relay(c, *r1);
  add_relay(c, *r2);
  // A working rendezvous server is configured as well. It must see no node, neither online nor
  // closed, which proves that failed relays do not lead to a fallback.
  add_rendezvous(c, rv->address(), rv->fingerprint());
  const auto before = next_https_instance_id();
  EXPECT_EQ(message_of(start(c)), hcc::kTextRegistrationRejected);
  // One pin per relay makes one attempt each, and a refused Register is not repeated within an
  // attempt.
  EXPECT_EQ(count_kind(*r1, "Register"), 1u);
  EXPECT_EQ(count_kind(*r2, "Register"), 1u);
  EXPECT_EQ(next_https_instance_id(), before + 2);  // failed attempts consume identifiers too
  EXPECT_TRUE(rv->online_nodes().empty());
  EXPECT_TRUE(rv->closed_connections().empty());
}

TEST_F(SignalingStartTest, SecondPinOfATargetSucceedsWithTheNextInstanceIdentifier) {
  auto r = relay();
  auto other = transport::generate_identity();
  ASSERT_TRUE(other);
  config::NetworkConfig c;
  // The first pin belongs to an unrelated identity and has to fail; the second is the relay's own.
  // The failed attempt uses up `first`, so the link that opens carries first + 1.
  add_relay(c, *r, {other->fingerprint, r->fingerprint()});
  const auto first = next_https_instance_id();
  auto link = start(c);
  ASSERT_TRUE(link) << link.error().message();
  auto& https = std::get<hcc::HttpsLink>(*link);
  EXPECT_EQ(https.instance_id, first + 1);
  EXPECT_EQ(https.client->pinned_node_id(), r->fingerprint());
  EXPECT_TRUE(https.client->registered());
  EXPECT_TRUE(r->has_lease(node->identity().fingerprint));
  // A filled slot shows that the renewal task was started along with the link.
  EXPECT_TRUE(https.renewal->with([](auto& slot) { return slot.has_value(); }));
  EXPECT_TRUE(close(*link));
}

TEST_F(SignalingStartTest, ConnectBudgetOutsideItsRangeIsRefusedBeforeAnyIdentifierIsTaken) {
  auto r = relay();
  config::NetworkConfig c;
  add_relay(c, *r);
  // The two values sit just outside the accepted range: zero, and 10 s plus 1 ns. An unmoved
  // counter and an empty request list show that the budget is checked before an identifier is
  // taken or the relay is contacted.
  for (auto budget : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(10s + 1ns)}) {
    timing.https_connect_budget = budget;
    const auto before = next_https_instance_id();
    EXPECT_EQ(message_of(start(c)), kTextBadConnectBudget);
    EXPECT_EQ(next_https_instance_id(), before);
  }
  EXPECT_TRUE(r->requests().empty());
}

TEST_F(SignalingStartTest, SecondRendezvousServerServesWhenTheFirstIsUnreachable) {
  // A bound socket that never answers.
  asio::ip::udp::socket silent(rt.executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto rv = rendezvous();
  config::NetworkConfig c;
  // The silent address gets the same valid pin as the real server, so the missing answer is what
  // makes it fail, once the 300 ms handshake limit is over.
  add_rendezvous(c, silent.local_endpoint(), rv->fingerprint());
  add_rendezvous(c, rv->address(), rv->fingerprint());
  auto link = start(c);
  ASSERT_TRUE(link) << link.error().message();
  auto& quic = std::get<QuicLink>(*link);
  EXPECT_EQ(quic.server_node_id, rv->fingerprint());
  // Rendezvous servers are dialled from the node's own endpoint, so the link reports the port of
  // the node's demultiplexed socket.
  EXPECT_EQ(quic.local_port, *node->demux_local_port());
  EXPECT_TRUE(close(*link));
}

TEST_F(SignalingStartTest, AFailedStartLeavesNothingOfTheNodeBehind) {
  // A server that never answers, and one whose certificate is not the pinned one.
  asio::ip::udp::socket silent(rt.executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto rv = rendezvous();
  const std::string other = transport::generate_identity()->fingerprint;
  for (bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "wrong certificate" : "no answer");
    // Each round needs a new node, because the round releases its node to see whether everything
    // behind it goes away.
    node = node::testing::make_node(rt);
    config::NetworkConfig c;
    add_rendezvous(c, answers ? rv->address() : silent.local_endpoint(), other);
    EXPECT_FALSE(start(c));
    // Weak pointers watch the node and its socket without keeping them alive. They are taken
    // before the reset, while both can still be reached.
    std::weak_ptr<node::PeerNode> gone_node = node;
    std::weak_ptr<demux::DemuxSocket> gone_socket = node->demux();
    node.reset();
    // Waits in up to 200 steps of 20 ms, about 4 s in all. Sleeping through `rt` keeps the runtime
    // going, so that work left over from the failed dial can finish and let go of the socket.
    for (int i = 0; i < 200 && !(gone_node.expired() && gone_socket.expired()); ++i)
      rt.run(quic::testing::sleep(20ms));
    EXPECT_TRUE(gone_node.expired());
    EXPECT_TRUE(gone_socket.expired()) << "the node's endpoint and socket are still held";
  }
}

TEST_F(SignalingStartTest, RendezvousServerWithoutTrustStoreUsesTheStore) {
  node::testing::TempTree tree;
  const auto store = std::filesystem::path(tree.dir("tofu")) / "store.txt";
  auto rv = rendezvous();
  config::NetworkConfig c;
  add_rendezvous(c, rv->address(), std::nullopt);
  auto link = start(c, store);
  ASSERT_TRUE(link) << link.error().message();
  // The file's existence shows that the store path was handed on to the dial of the unpinned
  // server.
  EXPECT_TRUE(std::filesystem::exists(store));
  EXPECT_TRUE(close(*link));
}

TEST_F(SignalingStartTest, PinProblemsEndTheStartBeforeAnythingIsDialled) {
  auto rv = rendezvous();
  // Nothing needs to listen at this address, since each case fails before dialling.
  const std::string unpinned = "127.0.0.1:9";
  struct Case {
    const char* name;
    bool require;
    bool empty_entry;
    std::string error;
  };
  const Case cases[] = {
      {"pin required", true, false, "缺少信令可信指纹: " + unpinned},
      {"entry without pins", false, true, "信令可信指纹配置无效: " + unpinned},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    config::NetworkConfig c;
    // The reachable, correctly pinned server is deliberately first in the list. If pins were
    // looked up one server at a time while dialling, it would connect and the bad second entry
    // would go unnoticed.
    add_rendezvous(c, rv->address(), rv->fingerprint());
    c.rendezvous_addrs.push_back(*config::parse_socket_addr(unpinned));
    c.require_signaling_pin = k.require;
    // An entry with an empty list is an error even where pins are optional; having no entry would
    // merely mean an unpinned server.
    if (k.empty_entry) c.signaling_pins[unpinned] = {};
    EXPECT_EQ(message_of(start(c)), k.error);
  }
  EXPECT_TRUE(rv->online_nodes().empty());
  EXPECT_TRUE(rv->closed_connections().empty());
}

// An empty configuration has no HTTPS targets, so it takes the rendezvous path and ends with that
// path's text.
TEST_F(SignalingStartTest, NoTargetsAtAll) { EXPECT_EQ(message_of(start({})), kTextNoServerTarget); }

TEST_F(SignalingStartTest, DirectoryCheckOverRendezvous) {
  auto rv = rendezvous({"cluster-a", 7, true});
  config::NetworkConfig c;
  add_rendezvous(c, rv->address(), rv->fingerprint());

  // No expected id: the server is never asked (an asked question would fail).
  rv->answer_error(kGetDirectoryInfo, "asked");
  auto link = start(c);
  ASSERT_TRUE(link) << link.error().message();
  auto unchecked = check(*link, std::nullopt);
  ASSERT_TRUE(unchecked);
  // The same connection comes back: the check returns the link it was given and does not dial
  // again.
  EXPECT_EQ(std::get<QuicLink>(*unchecked).connection, std::get<QuicLink>(*link).connection);
  // The check works on a copy of the link, but copies share one connection, so its close also ends
  // the connection that `link` refers to.
  EXPECT_EQ(message_of(check(*link, "cluster-a")), "asked");  // an Error reply passes its text
  auto closed = closed_on(*rv, 1);  // and the link is closed
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].info.reason, kSignalClosed);

  rv->answer_normally(kGetDirectoryInfo);
  c.expected_cluster_id = "cluster-a";
  // The first connection is closed by now, so a new one is needed. With the expected id in the
  // configuration, the start asks for the directory itself, and the explicit check below asks a
  // second time.
  link = start(c);
  ASSERT_TRUE(link) << link.error().message();
  auto again = check(*link, "cluster-a");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(std::get<QuicLink>(*again).connection, std::get<QuicLink>(*link).connection);

  c.expected_cluster_id = "cluster-b";
  // This start opens a third connection, learns "cluster-a" where "cluster-b" was expected, and
  // closes it. It is the second closed connection on the server, because the one in `link` stays
  // open until the last line.
  EXPECT_EQ(message_of(start(c)), kTextClusterMismatch);
  closed = closed_on(*rv, 2);
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[1].info.code, kSignalClosedCode);
  EXPECT_EQ(closed[1].info.reason, kSignalClosed);
  EXPECT_TRUE(close(*link));
}

TEST_F(SignalingStartTest, DirectoryCheckOverHttps) {
  auto r = relay({"cluster-a", 1, false});
  config::NetworkConfig c;
  add_relay(c, *r);
  auto link = start(c);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(count_kind(*r, "DirectoryInfo"), 0u);  // no expected id, nothing asked
  auto same = check(*link, "cluster-a");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(std::get<hcc::HttpsLink>(*same).client, std::get<hcc::HttpsLink>(*link).client);
  EXPECT_FALSE(std::get<hcc::HttpsLink>(*link).client->closed());

  EXPECT_EQ(message_of(check(*link, "cluster-b")), kTextClusterMismatch);
  // The client is shared between copies of a link, so the close made by the check is visible
  // through `link` too.
  EXPECT_TRUE(std::get<hcc::HttpsLink>(*link).client->closed());
  EXPECT_EQ(count_kind(*r, "Unregister"), 1u);
  EXPECT_FALSE(r->has_lease(node->identity().fingerprint));

  // A link whose client never registered.
  auto client = hcc::HttpsControlClient::create(rt.executor(), r->address(), r->fingerprint(), node->identity());
  // Built by hand to skip registration. The identifier 0 cannot clash with a started link, as the
  // process-wide counter begins at 1.
  hcc::HttpsLink unregistered(client, 0);
  EXPECT_EQ(message_of(check(unregistered, "cluster-a")), hcc::kTextNotRegistered);
  EXPECT_TRUE(client->closed());
  // The two questions are those for "cluster-a" and "cluster-b" above. The unregistered client was
  // refused before its question reached the relay.
  EXPECT_EQ(count_kind(*r, "DirectoryInfo"), 2u);
}

TEST_F(SignalingStartTest, ClosingAnHttpsLinkTwiceSendsOneUnregister) {
  auto r = relay();
  config::NetworkConfig c;
  add_relay(c, *r);
  auto link = start(c);
  ASSERT_TRUE(link) << link.error().message();
  ASSERT_TRUE(close(*link));
  EXPECT_EQ(count_kind(*r, "Unregister"), 1u);
  EXPECT_FALSE(r->has_lease(node->identity().fingerprint));
  // Counts every request and not just Unregister, so the second close is shown to send nothing at
  // all.
  const auto seen = r->requests().size();
  EXPECT_TRUE(close(*link));
  EXPECT_EQ(r->requests().size(), seen);
  // A closed client registers no more.
  auto again = rt.run(hcc::https_register(std::get<hcc::HttpsLink>(*link).client));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), hcc::kTextClientClosed);
}

TEST_F(SignalingStartTest, RelayThatNeverAnswersUnregisterHitsTheCloseDeadline) {
  auto r = relay();
  config::NetworkConfig c;
  add_relay(c, *r);
  auto link = start(c);
  ASSERT_TRUE(link) << link.error().message();
  auto& https = std::get<hcc::HttpsLink>(*link);
  // The handle is taken before closing because the close empties the slot; afterwards there would
  // be no way to ask whether the task has ended.
  const auto renewal = https.renewal->with([](auto& slot) { return slot->handle(); });
  // The relay falls silent only after the start, since registration needs its answer. The close
  // then runs into its 300 ms deadline.
  r->set_fault(RelayFault::Silent);
  auto closed = close(*link);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), kTextCloseDeadline);
  EXPECT_TRUE(https.client->closed());
  // The client gives up its registration locally even though the relay never confirmed it, and the
  // renewal task has ended as well.
  EXPECT_FALSE(https.client->registered());
  EXPECT_TRUE(renewal.is_finished());
  EXPECT_FALSE(https.renewal->with([](auto& slot) { return slot.has_value(); }));
  // The second close succeeds although the first reported the deadline, because the link already
  // counts as closed.
  EXPECT_TRUE(close(*link));  // stays closed
}

TEST_F(SignalingStartTest, ClosingARendezvousLinkSendsSignalClosed) {
  auto rv = rendezvous();
  config::NetworkConfig c;
  add_rendezvous(c, rv->address(), rv->fingerprint());
  auto link = start(c);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_TRUE(close(*link));
  // The close has to travel to the server first, so the test waits for its record instead of
  // reading the list at once.
  auto closed = closed_on(*rv, 1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].fingerprint, node->identity().fingerprint);
  // An application close carries the code and reason sent by the node, which sets it apart from a
  // connection that merely timed out.
  EXPECT_EQ(closed[0].info.kind, quic::CloseInfo::Kind::ApplicationClosed);
  EXPECT_EQ(closed[0].info.code, kSignalClosedCode);
  EXPECT_EQ(closed[0].info.reason, kSignalClosed);
}

}  // namespace
}  // namespace linkrill::signaling_start
