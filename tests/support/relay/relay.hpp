// An HTTPS relay for tests and the lab. It is a TLS server on loopback with
// an identity of its own (a node pins it by its NodeID) that reads one
// strict HTTP/1.1 POST per connection, verifies the signed request envelope
// (sender, recipient = the relay, expiry window, replay cache), keeps leases
// per node, stores and hands out reliable signals in the file service's
// mailboxes, and answers with a signed reply. Tests set fault knobs that
// bend the reply the way a broken or hostile relay would.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "net/common/task.hpp"
#include "net/proto/records.hpp"
#include "net/transport/identity.hpp"

namespace linkrill::testing {

struct RelayOptions {
  asio::ip::tcp::endpoint listen{asio::ip::make_address("127.0.0.1"), 0};
  // A fresh identity when none is given.
  std::optional<transport::NodeIdentity> identity;
  proto::SignalDirectoryInfo directory{"", 0, false};
  // The whole life of one connection, a long poll included.
  std::chrono::nanoseconds connection_limit = std::chrono::seconds(30);
};

// How the relay bends its replies while a fault is set.
enum class RelayFault {
  None,
  OtherCertificate,    // the TLS handshake presents another certificate
  OtherSigner,         // the reply is signed with another key
  OtherRecipient,      // the reply is addressed to another node
  OtherSession,        // the reply carries another session id
  OtherNonce,          // the reply answers another request's nonce
  ExpiredReply,        // the reply's expiry has passed
  FarExpiry,           // the reply's expiry lies more than 60 s ahead
  OversizeTyped,       // the typed Response is padded to 8,193 bytes
  TrailingBytes,       // one byte follows the typed Response
  Chunked,             // the body is sent with chunked transfer coding
  ContentTypeParam,    // content-type carries a charset parameter
  TooManyFields,       // 17 header fields
  HeadTooLarge,        // a head over 16 KiB
  Status,              // the status given to set_fault
  Silent,              // reads the request and never answers
};

// One request the relay accepted, after the envelope checks.
struct RelayRequest {
  std::string from;
  std::string kind;  // "Register", "Poll", ...
  std::string body;  // the body JSON as sent
};

class RelayServer {
 public:
  static Result<std::unique_ptr<RelayServer>> start(Executor executor, RelayOptions options = {});
  // Stops accepting and ends every connection's task.
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  asio::ip::tcp::endpoint address() const;
  const std::string& fingerprint() const;
  const transport::NodeIdentity& identity() const;

  void set_fault(RelayFault fault, int status = 500);
  // Register is answered with Error while set.
  void refuse_register(bool refuse);

  std::vector<RelayRequest> requests() const;
  // Connections accepted so far, whatever became of them.
  std::size_t connections() const;
  // Waits until at least `count` requests have been accepted.
  Task<Result<std::vector<RelayRequest>>> wait_for_requests(std::size_t count,
                                                            std::chrono::nanoseconds limit = std::chrono::seconds(5));
  bool has_lease(const std::string& node) const;

  struct State;

 private:
  explicit RelayServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace linkrill::testing
