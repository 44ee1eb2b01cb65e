/*
 * Turns config.json into a NetworkConfig in two stages: read_raw_config checks the type of each
 * field, then load_library_config trims, caps, sorts and filters the entries. Files reach that
 * path through a one-slot cache shared by the process, and the fallback look-up goes through the
 * same cache for both of its places. A file or text that can't be read ends as an empty
 * configuration instead of an error. The queries at the end rely on the normal form the loader
 * gives to pin keys.
 */
#include "net/config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <span>

#include "net/common/json.hpp"
#include "net/common/log.hpp"
#include "net/common/paths.hpp"
#include "net/config/text.hpp"
#include "net/stun/stun.hpp"

namespace linkrill::config {

namespace {

auto& logger() {
  static auto l = log::get("linkrill::config");
  return l;
}

// The order is a contract: read_raw_config picks fields by index, f[0] to f[10], and a
// configuration written as a JSON array is matched by the same positions.
constexpr std::array<std::string_view, 11> kRawFields{
    "rendezvous",      "rendezvous_servers",     "stun_servers",
    "update_servers",  "prediction_stun_servers", "signaling_pins",
    "require_signaling_pin", "port_mapping",     "mapping_confirmation_stun_servers",
    "https_signaling_servers", "expected_cluster_id"};

Result<std::map<std::string, std::vector<std::string>>> read_pins(const json& v, const JsonDocument& doc) {
  if (!v.is_object())
    return fail(ErrorKind::InvalidData, "invalid type: expected a map of pin lists" + doc.where(v));
  std::map<std::string, std::vector<std::string>> out;
  // A key given twice keeps its last value (the document already holds it).
  for (const auto& [key, pins] : v.items()) {
    LR_TRY_ASSIGN(out[key], json_string_array(pins, &doc));
  }
  return out;
}

template <class T>
void push_unique(std::vector<T>& list, T value) {
  // A linear search keeps the order of first appearance, which a set would lose; the lists are
  // short.
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// Host names compare without regard to ASCII case, and the first spelling stays: after
// "hostname-a:443", "HOSTNAME-A:443" adds nothing.
void push_unique_host(std::vector<std::string>& hosts, std::string_view host) {
  for (const auto& h : hosts)
    if (equal_ignore_ascii_case(h, host)) return;
  hosts.emplace_back(host);
}

// Upper-case digits are refused, so callers must lower the pin first.
bool is_hex_pin(std::string_view pin) {
  return pin.size() == 64 &&
         std::all_of(pin.begin(), pin.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Port-prediction targets: never unspecified or multicast.
bool usable_prediction_target(const SocketAddr& a) {
  if (a.port() == 0) return false;
  if (a.address().is_v4()) {
    const auto v4 = a.address().to_v4();
    return v4.to_uint() != 0 && !v4.is_multicast();
  }
  const auto v6 = a.address().to_v6();
  return !v6.is_unspecified() && !v6.is_multicast();
}

template <class T>
auto first_n(const std::vector<T>& list, std::size_t n) {
  // The span borrows the list's storage, so the list must outlive the loop over it.
  return std::span<const T>(list.data(), std::min(list.size(), n));
}

// Reads a whole file as UTF-8 text.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is no failure, so it tries
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(Error::from_errno(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a sequence may be split between two reads.
  if (!is_utf8(out)) return fail(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  return out;
}

// The path stays empty until the first load, so nothing can match before then; mtime and config
// mean something only once it is set. The lock guards all three.
struct CacheSlot {
  std::mutex lock;
  std::optional<std::filesystem::path> path;
  std::filesystem::file_time_type mtime;
  NetworkConfig config;
};

CacheSlot& cache() {
  static CacheSlot slot;
  return slot;
}

}  // namespace

// One field of the wrong type fails the whole read; the port-mapping and HTTPS sections are the
// exceptions.
Result<RawConfig> read_raw_config(std::string_view text) {
  LR_TRY_ASSIGN(JsonDocument doc, parse_json_document(text));
  LR_TRY_ASSIGN(auto f, json_record_fields(doc.root(), kRawFields, {"struct RawConfig", false}, &doc));
  RawConfig raw;
  // An absent field has a null entry in f and keeps its default. A JSON null is present, so it
  // still goes to the type check and is refused here.
  if (f[0]) { LR_TRY_ASSIGN(raw.rendezvous, json_string(*f[0], &doc)); }
  if (f[1]) { LR_TRY_ASSIGN(raw.rendezvous_servers, json_string_array(*f[1], &doc)); }
  if (f[2]) { LR_TRY_ASSIGN(raw.stun_servers, json_string_array(*f[2], &doc)); }
  if (f[3]) { LR_TRY_ASSIGN(raw.update_servers, json_string_array(*f[3], &doc)); }
  if (f[4]) { LR_TRY_ASSIGN(raw.prediction_stun_servers, json_string_array(*f[4], &doc)); }
  if (f[5]) { LR_TRY_ASSIGN(raw.signaling_pins, read_pins(*f[5], doc)); }
  if (f[6]) { LR_TRY_ASSIGN(raw.require_signaling_pin, json_bool(*f[6], &doc)); }
  if (f[7] && !f[7]->is_null()) {
    // Never fatal here: an unreadable section is refused when mapping starts.
    auto pm = parse_port_mapping_value(*f[7], &doc);
    if (pm) {
      raw.port_mapping = std::move(*pm);
    } else {
      // Marked enabled along with the error, so a broken section can't pass for one that is
      // switched off, even if it says "enabled": false.
      raw.port_mapping.emplace();
      raw.port_mapping->enabled = true;
      raw.port_mapping->configuration_error = pm.error().message();
    }
  }
  if (f[8]) { LR_TRY_ASSIGN(raw.mapping_confirmation_stun_servers, json_string_array(*f[8], &doc)); }
  // Called even when the field is absent, and not wrapped in a try, so this section can't fail the
  // read.
  raw.https_signaling_servers = read_https_section(f[9], &doc);
  if (f[10] && !f[10]->is_null()) { LR_TRY_ASSIGN(raw.expected_cluster_id, json_string(*f[10], &doc)); }
  return raw;
}

// Checks form only and resolves nothing. The port may have one plus sign and leading zeros, so
// "a:+1" and "a:065535" pass while "a:0" and "a:65536" don't.
bool is_host_port(std::string_view text) {
  // The last colon splits host from port, which leaves the colons inside a bracketed IPv6 host
  // alone.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view port = text.substr(colon + 1);
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so value never exceeds 655359 and a long run of digits can't
    // overflow it.
    if (value > 65535) return false;
  }
  if (value == 0) return false;
  const std::string_view host = text.substr(0, colon);
  if (host.empty() || host.size() > 253) return false;
  // A bracketed host needs just a colon inside: "[x:y]" passes, "[abc]" and "[]" don't.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2).find(':') != std::string_view::npos;
  // Goes label by label. Two dots in a row, or a dot at either end, give an empty label and are
  // refused.
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

void add_signaling_address(std::vector<SocketAddr>& addrs, std::vector<std::string>& hosts, std::string_view entry) {
  const std::string_view t = trim(entry);
  if (t.empty()) return;
  if (auto a = parse_socket_addr(t)) {
    push_unique(addrs, *a);
  } else if (is_host_port(t)) {
    push_unique_host(hosts, t);
  } else {
    logger()->warn("config.json 信令地址非法（跳过）: {}", t);
  }
}

NetworkConfig load_library_config(std::string_view text) {
  auto parsed = read_raw_config(skip_byte_order_marks(text));
  if (!parsed) {
    logger()->warn(
        "config.json 解析失败（忽略）: {}（格式应为 {{\"rendezvous_servers\": [\"ip:port\", ...], "
        "\"stun_servers\": [\"IP:端口\", ...]}}）",
        parsed.error().message());
    // Nothing is salvaged: one mistyped field also drops the servers that were readable.
    return {};
  }
  RawConfig& raw = *parsed;
  NetworkConfig c;

  for (const auto& e : raw.rendezvous_servers) add_signaling_address(c.rendezvous_addrs, c.rendezvous_hosts, e);
  if (!trim(raw.rendezvous).empty()) add_signaling_address(c.rendezvous_addrs, c.rendezvous_hosts, raw.rendezvous);

  // The cap counts entries as written, so bad and repeated ones use up places too.
  for (const auto& e : first_n(raw.stun_servers, kMaxStunEntries)) {
    const std::string_view t = trim(e);
    if (auto a = parse_socket_addr(t)) {
      // Port 0 is dropped without a warning.
      if (a->port() != 0) push_unique(c.stun_addrs, *a);
    } else if (is_host_port(t)) {
      push_unique_host(c.stun_hosts, t);
    } else {
      logger()->warn("config.json STUN 地址非法（跳过）: {}", t);
    }
  }

  // The map runs in byte order of the keys as written. Keys that become equal once trimmed and
  // lowered overwrite each other, so "z:1" replaces "Z:1".
  for (const auto& [key, pins] : raw.signaling_pins) {
    std::string host = ascii_lower(trim(key));
    if (!is_host_port(host)) continue;
    std::vector<std::string> kept;
    for (const auto& pin : first_n(pins, kMaxPinsPerServer)) {
      std::string p = ascii_lower(trim(pin));
      if (is_hex_pin(p)) kept.push_back(std::move(p));
    }
    // Stored even when no pin survived: trusted_signaling_pins turns the empty list into an error,
    // whereas a missing key could mean trust on first use.
    c.signaling_pins[std::move(host)] = std::move(kept);
  }

  // Also applies when entries were given but none was usable; a single host name is enough to
  // prevent it.
  if (c.stun_addrs.empty() && c.stun_hosts.empty()) c.stun_addrs = stun::default_stun_servers();

  for (const auto& e : raw.update_servers)
    if (auto t = trim(e); !t.empty()) c.update_servers.emplace_back(t);

  c.https_signaling_servers = std::move(raw.https_signaling_servers);

  // Duplicates stay in this list, and unusable entries are dropped without a warning.
  for (const auto& e : first_n(raw.prediction_stun_servers, kMaxPredictionEntries))
    if (auto a = parse_socket_addr(trim(e)); a && usable_prediction_target(*a)) c.prediction_stun_addrs.push_back(*a);

  for (const auto& e : first_n(raw.mapping_confirmation_stun_servers, kMaxConfirmationEntries)) {
    auto a = parse_socket_addr(trim(e));
    // Limited to private or loopback addresses given as numbers, so a host name is refused like a
    // public address.
    if (a && a->port() != 0 && is_private_or_loopback(a->address())) {
      push_unique(c.mapping_confirmation_stun_addrs, *a);
    } else {
      logger()->warn(
          "mapping confirmation STUN target rejected (requires explicit private/loopback numeric IP:port): {}", e);
    }
  }

  c.port_mapping = std::move(raw.port_mapping);
  c.expected_cluster_id = std::move(raw.expected_cluster_id);
  c.require_signaling_pin = raw.require_signaling_pin;
  return c;
}

NetworkConfig read_config_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) {
    logger()->warn("读取配置 {} 失败（忽略）", path.string());
    return {};
  }
  return load_library_config(*text);
}

NetworkConfig load_config_cached(const std::filesystem::path& path) {
  std::error_code ec;
  // Taken before the file is read: if the file is rewritten in between, the slot holds the older
  // time and the next call reads it again.
  const auto mtime = std::filesystem::last_write_time(path, ec);
  // Returns before the slot is touched, so a missing file doesn't evict the cached one.
  if (ec) return {};
  CacheSlot& slot = cache();
  // Held during the read as well, so threads that ask at the same time wait for one parse.
  std::lock_guard guard(slot.lock);
  if (slot.path && *slot.path == path && slot.mtime == mtime) return slot.config;
  // A failed read is cached as the empty configuration, so its warning isn't repeated until the
  // write time changes or another file takes the slot.
  slot.config = read_config_file(path);
  slot.path = path;
  slot.mtime = mtime;
  return slot.config;
}

ConfigLocations ConfigLocations::from_process() {
  ConfigLocations where;
  if (auto dir = linkrill::program_dir()) where.program_dir = *dir;
  // The same folder the file server keeps its data in, default included.
  if (auto pd = linkrill::env_folder("ProgramData")) where.program_data = *pd;
  return where;
}

NetworkConfig load_config_with_fallback() { return load_config_with_fallback(ConfigLocations::from_process()); }

NetworkConfig load_config_with_fallback(const ConfigLocations& where) {
  if (!where.program_dir || where.program_dir->empty()) return {};
  NetworkConfig first = load_config_cached(*where.program_dir / "config.json");
  if (first.has_rendezvous_servers() || !where.program_data) return first;
  const auto fallback = *where.program_data / "VANTREL" / "config.json";
  std::error_code ec;
  // A missing data file is normal, and this test keeps it from being reported as a failed read.
  if (!std::filesystem::is_regular_file(fallback, ec)) return first;
  NetworkConfig second = load_config_cached(fallback);
  // One file is taken whole; the two are never merged.
  return second.has_rendezvous_servers() ? second : first;
}

std::vector<std::string> signaling_server_strings(const NetworkConfig& config) {
  std::vector<std::string> out;
  // Numeric addresses come before host names, whatever their order in the file.
  for (const auto& a : config.rendezvous_addrs) out.push_back(socket_addr_text(a));
  out.insert(out.end(), config.rendezvous_hosts.begin(), config.rendezvous_hosts.end());
  return out;
}

Result<std::optional<std::vector<std::string>>> trusted_signaling_pins(const NetworkConfig& config,
                                                                       std::string_view host) {
  // Keys were trimmed and lowered when loaded, so the look-up must do the same.
  auto it = config.signaling_pins.find(ascii_lower(trim(host)));
  if (it != config.signaling_pins.end()) {
    if (it->second.empty())
      return fail(ErrorKind::InvalidInput, "信令可信指纹配置无效: " + std::string(host));
    return std::optional<std::vector<std::string>>(it->second);
  }
  // Reached only for a server without an entry; the flag decides between refusal and an empty
  // optional.
  if (config.require_signaling_pin) return fail(ErrorKind::PermissionDenied, "缺少信令可信指纹: " + std::string(host));
  return std::optional<std::vector<std::string>>();
}

}  // namespace linkrill::config
