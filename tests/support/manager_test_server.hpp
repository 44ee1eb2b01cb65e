// A file server and test rendezvous on loopback with a manager's App
// pointed at them, for the manager's browser bridge and window test: the
// server shares "docs" (a.txt) and, read-only, "locked" (b.txt), and lets a
// test hold a listing or a read, or drop the manager's primary connection.
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/app_state.hpp"
#include "manager/connect.hpp"
#include "net/client/initiator.hpp"
#include "net/server/serve.hpp"
#include "net/stun/stun.hpp"
#include "tests/support/listening_server.hpp"

namespace ferrant_gui::testing {

using ConnPtr = std::shared_ptr<linkrill::quic::Connection>;

// The server ends of the connections its file service has served.
struct Served {
  std::mutex mutex;
  std::vector<std::weak_ptr<linkrill::proto::Connection>> ends;
  // The next request of this kind ("list" or "read") and path waits.
  struct Hold {
    std::string kind;
    std::string path;
    std::chrono::milliseconds wait;
  };
  std::optional<Hold> hold;
  // Told "holding" and "released" around a held request.
  std::function<void(const std::string&)> notice;

  // Runs on the server's request path: a held request waits there.
  void on_request(const linkrill::proto::Request& r) {
    std::string kind, path;
    if (const auto* list = r.get<linkrill::proto::Request::List>()) kind = "list", path = list->path;
    if (const auto* read = r.get<linkrill::proto::Request::Read>()) kind = "read", path = read->path;
    if (kind.empty()) return;
    std::chrono::milliseconds wait{0};
    {
      std::lock_guard g(mutex);
      if (!hold || hold->kind != kind || hold->path != path) return;
      wait = hold->wait;
      hold.reset();
    }
    if (notice) notice("holding");
    std::this_thread::sleep_for(wait);
    if (notice) notice("released");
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
  // Starts both and points `app` at them; false (with the reason on
  // standard error) when the rendezvous server cannot start.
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

  // {"fingerprint", "docs", "locked"}
  std::string describe() const {
    return nlohmann::json{{"fingerprint", server->fingerprint()}, {"docs", server->docs()}, {"locked", server->locked()}}
        .dump();
  }

  // Whether the manager has a standby connection within 10 s.
  static bool wait_for_standby(ferrant_gui::AppState& state) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!state.connection.with([](const auto& slot) { return slot && slot->standby.has_value(); })) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Once the manager has a standby (10 s at most), closes the server's end
  // of its primary: "dropped", "no-standby" or "no-primary".
  std::string drop_primary(ferrant_gui::AppState& state) {
    if (!wait_for_standby(state)) return "no-standby";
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

}  // namespace ferrant_gui::testing
