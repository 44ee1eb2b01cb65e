// A manager's whole visit to a file server, for tests, the lab peer and the
// benchmarks: a fresh node and rendezvous link, one punch round to the
// server, the server-number check, then optionally a listing and a read
// whose BLAKE3 is checked. Nothing is left on disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/client/session.hpp"
#include "net/common/error.hpp"
#include "net/common/task.hpp"
#include "net/config/config.hpp"
#include "net/signaling/quic_link.hpp"

namespace linkrill::node {
class PeerNode;
}

namespace linkrill::testing {

struct ManagerRound {
  // The rendezvous server with its pin, and the STUN servers.
  config::NetworkConfig config;
  std::string peer;
  // The certificate the server must present; the peer when empty.
  std::string expect;
  // Listed when not empty.
  std::string list;
  // Read and checked against `digest` when not empty.
  std::string read;
  std::string digest;
  std::uint32_t round = 1;
};

struct ManagerRoundReport {
  std::chrono::milliseconds connected{0};  // from the start to the checked connection
  // The stages of the connect, one after the other: identity and node,
  // rendezvous link, punch round, server-number check.
  std::chrono::microseconds node{0}, link{0}, punch{0}, check{0};
  std::string remote;
  std::chrono::milliseconds listed{0};  // from the start to the listing
  std::size_t entries = 0;
  std::vector<std::string> names;
  std::uint64_t read_bytes = 0;
  std::chrono::milliseconds read_time{0};
};

// The rendezvous link, pinned, with the same STUN servers for gathering,
// prediction and confirming a router mapping.
config::NetworkConfig manager_config(const config::SocketAddr& rendezvous, const std::string& rendezvous_fingerprint,
                                     const std::vector<config::SocketAddr>& stun);

// A manager whose connection to the server stays open: its node, its
// rendezvous link and the checked session.
struct ManagerConnection {
  std::shared_ptr<node::PeerNode> node;
  signaling::SignalingLink link;
  client::Session session;
};

// The connect part of a round (node, link, punch round, server-number
// check), the connection left open; `report` gets the stages.
Task<Result<ManagerConnection>> connect_manager(ManagerRound round, ManagerRoundReport& report,
                                                std::function<void(const std::string&)> say = {},
                                                std::vector<std::weak_ptr<void>>* made = nullptr);
// Another punch round and check over the same node and link, as a manager
// whose connection ended does; `m.session` becomes the new one.
Task<Result<void>> reconnect_manager(ManagerConnection& m, ManagerRound round);
// The listing and the checked read of `round` over `session`; times from `t0`.
Task<Result<void>> list_and_read(client::Session session, ManagerRound round, ManagerRoundReport& report,
                                 std::chrono::steady_clock::time_point t0,
                                 std::function<void(const std::string&)> say = {});

// `say` gets the progress lines ("stages <node> <link> <punch> <check>" in
// milliseconds, "connected <ms> <remote>", "listed <n>", "read <bytes> <ms>",
// "closed") as they happen; `made` (when given) the
// node and socket of the round, to wait for them to be gone.
Task<Result<ManagerRoundReport>> run_manager_round(ManagerRound round,
                                                   std::function<void(const std::string&)> say = {},
                                                   std::vector<std::weak_ptr<void>>* made = nullptr);

}  // namespace linkrill::testing
