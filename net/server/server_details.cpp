/*
 * Keeps the shared server information behind a mutex and turns it into an answer, or into an Error
 * while there is none.
 */
#include "net/server/server_details.hpp"

#include <string>

#include "net/server/context.hpp"

namespace linkrill::server {

void ServerDetails::set(proto::Response::ServerInfo info) {
  std::lock_guard<std::mutex> lock(mutex_);
  info_ = std::move(info);
}

std::optional<proto::Response::ServerInfo> ServerDetails::snapshot() const {
  // The returned copy is made before the lock is released, so a concurrent set cannot tear it.
  std::lock_guard<std::mutex> lock(mutex_);
  return info_;
}

proto::Response server_details_snapshot(const FileServiceContext& ctx) {
  std::optional<proto::Response::ServerInfo> info;
  if (ctx.server_details) info = ctx.server_details->snapshot();
  if (!info) return proto::Response::Error{std::string(proto::kTextServerInfoUnavailable)};
  return std::move(*info);
}

}  // namespace linkrill::server
