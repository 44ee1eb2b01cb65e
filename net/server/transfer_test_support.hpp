// The client side of Read and Write exchanges over in-memory streams, for the
// file-service tests: what a downloading or uploading peer does, with its own
// length and digest checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/common/hash.hpp"
#include "net/common/task.hpp"
#include "net/proto/frame.hpp"
#include "net/proto/memory_stream.hpp"

namespace linkrill::server::testing {

inline proto::Bytes pattern_bytes(std::size_t n, std::uint8_t salt = 0) {
  proto::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12) + salt);
  return b;
}

inline std::string as_text(const proto::Bytes& b) { return std::string(b.begin(), b.end()); }

// A downloaded range as the peer checks it: ReadLength, exactly that many
// bytes, a ReadDigest that matches them, and then the end of the stream. An
// Error Response comes back as an error with its text.
inline Task<Result<proto::Bytes>> fetch(proto::RecvStream& recv) {
  LR_CO_TRY_ASSIGN(proto::Response first, co_await proto::read_response_timed(recv));
  if (auto* e = std::get_if<proto::Response::Error>(&first.value)) co_return fail(ErrorKind::Other, e->text);
  auto* len = std::get_if<proto::Response::ReadLength>(&first.value);
  if (!len) co_return fail(ErrorKind::InvalidData, "no ReadLength");
  proto::Bytes data(len->len);
  if (!data.empty()) LR_CO_TRY(co_await recv.read_exact(data));
  LR_CO_TRY_ASSIGN(proto::Response last, co_await proto::read_response_timed(recv));
  auto* digest = std::get_if<proto::Response::ReadDigest>(&last.value);
  if (!digest) co_return fail(ErrorKind::InvalidData, "no ReadDigest");
  if (digest->xxh3 != xxh3_64(data)) co_return fail(ErrorKind::InvalidData, "digest mismatch");
  std::uint8_t extra[1];
  LR_CO_TRY_ASSIGN(std::size_t more, co_await recv.read_some(extra));
  if (more != 0) co_return fail(ErrorKind::InvalidData, "bytes after the digest");
  co_return data;
}

}  // namespace linkrill::server::testing
