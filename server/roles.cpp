#include "server/roles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "net/common/hash.hpp"
#include "net/common/json.hpp"
#include "net/proto/codec.hpp"
#include "server/config_commands.hpp"
#include "server/install.hpp"
#include "server/service.hpp"
#include "server/service_control.hpp"
#include "server/state/folder.hpp"
#include "server/window.hpp"

namespace corbel_gui {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The argument right after the first `flag`, if any.
std::optional<std::string> value_after(std::span<const std::string> args, std::string_view flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

bool has(std::span<const std::string> args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// Result files that callers could not remove (an ordinary user cannot
// write the data folder) are removed by a later elevated run once they are
// surely no longer awaited.
void remove_stale_results(int dirfd) {
  constexpr auto kStale = std::chrono::minutes(10);
  constexpr int kMaxLooked = 10'000;
  int copy = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (dir == nullptr) {
    if (copy >= 0) ::close(copy);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  int looked = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (++looked > kMaxLooked) break;
    const std::string_view name(entry->d_name);
    if (!name.starts_with("install-result-") || !name.ends_with(".json")) continue;
    struct stat st;
    if (::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - std::chrono::system_clock::from_time_t(st.st_mtime) > kStale) ::unlinkat(dirfd, entry->d_name, 0);
  }
  ::closedir(dir);
}

// A byte of a command-line value as the code point of the same number, so
// that a text quoting it is valid UTF-8 whatever the byte.
std::string code_point_of(unsigned char byte) {
  if (byte < 0x80) return std::string(1, static_cast<char>(byte));
  return {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
}

}  // namespace

Role select_role(std::span<const std::string> args) {
  std::span<const std::string> rest = args.empty() ? args : args.subspan(1);
  for (const auto& s : kRoleSwitches) {
    if (has(rest, s.flag)) return s.role;
  }
  return Role::Window;
}

bool is_valid_request_id(std::string_view id) { return id.size() == 32 && std::all_of(id.begin(), id.end(), is_hex); }

std::optional<std::string> request_id(std::span<const std::string> args) {
  auto id = value_after(args.empty() ? args : args.subspan(1), "--request-id");
  if (!id || !is_valid_request_id(*id)) return std::nullopt;
  return id;
}

std::string elevation_result_json(std::string_view id, const Outcome& result) {
  // Built by hand: the key order is part of the record. No text may keep
  // the record from being written: invalid UTF-8 is replaced.
  auto text = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  nlohmann::json error = result ? nlohmann::json(nullptr) : nlohmann::json(result.error());
  return "{\"error\":" + text(error) + ",\"ok\":" + (result ? "true" : "false") +
         ",\"request_id\":" + text(nlohmann::json(std::string(id))) + "}";
}

Outcome read_elevation_result(std::string_view id, const std::optional<std::string>& bytes) {
  if (!bytes) return std::unexpected(std::string("提权操作未返回结果"));
  auto parsed = linkrill::parse_strict_json(*bytes);
  if (!parsed) return std::unexpected(std::string("提权结果损坏"));
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return std::unexpected(std::string("提权结果请求编号不匹配"));
  auto rid = j.find("request_id");
  if (rid == j.end() || !rid->is_string() || rid->get<std::string>() != id)
    return std::unexpected(std::string("提权结果请求编号不匹配"));
  auto ok = j.find("ok");
  if (ok == j.end() || !ok->is_boolean()) return std::unexpected(std::string("提权结果缺少成功判定"));
  if (ok->get<bool>()) return {};
  auto error = j.find("error");
  if (error != j.end() && error->is_string()) return std::unexpected(error->get<std::string>());
  return std::unexpected(std::string("提权操作失败"));
}

int write_elevation_result(std::span<const std::string> args, const Outcome& result) {
  // Run by hand, the caller reads no result file: the text goes to them too.
  if (!result) std::fprintf(stderr, "%s\n", result.error().c_str());
  if (auto path = ensure_data_dir()) {
    if (auto dir = folder::open_data_folder(*path)) {
      if (::geteuid() == 0) remove_stale_results(dir->get());
      if (auto id = request_id(args)) {
        // Failures are the caller's to notice: it finds no result. The
        // caller reads it as an ordinary user, whatever our umask.
        (void)folder::replace_file_at(dir->get(), "install-result-" + *id + ".json", elevation_result_json(*id, result),
                                      0644, true);
      }
    }
  }
  return result ? 0 : 1;
}

std::expected<std::string, std::string> decode_config_payload(std::span<const std::string> args) {
  std::string value = value_after(args.empty() ? args : args.subspan(1), "--apply-config").value_or("");
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  auto b = std::find_if(value.begin(), value.end(), not_space);
  auto e = std::find_if(value.rbegin(), value.rend(), not_space).base();
  std::string hex = b < e ? std::string(b, e) : std::string();
  if (hex.size() % 2 != 0) return std::unexpected(std::string("配置载荷解码失败: Odd number of digits"));
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (!is_hex(hex[i]))
      return std::unexpected("配置载荷解码失败: Invalid character '" +
                             code_point_of(static_cast<unsigned char>(hex[i])) + "' at position " + std::to_string(i));
  }
  auto bytes = linkrill::from_hex(hex);
  if (!bytes) return std::unexpected(std::string("配置载荷解码失败: Invalid string length"));
  std::string text(bytes->begin(), bytes->end());
  if (auto bad = linkrill::proto::wire::utf8_error(text)) return std::unexpected("配置载荷不是合法 UTF-8: " + *bad);
  return text;
}

bool run_for_another_user() {
  if (::geteuid() != 0) return false;
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  return set("SUDO_UID") || set("PKEXEC_UID") || ::getuid() != ::geteuid();
}

int run_program(std::span<const std::string> args, const RoleHandlers& h) {
  const Role role = select_role(args);
  // sudo matches its rules against the arguments joined by spaces, so an
  // entry that allows the roles also lets one argument hold a whole role
  // command, which names no role here. Run as root for someone else, only
  // a one-shot role runs: never the window (root's folder chooser on the
  // caller's display) and never the service.
  if ((role == Role::Window || role == Role::Service) && run_for_another_user()) {
    std::fprintf(stderr, "%s\n", std::string(kTextRootForAnotherUser).c_str());
    return 1;
  }
  // Every role run as root takes its variables from whoever started it.
  distrust_callers_program_data();
  switch (role) {
    case Role::Service: {
      auto r = h.run_service();
      if (!r) {
        std::fprintf(stderr, "服务运行失败: %s\n", r.error().c_str());
        return 1;
      }
      return 0;
    }
    case Role::InstallService: return write_elevation_result(args, h.install_service());
    case Role::UninstallService: return write_elevation_result(args, h.uninstall_service());
    case Role::SyncServiceBinary: return write_elevation_result(args, h.sync_service_binary());
    case Role::ApplyConfig: {
      auto text = decode_config_payload(args);
      if (!text) return write_elevation_result(args, std::unexpected(text.error()));
      return write_elevation_result(args, h.apply_config(*text));
    }
    case Role::RegenIdentity: return write_elevation_result(args, h.regen_identity());
    case Role::RecoveryIntent: {
      auto v = value_after(args.subspan(1), "--recovery-intent");
      if (!v || (*v != "on" && *v != "off"))
        return write_elevation_result(args, std::unexpected(std::string("非法恢复意图参数")));
      return write_elevation_result(args, h.set_recovery_intent(*v == "on"));
    }
    case Role::Window: return h.run_window(args);
  }
  return 1;
}

RoleHandlers program_role_handlers() {
  RoleHandlers h;
  h.run_service = run_service_dispatcher;
  h.install_service = install_service;
  h.uninstall_service = uninstall_service;
  h.sync_service_binary = sync_service_binary;
  h.apply_config = apply_config_text;
  h.regen_identity = regen_identity_role;
  h.set_recovery_intent = set_recovery_intent;
  h.run_window = run_window;
  return h;
}

}  // namespace corbel_gui
