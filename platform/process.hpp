// Child processes: start a program with extra environment variables, no
// standard input, and its standard output and standard error as pipes; ask
// without blocking whether it has ended; kill it; reap it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/common/error.hpp"

namespace linkrill::platform {

// An owned file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0], which is the program path
  // Set in the child on top of the inherited environment (replacing a
  // variable of the same name).
  std::vector<std::pair<std::string, std::string>> extra_env;
};

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  int signal = 0;
  bool success() const { return code == 0; }
};

class Child {
 public:
  // Standard input is /dev/null; standard output and standard error are
  // pipes taken with take_stdout()/take_stderr(). The child leads a process
  // group of its own so that kill() also ends whatever it started, and no
  // descriptor of ours other than those three reaches it.
  static Result<Child> spawn(const SpawnRequest& request);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  // A child that was not reaped yet is killed with its group and reaped here.
  ~Child();

  pid_t pid() const { return pid_; }
  std::optional<Fd> take_stdout();
  std::optional<Fd> take_stderr();

  // nullopt while the child runs. An ended child is not reaped here, so
  // kill() can still end the rest of its process group.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child has ended, and reaps it.
  Result<ExitStatus> wait();
  // SIGKILL to the child's process group, also after the child itself has
  // ended (until wait() reaps it); harmless once it was reaped.
  Result<void> kill();

 private:
  Child(pid_t pid, Fd out, Fd err) : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)) {}
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
  std::optional<Fd> stdout_;
  std::optional<Fd> stderr_;
};

// Starts the program (found as find_program does) in a session of its own,
// as a grandchild that belongs to the system from the start: nothing here
// waits for it, kills it or has to reap it, and it never lingers as our
// zombie. Its standard streams are /dev/null. Fails when the program cannot
// be found or started.
Result<void> launch_detached(const SpawnRequest& request);

// Opens `url` in the desktop's browser (xdg-open), detached; the product web
// site of both programs goes through here.
Result<void> open_in_browser(const std::string& url);

// The product web site (a build setting).
std::string_view product_site_url();

// The program as execvp would find it: a name with a slash as it is,
// otherwise the first executable regular file of that name on PATH.
Result<std::filesystem::path> find_program(std::string_view program);

// Drains both pipes together until both end, so that a child filling one of
// them while we wait on the other cannot stall; false as soon as a stream
// would pass `limit` bytes. Closes both.
Result<bool> drain_outputs(Fd out, Fd err, std::string& out_text, std::string& err_text, std::size_t limit);

// Reads `fd` until end of stream or until `max_bytes` are held, whichever
// comes first, then closes it.
Result<std::string> read_up_to(Fd fd, std::size_t max_bytes);

}  // namespace linkrill::platform
