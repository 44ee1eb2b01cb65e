// The manager's page and dispatcher behind the page bridge, for the browser
// tests: `ferrant_gui_bridge DATA_DIR [--server]` prints the page's address
// on its first line and serves until its standard input closes.
//
// With --server it also runs a test rendezvous server and a listening file
// server on loopback (shares "docs" and, read-only, "locked"), and the
// manager's configuration names that rendezvous. Its second line is then a
// JSON object {"fingerprint", "docs", "locked"}. Control lines on standard
// input, each answered by one line:
//   drop-primary          once the manager has a standby (10 s at most), the
//                         server closes its end of the manager's primary
//                         connection: "dropped", "no-standby" or "no-primary"
//   hold-list MS PATH     the server's next listing of PATH waits MS ms
//                         first: "held"; the line "notice released" follows
//                         when the wait is over
//   emit EVENT JSON       the program sends the page an event: "emitted"
// "emit" works without --server too.
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/app_state.hpp"
#include "manager/connection.hpp"
#include "manager/commands.hpp"
#include "manager/connect.hpp"
#include "manager/run.hpp"
#include "net/client/initiator.hpp"
#include "net/client/session.hpp"
#include "net/common/async.hpp"
#include "net/server/serve.hpp"
#include "net/stun/stun.hpp"
#include "tests/support/listening_server.hpp"
#include "tests/support/page_bridge.hpp"

namespace {

std::mutex out_mutex;
void say(const std::string& line) {
  std::lock_guard g(out_mutex);
  std::cout << line << std::endl;
}

using ConnPtr = std::shared_ptr<linkrill::quic::Connection>;

// The server ends of the connections its file service has served.
struct Served {
  std::mutex mutex;
  std::vector<std::weak_ptr<linkrill::proto::Connection>> ends;
  std::optional<std::pair<std::string, std::chrono::milliseconds>> hold;

  // Runs on the server's request path: a held listing waits there.
  void on_request(const linkrill::proto::Request& r) {
    const auto* list = r.get<linkrill::proto::Request::List>();
    if (!list) return;
    std::chrono::milliseconds wait{0};
    {
      std::lock_guard g(mutex);
      if (!hold || hold->first != list->path) return;
      wait = hold->second;
      hold.reset();
    }
    std::this_thread::sleep_for(wait);
    say("notice released");
  }

  ConnPtr open_end(bool ipv6) {
    std::lock_guard g(mutex);
    for (const auto& w : ends) {
      auto c = std::dynamic_pointer_cast<linkrill::quic::Connection>(w.lock());
      if (c && !c->is_closed() && linkrill::stun::is_native_ipv6(c->remote_address()) == ipv6) return c;
    }
    return nullptr;
  }
};

// The file server and rendezvous of --server, with the manager's
// configuration pointed at them.
struct TestServer {
  std::unique_ptr<linkrill::testing::RendezvousServer> hub;
  std::unique_ptr<linkrill::testing::ListeningServer> server;
  std::shared_ptr<Served> served = std::make_shared<Served>();

  bool start(linkrill::node::testing::Runtime& rt, ferrant_gui::App& app) {
    auto h = linkrill::testing::RendezvousServer::start(rt.executor(), {});
    if (!h) {
      std::cerr << h.error().message() << "\n";
      return false;
    }
    hub = std::move(*h);
    server = std::make_unique<linkrill::testing::ListeningServer>(rt, *hub);
    auto hooks = std::make_shared<linkrill::server::ServeTestHooks>();
    hooks->on_connection = [s = served](const std::shared_ptr<linkrill::proto::Connection>& c) {
      std::lock_guard g(s->mutex);
      s->ends.push_back(c);
    };
    hooks->on_request = [s = served](const linkrill::proto::Request& r) { s->on_request(r); };
    server->node()->file_service()->test_hooks = hooks;

    linkrill::config::NetworkConfig config;
    config.rendezvous_addrs = {hub->address()};
    config.signaling_pins[hub->target()] = {hub->fingerprint()};
    config.require_signaling_pin = true;
    app.connect.load_config = [config] { return config; };
    auto timing = std::make_shared<ferrant_gui::ConnectTiming>();
    timing->initiator.gather = linkrill::testing::loopback_gather();
    timing->initiator.capability_wait = std::chrono::seconds(1);
    app.connect.timing = timing;
    app.connect.on_node = [&rt, m = std::make_shared<std::mutex>()](const std::shared_ptr<linkrill::node::PeerNode>& n) {
      std::lock_guard g(*m);
      rt.watch(n);
    };
    return true;
  }

  std::string describe() const {
    return nlohmann::json{{"fingerprint", server->fingerprint()}, {"docs", server->docs()}, {"locked", server->locked()}}
        .dump();
  }

  std::string drop_primary(ferrant_gui::AppState& state) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!state.connection.with([](const auto& slot) { return slot && slot->standby.has_value(); })) {
      if (std::chrono::steady_clock::now() > give_up) return "no-standby";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto primary = state.connection.with([](const auto& slot) -> std::shared_ptr<linkrill::quic::Connection> {
      return slot ? slot->primary.connection : nullptr;
    });
    if (!primary) return "no-primary";
    auto end = served->open_end(linkrill::client::remote_is_ipv6(*primary));
    if (!end) return "no-primary";
    end->close(0, "server gone");
    return "dropped";
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool with_server = argc == 3 && std::string(argv[2]) == "--server";
  if (argc != 2 && !with_server) {
    std::cerr << "usage: ferrant_gui_bridge DATA_DIR [--server]\n";
    return 2;
  }
  ferrant_gui::AppState state;
  linkrill::node::testing::Runtime runtime;
  ferrant_gui::App app{state, runtime.executor(), std::filesystem::path(argv[1]), {}, {}};
  // Nothing leaves loopback: no deployment configuration, and the update
  // checks meet a closed port.
  const std::string no_updates = "https://127.0.0.1:1/client/latest.json";
  app.updates.settings.manifest_url = no_updates;
  app.updates.update_servers = [no_updates] { return std::vector<std::string>{no_updates}; };
  app.connect.load_config = [] { return linkrill::config::NetworkConfig{}; };
  TestServer test_server;
  if (with_server && !test_server.start(runtime, app)) return 1;
  auto bridge = linkrill::testing::PageBridge::start(runtime.executor(), ferrant_gui::page_files(),
                                                     ferrant_gui::make_dispatcher(app));
  if (!bridge) {
    std::cerr << bridge.error().message() << "\n";
    return 1;
  }
  say((*bridge)->url());
  if (with_server) say(test_server.describe());
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string control;
    words >> control;
    if (with_server && control == "drop-primary") {
      say(test_server.drop_primary(state));
    } else if (with_server && control == "hold-list") {
      long ms = 0;
      std::string path;
      words >> ms;
      std::getline(words >> std::ws, path);
      std::lock_guard g(test_server.served->mutex);
      test_server.served->hold = std::pair{path, std::chrono::milliseconds(ms)};
      say("held");
    } else if (control == "emit") {
      std::string event, payload;
      words >> event;
      std::getline(words >> std::ws, payload);
      auto parsed = nlohmann::json::parse(payload, nullptr, false);
      if (parsed.is_discarded()) {
        say("bad-json");
        continue;
      }
      (*bridge)->shell().emit(event, parsed);
      say("emitted");
    }
  }
  (*bridge)->stop();
  auto keeper = state.standby_task.with([](auto& t) { return std::exchange(t, std::nullopt); });
  (void)runtime.run(ferrant_gui::client_disconnect(app));
  if (keeper) (void)runtime.run(keeper->join());
  return 0;
}
