// The manager connects by server number: the page's commands against a
// listening file-server node registered with a test rendezvous server on
// loopback, the standby the keeper adds and the failover to it, and the
// edges of the connect attempt.
#include "manager/connect.hpp"

#include <gtest/gtest.h>

#include <asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>

#include "manager/connection.hpp"
#include "manager/devices.hpp"
#include "manager/standby.hpp"
#include "manager/test_support.hpp"
#include "net/server/serve.hpp"
#include "net/stun/stun.hpp"
#include "net/transport/identity.hpp"
#include "net/transport/tls_config.hpp"
#include "tests/support/listening_server.hpp"

namespace ferrant_gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linkrill::platform::Answer;
using linkrill::testing::ListeningServer;
using linkrill::testing::RendezvousOptions;
using linkrill::testing::RendezvousServer;
using nlohmann::json;
using ConnPtr = std::shared_ptr<linkrill::quic::Connection>;

// Polls every 5 ms and gives up with false, leaving the message to the caller's assertion. The
// condition is tested before the clock, so it runs at least once, and once more after the last
// sleep.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 10s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Sees the server ends of the connections its file service serves, and
// lets a test hold up a request on its way in.
struct ServerWatch {
  // Guards `served`, which the service's hook fills while a test reads it.
  std::mutex mutex;
  // Closed connections stay in the list, so a test can still ask the last one why it was closed.
  std::vector<std::shared_ptr<linkrill::proto::Connection>> served;
  // Runs within the server's request hook, so a sleep in it delays the answer to that request.
  std::function<void(const linkrill::proto::Request&)> on_request;

  // Copies under the lock, so the caller can walk the result freely. A connection of another type
  // becomes a null entry, which server_end skips.
  std::vector<ConnPtr> connections() {
    std::lock_guard g(mutex);
    std::vector<ConnPtr> out;
    for (const auto& c : served) out.push_back(std::dynamic_pointer_cast<linkrill::quic::Connection>(c));
    return out;
  }
};

// Puts a rendezvous server, a file server and the manager's app on one runtime, with the app's
// configuration and timing replaced by the fixture's own. Tests send page commands through call()
// and look into `state` and the server's end to see what happened.
class Connect : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after all the members that run on it.
  linkrill::node::testing::Runtime rt;
  std::unique_ptr<RendezvousServer> hub;
  std::unique_ptr<ListeningServer> server;
  // Shared with the service's hooks, which hold their own reference and may run later than the
  // fixture expects.
  std::shared_ptr<ServerWatch> watch = std::make_shared<ServerWatch>();
  AppState state;
  App app{state, rt.executor(), std::nullopt, {}, {}};
  testing::FakeShell shell;
  // The app holds the same object, so a test changes a value here and the next attempt uses it.
  std::shared_ptr<ConnectTiming> timing = std::make_shared<ConnectTiming>();
  linkrill::config::NetworkConfig config;
  std::mutex watching;
  // The server drops this many of the next punch requests, as at its limit.
  std::atomic<int> punch_drops{0};

  void SetUp() override { start(RendezvousOptions{}); }

  // Separate from SetUp so that a derived fixture can start the same setup with other rendezvous
  // options.
  void start(RendezvousOptions options) {
    fs::path dir = fs::path(LINKRILL_BINARY_DIR) / "connect_test" /
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Each test has its own folder, emptied first: a device list left by an earlier run would
    // shift the ids, and connect() relies on the server having id 1.
    fs::remove_all(dir);
    app.data_dir_override = dir;
    auto h = RendezvousServer::start(rt.executor(), std::move(options));
    ASSERT_TRUE(h) << h.error().message();
    hub = std::move(*h);
    server = std::make_unique<ListeningServer>(rt, *hub, linkrill::node::NodeOptions{}, [this] {
      // Takes one drop from the counter without going below zero. With 1 left, the exchange stores
      // 0 while `left` stays 1, so this request is dropped; the next one reads 0 and passes. A
      // failed exchange reloads `left`, hence the empty loop body.
      int left = punch_drops.load();
      while (left > 0 && !punch_drops.compare_exchange_weak(left, left - 1)) {
      }
      return left > 0;
    });
    auto hooks = std::make_shared<linkrill::server::ServeTestHooks>();
    hooks->on_connection = [w = watch](const std::shared_ptr<linkrill::proto::Connection>& c) {
      std::lock_guard g(w->mutex);
      w->served.push_back(c);
    };
    hooks->on_request = [w = watch](const linkrill::proto::Request& r) {
      if (w->on_request) w->on_request(r);
    };
    server->node()->file_service()->test_hooks = hooks;

    config.rendezvous_addrs = {hub->address()};
    // The configuration demands a pin, so the server's real fingerprint is entered; without it the
    // check ahead of the teardown would refuse the connect.
    config.signaling_pins[hub->target()] = {hub->fingerprint()};
    config.require_signaling_pin = true;
    app.connect.load_config = [this] { return config; };
    timing->initiator.gather = linkrill::testing::loopback_gather();
    timing->initiator.capability_wait = 1s;
    app.connect.timing = timing;
    app.connect.on_node = [this](const std::shared_ptr<linkrill::node::PeerNode>& n) {
      std::lock_guard g(watching);  // quick connects build theirs at once
      rt.watch(n);
    };
    ASSERT_TRUE(device_add(app, server->fingerprint(), "server"));
  }

  void TearDown() override {
    // The keeper ends before the state goes; the runtime waits for the
    // nodes the attempts made.
    auto keeper = state.standby_task.with([](auto& t) { return std::exchange(t, std::nullopt); });
    (void)rt.run(client_disconnect(app));
    // The task was taken out of the state before the disconnect, so it can still be joined here.
    if (keeper) (void)rt.run(keeper->join());
    // The servers go last, so the disconnect and the keeper still have their peers while they
    // finish.
    server.reset();
    hub.reset();
  }

  Answer call(const std::string& command, const json& args = json::object(), std::chrono::milliseconds limit = 30s) {
    auto pending = testing::start_call(app, shell, command, args);
    return testing::await_answer(*pending, limit);
  }
  Answer connect(uint64_t id = 1) { return call("connect_device", {{"deviceId", id}}); }
  // A refused listing is reported as a failure but does not end the test; the empty object then
  // gives names() an empty list.
  json listing(const std::string& path) {
    auto a = call("list", {{"path", path}});
    EXPECT_TRUE(a.ok) << a.body;
    return a.ok ? json::parse(a.body) : json::object();
  }
  std::vector<std::string> names(const std::string& path) {
    return listing(path).value("names", std::vector<std::string>{});
  }

  std::shared_ptr<linkrill::node::PeerNode> current_node() {
    return state.connection.with([](const auto& slot) { return slot ? slot->node : nullptr; });
  }
  std::optional<linkrill::client::Session> slot_standby() {
    return state.connection.with([](const auto& slot) { return slot ? slot->standby : std::nullopt; });
  }
  std::optional<linkrill::client::Session> slot_primary() {
    return state.connection.with(
        [](const auto& slot) -> std::optional<linkrill::client::Session> { return slot ? std::optional(slot->primary) : std::nullopt; });
  }
  bool keeper_done() {
    return state.standby_task.with([](const auto& t) { return !t || t->is_finished(); });
  }
  // The server's end of the manager's connection that came from `family`.
  ConnPtr server_end(bool ipv6) {
    // The family is enough to tell the two connections apart, because primary and standby use
    // different ones. Closed connections are passed over, since the list keeps them.
    for (const auto& c : watch->connections())
      if (c && !c->is_closed() && linkrill::stun::is_native_ipv6(c->remote_address()) == ipv6) return c;
    return nullptr;
  }
};

// The steps share one connection and one tree, so each relies on what the earlier ones left
// behind.
TEST_F(Connect, ByServerNumberThenBrowseAndChangeTheTree) {
  auto connected = connect();
  ASSERT_TRUE(connected.ok) << connected.body;
  auto status = json::parse(connected.body);
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["fingerprint"], server->fingerprint());
  EXPECT_EQ(status["mode"], "p2p");
  // The state is fresh, and the teardown that begins every connect has raised the number once.
  EXPECT_EQ(status["generation"], 1u);
  EXPECT_EQ(json::parse(call("connection_status").body), status);

  EXPECT_EQ(names(""), (std::vector<std::string>{"docs", "locked"}));
  // The listing goes to the page as columns, a letter per entry's kind.
  auto docs = listing("docs");
  EXPECT_EQ(docs["names"], json::array({"a.txt"}));
  EXPECT_EQ(docs["kinds"], "F");
  EXPECT_EQ(docs["sizes"], json::array({5}));
  ASSERT_EQ(docs["modified_ms"].size(), 1u);
  EXPECT_TRUE(docs["modified_ms"][0].is_number_integer());

  EXPECT_EQ(call("mkdir", {{"path", "docs/new"}}).body, "null");
  EXPECT_EQ(listing("docs/new"), (json{{"names", json::array()}, {"kinds", ""}, {"sizes", json::array()}, {"modified_ms", json::array()}}));
  EXPECT_EQ(listing("")["kinds"], "DD");
  EXPECT_TRUE(call("move_entry", {{"from", "docs/a.txt"}, {"to", "docs/new/a.txt"}}).ok);
  EXPECT_TRUE(call("copy_entry", {{"from", "docs/new/a.txt"}, {"to", "docs/c.txt"}}).ok);
  // The folder holds a.txt, moved there above, so a removal that is not recursive must fail.
  auto refused = call("remove", {{"path", "docs/new"}, {"recursive", false}});
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.body.empty());
  EXPECT_TRUE(call("remove", {{"path", "docs/new"}, {"recursive", true}}).ok);
  // a.txt was moved into docs/new and went with it; c.txt was copied out before that and remains.
  EXPECT_EQ(names("docs"), (std::vector<std::string>{"c.txt"}));
  // Looks at the disk itself, so a listing that merely claims the change would not pass.
  EXPECT_FALSE(fs::exists(fs::path(server->docs()) / "new"));
  EXPECT_TRUE(fs::exists(fs::path(server->docs()) / "c.txt"));

  // A read-only share refuses with the server's own text, unchanged.
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"mkdir", {{"path", "locked/x"}}},
           {"remove", {{"path", "locked/b.txt"}, {"recursive", false}}},
           {"move_entry", {{"from", "locked/b.txt"}, {"to", "docs/b.txt"}}},
           {"copy_entry", {{"from", "docs/c.txt"}, {"to", "locked/c.txt"}}}}) {
    // The cases put the read-only share on either side: moving out of it is refused as well, since
    // that would delete the source.
    auto a = call(command, args);
    EXPECT_FALSE(a.ok) << command;
    EXPECT_EQ(a.body, linkrill::server::kReadOnlyRefusal) << command;
  }
  // Neither the refused removal nor the refused move has touched the file.
  EXPECT_TRUE(fs::exists(fs::path(server->locked()) / "b.txt"));

  auto metrics = call("connection_metrics");
  ASSERT_TRUE(metrics.ok);
  // Parsed twice because the answer is a JSON string whose content is itself JSON.
  auto snapshot = json::parse(json::parse(metrics.body).get<std::string>());
  EXPECT_EQ(snapshot["outcomes"][0], 1u);

  auto gone = call("client_disconnect");
  ASSERT_TRUE(gone.ok) << gone.body;
  // The connect made the generation 1 and the disconnect raises it to 2.
  EXPECT_EQ(gone.body, R"({"connected":false,"remote":"","fingerprint":"","mode":"","generation":2})");
  EXPECT_EQ(call("list", {{"path", ""}}).body, kNotConnected);
}

TEST_F(Connect, ASignedServerGetsAStandbyThatTakesOverFromALostPrimary) {
  ASSERT_TRUE(connect().ok);
  // The keeper adds the standby after the connect command has already answered, so the test has to
  // wait for it.
  ASSERT_TRUE(eventually([&] { return slot_standby().has_value(); })) << "no standby";
  // Both sessions are copied out of the slot, so they can still be compared after the failover has
  // changed it.
  auto primary = *slot_primary();
  auto standby = *slot_standby();
  const bool primary_v6 = linkrill::client::remote_is_ipv6(*primary.connection);
  EXPECT_NE(linkrill::client::remote_is_ipv6(*standby.connection), primary_v6);
  const auto before = json::parse(call("connection_status").body);
  EXPECT_EQ(before["connected"], true);  // the standby is not shown

  auto end = server_end(primary_v6);
  ASSERT_TRUE(end);
  // Closes only the primary, from the server's side; the standby stays up.
  end->close(0, "server gone");
  // Waits until the manager's end has seen the close, so the listing that follows cannot still use
  // the old connection.
  ASSERT_TRUE(eventually([&] { return primary.connection->is_closed(); }));
  EXPECT_EQ(names("docs"), (std::vector<std::string>{"a.txt"}));
  const auto after = json::parse(call("connection_status").body);
  EXPECT_EQ(after["connected"], true);
  // A failover stays within the same session, so work bound to this generation remains valid.
  EXPECT_EQ(after["generation"], before["generation"]);
  EXPECT_EQ(after["remote"], remote_text(standby.remote));
  EXPECT_NE(after["remote"], before["remote"]);
  // The standby has moved into the primary's place, which leaves its own place empty.
  EXPECT_FALSE(slot_standby());
}

// The cases run in order on one fixture, so each check puts back what its arrange step changed. A
// connection left by one case is torn down by the next connect.
TEST_F(Connect, AttemptEdges) {
  // Creates the identity in the folder the attempts load from, so the manager's own number is
  // known in advance.
  auto own = linkrill::transport::load_or_create_identity(*app.data_dir_override / "identity");
  ASSERT_TRUE(own);
  ASSERT_TRUE(device_add(app, own->fingerprint, "me"));  // id 2

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> check;
  } cases[] = {
      {"own server number", [] {},
       [&] {
         // The refusal comes from punch_rounds with a text of its own, which is logged; the page
         // gets the general one.
         EXPECT_EQ(connect(2).body, kTextConnectFailed);
         EXPECT_FALSE(slot_primary());
       }},
      {"unknown server", [] {}, [&] { EXPECT_EQ(connect(9).body, kNoSuchDevice); }},
      {"failing probe",
       [&] {
         watch->on_request = [](const linkrill::proto::Request& r) {
           // Only a listing of the root is held up, which is what the probe asks for.
           if (auto* l = r.get<linkrill::proto::Request::List>(); l && l->path.empty()) std::this_thread::sleep_for(800ms);
         };
         // Half of the server's 800 ms delay, so the probe times out before the answer comes.
         timing->calls.rpc.call = 400ms;
       },
       [&] {
         auto a = connect();
         EXPECT_EQ(a.body, std::string(kTextProbeFailed) + "控制面 RPC 超时");
         ASSERT_FALSE(watch->connections().empty());
         // Waits for the close as the server sees it, which proves that the reason was sent and
         // not merely noted locally.
         auto info = rt.run(watch->connections().back()->closed());
         EXPECT_EQ(info.reason, "application probe failed");
         EXPECT_FALSE(slot_primary());
         watch->on_request = nullptr;
         timing->calls.rpc.call = 10s;
       }},
      {"two quick connects", [] {},
       [&] {
         const auto g = state.generation.load();
         auto first = testing::start_call(app, shell, "connect_device", {{"deviceId", 1}});
         auto second = testing::start_call(app, shell, "connect_device", {{"deviceId", 1}});
         auto a = testing::await_answer(*first, 30s);
         auto b = testing::await_answer(*second, 30s);
         // Either may have started first; one was cancelled by the other.
         EXPECT_NE(a.ok, b.ok);
         EXPECT_EQ((a.ok ? b : a).body, kAttemptCancelled);
         // Each connect raises the generation once: from 5, the two attempts get 6 and 7, and the
         // one that holds 7 wins.
         EXPECT_EQ(json::parse((a.ok ? a : b).body)["generation"], g + 2);
       }},
      {"disconnect during the attempt",
       [&] { hub->delay_answers(linkrill::proto::Request::GetCapabilities::index, 2s); },
       [&] {
         const auto seen = hub->requests_seen(linkrill::proto::Request::GetCapabilities::index);
         auto attempt = testing::start_call(app, shell, "connect_device", {{"deviceId", 1}});
         // Earlier cases have asked for capabilities too, so only a count above the noted one
         // shows that this attempt has got that far.
         ASSERT_TRUE(eventually([&] {
           return hub->requests_seen(linkrill::proto::Request::GetCapabilities::index) > seen;
         }));
         EXPECT_TRUE(call("client_disconnect").ok);
         EXPECT_EQ(testing::await_answer(*attempt).body, kAttemptCancelled);
         EXPECT_FALSE(slot_primary());
         hub->answer_normally(linkrill::proto::Request::GetCapabilities::index);
       }},
      {"the whole budget",
       [&] {
         hub->delay_answers(linkrill::proto::Request::GetCapabilities::index, 2s);
         // Well below the 2 s delay, so the timer wins the race.
         timing->attempt_budget = 500ms;
       },
       [&] {
         EXPECT_EQ(connect().body, kTextAttemptTimedOut);
         hub->answer_normally(linkrill::proto::Request::GetCapabilities::index);
         timing->attempt_budget = 30s;
       }},
      {"a first punch request the server dropped",
       [&] {
         // The server answers nothing (Ready wait 15 s): the second round
         // must still fit in the budget.
         punch_drops = 1;
         // The first round's wait is cut to a third, 4 s, so the second starts after about 4.3 s
         // with over 7 s left. An uncut wait of 15 s would outlast the whole budget.
         timing->attempt_budget = timing->p2p_budget = 12s;
       },
       [&] {
         auto a = connect();
         EXPECT_TRUE(a.ok) << a.body;
         // Shows that a request was really dropped, so the success came from the second round.
         EXPECT_EQ(punch_drops.load(), 0);
         timing->attempt_budget = timing->p2p_budget = 30s;
       }},
      {"bad server number in the list",
       [&] {
         auto list = load_devices(app);
         // One character short, so the number fails the format check before the old connection is
         // torn down.
         list[0].fingerprint.pop_back();
         ASSERT_TRUE(save_devices(app, list));
       },
       [&] {
         EXPECT_EQ(connect().body, std::string(kTextBadConfiguration) + std::string(kTextBadServerNumber));
         auto list = load_devices(app);
         list[0].fingerprint = server->fingerprint();
         ASSERT_TRUE(save_devices(app, list));
       }},
  };
  // A failed ASSERT inside a lambda leaves only that lambda, so the remaining cases still run; the
  // trace names the one that failed.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    c.check();
  }
}

// Runs the same fixture with the rendezvous option `reliable` turned off.
class LegacyConnect : public Connect {
 protected:
  void SetUp() override {
    RendezvousOptions legacy;
    legacy.reliable = false;
    start(std::move(legacy));
  }
};

TEST_F(LegacyConnect, TheStandbyIsDialledDirectlyAndAnotherIdentityIsClosedWithCode6) {
  ASSERT_TRUE(connect().ok);
  ASSERT_TRUE(eventually([&] { return slot_standby().has_value(); })) << "no standby";
  auto node = current_node();
  // The server is not among the nominating peers, so the standby was not gained by nomination.
  EXPECT_FALSE(node->nominating_peers()->contains(server->fingerprint()));
  const bool primary_v6 = linkrill::client::remote_is_ipv6(*slot_primary()->connection);
  EXPECT_NE(linkrill::client::remote_is_ipv6(*slot_standby()->connection), primary_v6);

  // Another machine answers at the first candidate: it is closed with 6,
  // and the next candidate gives the standby.
  const auto other_family = asio::ip::make_address(primary_v6 ? "127.0.0.1" : "::1");
  // Uses the family the primary does not, because that is where a standby is looked for. Port 0
  // lets the system choose a free one.
  auto socket = linkrill::quic::bind_udp_socket(rt.executor(), linkrill::quic::SocketAddr(other_family, 0));
  ASSERT_TRUE(socket);
  linkrill::quic::Endpoint::Options options;
  // A newly generated identity, so its fingerprint cannot match the server's number.
  options.server = *linkrill::transport::server_tls_config(*linkrill::transport::generate_identity());
  auto decoy = *linkrill::quic::Endpoint::create(rt.executor(), *socket, options);
  // How the decoy's end saw the connection close: its code and reason, from
  // the close itself or from a handshake that the close cut short.
  auto decoy_end = asio::co_spawn(
      rt.strand(),
      [](std::shared_ptr<linkrill::quic::Endpoint> ep) -> linkrill::Task<std::string> {
        // The endpoint comes in as a parameter and is kept in the coroutine's frame, as the lambda
        // itself is a temporary. Every way out returns text, so the future yields a string to
        // search.
        auto incoming = co_await ep->accept();
        if (!incoming) co_return "no attempt";
        auto conn = co_await incoming->accept();
        if (!conn) co_return conn.error().message();
        auto info = co_await (*conn)->closed();
        co_return info.to_error().message();
      }(decoy),
      asio::use_future);
  // The order matters: the decoy must be tried first, and the real server behind it lets the
  // keeper still succeed.
  node->peer_address_cache().with([&](auto& cache) {
    cache[server->fingerprint()].first = {linkrill::quic::SocketAddr(other_family, decoy->local_addr()->port()),
                                          linkrill::quic::SocketAddr(other_family, *server->node()->demux_local_port())};
  });
  // Empties the place first, so that a standby seen below can only be the new one.
  state.connection.with([](auto& slot) { slot->standby.reset(); });
  // Without a signalling link, the keeper has only the addresses cached on the node to go by.
  ASSERT_TRUE(start_standby_keeper(app, state.generation.load(), nullptr));
  ASSERT_TRUE(eventually([&] { return slot_standby().has_value(); })) << "no second standby";
  // A bounded wait, so a decoy that is never dialled fails the test instead of hanging it in
  // get().
  ASSERT_EQ(decoy_end.wait_for(10s), std::future_status::ready);
  auto closed = decoy_end.get();
  // Searched as a part of the text, because a close during the handshake may arrive wrapped in a
  // longer message.
  EXPECT_NE(closed.find("closed by peer (code 6): standby fingerprint mismatch"), std::string::npos) << closed;
  decoy->close(0, "test over");
}

}  // namespace
}  // namespace ferrant_gui
