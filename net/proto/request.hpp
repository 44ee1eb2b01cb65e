// Request: the one record that opens every control stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/proto/codec.hpp"
#include "net/proto/records.hpp"

namespace linkrill::proto {

struct Request {
  struct List {
    std::string path;
    LR_WIRE_ALT(List, 0, path)
  };
  struct Stat {
    std::string path;
    LR_WIRE_ALT(Stat, 1, path)
  };
  struct Read {
    std::string path;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> len;
    LR_WIRE_ALT(Read, 2, path, offset, len)
  };
  struct Write {
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::optional<ChunkMeta> chunk;
    LR_WIRE_ALT(Write, 3, path, size, offset, chunk)
  };
  struct Mkdir {
    std::string path;
    LR_WIRE_ALT(Mkdir, 4, path)
  };
  struct Move {
    std::string from;
    std::string to;
    LR_WIRE_ALT(Move, 5, from, to)
  };
  struct Copy {
    std::string from;
    std::string to;
    LR_WIRE_ALT(Copy, 6, from, to)
  };
  struct Remove {
    std::string path;
    bool recursive = false;
    LR_WIRE_ALT(Remove, 7, path, recursive)
  };
  struct SignalSend {
    std::string to;
    Bytes payload;
    LR_WIRE_ALT(SignalSend, 8, to, payload)
  };
  struct PollSignals {
    std::uint32_t wait_ms = 0;
    LR_WIRE_ALT(PollSignals, 9, wait_ms)
  };
  struct ListOnline {
    LR_WIRE_ALT(ListOnline, 10)
  };
  struct GetServerInfo {
    LR_WIRE_ALT(GetServerInfo, 15)
  };
  struct HashFile {
    std::string path;
    LR_WIRE_ALT(HashFile, 17, path)
  };
  struct LookupNode {
    std::string node_id;
    LR_WIRE_ALT(LookupNode, 18, node_id)
  };
  struct GetCapabilities {
    LR_WIRE_ALT(GetCapabilities, 19)
  };
  struct Subscribe {
    LR_WIRE_ALT(Subscribe, 20)
  };
  struct V2SignalSend {
    std::string to;
    std::string id;
    Bytes payload;
    std::uint32_t ttl_ms = 0;
    LR_WIRE_ALT(V2SignalSend, 21, to, id, payload, ttl_ms)
  };
  struct PollReliable {
    std::uint32_t wait_ms = 0;
    LR_WIRE_ALT(PollReliable, 22, wait_ms)
  };
  struct AckSignals {
    std::vector<std::string> ids;
    LR_WIRE_ALT(AckSignals, 23, ids)
  };
  struct GetDirectoryInfo {
    LR_WIRE_ALT(GetDirectoryInfo, 24)
  };

  LR_WIRE_UNION(Request, 25, List, Stat, Read, Write, Mkdir, Move, Copy, Remove, SignalSend, PollSignals,
                ListOnline, GetServerInfo, HashFile, LookupNode, GetCapabilities, Subscribe, V2SignalSend,
                PollReliable, AckSignals, GetDirectoryInfo)
};

// Limits the serving node enforces on requests (the codec does not).
inline constexpr std::uint64_t kMaxUploadSize = 17'592'186'044'416;  // 2^44, 16 TiB
inline constexpr std::uint32_t kMaxChunkCount = 4'096;
inline constexpr std::size_t kMaxUploadIdLen = 128;
inline constexpr std::size_t kMaxSignalPayload = 65'536;
inline constexpr std::size_t kMaxReliableIdLen = 128;
inline constexpr std::size_t kMaxAckIds = 512;
inline constexpr std::uint32_t kMaxPollWaitMs = 10'000;

// Texts the serving node answers with.
inline constexpr std::string_view kTextSignalOnly = "signal-only deployment: file operations disabled";
inline constexpr std::string_view kTextNotAFile = "不是文件";
inline constexpr std::string_view kTextBadReliableSignal = "invalid reliable signal / authenticated identity required";
inline constexpr std::string_view kTextTooManyAckIds = "too many ACK ids";
inline constexpr std::string_view kTextBadChunkMeta = "分片元数据非法（区间/总大小不一致）";
inline constexpr std::string_view kTextBadUploadSize = "size 非法（超过 16 TiB 上限）";
inline constexpr std::string_view kTextSingleStreamOffset = "单流上传 offset 必须为零";

Result<std::vector<std::uint8_t>> encode_request_bytes(const Request& req);
// Reads a request from the start of `bytes`; what follows it is ignored.
Result<Request> decode_request(std::span<const std::uint8_t> bytes);

// The ranges of one ChunkMeta: a valid upload id, 1..4096 chunks, index below
// count, total at most 2^44.
bool chunk_meta_valid(const ChunkMeta& chunk);
// The checks of a Write before any of its data is read, in the serving
// node's order; the failure's text is the one to answer with.
Result<void> check_write(const Request::Write& write);

}  // namespace linkrill::proto
