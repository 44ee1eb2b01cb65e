// Result records carried inside responses, and the chunk description of a
// chunked upload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/proto/codec.hpp"

namespace linkrill::proto {

enum class EntryKind : std::uint32_t { File = 0, Dir = 1 };
LR_WIRE_ENUM(EntryKind, 2)

// One directory entry; modified_ms is Unix milliseconds, 0 before 1970.
struct EntryMeta {
  std::string name;
  EntryKind kind = EntryKind::File;
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  LR_WIRE_FIELDS(EntryMeta, name, kind, size, modified_ms)
};

// A legacy signal held in a mailbox; `from` is a NodeID or "anon".
struct SignalMsg {
  std::string from;
  Bytes payload;
  LR_WIRE_FIELDS(SignalMsg, from, payload)
};

// A reliable signal in a recipient's queue; expires_at is in Unix seconds.
struct ReliableSignal {
  std::string id;
  std::string from;
  Bytes payload;
  std::uint64_t expires_at = 0;
  LR_WIRE_FIELDS(ReliableSignal, id, from, payload, expires_at)
};

struct OnlineNode {
  std::string fingerprint;
  std::string observed;  // "1.2.3.4:5" or "[::1]:5"
  LR_WIRE_FIELDS(OnlineNode, fingerprint, observed)
};

struct SignalCapabilities {
  std::uint32_t version = 0;
  bool reliable = false;
  bool application_ack = false;
  LR_WIRE_FIELDS(SignalCapabilities, version, reliable, application_ack)
};

struct SignalDirectoryInfo {
  std::string cluster_id;
  std::uint64_t generation = 0;
  bool shared_directory = false;
  LR_WIRE_FIELDS(SignalDirectoryInfo, cluster_id, generation, shared_directory)
};

enum class SendStatus : std::uint32_t { Accepted = 0, Duplicate = 1, RecipientOffline = 2, Backpressure = 3 };
LR_WIRE_ENUM(SendStatus, 4)

// One chunk of a chunked upload.
struct ChunkMeta {
  std::string upload_id;
  std::uint32_t index = 0;
  std::uint32_t count = 0;
  std::uint64_t total = 0;
  LR_WIRE_FIELDS(ChunkMeta, upload_id, index, count, total)
};

}  // namespace linkrill::proto
