// What the test servers' programs (linkrill_rendezvous, linkrill_relay)
// share: their common switches, the identity they may keep, and running
// until SIGINT or SIGTERM.
#pragma once

#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "net/common/log.hpp"
#include "net/common/runtime.hpp"
#include "net/proto/records.hpp"
#include "net/stun/stun.hpp"
#include "net/transport/identity.hpp"

namespace linkrill::testing {

struct ServerProgram {
  const char* name;   // for messages: "linkrill_relay: ..."
  const char* usage;  // printed by --help and after a usage error
};

struct ServerArgs {
  std::optional<stun::SocketAddr> listen;
  std::string identity_dir;
  proto::SignalDirectoryInfo directory{"", 0, false};
};

inline int server_usage_error(const ServerProgram& program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n\n%s", program.name, what.c_str(), program.usage);
  return 2;
}

// Takes --help, --listen, --identity, --cluster-id and --shared-directory;
// `own` may take a program's further switches (true when it did). Gives an
// exit code when the program should end now (0 after --help, 2 on a usage
// error), nothing when it should run.
inline std::optional<int> parse_server_args(const ServerProgram& program, int argc, char** argv, ServerArgs& out,
                                            const std::function<bool(std::string_view)>& own = {}) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      std::fputs(program.usage, stdout);
      return 0;
    } else if (arg == "--listen") {
      if (!value(v)) return server_usage_error(program, "--listen needs ADDR:PORT");
      auto addr = stun::parse_socket_addr(v);
      if (!addr) return server_usage_error(program, "not a numeric ADDR:PORT: " + v);
      out.listen = *addr;
    } else if (arg == "--identity") {
      if (!value(out.identity_dir)) return server_usage_error(program, "--identity needs DIR");
    } else if (arg == "--cluster-id") {
      if (!value(out.directory.cluster_id)) return server_usage_error(program, "--cluster-id needs ID");
    } else if (arg == "--shared-directory") {
      out.directory.shared_directory = true;
    } else if (!own || !own(arg)) {
      return server_usage_error(program, "unknown argument: " + std::string(arg));
    }
  }
  return std::nullopt;
}

// Starts logging and loads the identity kept in `args.identity_dir`, if one
// is named. False (after saying why) when it cannot be loaded.
inline bool start_server_program(const ServerProgram& program, const ServerArgs& args,
                                 std::optional<transport::NodeIdentity>& identity) {
  log::init_logging();
  if (args.identity_dir.empty()) return true;
  auto id = transport::load_or_create_identity(args.identity_dir);
  if (!id) {
    std::fprintf(stderr, "%s: identity: %s\n", program.name, id.error().message().c_str());
    return false;
  }
  identity = std::move(*id);
  return true;
}

// Blocks until SIGINT or SIGTERM.
inline void wait_for_stop_signal() {
  asio::io_context signals_io;
  asio::signal_set signals(signals_io, SIGINT, SIGTERM);
  signals.async_wait([](const std::error_code&, int) {});
  signals_io.run();
}

}  // namespace linkrill::testing
