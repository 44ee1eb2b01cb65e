#include "server/data_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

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
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("创建数据目录失败: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return dir;
}

}  // namespace corbel_gui
