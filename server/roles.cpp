#include "server/roles.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "net/common/hash.hpp"
#include "net/common/json.hpp"
#include "net/proto/codec.hpp"
#include "net/transport/durable.hpp"
#include "server/service.hpp"
#include "server/window.hpp"

namespace corbel_gui {

namespace fs = std::filesystem;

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

Outcome not_built(std::string_view what) { return std::unexpected("此功能尚未构建: " + std::string(what)); }

// Writes `text` to a sibling and renames it over `target`; failures are
// the caller's to ignore.
bool write_replacing(const fs::path& target, const std::string& text) {
  fs::path tmp = target;
  tmp.replace_extension("json.tmp");
  ::unlink(tmp.c_str());
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (!linkrill::transport::write_file_synced(tmp, bytes) || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Result files that callers could not remove (an ordinary user cannot
// write the data folder) are removed by a later elevated run once they are
// surely no longer awaited.
void remove_stale_results(const fs::path& dir) {
  constexpr auto kStale = std::chrono::minutes(10);
  constexpr int kMaxLooked = 10'000;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  int looked = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end && looked < kMaxLooked; it.increment(ec), ++looked) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("install-result-") || !name.ends_with(".json")) continue;
    std::error_code e;
    if (it->is_regular_file(e) && now - it->last_write_time(e) > kStale && !e) fs::remove(it->path(), e);
  }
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
  // Built by hand: the key order is part of the record.
  nlohmann::json error = result ? nlohmann::json(nullptr) : nlohmann::json(result.error());
  return "{\"error\":" + error.dump() + ",\"ok\":" + (result ? "true" : "false") +
         ",\"request_id\":" + nlohmann::json(std::string(id)).dump() + "}";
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
  if (auto dir = ensure_data_dir()) {
    if (::geteuid() == 0) remove_stale_results(*dir);
    if (auto id = request_id(args)) {
      (void)write_replacing(*dir / ("install-result-" + *id + ".json"), elevation_result_json(*id, result));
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
      return std::unexpected("配置载荷解码失败: Invalid character '" + std::string(1, hex[i]) + "' at position " +
                             std::to_string(i));
  }
  auto bytes = linkrill::from_hex(hex);
  if (!bytes) return std::unexpected(std::string("配置载荷解码失败: Invalid string length"));
  std::string text(bytes->begin(), bytes->end());
  if (auto bad = linkrill::proto::wire::utf8_error(text)) return std::unexpected("配置载荷不是合法 UTF-8: " + *bad);
  return text;
}

int run_program(std::span<const std::string> args, const RoleHandlers& h) {
  const Role role = select_role(args);
  if (role != Role::Service && role != Role::Window) distrust_callers_program_data();
  auto one_shot = [&](const std::function<Outcome()>& fn, std::string_view what) {
    return write_elevation_result(args, fn ? fn() : not_built(what));
  };
  switch (role) {
    case Role::Service: {
      auto r = run_service_dispatcher();
      if (!r) {
        std::fprintf(stderr, "服务运行失败: %s\n", r.error().c_str());
        return 1;
      }
      return 0;
    }
    case Role::InstallService: return one_shot(h.install_service, "安装服务");
    case Role::UninstallService: return one_shot(h.uninstall_service, "卸载服务");
    case Role::SyncServiceBinary: return one_shot(h.sync_service_binary, "同步服务程序");
    case Role::ApplyConfig: {
      auto text = decode_config_payload(args);
      if (!text) return write_elevation_result(args, std::unexpected(text.error()));
      return write_elevation_result(args, h.apply_config ? h.apply_config(*text) : not_built("写入共享配置"));
    }
    case Role::RegenIdentity: return one_shot(h.regen_identity, "重新生成身份");
    case Role::RecoveryIntent: {
      auto v = value_after(args.subspan(1), "--recovery-intent");
      if (!v || (*v != "on" && *v != "off"))
        return write_elevation_result(args, std::unexpected(std::string("非法恢复意图参数")));
      bool on = *v == "on";
      return write_elevation_result(args, h.set_recovery_intent ? h.set_recovery_intent(on) : not_built("恢复意图"));
    }
    case Role::Window: return h.run_window ? h.run_window(args) : run_window(args);
  }
  return 1;
}

}  // namespace corbel_gui
