// Tests only: runs a shell command and captures what it prints, for checks
// against independent tools (openssl, b3sum, ...).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace linkrill::testing {

struct CommandResult {
  int status;
  std::string output;  // stdout and stderr
};

// `s` as one word of a shell command line.
inline std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline CommandResult run_command(const std::string& command) {
  CommandResult r{-1, {}};
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), n);
  r.status = ::pclose(pipe);
  return r;
}

// A tool run beside a test (an independent peer such as openssl s_server),
// ended with its handle. Its stdin is a pipe that stays open and empty: such
// tools stop serving once their input ends, and a test's own stdin may be
// /dev/null. Its stdout and stderr go to files.
class BackgroundProcess {
 public:
  static std::optional<BackgroundProcess> start(std::vector<std::string> args, const std::filesystem::path& out,
                                                const std::filesystem::path& err) {
    int in[2];
    if (args.empty() || ::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (rc != 0) {
      ::close(in[1]);
      return std::nullopt;
    }
    return BackgroundProcess(pid, in[1]);
  }
  BackgroundProcess(BackgroundProcess&& o) noexcept : pid_(std::exchange(o.pid_, 0)), stdin_(std::exchange(o.stdin_, -1)) {}
  BackgroundProcess& operator=(BackgroundProcess&&) = delete;
  ~BackgroundProcess() { stop(); }

  // Ends the tool and waits for it; its files are complete afterwards.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = 0;
    }
    if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
  }

 private:
  BackgroundProcess(pid_t pid, int stdin_fd) : pid_(pid), stdin_(stdin_fd) {}
  pid_t pid_;
  int stdin_;
};

}  // namespace linkrill::testing
