/*
 * Starts programs either under a handle or detached. Child::spawn gives the child its own process
 * group and two pipes, whose read ends the caller takes and can pass to drain_outputs() or
 * read_up_to(). try_wait(), wait() and kill() share status_ and reaped_: the first looks at the
 * exit without reaping, the second reaps, and kill() does nothing from then on. launch_detached
 * keeps no handle and reports just whether the program could be started, after find_program has
 * resolved its name.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace linkrill::platform {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the new one is taken over. The self test above
    // keeps a self-move from closing its own descriptor.
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps both ends out of programs that other threads start meanwhile. The read end
  // comes first in the pair, the write end second.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "创建管道失败"));
  return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

// The inherited environment with `extra` set on top.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // An inherited entry of the same name is left out, since getenv in the child would otherwise
    // find it before the new one.
    for (const auto& [key, value] : extra) replaced = replaced || key == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [key, value] : extra) out.push_back(key + "=" + value);
  return out;
}

// The pointers reach into `texts`, which has to outlive them unchanged. The null at the end is how
// exec finds the length.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// An exit with 3 sets code to 3, a death by SIGKILL sets signal to 9, and the other field keeps
// its default.
ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

// RAII for the spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<Child> Child::spawn(const SpawnRequest& request) {
  LR_TRY_ASSIGN(auto out_pipe, make_pipe());
  LR_TRY_ASSIGN(auto err_pipe, make_pipe());

  SpawnSetup s;
  int rc = 0;
  // Each step runs only while rc is 0, so rc holds the first failure and the later calls are
  // skipped.
  rc = rc ? rc : posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  rc = rc ? rc : posix_spawn_file_actions_adddup2(&s.actions, out_pipe.second.get(), 1);
  rc = rc ? rc : posix_spawn_file_actions_adddup2(&s.actions, err_pipe.second.get(), 2);
  // The actions run in the order added: the write ends must be duplicated to 1 and 2 before
  // everything from 3 up is closed.
  rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  // Signals we ignore or block (SIGPIPE above all) must not stay so in the child.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  rc = rc ? rc : posix_spawnattr_setsigmask(&s.attr, &none);
  rc = rc ? rc : posix_spawnattr_setsigdefault(&s.attr, &defaults);
  // Group 0 means a new group whose id equals the child's pid, which lets kill() reach its
  // descendants in that group through -pid_.
  rc = rc ? rc : posix_spawnattr_setpgroup(&s.attr, 0);
  rc = rc ? rc
          : posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETSIGDEF);
  // These functions return the error number, so rc is used here and not errno.
  if (rc != 0) return fail(Error::from_errno(rc, "准备子进程失败"));

  std::string program = request.program.string();
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_texts = child_environment(request.extra_env);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return fail(Error::from_errno(rc, "启动子进程 " + program + " 失败"));
  // Our copies of the write ends must go, or the readers never see the end.
  return Child(pid, std::move(out_pipe.first), std::move(err_pipe.first));
}

Result<void> open_in_browser(const std::string& url) { return launch_detached({"xdg-open", {url}, {}}); }

std::string_view product_site_url() { return LINKRILL_SITE_URL; }

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      status_(other.status_),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
  // A moved-from optional still counts as holding a value, so it has to be emptied.
  other.stdout_.reset();
  other.stderr_.reset();
}

Child::~Child() {
  // The kill comes first, or the wait could block for as long as the child runs; the wait then
  // removes the zombie.
  if (pid_ > 0 && !reaped_) {
    (void)kill();
    (void)wait();
  }
}

std::optional<Fd> Child::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<Fd> Child::take_stderr() { return std::exchange(stderr_, std::nullopt); }

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  // Looked at, not reaped: the leader stays a zombie, so its process group
  // id cannot be reused and kill() still reaches what it left running.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(Error::from_errno(errno, "查询子进程状态失败"));
  // WNOHANG also succeeds when nothing has ended; si_pid at 0 is what tells a running child.
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  ExitStatus st;
  // For the other endings, killed or dumped core, si_status holds the signal number.
  if (info.si_code == CLD_EXITED)
    st.code = info.si_status;
  else
    st.signal = info.si_status;
  status_ = st;
  return status_;
}

Result<ExitStatus> Child::wait() {
  if (reaped_) return *status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(Error::from_errno(errno, "等待子进程失败"));
  reaped_ = true;
  // A status that try_wait() has already handed out is kept, so both report the same one.
  if (!status_) status_ = decode_status(st);
  return *status_;
}

Result<void> Child::kill() {
  // Once reaped, the pid may belong to a stranger. A pid_ of 0 would even signal our own group.
  if (reaped_ || pid_ <= 0) return {};
  if (::kill(-pid_, SIGKILL) == 0) return {};
  // The group may be gone while the leader is not reaped yet (a zombie).
  if (::kill(pid_, SIGKILL) == 0 || errno == ESRCH) return {};
  return fail(Error::from_errno(errno, "结束子进程失败"));
}

Result<std::string> read_up_to(Fd fd, std::size_t max_bytes) {
  std::string out;
  char buf[16384];
  while (out.size() < max_bytes) {
    // The last read is cut to what remains: with a limit of 20000 and 16384 bytes read, it asks
    // for 3616. Longer output is cut off without an error.
    std::size_t want = std::min(sizeof buf, max_bytes - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "读取子进程输出失败"));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> launch_detached(const SpawnRequest& request) {
  LR_TRY_ASSIGN(std::filesystem::path found, find_program(request.program.string()));
  // Everything the children use is made before the fork: between fork and
  // exec only async-signal-safe calls may run.
  std::string program = found.string();
  // argv[0] stays the name as requested, while execve gets the resolved path.
  std::vector<std::string> argv_texts{request.program.string()};
  argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_texts = child_environment(request.extra_env);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);
  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return fail(Error::from_errno(errno, "打开 /dev/null 失败"));
  // The grandchild reports a failed exec here; a successful exec closes it.
  LR_TRY_ASSIGN(auto report, make_pipe());
  sigset_t none;
  sigemptyset(&none);

  const pid_t middle = ::fork();
  if (middle < 0) return fail(Error::from_errno(errno, "启动子进程 " + program + " 失败"));
  if (middle == 0) {
    const pid_t grandchild = ::fork();
    // The middle process leaves at once, so the grandchild is adopted by another process and does
    // not become our zombie.
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    // Away from our terminal and process group: a signal meant for us
    // does not reach it.
    ::setsid();
    for (int fd = 0; fd < 3; ++fd) ::dup2(null.get(), fd);
    // No descriptor of ours reaches the program; the report pipe stays
    // open until the exec.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across exec, so they are put back to their defaults first.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    const int err = errno;
    [[maybe_unused]] auto n = ::write(report.second.get(), &err, sizeof err);
    ::_exit(127);
  }
  // While our copy of the write end is open, the read below would not see the end after a
  // successful exec.
  report.second.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n = 0;
  do {
    n = ::read(report.first.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  // A full int arrives only from a failed exec; success closes the pipe and gives 0 bytes. A
  // failed second fork also gives 0 bytes and shows in the exit status below.
  if (n == static_cast<ssize_t>(sizeof err)) return fail(Error::from_errno(err, "启动子进程 " + program + " 失败"));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(ErrorKind::Other, "启动子进程 " + program + " 失败");
  return {};
}

Result<std::filesystem::path> find_program(std::string_view program) {
  if (program.empty()) return fail(Error::from_errno(ENOENT));
  // A name with a slash is a path and comes back unchecked, so a missing file shows up at the
  // exec.
  if (program.find('/') != std::string_view::npos) return std::filesystem::path(program);
  const char* env = std::getenv("PATH");
  std::string_view search = env != nullptr && *env != '\0' ? env : "/usr/local/bin:/usr/bin:/bin";
  int last_error = ENOENT;
  while (true) {
    std::size_t colon = search.find(':');
    std::string_view dir = search.substr(0, colon);
    // An empty element means the current folder: "/a::/b" tries "/a", "." and "/b" in turn.
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      // The search goes on, but if nothing better turns up, the error says that access was denied
      // and not that the file is missing.
      last_error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return fail(Error::from_errno(last_error));
}

Result<bool> drain_outputs(Fd out, Fd err, std::string& out_text, std::string& err_text, std::size_t limit) {
  // Both pipes are watched together: reading one to its end first could leave the child blocked on
  // the other once that is full.
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  std::string* texts[2] = {&out_text, &err_text};
  int open = 2;
  char buf[16384];
  while (open > 0) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // poll skips negative descriptors, so the finished stream drops out while the other goes
        // on. The Fd parameters close both on return.
        fds[i].fd = -1;
        --open;
        continue;
      }
      // The limit holds for each stream by itself, and the piece that would pass it is not added:
      // with a limit of 20000 and 16384 bytes kept, 4000 more return false.
      if (texts[i]->size() + static_cast<std::size_t>(n) > limit) return false;
      texts[i]->append(buf, static_cast<std::size_t>(n));
    }
  }
  return true;
}

}  // namespace linkrill::platform
