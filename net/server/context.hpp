// The file service's shared state: where request paths are rooted, which
// shares refuse modification, the signalling hub, the server information and
// the lanes its file-system work runs on.
// Built once per applied share configuration and never changed afterwards,
// apart from the members that carry their own locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <vector>

#include "net/proto/request.hpp"
#include "net/proto/stream.hpp"
#include "net/server/digest_cache.hpp"
#include "net/server/file_lanes.hpp"
#include "net/server/hub.hpp"
#include "net/server/paths.hpp"
#include "net/server/upload_record.hpp"
#include "net/server/upload_sessions.hpp"

namespace linkrill::server {

struct Share {
  std::string alias;  // first segment of the request paths that address it (byte for byte)
  std::string path;   // the directory it exposes, reached from "/" without following a link
  // The folder found at `path` when the context was built (none: it was
  // missing or reached through a link). A request whose share no longer
  // leads to it is refused.
  std::optional<FileId> id = std::nullopt;
};

// The server information record (server_details.hpp), shared with the node.
class ServerDetails;

// A seam for tests only, never set by the programs: sees each connection
// and each request as it is served, and may change the bytes of a Read after they were hashed, as a
// faulty path between the peers would.
struct ServeTestHooks {
  std::function<void(const std::shared_ptr<proto::Connection>&)> on_connection;
  std::function<void(const proto::Request&)> on_request;
  std::function<void(std::uint64_t file_offset, std::span<std::uint8_t> bytes)> alter_read;
};

struct FileServiceContext {
  std::string default_shared_dir;
  std::optional<FileId> default_dir_id;  // as Share::id
  std::vector<Share> shares;
  std::set<std::string> read_only_aliases;
  std::shared_ptr<SignalHub> signaling_hub;
  std::shared_ptr<UploadSessions> upload_sessions = std::make_shared<UploadSessions>();
  // The record of the upload temporaries: the node's, shared by all its
  // contexts (in memory only where nothing keeps it).
  std::shared_ptr<UploadTempRecord> upload_temps = UploadTempRecord::make();
  std::shared_ptr<DigestCache> digest_cache = std::make_shared<DigestCache>();
  std::shared_ptr<ServerDetails> server_details;
  std::shared_ptr<const ServeTestHooks> test_hooks;
  // Where its file-system work runs; tests may give a context lanes of its own.
  std::shared_ptr<FileLanes> lanes = shared_file_lanes();
};

// Keeps the shares whose alias is exactly one request-path segment, in order;
// the others are dropped with a warning.
std::vector<Share> validate_share_aliases(std::vector<Share> shares);
std::set<std::string> build_readonly_aliases(const std::vector<std::string>& aliases);

// The roots of the context as the sweep of upload temporaries sees them:
// the default shared directory and the shares, the read-only ones apart.
SweepRoots sweep_roots(const FileServiceContext& ctx);

// A new context with a fresh hub, the given shares (alias rule applied, each
// folder's identity recorded as it is found now) and read-only aliases,
// sharing the node's server-information record `details` (null: no
// information is ever available) and its record of upload temporaries
// `temps` (null: a fresh one in memory).
std::shared_ptr<FileServiceContext> build_file_service_context(
    std::string default_shared_dir, std::vector<Share> shares,
    const std::vector<std::string>& read_only_aliases, std::shared_ptr<ServerDetails> details,
    std::shared_ptr<UploadTempRecord> temps = nullptr);

}  // namespace linkrill::server
