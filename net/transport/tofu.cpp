/*
 * Keeps hosts and their certificate fingerprints in a text file, looks them up and adds new ones.
 * Lookups and commits both go through load_tofu_store, which returns entries only after the whole
 * text has passed its checks, so damage stops either of them. A commit checks its arguments, makes
 * the folder, takes the lock, loads, compares, then writes a pending file and renames it over the
 * store. The lock spans everything from the load to the rename.
 */
#include "net/transport/tofu.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "net/common/utf8.hpp"
#include "net/transport/durable.hpp"

namespace linkrill::transport {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReadFailed = "读取 TOFU 信任库失败";
constexpr const char* kDamaged = "TOFU 信任库格式损坏";
constexpr const char* kDuplicate = "TOFU 信任库有重复主机";
constexpr const char* kInvalidArgs = "无效 TOFU 主机/指纹";
constexpr const char* kCommitFailed = "提交 TOFU 信任库失败";

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Fields of valid UTF-8 `line`, split at runs of white space.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  // npos means the scan is between fields; otherwise start is the byte where the current field
  // began.
  size_t start = std::string_view::npos;
  char32_t cp;
  for (size_t i = 0; i < line.size();) {
    // Needs well-formed input, since a step of 0 would not advance the loop. load_tofu_store has
    // run is_utf8 on the text before.
    const size_t n = decode_utf8(line, i, cp);
    if (is_white_space(cp)) {
      if (start != std::string_view::npos) fields.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // A field that reaches the end of the line is still open here: "h abc" pushes "h" in the loop
  // and "abc" now.
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

bool has_white_space(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = decode_utf8(s, i, cp);
    // A length of 0 marks malformed bytes. Treating them like white space refuses the string and
    // ends a loop that could not advance.
    if (n == 0 || is_white_space(cp)) return true;
    i += n;
  }
  return false;
}

bool is_fingerprint(std::string_view s) {
  // The size counts bytes, so a text with multi-byte digits can be 64 long as well; the test of
  // each character refuses it.
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Bytes from 0x80 up pass unchanged, so letters outside ASCII keep their case and the locale plays
// no part.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The result points into `entries` and goes stale once that vector grows.
const TofuEntry* find_host(const std::vector<TofuEntry>& entries, std::string_view host) {
  for (const TofuEntry& e : entries) {
    if (equal_ignore_ascii_case(e.host, host)) return &e;
  }
  return nullptr;
}

// "dir/store.txt/" names the same file as "dir/store.txt".
fs::path store_file(const fs::path& store) { return store.has_filename() ? store : store.parent_path(); }

fs::path sibling_with_extension(const fs::path& store, std::string_view extension) {
  const fs::path base = store_file(store);
  std::string name = base.filename().string();
  const size_t dot = name.rfind('.');
  // A leading dot starts the name and is no extension: ".hidden" becomes ".hidden.tofu.lock",
  // while "a.b.c" is cut at its last dot and becomes "a.b.tofu.lock".
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  name += '.';
  name += extension;
  return base.parent_path() / name;
}

}  // namespace

fs::path tofu_lock_path(const fs::path& store) { return sibling_with_extension(store, "tofu.lock"); }
fs::path tofu_pending_path(const fs::path& store) { return sibling_with_extension(store, "tofu.pending"); }

Result<std::vector<TofuEntry>> load_tofu_store(const fs::path& store_path) {
  const fs::path store = store_file(store_path);
  auto exists = path_exists(store);
  if (!exists) return fail(std::move(exists).error().context(kReadFailed));
  if (!*exists) return std::vector<TofuEntry>{};
  auto bytes = read_file_bytes(store);
  if (!bytes) return fail(std::move(bytes).error().context(kReadFailed));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_utf8(text)) {
    return fail(Error(ErrorKind::InvalidData, kReadFailed,
                      Error(ErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  }

  std::vector<TofuEntry> entries;
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = text.find('\n', pos);
    const std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // A final line feed moves pos to the end and adds no line. A second one leaves an empty line,
    // which has no fields and is refused as damage.
    pos = end == std::string_view::npos ? text.size() : end + 1;

    const auto fields = split_fields(line);
    if (fields.size() != 2 || !is_fingerprint(fields[1])) return fail(ErrorKind::InvalidData, kDamaged);
    if (find_host(entries, fields[0])) return fail(ErrorKind::InvalidData, kDuplicate);
    entries.push_back(TofuEntry{std::string(fields[0]), to_ascii_lower(fields[1])});
  }
  return entries;
}

Result<std::optional<std::string>> tofu_lookup(const fs::path& store, std::string_view host) {
  LR_TRY_ASSIGN(const std::vector<TofuEntry> entries, load_tofu_store(store));
  // The entries die on return, so the fingerprint is copied out. Reading without the lock works
  // because a commit swaps the whole file by rename.
  if (const TofuEntry* e = find_host(entries, host)) return std::optional<std::string>(e->fingerprint);
  return std::optional<std::string>();
}

Result<void> commit_tofu_store(const fs::path& store, std::string_view host, std::string_view fingerprint) {
  // Before touching the disk. A host that is not UTF-8 would make the store
  // unreadable for good, so it is refused like one with white space.
  if (host.empty() || !is_utf8(host) || has_white_space(host) || !is_fingerprint(fingerprint)) {
    return fail(ErrorKind::InvalidInput, kInvalidArgs);
  }
  const fs::path base = store_file(store);
  const fs::path folder = base.parent_path();
  // A bare file name has an empty parent, and there is no folder to create for it.
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(Error::from_error_code(ec, folder.string()));
  }

  // Taken before the load: otherwise two commits could start from the same entries, and the later
  // rename would drop the line added by the earlier one.
  LR_TRY_ASSIGN(LockFileGuard lock, acquire_lock_file(tofu_lock_path(store)));
  LR_TRY_ASSIGN(std::vector<TofuEntry> entries, load_tofu_store(store));
  if (const TofuEntry* known = find_host(entries, host)) {
    if (equal_ignore_ascii_case(known->fingerprint, fingerprint)) return {};
    return fail(ErrorKind::InvalidData, "已信任的指纹不匹配: " + std::string(host) + " 期望 " + known->fingerprint +
                                            " 实际 " + std::string(fingerprint));
  }
  entries.push_back(TofuEntry{std::string(host), to_ascii_lower(fingerprint)});
  // The whole list is written anew, so older lines lose extra white space and upper-case digits
  // too.
  const std::string text = format_tofu_lines(entries);
  const fs::path pending = tofu_pending_path(store);
  LR_TRY(write_file_synced(pending, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  // The pending file lies beside the store, so the rename stays within one folder and a reader
  // finds the old text or the new one, not a part.
  if (std::rename(pending.c_str(), base.c_str()) != 0) {
    return fail(Error::from_errno(errno, base.string()).context(kCommitFailed));
  }
  sync_folder(folder);
  return {};
}

std::string format_tofu_lines(const std::vector<TofuEntry>& entries) {
  std::string out;
  for (const TofuEntry& e : entries) {
    out += e.host;
    out += ' ';
    out += e.fingerprint;
    out += '\n';
  }
  return out;
}

}  // namespace linkrill::transport
