/*
 * Keeps the server list as a JSON file and serves the page's commands to list, add, annotate and
 * remove entries. Each command loads the whole file, changes the list in memory and writes it all
 * back through a temporary file and a rename, so a reader sees the old list or the new one. A file
 * that cannot be read acts as an empty list but is flagged, and adding moves it aside before
 * writing. Listing and removing also consult the connection slot, to mark the connected server or
 * to close its connection.
 */
#include "manager/devices.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "manager/connection.hpp"
#include "net/common/hash.hpp"
#include "net/common/json.hpp"
#include "net/common/log.hpp"
#include "net/config/text.hpp"

namespace ferrant_gui {

namespace fs = std::filesystem;
using linkrill::ErrorKind;
using linkrill::Result;
using linkrill::fail;
using nlohmann::ordered_json;

// Accepts exactly 64 hex digits, the text of 32 bytes, in either case; surrounding spaces must be
// trimmed by the caller.
bool is_hex_fingerprint(std::string_view fp) {
  if (fp.size() != 64) return false;
  for (char c : fp) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

namespace {

auto logger() { return linkrill::log::get("ferrant_gui::devices"); }

uint64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The stored record, keys in file order.
ordered_json record(const Device& d) {
  ordered_json v;
  v["id"] = d.id;
  v["fingerprint"] = d.fingerprint;
  v["note"] = d.note;
  v["added_at"] = d.added_at;
  return v;
}

ordered_json views(const std::vector<Device>& list, const std::string* active_fp) {
  ordered_json out = ordered_json::array();
  for (const auto& d : list) {
    ordered_json v = record(d);
    // A null `active_fp` marks every entry inactive.
    v["active"] = active_fp && d.fingerprint == *active_fp;
    out.push_back(std::move(v));
  }
  return out;
}

Result<void> write_file(const fs::path& path, const std::string& bytes) {
  // O_EXCL refuses a name that already exists, so another writer's file is never truncated; mode
  // 0600 keeps the list to its owner.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(linkrill::Error::from_errno(errno));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    // A signal before any byte was written is no failure; the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is reported as a full disk instead of looping
      // for ever.
      int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      return std::unexpected(linkrill::Error::from_errno(err));
    }
    // write may take only part of the data: with 100 bytes and a first result of 60, the next
    // round sends the 40 from offset 60.
    off += static_cast<size_t>(n);
  }
  // The data is flushed before the caller renames the file, otherwise a crash could leave the
  // final name on incomplete content.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(linkrill::Error::from_errno(err));
  }
  if (::close(fd) != 0) return std::unexpected(linkrill::Error::from_errno(errno));
  return {};
}

// A file that does not read as a list keeps its content beside it before a
// change replaces it: devices.json.bad-<ms>.
void set_aside(const fs::path& path) {
  fs::path aside = path;
  aside += ".bad-" + std::to_string(now_unix_ms());
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    logger()->warn("cannot keep the unreadable server list as {}: {}", aside.string(), ec.message());
  } else {
    logger()->warn("unreadable server list kept as {}", aside.string());
  }
}

std::string os_text(const linkrill::Error& e) { return e.message(); }

}  // namespace

// All or nothing: a single bad entry fails the whole list, so a later save cannot silently drop
// the entries that did not parse.
Result<std::vector<Device>> parse_devices(std::string_view text) {
  auto parsed = linkrill::parse_strict_json(linkrill::skip_byte_order_marks(text));
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return fail(ErrorKind::InvalidData, "the server list is not an array");
  // The positions matter: the reads below take id, fingerprint, note and added_at from indexes 0
  // to 3 in this order.
  static constexpr std::array<std::string_view, 4> kFields = {"id", "fingerprint", "note", "added_at"};
  std::vector<Device> out;
  for (const auto& item : *parsed) {
    if (!item.is_object()) return fail(ErrorKind::InvalidData, "a server entry is not an object");
    auto fields = linkrill::json_record_fields(item, kFields, {.name = "struct Device"});
    if (!fields) return std::unexpected(fields.error());
    // Absent fields are found here, before the pointers are dereferenced below.
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (!(*fields)[i]) return std::unexpected(linkrill::json_missing_field(kFields[i]));
    }
    Device d;
    LR_TRY_ASSIGN(d.id, linkrill::json_u64(*(*fields)[0]));
    LR_TRY_ASSIGN(d.fingerprint, linkrill::json_string(*(*fields)[1]));
    LR_TRY_ASSIGN(d.note, linkrill::json_string(*(*fields)[2]));
    LR_TRY_ASSIGN(d.added_at, linkrill::json_u64(*(*fields)[3]));
    // Keeps ids within the limit `device_add` relies on when it computes the largest id plus one.
    if (d.id > kMaxDeviceId) return fail(ErrorKind::InvalidData, "server id " + std::to_string(d.id) + " is too large");
    out.push_back(std::move(d));
  }
  return out;
}

std::string serialize_devices(const std::vector<Device>& list) {
  if (list.empty()) return "[]";
  ordered_json arr = ordered_json::array();
  for (const auto& d : list) arr.push_back(record(d));
  // Indented by two spaces, with non-ASCII notes kept as they are. Invalid UTF-8 is replaced; the
  // default handler would throw.
  return arr.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<fs::path> devices_path(const App& app) {
  auto dir = app.data_dir();
  if (!dir) return fail(dir.error().kind(), "数据目录不可用: " + dir.error().message());
  return *dir / "devices.json";
}

LoadedDevices load_devices_checked(const App& app) {
  LoadedDevices out;
  auto path = devices_path(app);
  if (!path) return out;
  std::error_code ec;
  auto status = fs::status(*path, ec);
  // A missing file is the normal first start: an empty list, not flagged as unreadable.
  if (ec || !fs::exists(status)) return out;
  // Set before the checks and cleared only after a full parse, so every early return from here on
  // reports the file as unreadable.
  out.unreadable = true;
  if (!fs::is_regular_file(status)) return out;
  auto size = fs::file_size(*path, ec);
  // The limit is checked before the buffer is allocated, so an oversized file is never loaded.
  if (ec || size > kMaxDevicesFileBytes) return out;
  std::ifstream in(*path, std::ios::binary);
  std::string text(size, '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(size))) return out;
  auto list = parse_devices(text);
  if (!list) {
    logger()->warn("server list {} reads as empty: {}", path->string(), list.error().message());
    return out;
  }
  out.list = std::move(*list);
  out.unreadable = false;
  return out;
}

std::vector<Device> load_devices(const App& app) { return load_devices_checked(app).list; }

Result<void> save_devices(const App& app, const std::vector<Device>& list) {
  LR_TRY_ASSIGN(fs::path path, devices_path(app));
  std::error_code ec;
  // Succeeds as well when the directory already exists, which is the usual case after the first
  // save.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(linkrill::kind_from_errno(ec.value()), ec.message());
  std::string bytes = serialize_devices(list);
  // The loader refuses files above the same limit, so a larger list would be saved once and then
  // read as empty.
  if (bytes.size() > kMaxDevicesFileBytes) return fail(ErrorKind::InvalidInput, "保存设备列表失败: 列表过大");
  // A name of its own for every write: two writers (two manager processes)
  // never share, remove or rename each other's temporary file.
  fs::path tmp = path;
  tmp += ".tmp-" + linkrill::to_hex(linkrill::random_array<8>());
  auto written = write_file(tmp, bytes);
  if (written) {
    // The temporary file lies in the same directory, so the rename stays within one file system
    // and replaces the old list in one step.
    fs::rename(tmp, path, ec);
    if (ec) written = fail(linkrill::kind_from_errno(ec.value()), ec.message());
  }
  if (!written) {
    // Clears what a failed write or rename left behind. `written` holds the first error, so
    // reusing `ec` does not lose it.
    fs::remove(tmp, ec);
    return fail(written.error().kind(), "保存设备列表失败: " + os_text(written.error()));
  }
  return {};
}

namespace {

// Loads the list for a change; an unreadable file is set aside first.
Result<std::vector<Device>> load_for_change(const App& app) {
  auto loaded = load_devices_checked(app);
  if (loaded.unreadable) {
    LR_TRY_ASSIGN(fs::path path, devices_path(app));
    set_aside(path);
  }
  return std::move(loaded.list);
}

// Answers with the list as just saved. No fingerprint is passed, so every entry in the reply has
// `active` false.
CommandResult saved(const App& app, const std::vector<Device>& list) {
  if (auto r = save_devices(app, list); !r) return std::unexpected(r.error().message());
  return views(list, nullptr);
}

}  // namespace

CommandResult device_list(const App& app) {
  auto list = load_devices(app);
  std::optional<std::string> active = app.state.connection.with([](const std::optional<ActiveConnection>& slot) {
    std::optional<std::string> fp;
    // Copied out as a string, since the slot may change as soon as the lock is released. A dead
    // connection marks nothing, but an open standby is enough.
    if (slot && slot_alive(*slot)) fp = slot->primary.peer_fingerprint;
    return fp;
  });
  return views(list, active ? &*active : nullptr);
}

CommandResult device_add(const App& app, std::string_view fingerprint, std::string_view note) {
  // A view into the argument, so it must not outlive the call; the stored entry gets its own copy
  // below.
  std::string_view fp = linkrill::config::trim(fingerprint);
  if (!is_hex_fingerprint(fp)) return std::unexpected(std::string(kBadFingerprint));
  // Checked before anything is set aside or written.
  auto path = devices_path(app);
  if (!path) return std::unexpected(path.error().message());
  auto list = load_for_change(app);
  if (!list) return std::unexpected(list.error().message());
  uint64_t largest = 0;
  for (const auto& d : *list) {
    // Compared without regard to case, so pasting a known fingerprint in capitals is still a
    // duplicate. Stored texts of another length are skipped.
    if (d.fingerprint.size() == 64 && linkrill::config::equal_ignore_ascii_case(d.fingerprint, fp)) {
      return std::unexpected(std::string(kAlreadyListed));
    }
    largest = std::max(largest, d.id);
  }
  // Wrapping would hand out ids that are already taken.
  if (largest >= kMaxDeviceId) return std::unexpected(std::string("无法添加：服务器序号已用尽"));
  Device d;
  // One above the largest id, not the count: ids 2 and 5 give 6. Gaps below the largest are not
  // filled, and an empty list starts again at 1.
  d.id = list->empty() ? 1 : largest + 1;
  // Stored in lower case whatever was typed, so the exact comparison in `views` does not depend on
  // the input's case.
  d.fingerprint = linkrill::config::ascii_lower(fp);
  d.note = std::string(linkrill::config::trim(note));
  d.added_at = now_unix_ms();
  list->push_back(std::move(d));
  return saved(app, *list);
}

CommandResult device_update_note(const App& app, uint64_t id, std::string_view note) {
  auto loaded = load_devices_checked(app);
  auto it = std::find_if(loaded.list.begin(), loaded.list.end(), [&](const Device& d) { return d.id == id; });
  // An unreadable file loads as an empty list and ends here, so it is neither replaced nor set
  // aside by a note change.
  if (it == loaded.list.end()) return std::unexpected(std::string(kNoSuchDevice));
  it->note = std::string(linkrill::config::trim(note));
  return saved(app, loaded.list);
}

CommandResult device_remove(const App& app, uint64_t id) {
  auto loaded = load_devices_checked(app);
  auto it = std::find_if(loaded.list.begin(), loaded.list.end(), [&](const Device& d) { return d.id == id; });
  if (it == loaded.list.end()) return std::unexpected(std::string(kNoSuchDevice));
  std::string fp = it->fingerprint;
  std::optional<ActiveConnection> removed = app.state.connection.with([&](std::optional<ActiveConnection>& slot) {
    std::optional<ActiveConnection> out;
    // The lookup came first, so an unknown id never touches the connection; a connection to any
    // other server stays.
    if (slot && linkrill::config::equal_ignore_ascii_case(slot->primary.peer_fingerprint, fp)) {
      // Raised under the slot's lock, so a commit still expecting the old number is refused and
      // cannot bring a connection back.
      app.state.generation.fetch_add(1);
      out = std::move(slot);
      // Moving out of an optional leaves it engaged, so the reset is what really empties the slot.
      slot.reset();
    }
    return out;
  });
  // Both sessions are closed after the lock is released, unlike in teardown, so other users of the
  // slot do not wait for it.
  if (removed) close_with_reason(std::move(*removed), kReasonDeviceRemoved);
  std::erase_if(loaded.list, [&](const Device& d) { return d.id == id; });
  return saved(app, loaded.list);
}

}  // namespace ferrant_gui
