#include "net/common/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace linkrill {

namespace {

namespace fs = std::filesystem;

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// $<xdg> when set, else <home>/<fallback>; XDG values must be absolute.
Result<fs::path> xdg_folder(const char* xdg, const char* fallback) {
  if (const char* value = env(xdg); value != nullptr && fs::path(value).is_absolute()) return fs::path(value);
  const char* home = env("HOME");
  if (home == nullptr) return fail(ErrorKind::NotFound, "HOME is not set");
  return fs::path(home) / fallback;
}

}  // namespace

Result<fs::path> program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_error_code(ec, "cannot determine the program's path"));
  fs::path dir = exe.parent_path();
  if (dir.empty()) return fail(ErrorKind::NotFound, "the program's path has no parent folder");
  return dir;
}

Result<fs::path> env_folder(std::string_view name) {
  std::string key(name);
  if (const char* value = env(key.c_str())) return fs::path(value);
  if (name == "ProgramData") return fs::path("/var/lib");
  if (name == "ProgramFiles") return fs::path("/opt");
  if (name == "LOCALAPPDATA") return xdg_folder("XDG_DATA_HOME", ".local/share");
  return fail(ErrorKind::NotFound, "environment variable " + key + " is not set");
}

bool root_alone_writes(const fs::path& dir) {
  if (!dir.is_absolute()) return false;
  // The folders the kernel walks, not the text: each component is opened
  // from the one before without following a link, and ".." is refused
  // (through /dev/fd or /proc it can lead anywhere while the text looks
  // like a root folder). A path that passes resolves to what was checked,
  // and no one else can change any folder on the way afterwards.
  std::vector<std::string> parts;
  for (const auto& part : dir.relative_path()) {
    const std::string name = part.string();
    if (name == "..") return false;
    if (!name.empty() && name != ".") parts.push_back(name);
  }
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t i = 0; ok && i <= parts.size(); ++i) {
    if (i > 0) {
      int next = ::openat(fd, parts[i - 1].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(fd);
      fd = next;
      if (fd < 0) return false;
    }
    struct stat st {};
    const bool last = i == parts.size();
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
      ok = false;
    } else {
      bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
      if (others_write && (last || (st.st_mode & S_ISVTX) == 0)) ok = false;
    }
  }
  ::close(fd);
  return ok;
}

fs::path program_data_folder(const char* value, bool for_root) {
  if (value == nullptr || *value == '\0') return "/var/lib";
  fs::path folder(value);
  if (for_root && !root_alone_writes(folder)) return "/var/lib";
  return folder;
}

Result<fs::path> roaming_app_data() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

}  // namespace linkrill
