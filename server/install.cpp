#include "server/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "net/common/log.hpp"
#include "net/common/paths.hpp"
#include "net/config/config.hpp"
#include "platform/updater/updater.hpp"
#include "server/elevation.hpp"
#include "server/service.hpp"
#include "server/service_control.hpp"
#include "server/state/folder.hpp"
#include "server/state/protection.hpp"
#include "server/state/service_log.hpp"
#include "server/state/status.hpp"
#include "server/updates.hpp"

namespace corbel_gui {

namespace sm = linkrill::service_manager;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kVersionFileLimit = 256;

std::string os_error(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
}

std::unexpected<std::string> sc_failed(std::string_view prefix, const sm::ScError& e) {
  return std::unexpected(std::string(prefix) + e.message());
}

auto install_logger() { return linkrill::log::get("corbel_gui::install"); }

// Extended access lists would grant more than the mode shows.
int drop_acls(int fd, bool folder) {
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (!folder && std::string_view(name) == "system.posix_acl_default") continue;
    if (::fremovexattr(fd, name) != 0 && errno != ENODATA && errno != ENOTSUP) return errno;
  }
  return 0;
}

// Root owns the program folder; everyone may read and run what is in it.
Outcome protect_program_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  if (err == 0 && ::fchown(fd, 0, 0) != 0) err = errno;
  if (err == 0 && ::fchmod(fd, 0755) != 0) err = errno;
  if (err == 0) err = drop_acls(fd, true);
  if (fd >= 0) ::close(fd);
  if (err != 0) return std::unexpected("保护服务目录失败: " + os_error(err));
  return {};
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

Outcome copy_fd_to_sibling(int in, const fs::path& target, unsigned mode, bool root_owned, std::string_view bytes) {
  fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()));
  ::unlink(tmp.c_str());
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return std::unexpected(os_error(errno));
  int err = 0;
  auto write_all = [&](const char* p, std::size_t n) {
    while (n > 0 && err == 0) {
      ssize_t w = ::write(out, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) err = w < 0 ? errno : EIO;
      else p += w, n -= static_cast<std::size_t>(w);
    }
  };
  if (in < 0) {
    write_all(bytes.data(), bytes.size());
  } else {
    char buf[1 << 16];
    while (err == 0) {
      ssize_t r = ::read(in, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) err = errno;
      if (r <= 0) break;
      write_all(buf, static_cast<std::size_t>(r));
    }
  }
  if (err == 0 && root_owned && ::fchown(out, 0, 0) != 0) err = errno;
  if (err == 0 && ::fchmod(out, mode) != 0) err = errno;
  if (err == 0) err = drop_acls(out, false);
  if (err == 0 && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  }
  if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Writes `bytes` to `target` through a flushed temporary sibling.
Outcome publish_text(const fs::path& target, std::string_view bytes, unsigned mode, bool root_owned) {
  return copy_fd_to_sibling(-1, target, mode, root_owned, bytes);
}

fs::path version_file(const fs::path& installed) { return installed.parent_path() / kInstalledVersionName; }

// The version the installed program was installed as; nothing when unknown.
std::optional<std::string> installed_version(const fs::path& installed) {
  std::ifstream in(version_file(installed), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  if (text.size() > kVersionFileLimit) return std::nullopt;
  return text;
}

// Fails when the installed program is of a newer version than this one.
Outcome refuse_downgrade(const fs::path& installed) {
  namespace up = linkrill::platform::updater;
  auto text = installed_version(installed);
  if (!text) return {};
  auto theirs = up::parse_version(*text);
  auto ours = up::parse_version(kProgramVersion);
  if (!theirs || !ours || up::compare_versions(*theirs, *ours) <= 0) return {};
  return std::unexpected("已安装的服务程序版本较新（" + *text + "），不会降级到 " + std::string(kProgramVersion));
}

// Whether two files hold the same bytes, read block by block: the program
// is large, and neither copy needs to be held whole. Empty when either
// cannot be read.
std::optional<bool> same_contents(const fs::path& a, const fs::path& b) {
  std::error_code ec_a, ec_b;
  const auto size_a = fs::file_size(a, ec_a);
  const auto size_b = fs::file_size(b, ec_b);
  if (ec_a || ec_b) return std::nullopt;
  if (size_a != size_b) return false;
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  if (!in_a || !in_b) return std::nullopt;
  constexpr std::size_t kBlock = 1 << 20;
  std::string block_a(kBlock, '\0'), block_b(kBlock, '\0');
  for (;;) {
    in_a.read(block_a.data(), kBlock);
    in_b.read(block_b.data(), kBlock);
    if (in_a.bad() || in_b.bad()) return std::nullopt;
    const auto got = in_a.gcount();
    if (got != in_b.gcount()) return false;
    if (got == 0) return true;
    if (std::memcmp(block_a.data(), block_b.data(), static_cast<std::size_t>(got)) != 0) return false;
  }
}

// The service cannot go online without a rendezvous server: said at the
// install, on standard error and in the service log the window shows, not
// only in the status file once a share exists.
void warn_without_rendezvous_server(const fs::path& data, const fs::path& installed) {
  namespace config = linkrill::config;
  const auto cfg = config::load_config_with_fallback(config::ConfigLocations{installed.parent_path(), data.parent_path()});
  if (cfg.has_rendezvous_servers()) return;
  const std::string text(kTextNoRendezvousServer);
  std::fprintf(stderr, "%s\n", text.c_str());
  install_logger()->warn("{}", text);
  service_log::RotatingLogWriter log(data / service_log::kLogFileName);
  (void)log.write_line(service_log::format_log_line(std::chrono::system_clock::now(), spdlog::level::warn, text));
}

// Before anything is touched: an ordinary user's run would otherwise fail
// half way with whatever step first needs root, and say nothing of root.
Outcome need_root() {
  if (::geteuid() != 0) return std::unexpected(std::string(kTextMaintenanceNeedsRoot));
  return {};
}

}  // namespace

InstallSettings& install_settings() {
  static InstallSettings s;
  return s;
}

fs::path installed_program_path() {
  auto base = linkrill::env_folder("ProgramFiles");
  return (base ? *base : fs::path("/opt")) / kProgramFolderName / kInstalledProgramName;
}

sm::ServiceConfig service_info(const fs::path& installed_program) {
  sm::ServiceConfig c;
  c.name = kServiceName;
  c.display_name = kServiceDisplayName;
  c.service_type = sm::kServiceOwnProcess;
  c.start_type = sm::kStartAuto;
  c.error_control = sm::kErrorNormal;
  c.program = installed_program;
  c.args = {"--service"};
  return c;
}

sm::FailureActions service_failure_actions() {
  using namespace std::chrono_literals;
  return sm::FailureActions{60s, {sm::FailureAction{sm::FailureActionType::Restart, 30s}}};
}

Outcome publish_file(const fs::path& source, const fs::path& target, unsigned mode, bool root_owned) {
  // Copying a file onto itself would truncate it first.
  if (same_file(source, target)) return {};
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(os_error(errno));
  auto r = copy_fd_to_sibling(in, target, mode, root_owned, {});
  ::close(in);
  return r;
}

Outcome copy_service_components(const fs::path& source, const fs::path& target) {
  const fs::path folder = target.parent_path();
  if (folder.empty()) return std::unexpected(std::string("服务目录不可用"));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("创建服务目录失败: " + os_error(ec.value()));
  if (auto r = protect_program_folder(folder); !r) return r;
  if (auto r = publish_file(source, target, 0755, true); !r) return std::unexpected("复制服务组件失败: " + r.error());
  if (auto r = publish_text(version_file(target), std::string(kProgramVersion) + "\n", 0644, true); !r)
    return std::unexpected("复制服务组件失败: " + r.error());
  install_logger()->info("服务组件已就位: {}", target.string());
  return {};
}

Outcome publish_share_config() {
  auto dir = linkrill::program_dir();
  if (!dir) return std::unexpected("无法定位程序: " + dir.error().message());
  const fs::path source = *dir / "config.json";
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(source, ec))) return {};
  auto data = ensure_data_dir();
  if (!data) return std::unexpected(data.error());
  auto folder = folder::open_data_folder(*data);
  if (!folder) return std::unexpected("发布共享配置失败: " + folder.error().message());
  const fs::path target = *data / "config.json";
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected("发布共享配置失败: " + os_error(errno));
  // The window and the service read it, whatever our umask.
  int err = folder::replace_file_at(folder->get(), "config.json", 0644, true, [in](int out) {
    char buf[1 << 16];
    for (;;) {
      ssize_t r = ::read(in, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return r < 0 ? errno : 0;
      for (ssize_t done = 0; done < r;) {
        ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(r - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? errno : EIO;
        done += w;
      }
    }
  });
  ::close(in);
  if (err != 0) return std::unexpected("发布共享配置失败: " + os_error(err));
  install_logger()->info("共享配置已发布: {}", target.string());
  return {};
}

// Inbound traffic is not filtered per program on this platform, so there is
// no rule to add or remove; the steps stay where the install expects them.
Outcome install_firewall_rule(const fs::path&) {
  remove_firewall_rule();
  return {};
}
void remove_firewall_rule() {}

Outcome install_service() {
  if (auto r = need_root(); !r) return r;
  auto data = ensure_data_dir();
  if (!data) return std::unexpected(data.error());
  if (auto r = protection::harden_data_dir(*data); !r) return std::unexpected(r.error().message());
  const fs::path installed = installed_program_path();
  auto was_running = stop_for_maintenance(kInstallStopBudget);
  if (!was_running) return std::unexpected(was_running.error());

  auto work = [&]() -> Outcome {
    auto exe = running_executable_path();
    if (!exe) return std::unexpected(exe.error());
    if (auto r = copy_service_components(*exe, installed); !r) return r;
    if (auto r = publish_share_config(); !r) return r;
    warn_without_rendezvous_server(*data, installed);
    auto scm = sm::ScManager::connect(sm::access::kManagerConnect | sm::access::kManagerCreateService);
    if (!scm) return sc_failed("连接服务管理器失败: ", scm.error());
    const uint32_t rights = sm::access::kChangeConfig | sm::access::kStart | sm::access::kWriteDac;
    auto h = scm->open_service(kServiceName, rights);
    if (!h && h.error().code == sm::code::kServiceDoesNotExist) {
      h = scm->create_service(service_info(installed), rights);
      if (!h) return sc_failed("注册服务失败: ", h.error());
    } else if (!h) {
      return sc_failed("打开现有服务失败: ", h.error());
    }
    if (auto r = h->change_config(service_info(installed)); !r) return sc_failed("更新服务配置失败: ", r.error());
    (void)h->change_failure_actions(service_failure_actions());
    if (auto r = install_firewall_rule(installed); !r) return r;
    // Without it ordinary users could not start or stop the service from
    // the window, so a failure here is the install's.
    if (auto r = h->set_security(install_settings().security); !r) return sc_failed("设置服务访问权限失败: ", r.error());
    auto state = query_service_state();
    if (!state) return std::unexpected(state.error());
    if (*state != ServiceState::Running) return start_service();
    return {};
  };
  return finish_maintenance(*was_running, work());
}

Outcome uninstall_service() {
  if (auto r = need_root(); !r) return r;
  auto lock = lock_for_maintenance();
  if (!lock) return std::unexpected(lock.error());
  auto state = query_service_state();
  if (!state) return std::unexpected(state.error());
  if (!*state) return {};
  // Every right the whole removal needs, before anything is stopped: the
  // service's stop and delete, and the program folder's removal.
  auto scm = sm::ScManager::connect(sm::access::kManagerConnect);
  if (!scm) return sc_failed("连接服务管理器失败: ", scm.error());
  auto h = scm->open_service(kServiceName, sm::access::kDelete | sm::access::kStop | sm::access::kQueryStatus);
  if (!h) return sc_failed("打开服务失败: ", h.error());
  const fs::path folder = installed_program_path().parent_path();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder, ec)) && ::access(folder.parent_path().c_str(), W_OK) != 0)
    return std::unexpected("无权删除服务组件目录: " + folder.string() + ": " + os_error(errno));
  if (auto r = stop_service(); !r) return r;
  if (auto r = wait_service_stopped(kInstallStopBudget); !r) return r;
  remove_firewall_rule();
  // Deleting a running service only marks it: it would go when next
  // stopped, and the machine would be left without its file server.
  auto st = h->query_status();
  if (!st) return sc_failed("查询服务状态失败: ", st.error());
  if (st->state != ServiceState::Stopped) return std::unexpected(std::string("服务在卸载期间被再次启动，未删除服务"));
  if (auto r = h->delete_service(); !r) return sc_failed("删除服务失败: ", r.error());
  // Done only once it is gone: a process still ending after its stop keeps
  // it registered, and an install right after would fail on it.
  if (auto r = wait_service_gone(kInstallStopBudget); !r) return r;
  // The service's last record said online, and a reader that trusts it
  // (a script waiting for "online") would take the removed service for
  // a running one.
  status::mark_status_removed(data_dir_path());
  if (fs::is_directory(fs::symlink_status(folder, ec))) {
    fs::remove_all(folder, ec);
    if (!ec) install_logger()->info("已清理服务组件目录: {}", folder.string());
  }
  return {};
}

Outcome sync_service_binary() {
  if (auto r = need_root(); !r) return r;
  auto exe = running_executable_path();
  if (!exe) return std::unexpected(exe.error());
  const fs::path installed = installed_program_path();
  // Refused before the service is touched.
  if (auto r = refuse_downgrade(installed); !r) return r;
  auto was_running = stop_for_maintenance(kSyncStopBudget);
  if (!was_running) return std::unexpected(was_running.error());

  auto work = [&]() -> Outcome {
    if (auto r = publish_share_config(); !r) return r;
    if (auto r = copy_service_components(*exe, installed); !r) return r;
    auto state = query_service_state();
    if (!state) return std::unexpected(state.error());
    if (!*state) return {};
    auto scm = sm::ScManager::connect(sm::access::kManagerConnect);
    if (!scm) return sc_failed("打开服务失败: ", scm.error());
    auto h = scm->open_service(kServiceName, sm::access::kChangeConfig);
    if (!h) return sc_failed("打开服务失败: ", h.error());
    if (auto r = h->change_config(service_info(installed)); !r) return sc_failed("更新服务配置失败: ", r.error());
    return install_firewall_rule(installed);
  };
  return finish_maintenance(*was_running, work());
}

bool service_binary_differs() {
  const fs::path installed = installed_program_path();
  auto exe = running_executable_path();
  if (!exe) return false;
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(installed, ec))) return false;
  if (!refuse_downgrade(installed)) return false;
  auto same = same_contents(installed, *exe);
  return same && !*same;
}

}  // namespace corbel_gui
