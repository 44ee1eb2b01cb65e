#include "server/data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "net/common/paths.hpp"

namespace corbel_gui {

namespace fs = std::filesystem;

fs::path data_dir_path() {
  // ProgramData always has a default, so this cannot fail.
  auto base = linkrill::env_folder("ProgramData");
  return (base ? *base : fs::path("/var/lib")) / "VANTREL";
}

void distrust_callers_program_data() {
  if (::geteuid() != 0) return;
  const char* value = std::getenv("ProgramData");
  if (value != nullptr && linkrill::program_data_folder(value, true) != fs::path(value)) ::unsetenv("ProgramData");
  // The service runs as root from the installed program: a folder the
  // caller could change would let them replace it.
  const char* programs = std::getenv("ProgramFiles");
  if (programs != nullptr && *programs != '\0' && !linkrill::root_alone_writes(programs)) ::unsetenv("ProgramFiles");
}

std::expected<fs::path, std::string> ensure_data_dir() {
  std::error_code ec;
  return ensure_data_dir(ec);
}

std::expected<fs::path, std::string> ensure_data_dir(std::error_code& ec) {
  fs::path dir = data_dir_path();
  (void)fs::symlink_status(dir, ec);
  if (!ec) return dir;
  // Made one folder at a time, each 0755 whatever the umask: the window
  // reads in it as an ordinary user.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    std::error_code e;
    if (fs::symlink_status(p, e).type() != fs::file_type::not_found) break;
    missing.push_back(p);
  }
  ec.clear();
  for (auto it = missing.rbegin(); it != missing.rend() && !ec; ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) ec.assign(errno, std::generic_category());
    else if (::chmod(it->c_str(), 0755) != 0) ec.assign(errno, std::generic_category());
  }
  if (!ec && missing.empty()) (void)fs::symlink_status(dir, ec);
  if (ec) return std::unexpected("创建数据目录失败: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return dir;
}

}  // namespace corbel_gui
