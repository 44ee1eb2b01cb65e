// The service's status file "service-status.json" in the data folder: the
// record the service publishes for its window, written through a fresh
// temporary sibling and a rename (folder::replace_file_at) so that a reader
// in another process sees either the old or the new whole record. The tasks
// that keep it fresh are in status_tasks.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/common/clock.hpp"
#include "net/common/error.hpp"

namespace corbel_gui::status {

using linkrill::Result;

inline constexpr std::string_view kStatusFileName = "service-status.json";

inline constexpr std::string_view kPhaseStarting = "starting";
inline constexpr std::string_view kPhaseUnconfigured = "unconfigured";
inline constexpr std::string_view kPhaseError = "error";
inline constexpr std::string_view kPhaseOnline = "online";
inline constexpr std::string_view kPhaseOffline = "offline";

inline constexpr std::string_view kTextUnconfigured = "尚未配置共享目录——打开程序添加后自动生效";
inline constexpr std::string_view kTextOffline = "网络连接中断，正在自动重连…";

struct ServiceStatusData {
  std::string phase;
  std::string fingerprint;
  bool online = false;
  std::vector<std::string> mounts;
  uint16_t demux_port = 0;
  std::optional<std::string> error;
  std::string version;
  uint64_t updated_at = 0;
  uint64_t network_epoch = 0;
  std::string boot_id;
  uint32_t process_id = 0;
  bool operator==(const ServiceStatusData&) const = default;
};

// Compact JSON, keys in the record's order, `error` null when absent.
std::string service_status_to_json(const ServiceStatusData& status);

// Keys in any order, unknown keys ignored, a repeated key an error; error,
// network_epoch, boot_id and process_id may be absent.
Result<ServiceStatusData> parse_service_status(std::string_view text);

// Writes `status` with `updated_at` set to the clock's Unix seconds (the
// record itself is left alone), mode 0644. Nothing is written into a folder
// that folder::open_data_folder refuses. File errors are swallowed: the next
// write tries again.
Result<void> write_service_status(const std::filesystem::path& data_dir, const ServiceStatusData& status,
                                  const linkrill::Clock& clock = *linkrill::real_clock());

// The record in the status file (never read through a link); nothing when it
// cannot be read or parsed.
std::optional<ServiceStatusData> read_service_status(const std::filesystem::path& data_dir);

// Records a fatal error: phase "error", online false, `text` as the error,
// the file's other fields kept. Used only while the core and the status
// tasks are not running, so it takes no lock.
void mark_status_error(const std::filesystem::path& data_dir, std::string_view text,
                       const linkrill::Clock& clock = *linkrill::real_clock());

// Records that no service runs any more (it was uninstalled): phase
// "offline", online false, no process and no port; the fingerprint, the
// mounts and the last error kept. A missing or unreadable file is left so.
void mark_status_removed(const std::filesystem::path& data_dir,
                         const linkrill::Clock& clock = *linkrill::real_clock());

}  // namespace corbel_gui::status
