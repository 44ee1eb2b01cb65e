// Response: what a serving node sends back for the request of a stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/proto/codec.hpp"
#include "net/proto/records.hpp"

namespace linkrill::proto {

struct Response {
  struct Ok {
    LR_WIRE_ALT(Ok, 0)
  };
  struct Error {
    std::string text;
    LR_WIRE_ALT(Error, 1, text)
  };
  struct Meta {
    EntryMeta entry;
    LR_WIRE_ALT(Meta, 2, entry)
  };
  struct Entries {
    std::vector<EntryMeta> entries;
    LR_WIRE_ALT(Entries, 3, entries)
  };
  // Exactly this many raw bytes follow the frame, then a ReadDigest.
  struct ReadLength {
    std::uint64_t len = 0;
    LR_WIRE_ALT(ReadLength, 4, len)
  };
  // Chunk indexes the server already holds; empty for a single-stream upload.
  struct UploadState {
    std::vector<std::uint32_t> have;
    LR_WIRE_ALT(UploadState, 5, have)
  };
  struct ReadDigest {
    std::uint64_t xxh3 = 0;
    LR_WIRE_ALT(ReadDigest, 6, xxh3)
  };
  struct WriteDigest {
    std::uint64_t xxh3 = 0;
    LR_WIRE_ALT(WriteDigest, 7, xxh3)
  };
  struct Delivered {
    bool delivered = false;
    LR_WIRE_ALT(Delivered, 8, delivered)
  };
  struct Signals {
    std::vector<SignalMsg> signals;
    LR_WIRE_ALT(Signals, 9, signals)
  };
  struct OnlineNodes {
    std::vector<proto::OnlineNode> nodes;
    LR_WIRE_ALT(OnlineNodes, 10, nodes)
  };
  struct ServerInfo {
    std::string product;
    LR_WIRE_ALT(ServerInfo, 15, product)
  };
  // 64 lower-case hex digits of the whole file's BLAKE3-256.
  struct FileHash {
    std::string hex;
    LR_WIRE_ALT(FileHash, 16, hex)
  };
  struct OnlineNode {
    std::optional<proto::OnlineNode> node;
    LR_WIRE_ALT(OnlineNode, 17, node)
  };
  struct Capabilities {
    SignalCapabilities caps;
    LR_WIRE_ALT(Capabilities, 18, caps)
  };
  struct Subscribed {
    LR_WIRE_ALT(Subscribed, 19)
  };
  struct SendStatus {
    proto::SendStatus status = proto::SendStatus::Accepted;
    LR_WIRE_ALT(SendStatus, 20, status)
  };
  struct ReliableSignals {
    std::vector<ReliableSignal> signals;
    LR_WIRE_ALT(ReliableSignals, 21, signals)
  };
  struct Acked {
    LR_WIRE_ALT(Acked, 22)
  };
  struct DirectoryInfo {
    SignalDirectoryInfo info;
    LR_WIRE_ALT(DirectoryInfo, 23, info)
  };

  LR_WIRE_UNION(Response, 24, Ok, Error, Meta, Entries, ReadLength, UploadState, ReadDigest, WriteDigest,
                Delivered, Signals, OnlineNodes, ServerInfo, FileHash, OnlineNode, Capabilities, Subscribed,
                SendStatus, ReliableSignals, Acked, DirectoryInfo)
};

// Texts of the side that receives a response, and of the serving node.
inline constexpr std::string_view kTextUnexpectedResponse = "意外响应类型";
inline constexpr std::string_view kTextUnsupportedReliablePoll = "unsupported reliable poll";
inline constexpr std::string_view kTextNoFileVersion = "对端不支持安全文件版本校验，请升级服务器";
inline constexpr std::string_view kTextServerInfoUnavailable = "服务器信息不可用";
inline constexpr std::string_view kTextRecipientOffline = "对端不在线";
inline constexpr std::string_view kTextSignalBackpressure = "信令背压";
inline constexpr std::string_view kTextClusterMismatch = "信令cluster不匹配，不允许跨独立目录降级";
inline constexpr std::string_view kServerInfoProduct = "file-server";

// Refusals of a chunked Write after which the server holds nothing of that
// upload (its session and temporary file are gone): sending the chunk again
// would only start a new upload holding that one chunk.
inline constexpr std::string_view kTextUploadIdReused = "分片元数据冲突（upload_id 复用）";
inline constexpr std::string_view kTextUploadTempChanged = "上传临时文件在上传期间被改动，目标未替换，请重新上传";
inline bool ends_upload(std::string_view server_text) {
  return server_text == kTextUploadIdReused || server_text == kTextUploadTempChanged;
}

// What the file service always answers to GetCapabilities.
inline constexpr SignalCapabilities kFileServiceCapabilities{2, true, true};
// A reliable send is refused when a reply with only that signal would exceed this.
inline constexpr std::uint64_t kSingleReliableReplyMax = 8'192;

// Appends the encoding of `resp`; fails only on a text that is not UTF-8.
Result<void> encode_response(const Response& resp, std::vector<std::uint8_t>& out);
// The exact size encode_response appends; allocates nothing.
std::uint64_t response_encoded_len(const Response& resp);
// The same size, failing where encoding would fail.
Result<std::uint64_t> response_len_checked(const Response& resp);
Result<std::vector<std::uint8_t>> response_to_bytes(const Response& resp);
// Reads a response from the start of `bytes`; what follows it is ignored.
Result<Response> decode_response(std::span<const std::uint8_t> bytes);
// Reads a response that fills `bytes` exactly (a body handed over whole).
Result<Response> decode_response_bytes(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> encode_signal_msg_bytes(const SignalMsg& msg);

// Milliseconds since 1970-01-01 UTC (seconds x 1000 + nanoseconds / 10^6);
// 0 for a time before 1970.
std::uint64_t modified_ms(std::chrono::system_clock::time_point t);
std::uint64_t modified_ms(std::filesystem::file_time_type t);

}  // namespace linkrill::proto
