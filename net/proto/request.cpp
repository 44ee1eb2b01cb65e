/*
 * Encodes and decodes requests through the generic codec and checks an upload's metadata;
 * check_write tests the size first, then the single-stream offset or, for a chunked upload, the
 * chunk.
 */
#include "net/proto/request.hpp"

namespace linkrill::proto {

Result<std::vector<std::uint8_t>> encode_request_bytes(const Request& req) { return encode_to_vec(req); }

Result<Request> decode_request(std::span<const std::uint8_t> bytes) { return decode_record<Request>(bytes); }

bool chunk_meta_valid(const ChunkMeta& chunk) {
  const auto& id = chunk.upload_id;
  if (id.empty() || id.size() > kMaxUploadIdLen) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  // A count of 4 allows indexes 0 to 3.
  return chunk.count >= 1 && chunk.count <= kMaxChunkCount && chunk.index < chunk.count &&
         chunk.total <= kMaxUploadSize;
}

Result<void> check_write(const Request::Write& write) {
  if (write.size > kMaxUploadSize) return fail(ErrorKind::InvalidInput, std::string(kTextBadUploadSize));
  if (!write.chunk) {
    if (write.offset != 0) return fail(ErrorKind::InvalidInput, std::string(kTextSingleStreamOffset));
    return {};
  }
  const ChunkMeta& chunk = *write.chunk;
  // offset + size must neither wrap nor pass the whole file's end.
  const bool consistent = write.size != 0 && write.offset <= chunk.total && write.size <= chunk.total - write.offset;
  if (!chunk_meta_valid(chunk) || !consistent) return fail(ErrorKind::InvalidInput, std::string(kTextBadChunkMeta));
  return {};
}

}  // namespace linkrill::proto
