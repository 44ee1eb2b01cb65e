// The server list: devices.json in the per-user application data folder,
// read afresh by every operation and written back after every change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "manager/app_state.hpp"
#include "net/common/error.hpp"

namespace ferrant_gui {

struct Device {
  uint64_t id = 0;
  std::string fingerprint;
  std::string note;
  uint64_t added_at = 0;  // Unix milliseconds
  bool operator==(const Device&) const = default;
};

// Ids the page can hold exactly (JavaScript numbers): larger ones make a
// file invalid and are never assigned.
inline constexpr uint64_t kMaxDeviceId = (uint64_t{1} << 53) - 1;
// A larger file is not read, so a list is never saved above it.
inline constexpr size_t kMaxDevicesFileBytes = 4 * 1024 * 1024;

inline constexpr std::string_view kBadFingerprint = "服务器编号格式不正确（应为 64 位字符，请从服务器端首页复制）";
inline constexpr std::string_view kAlreadyListed = "该服务器已在列表中";
inline constexpr std::string_view kNoSuchDevice = "服务器不存在";

// 64 characters, each a decimal digit or a letter A to F in either case.
bool is_hex_fingerprint(std::string_view fp);

// The list as stored: strict JSON, any leading byte-order marks skipped.
linkrill::Result<std::vector<Device>> parse_devices(std::string_view text);
// Pretty-printed with two spaces, keys in record order, no final newline.
std::string serialize_devices(const std::vector<Device>& list);

// devices.json, or "数据目录不可用: ..." when the folder is unknown.
linkrill::Result<std::filesystem::path> devices_path(const App& app);

struct LoadedDevices {
  std::vector<Device> list;
  // The file exists but could not be read as a list; a change sets it
  // aside before writing.
  bool unreadable = false;
};
LoadedDevices load_devices_checked(const App& app);
// The saved list; anything wrong reads as an empty list.
std::vector<Device> load_devices(const App& app);
// Writes through a temporary sibling of its own and a rename, so a failed
// write leaves the old file whole and concurrent writers never collide.
linkrill::Result<void> save_devices(const App& app, const std::vector<Device>& list);

// The page commands; each answers the whole list as DeviceViews, or a text.
CommandResult device_list(const App& app);
CommandResult device_add(const App& app, std::string_view fingerprint,
                                                                 std::string_view note);
CommandResult device_update_note(const App& app, uint64_t id,
                                                                         std::string_view note);
CommandResult device_remove(const App& app, uint64_t id);

}  // namespace ferrant_gui
