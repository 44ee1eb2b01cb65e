/*
 * Reads and writes the list of shared folders as JSON and derives the name under which a folder is
 * shared. Reading goes through parse_document and a check of the field names to shared_dir_from,
 * which accepts an entry as a bare path or as an object; writing goes through config_json and dump
 * and keeps each entry in the form it had. Parsing reports the first error, whereas
 * read_server_config turns any failure into a default configuration. with_real_paths and
 * sanitize_share_name work on values already read and write nothing.
 */
#include "server/state/share_config.hpp"

#include <array>
#include <cstdint>
#include <span>

#include "net/common/json.hpp"
#include "server/state/folder.hpp"
#include "server/state/text.hpp"

namespace corbel_gui::share_config {

using linkrill::Error;
using linkrill::ErrorKind;
using linkrill::fail;
using linkrill::json;
using linkrill::JsonDocument;

namespace {

// A share list is a handful of paths; anything near this is not ours.
constexpr std::size_t kMaxConfigBytes = 4 * 1024 * 1024;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// The order matters: the values come back in this order and parse_stored_config takes them by
// index.
constexpr std::array<std::string_view, 2> kConfigFields{"shared_dirs", "prevent_sleep"};
// Taken by index as well, in shared_dir_from.
constexpr std::array<std::string_view, 2> kEntryFields{"path", "readonly"};

Result<SharedDir> shared_dir_from(const json& v, const JsonDocument& doc) {
  if (v.is_string()) return SharedDir::plain(v.get<std::string>());
  // An entry that fits neither form gets this one text and its place in the document, whatever
  // exactly was wrong with it.
  auto no_variant = [&] {
    return fail(ErrorKind::InvalidData, "data did not match any variant of untagged enum SharedDir" + doc.where(v));
  };
  auto fields = linkrill::json_record_fields(v, kEntryFields, {.name = "struct Entry"}, &doc);
  // A null pointer means that the field is absent. Both are required here, so {"path": "/a"} alone
  // is refused, while the top-level fields of the configuration may be left out.
  if (!fields || (*fields)[0] == nullptr || (*fields)[1] == nullptr) return no_variant();
  auto path = linkrill::json_string(*(*fields)[0]);
  auto readonly = linkrill::json_bool(*(*fields)[1]);
  if (!path || !readonly) return no_variant();
  return SharedDir::entry(std::move(*path), *readonly);
}

Result<JsonDocument> parse_document(std::string_view text) {
  // The strict reader skips a byte-order mark; this file must not have one.
  if (text.starts_with(kUtf8Bom)) return fail(ErrorKind::InvalidData, "expected value at line 1 column 1");
  return linkrill::parse_json_document(text);
}

// The ordered type keeps the fields in the order they are added, so the same configuration gives
// the same text.
nlohmann::ordered_json config_json(const StoredConfig& config) {
  nlohmann::ordered_json object;
  // Set before the loop, so that an empty list is written as [] and not as null.
  object["shared_dirs"] = nlohmann::ordered_json::array();
  for (const auto& dir : config.shared_dirs) {
    if (const auto* plain = std::get_if<std::string>(&dir.value)) {
      object["shared_dirs"].push_back(*plain);
    } else {
      const auto& entry = std::get<SharedDir::Entry>(dir.value);
      nlohmann::ordered_json e;
      e["path"] = entry.path;
      e["readonly"] = entry.readonly;
      object["shared_dirs"].push_back(std::move(e));
    }
  }
  object["prevent_sleep"] = config.prevent_sleep;
  return object;
}

// Paths come from JSON text and are valid UTF-8; should one not be, its bad
// bytes are replaced instead of failing the whole write.
std::string dump(const nlohmann::ordered_json& value, int indent) {
  // A negative indent puts everything on one line, and the false leaves characters beyond ASCII as
  // they are instead of escaping them.
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

// Goes from the end of the path and skips empty parts and ".": "/srv/media/./" gives "media". A
// ".." stops the search with nothing found, since the real name would then depend on more than the
// text; "/" and an empty path find nothing either.
std::string_view last_component(std::string_view path, bool& found) {
  found = false;
  while (!path.empty()) {
    std::size_t slash = path.find_last_of('/');
    std::string_view part = slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (part.empty() || part == ".") continue;
    if (part == "..") return {};
    found = true;
    return part;
  }
  return {};
}

// Control characters are refused along with the punctuation: those below 32 and 127 to 159.
bool refused_in_name(uint32_t c) {
  // "\\" too: request paths split on it, so a share named with one could
  // never be reached.
  return c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|' || c == '\\' ||
         c < 32 || (c >= 127 && c <= 159);
}

}  // namespace

// The reference points into the variant, so it holds only while this object lives and `value` is
// not replaced.
const std::string& SharedDir::path() const {
  if (const auto* plain = std::get_if<std::string>(&value)) return *plain;
  return std::get<Entry>(value).path;
}

// An entry given as a bare path has no flag and counts as not read-only.
bool SharedDir::readonly() const {
  const auto* entry = std::get_if<Entry>(&value);
  return entry != nullptr && entry->readonly;
}

// A missing field keeps the default of StoredConfig, but one bad entry fails the whole text, so a
// caller never gets part of a list.
Result<StoredConfig> parse_stored_config(std::string_view text) {
  LR_TRY_ASSIGN(auto doc, parse_document(text));
  const json& root = doc.root();
  LR_TRY_ASSIGN(auto fields, linkrill::json_record_fields(root, kConfigFields, {.name = "struct StoredConfig"}, &doc));
  StoredConfig config;
  if (const json* dirs = fields[0]) {
    // A non-array gets the getters' "invalid type" wording.
    if (!dirs->is_array()) return fail(linkrill::json_string_array(*dirs, &doc).error());
    config.shared_dirs.reserve(dirs->size());
    for (const auto& element : *dirs) {
      LR_TRY_ASSIGN(auto dir, shared_dir_from(element, doc));
      config.shared_dirs.push_back(std::move(dir));
    }
  }
  if (const json* prevent = fields[1]) {
    LR_TRY_ASSIGN(config.prevent_sleep, linkrill::json_bool(*prevent, &doc));
  }
  return config;
}

Result<SharedDir> parse_shared_dir(std::string_view text) {
  LR_TRY_ASSIGN(auto doc, parse_document(text));
  return shared_dir_from(doc.root(), doc);
}

// A missing file, one that cannot be read, one over the size limit and one that does not parse all
// give the default configuration; the caller cannot tell them apart.
StoredConfig read_server_config(const std::filesystem::path& data_dir) {
  auto text = read_file_limited(data_dir / kConfigFileName, kMaxConfigBytes);
  if (!text) return {};
  auto config = parse_stored_config(*text);
  return config ? std::move(*config) : StoredConfig{};
}

std::string stored_config_to_pretty_json(const StoredConfig& config) { return dump(config_json(config), 2); }

std::string stored_config_to_json(const StoredConfig& config) { return dump(config_json(config), -1); }

Result<void> write_server_config(const std::filesystem::path& data_dir, const StoredConfig& config) {
  const std::string text = stored_config_to_pretty_json(config);
  const auto target = data_dir / kConfigFileName;
  // The file is replaced relative to this descriptor, so the folder that was checked on opening is
  // also the one written to.
  LR_TRY_ASSIGN(auto dir, folder::open_data_folder(data_dir));
  // A temporary name of its own per write: the window and an elevated role
  // may write at once, and one left by a crash must not block the next. The
  // service and the window read it whatever the writer's umask.
  if (int err = folder::replace_file_at(dir.get(), kConfigFileName, text, 0644, true); err != 0)
    return fail(Error::from_errno(err, target.string()));
  return {};
}

StoredConfig with_real_paths(StoredConfig config) {
  for (SharedDir& dir : config.shared_dirs) {
    // Refers to the string inside whichever form the entry has, so the path changes in place and
    // the form and the read-only flag stay.
    std::string& path = std::holds_alternative<std::string>(dir.value) ? std::get<std::string>(dir.value)
                                                                       : std::get<SharedDir::Entry>(dir.value).path;
    const std::filesystem::path given(path);
    // A relative path would be resolved against this process's current folder, so it is left as
    // given.
    if (!given.is_absolute()) continue;
    std::error_code ec;
    // Resolves links in the part of the path that exists and appends the rest, so a missing folder
    // still gets a result: with "/srv/l" a link to "/data", "/srv/l/new" becomes "/data/new". On
    // an error the path stays as it was.
    std::filesystem::path real = std::filesystem::weakly_canonical(given, ec);
    if (!ec && !real.empty()) path = real.string();
  }
  return config;
}

// Takes the last component and puts "_" for each refused character: "/srv/my:docs/" gives
// "my_docs". Without a usable component the whole path is used with its separators and colons
// removed, so "/srv/.." gives "srv.." and "/" an empty name, which callers must expect. Different
// folders can get the same name, as "/a/docs" and "/b/docs" do.
std::string sanitize_share_name(std::string_view path) {
  bool found = false;
  std::string_view last = last_component(path, found);
  std::string name;
  if (found) {
    name = utf8_lossy(last);
  } else {
    for (char c : utf8_lossy(path))
      if (c != '/' && c != ':' && c != '\\') name += c;
    name = std::string(trim_unicode_space(name));
  }
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    // In UTF-8 these control characters are the byte 0xC2 followed by 0x80 to 0x9F. The pair
    // becomes a single "_", so the second byte is skipped as well; other bytes from 0x80 up are
    // copied, which keeps longer characters whole.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      out += '_';  // U+0080..U+009F
      ++i;
    } else if (c < 0x80 && refused_in_name(c)) {
      out += '_';
    } else {
      out += static_cast<char>(c);
    }
  }
  // Blanks at the ends are removed only now for a name taken from a component, so "/srv/ docs "
  // gives "docs", and a component of blanks alone gives an empty name.
  return std::string(trim_unicode_space(out));
}

}  // namespace corbel_gui::share_config
