/*
 * Does the work behind the page's configuration, identity and firewall commands and behind the two
 * elevated roles. The window's functions first try the write in their own process; when permission
 * is refused they start an elevated run, whose role function repeats the work there. The two
 * processes share only the data folder and the command line, so a new server number is read back
 * from the certificate file. Errors come back as text ready to show on the page.
 */
#include "server/config_commands.hpp"

#include "net/common/hash.hpp"
#include "net/common/log.hpp"
#include "net/firewall_diagnostics/firewall_diagnostics.hpp"
#include "net/transport/durable.hpp"
#include "net/transport/identity.hpp"
#include "server/elevation.hpp"
#include "server/identity_swap.hpp"
#include "server/install.hpp"
#include "server/service_control.hpp"
#include "server/state/protection.hpp"

namespace corbel_gui {

namespace fs = std::filesystem;
namespace transport = linkrill::transport;

namespace {

linkrill::Result<void> harden(const fs::path& dir) { return protection::harden_data_dir(dir); }

// The number is computed from the certificate's bytes at every call, so it follows a replaced
// identity without any cache to clear. `prefix` is used only when the file cannot be read.
std::expected<std::string, std::string> certificate_fingerprint(const fs::path& dir, std::string_view prefix) {
  auto bytes = transport::read_file_bytes(dir / protection::kIdentityFolder / protection::kCertificateFile);
  if (!bytes) return std::unexpected(std::string(prefix) + bytes.error().message());
  return transport::identity_fingerprint(*bytes);
}

}  // namespace

Outcome save_server_config(const share_config::StoredConfig& given) {
  // Links are resolved before the first attempt, so the direct write and the elevated run are
  // given the same paths.
  const share_config::StoredConfig config = share_config::with_real_paths(given);
  auto dir = ensure_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto written = share_config::write_server_config(*dir, config);
  if (written) return {};
  // Only a refused permission leads to an elevated run; any other error is reported as it is,
  // without asking for authorisation.
  if (written.error().kind() != linkrill::ErrorKind::PermissionDenied)
    return std::unexpected("保存配置失败: " + written.error().message());
  const std::string text = share_config::stored_config_to_pretty_json(config);
  // Beyond this the elevated run would not even start, and its refusal would
  // read as a refused authorisation.
  if (text.size() > kMaxElevatedConfigBytes)
    return std::unexpected("保存配置失败: 配置过大（" + std::to_string(text.size()) + " 字节，提权保存最多 " +
                           std::to_string(kMaxElevatedConfigBytes) + " 字节），请减少共享目录");
  // Hexadecimal leaves only digits and letters, so quotes, spaces and non-ASCII paths need no
  // escaping on the command line. It doubles the size: 60,000 bytes become 120,000 characters,
  // below the 131,072 of one argument.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return run_elevated("--apply-config " + linkrill::to_hex(bytes));
}

Outcome apply_config_text(const std::string& config_json) {
  // Parsing comes before the folder is touched, so bad text leaves the stored configuration as it
  // was.
  auto config = share_config::parse_stored_config(config_json);
  if (!config) return std::unexpected("配置格式不正确: " + config.error().message());
  auto dir = ensure_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto written = share_config::write_server_config(*dir, share_config::with_real_paths(std::move(*config)));
  if (!written) return std::unexpected("写入配置失败: " + written.error().message());
  return {};
}

// Without a data folder the defaults are used as well, so the page always gets a configuration.
// The ordered type keeps the keys in the order they were written.
nlohmann::ordered_json load_config_json() {
  auto dir = ensure_data_dir();
  share_config::StoredConfig config = dir ? share_config::read_server_config(*dir) : share_config::StoredConfig{};
  return nlohmann::ordered_json::parse(share_config::stored_config_to_json(config));
}

std::expected<std::string, std::string> read_server_fingerprint() {
  auto dir = ensure_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return certificate_fingerprint(*dir, "服务证书未就绪，请先安装/启动服务：");
}

std::expected<std::string, std::string> regen_identity() {
  auto state = query_service_state();
  if (!state) return std::unexpected(state.error());
  // An empty state means the service is not installed, which is allowed; an installed one must be
  // stopped, so starting or stopping is refused too.
  if (state->has_value() && **state != ServiceState::Stopped)
    return std::unexpected(std::string("请先停止服务，再更换服务器编号"));
  auto dir = ensure_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto identity = transport::generate_identity();
  if (!identity) return std::unexpected("生成新身份失败: " + identity.error().message());
  auto stored = replace_identity(*dir, *identity, SwapOptions{harden, {}});
  if (stored) {
    linkrill::log::get("corbel_gui::window")->info("服务器编号已更换：{}", identity->fingerprint);
    return identity->fingerprint;
  }
  if (permission_denied(stored.error().error)) {
    // The elevated run makes an identity of its own; this one is dropped.
    if (auto r = run_elevated("--regen-identity"); !r) return std::unexpected(r.error());
    // `identity` was never stored in this case, so its fingerprint would be the wrong answer; the
    // number must come from the certificate the elevated run wrote.
    return certificate_fingerprint(*dir, "读取新证书失败: ");
  }
  // A failure to protect the folder is reported in its own words, since it is not a failure to
  // save.
  if (stored.error().hardening) return std::unexpected(stored.error().error.message());
  return std::unexpected("保存新身份失败: " + stored.error().error.message());
}

// Does not look at the service state: regen_identity checks that before it starts this role. It
// never elevates either, so a refused write is simply an error here.
Outcome regen_identity_role() {
  auto dir = ensure_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto identity = transport::generate_identity();
  if (!identity) return std::unexpected(identity.error().message());
  auto stored = replace_identity(*dir, *identity, SwapOptions{harden, {}});
  if (!stored) return std::unexpected(stored.error().error.message());
  return {};
}

std::expected<nlohmann::json, std::string> firewall_diagnostic() {
  // The question is about the installed service program, not about the window's own executable.
  const std::string program = installed_program_path().string();
  auto report = linkrill::firewall_diagnostics::run_firewall_query(program);
  if (!report) return std::unexpected(report.error().message());
  return linkrill::firewall_diagnostics::firewall_report_json(*report);
}

}  // namespace corbel_gui
