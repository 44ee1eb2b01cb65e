// The test rendezvous server as a program, for the namespace lab and the
// demo. Runs until interrupted.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <asio/signal_set.hpp>

#include "net/common/log.hpp"
#include "net/stun/stun.hpp"
#include "net/transport/identity.hpp"
#include "tests/support/rendezvous/rendezvous.hpp"

namespace {

constexpr const char* kUsage =
    "usage: linkrill_rendezvous [--listen ADDR:PORT] [--identity DIR] [--cluster-id ID]\n"
    "                           [--shared-directory] [--legacy-only]\n"
    "\n"
    "A rendezvous server for tests and the lab. It listens for QUIC on ADDR:PORT\n"
    "(default 127.0.0.1:0; a numeric address), admits any node presenting a\n"
    "certificate, relays legacy and reliable signals and answers the directory\n"
    "requests. On start it prints one line:\n"
    "  listening <address> fingerprint <64 hex digits>\n"
    "and then runs until SIGINT or SIGTERM.\n"
    "\n"
    "  --listen ADDR:PORT    where to listen (\"[::1]:7000\", \"10.0.0.1:7000\", ...)\n"
    "  --identity DIR        keep the server's identity in DIR (created when empty),\n"
    "                        so its fingerprint survives restarts; default: a new\n"
    "                        identity on every start\n"
    "  --cluster-id ID       cluster id of the directory information (default empty)\n"
    "  --shared-directory    directory information says the directory is shared\n"
    "  --legacy-only         capabilities say legacy signalling only (version 1)\n"
    "  --help                this text\n"
    "\n"
    "Example: linkrill_rendezvous --listen 127.0.0.1:7000 --identity /tmp/rdv\n";

int usage_error(const std::string& what) {
  std::fprintf(stderr, "linkrill_rendezvous: %s\n\n%s", what.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace linkrill;
  testing::RendezvousOptions options;
  std::string identity_dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--listen") {
      if (!value(v)) return usage_error("--listen needs ADDR:PORT");
      auto addr = stun::parse_socket_addr(v);
      if (!addr) return usage_error("not a numeric ADDR:PORT: " + v);
      options.listen = *addr;
    } else if (arg == "--identity") {
      if (!value(identity_dir)) return usage_error("--identity needs DIR");
    } else if (arg == "--cluster-id") {
      if (!value(options.directory.cluster_id)) return usage_error("--cluster-id needs ID");
    } else if (arg == "--shared-directory") {
      options.directory.shared_directory = true;
    } else if (arg == "--legacy-only") {
      options.reliable = false;
    } else {
      return usage_error("unknown argument: " + std::string(arg));
    }
  }
  log::init_logging();
  if (!identity_dir.empty()) {
    auto id = transport::load_or_create_identity(identity_dir);
    if (!id) {
      std::fprintf(stderr, "linkrill_rendezvous: identity: %s\n", id.error().message().c_str());
      return 1;
    }
    options.identity = std::move(*id);
  }

  Runtime runtime(2);
  auto server = testing::RendezvousServer::start(runtime.executor(), std::move(options));
  if (!server) {
    std::fprintf(stderr, "linkrill_rendezvous: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("listening %s fingerprint %s\n", (*server)->target().c_str(), (*server)->fingerprint().c_str());
  std::fflush(stdout);

  asio::io_context signals_io;
  asio::signal_set signals(signals_io, SIGINT, SIGTERM);
  signals.async_wait([](const std::error_code&, int) {});
  signals_io.run();
  const bool ended = (*server)->stop();
  server->reset();
  runtime.shutdown();
  if (!ended) std::fprintf(stderr, "linkrill_rendezvous: tasks still running at exit\n");
  return ended ? 0 : 1;
}
