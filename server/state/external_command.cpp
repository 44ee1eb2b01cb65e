#include "server/state/external_command.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/process.hpp"
#include "server/state/text.hpp"

namespace corbel_gui {

using linkrill::Error;
using linkrill::ErrorKind;
using linkrill::fail;
using linkrill::Result;
using linkrill::platform::Child;
using linkrill::platform::Fd;

namespace {

// The program as execvp would find it: a name with a slash as it is,
// otherwise the first executable regular file of that name on PATH.
Result<std::filesystem::path> find_program(std::string_view program) {
  if (program.empty()) return fail(Error::from_errno(ENOENT));
  if (program.find('/') != std::string_view::npos) return std::filesystem::path(program);
  const char* env = std::getenv("PATH");
  std::string_view search = env != nullptr && *env != '\0' ? env : "/usr/local/bin:/usr/bin:/bin";
  int last_error = ENOENT;
  while (true) {
    std::size_t colon = search.find(':');
    std::string_view dir = search.substr(0, colon);
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      last_error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return fail(Error::from_errno(last_error));
}

// Drains both pipes together, so that a tool filling one of them while we
// wait on the other cannot stall; false when a stream passed the limit.
Result<bool> drain(Fd out, Fd err, std::string& out_text, std::string& err_text) {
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
        fds[i].fd = -1;
        --open;
        continue;
      }
      if (texts[i]->size() + static_cast<std::size_t>(n) > kCommandOutputLimit) return false;
      texts[i]->append(buf, static_cast<std::size_t>(n));
    }
  }
  return true;
}

std::string trimmed(std::string text) { return std::string(trim_unicode_space(text)); }

}  // namespace

Result<std::string> run_hidden_command(std::string_view program, const std::vector<std::string>& args) {
  const std::string name(program);
  // The system's own text, without the layers that spawning adds.
  auto start_failed = [&](const Error& error) {
    const Error* root = &error;
    while (root->cause() != nullptr) root = root->cause();
    return fail(error.kind(), "执行 " + name + " 失败: " + root->text());
  };
  auto path = find_program(program);
  if (!path) return start_failed(path.error());
  auto child = Child::spawn({.program = *path, .args = args, .extra_env = {}});
  if (!child) return start_failed(child.error());

  std::string out, err;
  auto drained = drain(*child->take_stdout(), *child->take_stderr(), out, err);
  if (!drained || !*drained) {
    (void)child->kill();
    (void)child->wait();
    if (!drained) return fail(drained.error().context(name + " 失败"));
    return fail(ErrorKind::InvalidData,
                name + " 失败: 输出超过 " + std::to_string(kCommandOutputLimit) + " 字节");
  }
  auto status = child->wait();
  if (!status) return fail(status.error().context(name + " 失败"));
  if (!status->success()) return fail(ErrorKind::Other, name + " 失败: " + trimmed(utf8_lossy(err)));
  return utf8_lossy(out);
}

}  // namespace corbel_gui
