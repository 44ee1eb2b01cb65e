/*
 * Asks the firewall query about the running executable and opens the product site, turning
 * failures into an answer for the page in the first case and a log line in the second.
 */
#include "manager/diagnosis.hpp"

#include <filesystem>
#include <string>

#include "net/common/log.hpp"
#include "net/common/runtime.hpp"
#include "net/common/utf8.hpp"
#include "net/firewall_diagnostics/firewall_diagnostics.hpp"
#include "platform/process.hpp"

namespace ferrant_gui {

namespace fw = linkrill::firewall_diagnostics;

linkrill::Task<CommandResult> firewall_diagnostic(App&) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) co_return std::unexpected(linkrill::Error::from_error_code(ec).message());
  const std::string program = linkrill::utf8_lossy(exe.native());
  // The closure carries only this pointer. The string lives in the coroutine's frame, which stays
  // in place until the co_await below has finished.
  const std::string* p = &program;
  auto report = co_await linkrill::spawn_blocking([p] { return fw::run_firewall_query(*p); });
  if (!report) co_return std::unexpected(report.error().message());
  co_return nlohmann::ordered_json(fw::firewall_report_json(*report));
}

void open_website(App&) {
  auto launched = linkrill::platform::open_in_browser(std::string(linkrill::platform::product_site_url()));
  if (!launched) linkrill::log::get("ferrant_gui")->warn("打开官方网站失败: {}", launched.error().message());
}

}  // namespace ferrant_gui
