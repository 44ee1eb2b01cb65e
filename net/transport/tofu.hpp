// The trust-on-first-use store: a text file with one line per server, host
// and certificate fingerprint, remembered the first time a connection to the
// server succeeded. Entries are only ever added; a damaged file is refused
// until it is mended by hand.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/common/error.hpp"

namespace linkrill::transport {

struct TofuEntry {
  std::string host;         // as written; compared ignoring ASCII case
  std::string fingerprint;  // 64 lower-case hex digits

  bool operator==(const TofuEntry&) const = default;
};

// The store's lock and pending files: its path with the extension of the last
// component replaced by "tofu.lock" / "tofu.pending".
std::filesystem::path tofu_lock_path(const std::filesystem::path& store);
std::filesystem::path tofu_pending_path(const std::filesystem::path& store);

// The entries in file order; an empty list when the file does not exist.
Result<std::vector<TofuEntry>> load_tofu_store(const std::filesystem::path& store);

// The fingerprint stored for `host` (lower case), or none. Takes no lock.
Result<std::optional<std::string>> tofu_lookup(const std::filesystem::path& store, std::string_view host);

// Records `host` with `fingerprint` under the store's lock. A host already
// stored with the same fingerprint writes nothing; with another one the
// commit is refused. The new file replaces the old one in a single rename.
Result<void> commit_tofu_store(const std::filesystem::path& store, std::string_view host, std::string_view fingerprint);

// Each entry as host, " ", fingerprint, "\n".
std::string format_tofu_lines(const std::vector<TofuEntry>& entries);

}  // namespace linkrill::transport
