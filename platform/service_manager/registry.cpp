// The state file of the registered services and the records in it.
#include "platform/service_manager/daemon_state.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "net/common/json.hpp"
#include "net/common/paths.hpp"
#include "net/transport/durable.hpp"

namespace linkrill::service_manager::detail {

namespace fs = std::filesystem;

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

std::optional<uint32_t> get_u32(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  auto v = it->get<uint64_t>();
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::optional<int64_t> get_ms(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  int64_t v = it->get<int64_t>();
  if (v < 0 || v > kMaxDelayMs) return std::nullopt;
  return v;
}

std::optional<std::string> get_text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  std::string s = it->get<std::string>();
  if (s.size() > kMaxText) return std::nullopt;
  return s;
}

ScResult<ServiceConfig> config_from_json(const json& j) {
  if (!j.is_object()) return sc_fail(code::kInvalidParameter);
  ServiceConfig c;
  auto name = get_text(j, "name");
  auto display = get_text(j, "display_name");
  auto type = get_u32(j, "type");
  auto start = get_u32(j, "start_type");
  auto errors = get_u32(j, "error_control");
  auto program = get_text(j, "program");
  auto args = j.find("args");
  if (!name || !display || !type || !start || !errors || !program || args == j.end() || !args->is_array())
    return sc_fail(code::kInvalidParameter);
  if (!valid_name(*name)) return sc_fail(code::kInvalidName);
  if (*type != kServiceOwnProcess || *start < kStartAuto || *start > kStartDisabled || *errors > 3 ||
      display->size() > 256 || program->empty() || (*program)[0] != '/' || program->find('\0') != std::string::npos ||
      args->size() > kMaxArgs)
    return sc_fail(code::kInvalidParameter);
  for (const auto& a : *args) {
    if (!a.is_string() || a.get_ref<const std::string&>().size() > kMaxText ||
        a.get_ref<const std::string&>().find('\0') != std::string::npos)
      return sc_fail(code::kInvalidParameter);
    c.args.push_back(a.get<std::string>());
  }
  c.name = *name;
  c.display_name = *display;
  c.service_type = *type;
  c.start_type = *start;
  c.error_control = *errors;
  c.program = *program;
  return c;
}

ScResult<FailureActions> failure_actions_from_json(const json& j) {
  FailureActions fa;
  auto reset = get_ms(j, "reset_period_ms");
  auto actions = j.find("actions");
  if (!reset || actions == j.end() || !actions->is_array() || actions->size() > kMaxFailureActions)
    return sc_fail(code::kInvalidParameter);
  fa.reset_period = std::chrono::milliseconds(*reset);
  for (const auto& a : *actions) {
    if (!a.is_object()) return sc_fail(code::kInvalidParameter);
    auto type = get_u32(a, "type");
    auto delay = get_ms(a, "delay_ms");
    // Reboots and commands are not something this manager does.
    if (!type || !delay || *type > 1) return sc_fail(code::kInvalidParameter);
    fa.actions.push_back({static_cast<FailureActionType>(*type), std::chrono::milliseconds(*delay)});
  }
  return fa;
}

json failure_actions_to_json(const FailureActions& fa) {
  json actions = json::array();
  for (const auto& a : fa.actions)
    actions.push_back(json{{"type", static_cast<uint32_t>(a.type)}, {"delay_ms", a.delay.count()}});
  return json{{"reset_period_ms", fa.reset_period.count()}, {"actions", actions}};
}

namespace {

// The whole of a regular file, opened without following a link: nothing
// when it does not exist.
Result<std::optional<std::string>> read_state_text(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(Error::from_errno(errno, "读取服务状态文件失败: " + file.string()));
  }
  platform::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return fail(ErrorKind::InvalidData, "服务状态文件不是普通文件: " + file.string());
  std::string text;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno, "读取服务状态文件失败: " + file.string()));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > (64u << 20)) return fail(ErrorKind::InvalidData, "服务状态文件过大: " + file.string());
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace

// The state folder decides what runs as root and which processes the next
// start kills: it is made 0755 whatever the umask, and the daemon starts
// only when root alone can change it and every folder above it.
Result<void> Daemon::prepare_state_folder() {
  std::error_code ec;
  fs::path folder = fs::absolute(options_.state_file, ec).parent_path();
  if (ec || folder.empty()) return fail(ErrorKind::InvalidInput, "服务状态文件路径无效: " + options_.state_file.string());
  fs::path walked;
  for (const auto& part : folder) {
    walked /= part;
    if (::mkdir(walked.c_str(), 0755) == 0) {
      if (::chmod(walked.c_str(), 0755) != 0) return fail(Error::from_errno(errno, "创建服务状态目录失败: " + walked.string()));
    } else if (errno != EEXIST) {
      return fail(Error::from_errno(errno, "创建服务状态目录失败: " + walked.string()));
    }
  }
  if (::geteuid() == 0 && !root_alone_writes(folder))
    return fail(ErrorKind::PermissionDenied, "服务状态目录可被其他用户改动，拒绝启动: " + folder.string());
  return {};
}

Result<void> Daemon::load_state() {
  LR_TRY(prepare_state_folder());
  LR_TRY_ASSIGN(auto read, read_state_text(options_.state_file));
  if (!read) return {};
  LR_TRY_ASSIGN(json root, context(parse_strict_json(*read), "服务状态文件损坏"));
  auto list = root.find("services");
  if (!root.is_object() || list == root.end() || !list->is_array() || list->size() > kMaxServices)
    return fail(ErrorKind::InvalidData, "服务状态文件损坏: 缺少服务列表");
  for (const auto& entry : *list) {
    auto config = config_from_json(entry.value("config", json()));
    auto fa = failure_actions_from_json(entry.value("failure_actions", json()));
    auto sddl = get_text(entry, "security");
    auto security = sddl ? parse_security(*sddl) : ScResult<Security>(sc_fail(code::kInvalidParameter));
    if (!config || !fa || !security) return fail(ErrorKind::InvalidData, "服务状态文件损坏: 服务记录不合法");
    Service s;
    s.config = *config;
    s.failure_actions = *fa;
    s.security = *security;
    s.serial = next_serial_++;
    if (!services_.emplace(config->name, std::move(s)).second)
      return fail(ErrorKind::InvalidData, "服务状态文件损坏: 服务重复 " + config->name);
  }
  return {};
}

// The whole registry, written to a sibling and renamed over the file so that
// a crash leaves either the old or the new one. Services marked for delete
// are left out: they are gone when the manager next starts.
uint32_t Daemon::save_state() {
  json list = json::array();
  for (const auto& [name, s] : services_) {
    if (s.marked_for_delete) continue;
    list.push_back(json{{"config", wire::config_to_json(s.config)},
                        {"failure_actions", failure_actions_to_json(s.failure_actions)},
                        {"security", s.security.sddl}});
  }
  return write_state_file(options_.state_file, json{{"services", list}}.dump(2) + "\n");
}

uint32_t Daemon::write_state_file(const fs::path& file, const std::string& text) {
  fs::path tmp = file;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto written = transport::write_file_synced(tmp, bytes, transport::FileAccess::OwnerOnly);
  if (!written || ::rename(tmp.c_str(), file.c_str()) != 0) {
    std::string why = written ? std::strerror(errno) : written.error().message();
    std::fprintf(stderr, "service manager: writing %s failed: %s\n", file.c_str(), why.c_str());
    ::unlink(tmp.c_str());
    return code::kWriteFault;
  }
  transport::sync_folder(file.has_parent_path() ? file.parent_path() : fs::path("."));
  return code::kSuccess;
}

namespace {

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// When process `pid` started, in clock ticks since boot; nothing when there
// is no such process. With the boot, it tells a process from a later one
// that got the same id.
std::optional<uint64_t> start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // Field 22 of the line is the 20th after the name: 19 to skip.
  for (int i = 0; i < 19 && fields >> field; ++i) {
  }
  uint64_t ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  return ticks;
}

}  // namespace

fs::path Daemon::children_file() const {
  fs::path file = options_.state_file;
  file += ".children";
  return file;
}

void Daemon::save_children() {
  json list = json::array();
  for (const auto& [pid, name] : children_) {
    if (auto started = start_time(pid)) list.push_back(json{{"pid", pid}, {"start", *started}});
  }
  (void)write_state_file(children_file(), json{{"boot_id", boot_id()}, {"children", list}}.dump() + "\n");
}

void Daemon::end_leftovers() {
  auto text = read_state_text(children_file());
  if (!text || !*text) return;
  auto doc = parse_strict_json(**text);
  if (!doc || !doc->is_object() || doc->value("boot_id", "") != boot_id()) return;
  auto list = doc->find("children");
  if (list == doc->end() || !list->is_array()) return;
  std::vector<pid_t> ended;
  for (const auto& entry : *list) {
    auto pid = get_u32(entry, "pid");
    auto started = entry.find("start");
    // Never init, nor -1 (every process) as a group.
    if (!pid || *pid <= 1 || *pid > INT32_MAX || started == entry.end() || !started->is_number_unsigned()) continue;
    // A service of an earlier manager that is still there would run a second
    // copy beside the one this manager starts.
    auto p = static_cast<pid_t>(*pid);
    if (start_time(p) != started->get<uint64_t>()) continue;
    std::fprintf(stderr, "service manager: ending process %d left by an earlier manager\n", static_cast<int>(p));
    ::kill(-p, SIGKILL);
    ::kill(p, SIGKILL);
    ended.push_back(p);
  }
  // Its parent is no longer us, so it is gone once its process entry is.
  for (pid_t p : ended) {
    for (int i = 0; i < 200 && ::kill(p, 0) == 0; ++i) ::usleep(5000);
  }
}

}  // namespace linkrill::service_manager::detail
