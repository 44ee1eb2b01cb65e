// Tests only: coturn as a real STUN server, started on loopback ports of
// its own and ended with its handle.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "net/stun/stun.hpp"

extern char** environ;

namespace linkrill::stun::testing {

// Listens on 127.0.0.1 and ::1 on one free port; answers binding requests only.
class Coturn {
 public:
  static std::optional<Coturn> start(const std::filesystem::path& dir) {
    std::uint16_t port = free_udp_port();
    std::string p = std::to_string(port);
    std::vector<std::string> args = {"turnserver", "-n", "--stun-only", "-L", "127.0.0.1", "-L", "::1",
                                     "--listening-port", p, "--no-cli", "--no-tls", "--no-dtls",
                                     "--log-file", (dir / "turn.log").string(), "--simple-log",
                                     "--pidfile", (dir / "turn.pid").string(), "--userdb",
                                     (dir / "turndb").string(), "--no-stdout-log"};
    // posix_spawnp takes mutable char pointers and a null end mark. The pointers lead into the
    // strings of args, so args must stay alive and unchanged until the spawn call has returned.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Found through PATH. Success means the process was created, not that it already answers on
    // the port.
    if (::posix_spawnp(&pid, "turnserver", nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    return Coturn(pid, port);
  }
  // Zeroing the source's pid leaves one handle responsible for ending the process.
  Coturn(Coturn&& o) noexcept : pid_(std::exchange(o.pid_, 0)), port_(o.port_) {}
  ~Coturn() {
    // A moved-from handle holds 0, and kill with pid 0 would signal the caller's whole process
    // group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child, so no zombie process stays behind.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::uint16_t port() const { return port_; }

 private:
  Coturn(pid_t pid, std::uint16_t port) : pid_(pid), port_(port) {}
  // Port 0 lets the system choose on IPv4; binding the same number on ::1 then proves it free
  // there too, and asio throws if it is not. Both sockets close on return, which frees the port
  // for the server.
  static std::uint16_t free_udp_port() {
    asio::io_context io;
    asio::ip::udp::socket s(io, SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::udp::socket s6(io, SocketAddr(asio::ip::make_address("::1"), s.local_endpoint().port()));
    return s.local_endpoint().port();
  }
  pid_t pid_;
  std::uint16_t port_;
};

}  // namespace linkrill::stun::testing
