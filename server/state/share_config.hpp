// The share configuration file "server-config.json" in the data folder:
// which folders the file server shares, each optionally read-only, and the
// keep-awake switch. The window writes it, the service reads it; a damaged
// or missing file means no shares, never a failure.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/common/error.hpp"

namespace corbel_gui::share_config {

using linkrill::Result;

inline constexpr std::string_view kConfigFileName = "server-config.json";

// One shared folder: a plain path (read-write, the older form, written back
// as it came) or an entry with its read-only flag.
struct SharedDir {
  struct Entry {
    std::string path;
    bool readonly = false;
    bool operator==(const Entry&) const = default;
  };
  std::variant<std::string, Entry> value;

  static SharedDir plain(std::string path) { return SharedDir{std::move(path)}; }
  static SharedDir entry(std::string path, bool readonly) { return SharedDir{Entry{std::move(path), readonly}}; }

  const std::string& path() const;
  bool readonly() const;
  bool operator==(const SharedDir&) const = default;
};

struct StoredConfig {
  std::vector<SharedDir> shared_dirs;
  bool prevent_sleep = true;
  bool operator==(const StoredConfig&) const = default;
};

// The reading rules: one JSON value, an object (unknown keys skipped, a
// repeated key an error) or an array of the two fields in order; no
// byte-order mark. The error text is the reader's message.
Result<StoredConfig> parse_stored_config(std::string_view text);

// One SharedDir from JSON text, by the same rules as inside the file.
Result<SharedDir> parse_shared_dir(std::string_view text);

// The file in `data_dir` read by the rules above; the default record
// (no shares, prevent_sleep true) whenever that fails.
StoredConfig read_server_config(const std::filesystem::path& data_dir);

// Two-space indented, as the file is written; and compact.
std::string stored_config_to_pretty_json(const StoredConfig& config);
std::string stored_config_to_json(const StoredConfig& config);

// Replaces the file in `data_dir` with `config` in its pretty form, mode
// 0644. The text goes to a fresh temporary sibling that is flushed and then
// renamed over the file (folder::replace_file_at), so a crash or a full disk
// leaves the previous file whole; nothing is written into a folder that
// folder::open_data_folder refuses. The I/O error's kind is kept
// (PermissionDenied lets the window retry elevated).
Result<void> write_server_config(const std::filesystem::path& data_dir, const StoredConfig& config);

// The configuration with each absolute folder path replaced by the real
// path of the folder it leads to now (links resolved, as far as the path
// exists), as the administrator applies it: the service opens the stored
// path without following any link.
StoredConfig with_real_paths(StoredConfig config);

// The name under which a shared folder is offered: its last component, with
// the characters a file name cannot hold replaced by "_"; may be empty.
std::string sanitize_share_name(std::string_view path);

}  // namespace corbel_gui::share_config
