// The test relay as a program, for the lab and the demo. Runs until
// interrupted.
#include <cstdio>
#include <string>

#include "tests/support/relay/relay.hpp"
#include "tests/support/server_program.hpp"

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

constexpr linkrill::testing::ServerProgram kProgram{"linkrill_relay", kUsage};

}  // namespace

int main(int argc, char** argv) {
  using namespace linkrill;
  testing::ServerArgs args;
  // A returned code means the program ends here with it, without starting a relay.
  if (auto exit_code = testing::parse_server_args(kProgram, argc, argv, args)) return *exit_code;
  testing::RelayOptions options;
  // Without --listen the default in RelayOptions stands.
  if (args.listen) options.listen = asio::ip::tcp::endpoint(args.listen->address(), args.listen->port());
  options.directory = args.directory;
  // Has to come before options is moved into the relay, since start generates a fresh identity
  // only when options.identity is not set.
  if (!testing::start_server_program(kProgram, args, options.identity)) return 1;

  Runtime runtime(2);
  auto relay = testing::RelayServer::start(runtime.executor(), std::move(options));
  if (!relay) {
    std::fprintf(stderr, "linkrill_relay: %s\n", relay.error().message().c_str());
    return 1;
  }
  const auto ep = (*relay)->address();
  // An IPv6 address needs brackets, or its own colons would run into the port's: ::1 with port
  // 7443 prints as [::1]:7443.
  const std::string addr = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  // The port is the one really bound, so asking for port 0 prints the port the system chose.
  std::printf("listening %s:%u fingerprint %s\n", addr.c_str(), ep.port(), (*relay)->fingerprint().c_str());
  // Stdout into a pipe is normally fully buffered; without the flush, a script waiting for this
  // line could wait until the program exits.
  std::fflush(stdout);

  testing::wait_for_stop_signal();
  // The relay goes first: its destructor cancels its tasks and waits for them to end, which needs
  // the runtime still running.
  relay->reset();
  runtime.shutdown();
  return 0;
}
