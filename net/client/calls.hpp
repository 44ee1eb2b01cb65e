// The file control calls on one session: each sends one request under the
// control-call deadline and maps the reply. A server's Error fails with
// exactly its text; any other unexpected reply with the call's own text; a
// failure of the call itself passes up unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/client/session.hpp"
#include "net/common/error.hpp"
#include "net/common/task.hpp"
#include "net/proto/records.hpp"
#include "net/rpc/rpc.hpp"

namespace linkrill::client {

struct CallTiming {
  rpc::RpcTiming rpc{};
  // The server reads the whole file to answer a version request, so its
  // deadline grows with the size the caller knows: this much per 100 MB.
  std::chrono::nanoseconds hash_per_100mb = std::chrono::seconds(1);
};

inline constexpr std::uint64_t kHashSizeStep = 100'000'000;

// The version request's whole-call deadline: the plain call deadline, plus
// hash_per_100mb for every started 100 MB of `size` when it is known.
std::chrono::nanoseconds file_version_deadline(std::optional<std::uint64_t> size, const CallTiming& timing = {});

// `List` {path} -> the entries in the server's order.
Task<Result<std::vector<proto::EntryMeta>>> list_dir_rpc(Session session, std::string path, CallTiming timing = {});
// `Stat` {path} -> one entry.
Task<Result<proto::EntryMeta>> stat_rpc(Session session, std::string path, CallTiming timing = {});
// `Mkdir` {path}.
Task<Result<void>> mkdir_rpc(Session session, std::string path, CallTiming timing = {});
// `HashFile` {path} -> the file version text as received, unchecked; any
// reply but FileHash or Error fails with "对端不支持安全文件版本校验，请升级服务器".
// `size`, when the caller knows it, lengthens the deadline.
Task<Result<std::string>> file_version_rpc(Session session, std::string path,
                                           std::optional<std::uint64_t> size = std::nullopt,
                                           CallTiming timing = {});

// `Remove` {path, recursive}.
Task<Result<void>> remove_rpc(Session session, std::string path, bool recursive, CallTiming timing = {});
// `Move` {from, to}.
Task<Result<void>> move_rpc(Session session, std::string from, std::string to, CallTiming timing = {});
// `Copy` {from, to}.
Task<Result<void>> copy_rpc(Session session, std::string from, std::string to, CallTiming timing = {});

}  // namespace linkrill::client
