// The test rendezvous server as a program, for the namespace lab and the
// demo. Runs until interrupted.
#include <cstdio>
#include <string>
#include <string_view>

#include "tests/support/rendezvous/rendezvous.hpp"
#include "tests/support/server_program.hpp"

namespace {

// Text only: --legacy-only is handled in main itself, the other options through parse_server_args,
// so a change to an option has to be made in both places.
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

constexpr linkrill::testing::ServerProgram kProgram{"linkrill_rendezvous", kUsage};

}  // namespace

int main(int argc, char** argv) {
  using namespace linkrill;
  testing::RendezvousOptions options;
  testing::ServerArgs args;
  // Claims the one option that is particular to this server. False means the argument was not
  // taken here.
  auto own = [&](std::string_view arg) {
    if (arg != "--legacy-only") return false;
    options.reliable = false;
    return true;
  };
  // A value is the exit code to leave with at once; none means the arguments were accepted and
  // start-up goes on.
  if (auto exit_code = testing::parse_server_args(kProgram, argc, argv, args, own)) return *exit_code;
  if (args.listen) options.listen = *args.listen;
  options.directory = args.directory;
  // Has to come before options is moved into start, since it works on options.identity.
  if (!testing::start_server_program(kProgram, args, options.identity)) return 1;

  Runtime runtime(2);
  auto server = testing::RendezvousServer::start(runtime.executor(), std::move(options));
  if (!server) {
    std::fprintf(stderr, "linkrill_rendezvous: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("listening %s fingerprint %s\n", (*server)->target().c_str(), (*server)->fingerprint().c_str());
  // Stdout is fully buffered when it goes to a pipe or a file, so without the flush a script
  // waiting for the address would see nothing while the server runs.
  std::fflush(stdout);

  testing::wait_for_stop_signal();
  // Stop, release, then shut down: stop waits for a join that runs on the runtime's threads, so
  // the runtime must still be running here.
  const bool ended = (*server)->stop();
  server->reset();
  runtime.shutdown();
  if (!ended) std::fprintf(stderr, "linkrill_rendezvous: tasks still running at exit\n");
  // The exit code is 1 when the tasks did not end within stop's limit, so a script can notice it.
  return ended ? 0 : 1;
}
