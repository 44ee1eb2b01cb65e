// The server information record that GetServerInfo hands out unchanged. The
// node owns it and sets it once the file-server service supplies it; every
// file-service context shares it.
#pragma once

#include <mutex>
#include <optional>

#include "net/proto/response.hpp"

namespace linkrill::server {

class ServerDetails {
 public:
  void set(proto::Response::ServerInfo info);
  std::optional<proto::Response::ServerInfo> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::optional<proto::Response::ServerInfo> info_;
};

struct FileServiceContext;

// The answer to GetServerInfo: a copy of the record, or Error "服务器信息不可用".
proto::Response server_details_snapshot(const FileServiceContext& ctx);

}  // namespace linkrill::server
