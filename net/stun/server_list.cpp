/*
 * Loads the list of STUN servers from a JSON file and keeps the last loaded list in a process-wide
 * cache. A lookup goes from the program folder to the file path, then to the cache, and reads and
 * parses the file only if the path or its last-write time has changed. Problems never reach the
 * caller as errors: they give an empty or shorter list, with a warning where a file was there but
 * could not be used.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "net/common/json.hpp"
#include "net/common/log.hpp"
#include "net/common/paths.hpp"
#include "net/stun/stun.hpp"

namespace linkrill::stun {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("linkrill::stun"); }

// What was loaded, and the path and time it was loaded for. There is a single entry, so
// alternating between two paths reloads each time.
struct CacheEntry {
  std::filesystem::path path;
  std::filesystem::file_time_type modified;
  std::vector<SocketAddr> list;
};

Locked<std::optional<CacheEntry>>& cache() {
  static Locked<std::optional<CacheEntry>> c;
  return c;
}

// Fails as a whole if the document is malformed, "servers" is absent or an element is not a
// string. Whether a string is a valid address is left to the caller.
Result<std::vector<std::string>> parse_list(std::string_view text) {
  LR_TRY_ASSIGN(JsonDocument doc, parse_json_document(text));
  static constexpr std::string_view kFields[] = {"servers"};
  LR_TRY_ASSIGN(auto fields, json_record_fields(doc.root(), kFields, {.name = "struct StunServersFile"}, &doc));
  if (fields[0] == nullptr) return std::unexpected(json_missing_field("servers"));
  return json_string_array(*fields[0], &doc);
}

}  // namespace

std::vector<SocketAddr> load_stun_servers(std::string_view text) {
  auto entries = parse_list(text);
  if (!entries) {
    logger()->warn("stun-servers.json 解析失败（忽略）: {}（格式应为 {{\"servers\": [\"IP:端口\", ...]}}）",
                   entries.error().message());
    return {};
  }
  std::vector<SocketAddr> out;
  for (const auto& entry : *entries) {
    // One bad address costs only itself. Order and duplicates are kept.
    if (auto addr = parse_socket_addr(entry)) {
      out.push_back(*addr);
    } else {
      logger()->warn("STUN 服务器地址格式非法（跳过）: {}（应为 IP:端口，IPv6 加方括号）", entry);
    }
  }
  return out;
}

namespace {
// The whole file, or the system's error.
Result<std::string> read_whole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(Error::from_errno(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}
}  // namespace

std::vector<SocketAddr> read_stun_list_file(const std::filesystem::path& path) {
  auto text = read_whole(path);
  if (!text) {
    logger()->warn("读取 STUN 服务器列表 {} 失败（忽略）: {}", path.string(), text.error().message());
    return {};
  }
  return load_stun_servers(*text);
}

std::vector<SocketAddr> stun_server_cache(const std::filesystem::path& path) {
  std::error_code ec;
  auto modified = std::filesystem::last_write_time(path, ec);
  // A missing file is normal and stays silent; the cached entry is left alone.
  if (ec) return {};
  // Held while a miss reads and parses the file, so one reader does it.
  return cache().with([&](std::optional<CacheEntry>& entry) {
    if (entry && entry->path == path && entry->modified == modified) return entry->list;
    // The time was taken before reading, so a later write that changes it causes a reload. A
    // failed load is stored as an empty list, which keeps the warning from repeating on every
    // call.
    entry = CacheEntry{path, modified, read_stun_list_file(path)};
    return entry->list;
  });
}

std::vector<SocketAddr> default_stun_servers(const std::filesystem::path& program_folder) {
  return stun_server_cache(program_folder / kServerListFile);
}

std::vector<SocketAddr> default_stun_servers() {
  auto dir = program_dir();
  if (!dir || dir->empty()) return {};
  return default_stun_servers(*dir);
}

}  // namespace linkrill::stun
