// The test relay as a program, for the lab and the demo. Runs until
// interrupted.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <asio/signal_set.hpp>

#include "net/common/log.hpp"
#include "net/stun/stun.hpp"
#include "net/transport/identity.hpp"
#include "tests/support/relay/relay.hpp"

namespace {

constexpr const char* kUsage =
    "usage: linkrill_relay [--listen ADDR:PORT] [--identity DIR] [--cluster-id ID]\n"
    "                      [--shared-directory]\n"
    "\n"
    "An HTTPS signalling relay for tests and the lab. It listens for TLS on\n"
    "ADDR:PORT (default 127.0.0.1:0; a numeric address), takes one signed\n"
    "request per connection (POST /v1/control), keeps leases, stores reliable\n"
    "signals for polling and answers with signed replies. On start it prints:\n"
    "  listening <address> fingerprint <64 hex digits>\n"
    "and then runs until SIGINT or SIGTERM. Nodes pin it by that fingerprint.\n"
    "\n"
    "  --listen ADDR:PORT    where to listen (\"127.0.0.1:7443\", \"[::1]:7443\", ...)\n"
    "  --identity DIR        keep the relay's identity in DIR (created when empty)\n"
    "  --cluster-id ID       cluster id of the directory information (default empty)\n"
    "  --shared-directory    directory information says the directory is shared\n"
    "  --help                this text\n";

int usage_error(const std::string& what) {
  std::fprintf(stderr, "linkrill_relay: %s\n\n%s", what.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace linkrill;
  testing::RelayOptions options;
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
      options.listen = asio::ip::tcp::endpoint(addr->address(), addr->port());
    } else if (arg == "--identity") {
      if (!value(identity_dir)) return usage_error("--identity needs DIR");
    } else if (arg == "--cluster-id") {
      if (!value(options.directory.cluster_id)) return usage_error("--cluster-id needs ID");
    } else if (arg == "--shared-directory") {
      options.directory.shared_directory = true;
    } else {
      return usage_error("unknown argument: " + std::string(arg));
    }
  }
  log::init_logging();
  if (!identity_dir.empty()) {
    auto id = transport::load_or_create_identity(identity_dir);
    if (!id) {
      std::fprintf(stderr, "linkrill_relay: identity: %s\n", id.error().message().c_str());
      return 1;
    }
    options.identity = std::move(*id);
  }

  Runtime runtime(2);
  auto relay = testing::RelayServer::start(runtime.executor(), std::move(options));
  if (!relay) {
    std::fprintf(stderr, "linkrill_relay: %s\n", relay.error().message().c_str());
    return 1;
  }
  const auto ep = (*relay)->address();
  const std::string addr = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  std::printf("listening %s:%u fingerprint %s\n", addr.c_str(), ep.port(), (*relay)->fingerprint().c_str());
  std::fflush(stdout);

  asio::io_context signals_io;
  asio::signal_set signals(signals_io, SIGINT, SIGTERM);
  signals.async_wait([](const std::error_code&, int) {});
  signals_io.run();
  relay->reset();
  runtime.shutdown();
  return 0;
}
