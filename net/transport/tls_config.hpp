// TLS settings of every QUIC connection: ALPN "link-rill/1" only, TLS 1.3,
// and certificates accepted at the TLS layer whatever their chain, name or
// dates. The handshake signature is still checked, so a peer proves it holds
// the key of the certificate it shows; who the peer is gets decided later by
// the caller from the certificate's fingerprint.
#pragma once

#include <string_view>

#include "net/common/error.hpp"
#include "net/quic/quic.hpp"
#include "net/transport/identity.hpp"

namespace linkrill::transport {

inline constexpr std::string_view kAlpn = "link-rill/1";
// The only name a node certificate carries; every dialer passes it.
inline constexpr std::string_view kServerName = "link-rill";

// The server-certificate verifier of the client settings.
class AcceptAll final : public quic::CertificateVerifier {
 public:
  std::string_view name() const override { return "AcceptAll"; }
  bool accept(std::span<const quic::Der>) const override { return true; }
};

// The client-certificate verifier of the server settings; the server
// requires a client certificate and names no certificate authority.
class AcceptAnyClient final : public quic::CertificateVerifier {
 public:
  std::string_view name() const override { return "AcceptAnyClient"; }
  bool accept(std::span<const quic::Der>) const override { return true; }
};

// Client settings without a client certificate.
quic::ClientConfig client_tls_config();
// Client settings presenting the identity; "客户端证书配置非法" when the TLS
// stack refuses its certificate or key.
Result<quic::ClientConfig> client_tls_config_with_cert(const NodeIdentity& identity);
// Server settings with the identity; "构建服务端 TLS 配置失败" over the
// stack's error when it refuses them.
Result<quic::ServerConfig> server_tls_config(const NodeIdentity& identity);

}  // namespace linkrill::transport
