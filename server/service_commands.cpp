#include "server/service_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <deque>
#include <vector>

#include "server/log_filter.hpp"
#include "server/state/service_log.hpp"
#include "server/state/text.hpp"

namespace corbel_gui {

namespace fs = std::filesystem;

namespace {

// One open log file: its identity, size and descriptor.
class LogFile {
 public:
  explicit LogFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
      ino_ = st.st_ino;
      size_ = static_cast<uint64_t>(st.st_size);
    } else if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LogFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  bool open() const { return fd_ >= 0; }
  uint64_t ino() const { return ino_; }
  uint64_t size() const { return size_; }
  // Up to `limit` bytes from `offset`.
  std::string read(uint64_t offset, std::size_t limit) const {
    std::string out;
    if (fd_ < 0 || offset >= size_) return out;
    out.resize(static_cast<std::size_t>(std::min<uint64_t>(limit, size_ - offset)));
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t r = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }

 private:
  int fd_ = -1;
  uint64_t ino_ = 0;
  uint64_t size_ = 0;
};

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A position in the log: the file, an offset in it and a check of the bytes
// before the offset. A log replaced in place (the same file written anew)
// that has grown past the offset again fails the check, and is read from
// its start rather than from the middle of other lines.
struct Position {
  uint64_t ino = 0;
  uint64_t offset = 0;
  std::optional<uint64_t> check;  // missing in positions of older windows
};

constexpr std::size_t kCheckedBytes = 64;

uint64_t check_before(const LogFile& file, uint64_t offset) {
  const uint64_t from = offset > kCheckedBytes ? offset - kCheckedBytes : 0;
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : file.read(from, static_cast<std::size_t>(offset - from))) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The position still names the place it was given for.
bool still_there(const LogFile& file, const Position& p) {
  return p.offset <= file.size() && (!p.check || *p.check == check_before(file, p.offset));
}

// "ino:offset:check", or "ino:offset" from an older window.
std::optional<Position> parse_position(std::string_view text) {
  std::vector<uint64_t> fields;
  for (std::size_t at = 0;;) {
    const auto end = std::min(text.find(':', at), text.size());
    uint64_t v = 0;
    auto r = std::from_chars(text.data() + at, text.data() + end, v);
    if (r.ec != std::errc() || r.ptr != text.data() + end || fields.size() == 3) return std::nullopt;
    fields.push_back(v);
    if (end == text.size()) break;
    at = end + 1;
  }
  if (fields.size() < 2) return std::nullopt;
  Position p{fields[0], fields[1], std::nullopt};
  if (fields.size() == 3) p.check = fields[2];
  return p;
}

std::string position_text(const LogFile& file, uint64_t offset) {
  return std::to_string(file.ino()) + ":" + std::to_string(offset) + ":" + std::to_string(check_before(file, offset));
}

// Reads kept texts from `offset` on into `out` until it holds the most one
// answer may; returns the offset after the last line taken. A last line
// without its line end is taken only from a file that no longer grows.
uint64_t take_lines(const LogFile& file, uint64_t offset, bool whole, std::vector<std::string>& out) {
  std::string chunk = file.read(offset, kLogReadLimit);
  std::string_view rest = chunk;
  const bool to_end = offset + chunk.size() >= file.size();
  while (!rest.empty() && out.size() < kLogLinesPerAnswer) {
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos && !(whole && to_end)) {
      // A line longer than one read is skipped rather than read forever.
      if (rest.size() == chunk.size() && chunk.size() == kLogReadLimit) offset += rest.size();
      break;
    }
    std::size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
    if (auto kept = parse_log_line(without_cr(rest.substr(0, nl == std::string_view::npos ? len : nl))))
      out.push_back(std::move(*kept));
    offset += len;
    rest.remove_prefix(len);
  }
  return offset;
}

}  // namespace

std::string_view service_state_name(std::optional<ServiceState> state) {
  if (!state) return "stopped";
  switch (*state) {
    case ServiceState::StartPending:
    case ServiceState::ContinuePending: return "start_pending";
    case ServiceState::StopPending:
    case ServiceState::PausePending: return "stop_pending";
    case ServiceState::Running: return "running";
    default: return "stopped";
  }
}

std::expected<nlohmann::ordered_json, std::string> service_status_view(
    std::optional<ServiceState> state, const std::optional<status::ServiceStatusData>& record,
    const std::function<std::expected<std::optional<uint32_t>, std::string>()>& query_pid, uint64_t now) {
  const status::ServiceStatusData r = record.value_or(status::ServiceStatusData{});
  bool fresh = false;
  if (r.updated_at != 0 && !r.boot_id.empty()) {
    auto pid = query_pid();
    if (!pid) return std::unexpected(pid.error());
    uint64_t age = now > r.updated_at ? now - r.updated_at : 0;
    fresh = *pid && **pid == r.process_id && age < kHeartbeatFreshSeconds;
  }
  const std::string_view name = service_state_name(state);
  nlohmann::ordered_json error = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
  std::string phase(name);
  bool online = false;
  if (name == "running") {
    phase = fresh ? r.phase : "unknown";
    online = fresh && r.online;
    if (!fresh) error = kTextHeartbeatStale;
  }
  nlohmann::ordered_json v;
  v["installed"] = state.has_value();
  v["running"] = state == ServiceState::Running;
  v["pending"] = state == ServiceState::StartPending || state == ServiceState::StopPending ||
                 state == ServiceState::ContinuePending;
  v["phase"] = phase;
  v["fingerprint"] = r.fingerprint;
  v["online"] = online;
  v["mounts"] = r.mounts;
  v["demux_port"] = r.demux_port;
  v["error"] = std::move(error);
  v["version"] = r.version;
  v["updated_at"] = r.updated_at;
  return v;
}

std::expected<nlohmann::ordered_json, std::string> svc_status(uint64_t now) {
  auto state = query_service_state();
  if (!state) return std::unexpected(state.error());
  std::optional<status::ServiceStatusData> record;
  if (auto dir = ensure_data_dir()) record = status::read_service_status(*dir);
  return service_status_view(*state, record, query_service_pid, now);
}

namespace {

// The last kept lines of whole lines, and the offset after the last whole
// line: a line still being written is left for the next read.
struct Tail {
  std::vector<std::string> lines;
  uint64_t end = 0;
};

Tail tail_of(const LogFile& file) {
  Tail tail;
  // Only the end of an overgrown log: what the answer can hold lies there.
  uint64_t from = file.size() > kLogReadLimit ? file.size() - kLogReadLimit : 0;
  std::string text = file.read(from, kLogReadLimit);
  const auto last_nl = text.rfind('\n');
  tail.end = last_nl == std::string::npos ? from : from + last_nl + 1;
  if (utf8_lossy(text) != text && from == 0) return tail;
  std::string_view rest = std::string_view(text).substr(0, last_nl == std::string::npos ? 0 : last_nl + 1);
  if (from > 0) {
    auto nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::vector<std::string_view> lines;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    lines.push_back(without_cr(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::deque<std::string> kept;
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < kLogLinesPerAnswer; ++it) {
    if (auto t = parse_log_line(*it)) kept.push_front(std::move(*t));
  }
  tail.lines.assign(kept.begin(), kept.end());
  return tail;
}

}  // namespace

std::vector<std::string> service_log_tail(const fs::path& data_dir) {
  return tail_of(LogFile(data_dir / service_log::kLogFileName)).lines;
}

LogPage service_log_since(const fs::path& data_dir, const std::optional<std::string>& position) {
  LogFile current(data_dir / service_log::kLogFileName);
  std::optional<Position> pos = position ? parse_position(*position) : std::nullopt;
  LogPage page;
  if (!pos) {
    // The lines and the position from one read: the next answer goes on
    // exactly after the last line shown.
    Tail tail = tail_of(current);
    page.lines = std::move(tail.lines);
    page.next = position_text(current, tail.end);
    return page;
  }
  uint64_t offset = 0;
  if (current.open() && pos->ino == current.ino()) {
    // Shorter, or other bytes before the offset: replaced in place.
    offset = still_there(current, *pos) ? pos->offset : 0;
  } else {
    // Rotated since: the rest of the older file first.
    LogFile old(data_dir / service_log::kOldLogFileName);
    if (old.open() && old.ino() == pos->ino && still_there(old, *pos)) {
      uint64_t at = take_lines(old, pos->offset, true, page.lines);
      if (at < old.size()) {
        page.next = position_text(old, at);
        return page;
      }
    }
  }
  page.next = position_text(current, take_lines(current, offset, false, page.lines));
  return page;
}

}  // namespace corbel_gui
