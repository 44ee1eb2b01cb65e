/*
 * Turns configured shares into a context: aliases are filtered first, and folder identities are
 * then looked up for the surviving shares alone. Read-only status is kept apart as a set of
 * aliases and matched to shares by exact string, so a name in it that fits no kept share has no
 * effect.
 */
#include "net/server/context.hpp"

#include "net/server/paths.hpp"
#include "net/server/service_log.hpp"

namespace linkrill::server {

std::vector<Share> validate_share_aliases(std::vector<Share> shares) {
  std::vector<Share> kept;
  for (Share& share : shares) {
    auto parsed = parse_request_path(share.alias);
    // An alias that parses to two segments, such as "a/b", is dropped. The share is moved only on
    // success, so the warning still has its alias to print.
    if (parsed && parsed->size() == 1) {
      kept.push_back(std::move(share));
    } else {
      server_log()->warn("共享目录别名非法（已忽略）: {}", escape_for_log(share.alias));
    }
  }
  return kept;
}

std::set<std::string> build_readonly_aliases(const std::vector<std::string>& aliases) {
  return std::set<std::string>(aliases.begin(), aliases.end());
}

SweepRoots sweep_roots(const FileServiceContext& ctx) {
  SweepRoots roots;
  for (const Share& share : ctx.shares) {
    auto& list = ctx.read_only_aliases.contains(share.alias) ? roots.read_only : roots.writable;
    list.push_back(share.path);
  }
  // The default directory has no alias to look up, so it always counts as writable.
  if (!ctx.default_shared_dir.empty()) roots.writable.push_back(ctx.default_shared_dir);
  return roots;
}

std::shared_ptr<FileServiceContext> build_file_service_context(
    std::string default_shared_dir, std::vector<Share> shares,
    const std::vector<std::string>& read_only_aliases, std::shared_ptr<ServerDetails> details,
    std::shared_ptr<UploadTempRecord> temps) {
  auto ctx = std::make_shared<FileServiceContext>();
  ctx->default_shared_dir = std::move(default_shared_dir);
  ctx->signaling_hub = std::make_shared<SignalHub>();
  ctx->server_details = std::move(details);
  // Reads the member, since the parameter was moved from above.
  ctx->default_dir_id = real_folder_id(ctx->default_shared_dir);
  ctx->shares = validate_share_aliases(std::move(shares));
  for (Share& share : ctx->shares) share.id = real_folder_id(share.path);
  ctx->read_only_aliases = build_readonly_aliases(read_only_aliases);
  if (temps) ctx->upload_temps = std::move(temps);
  return ctx;
}

}  // namespace linkrill::server
