// Dialling a peer that must prove who it is: the handshake within a limit,
// up to its confirmation (only then does a close carry its code and reason to
// the peer), then the check of the certificate's fingerprint. Connecting to a
// rendezvous server and each attempt of a punch race go through here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/common/error.hpp"
#include "net/common/task.hpp"
#include "net/quic/quic.hpp"
#include "net/transport/fingerprint.hpp"

namespace linkrill::transport {

struct PeerDial {
  enum class Outcome {
    Proven,         // connection and fingerprint set
    Failed,         // the dial or its handshake failed: error
    NoCertificate,  // the peer presented none; closed
    Mismatch,       // fingerprint of someone else; closed
  };
  Outcome outcome = Outcome::Failed;
  std::shared_ptr<quic::Connection> connection;
  std::optional<Fingerprint> fingerprint;
  std::optional<Error> error;
};

struct PeerDialOptions {
  std::chrono::nanoseconds handshake_limit = std::chrono::seconds(3);
  // None: the endpoint's own client configuration.
  std::optional<quic::ClientConfig> config = std::nullopt;
  // How a connection refused by the check is closed.
  std::uint64_t refusal_code = 0;
  std::string_view refusal_reason = {};
};

// Dials `to` and checks the peer against the `expected` text, compared as
// Fingerprint compares (a text that is no fingerprint matches no one); with
// none expected, any peer that presents a certificate is proven. A handshake
// that outlasts the limit fails with "handshake timed out".
Task<PeerDial> dial_peer(std::shared_ptr<quic::Endpoint> endpoint, quic::SocketAddr to,
                         std::optional<std::string> expected, PeerDialOptions options);

}  // namespace linkrill::transport
