/*
 * Joins the TLS options for one side of a QUIC connection with transport_config() into a client or
 * server configuration. Both client builders start from client_options(), so they differ by
 * certificate and key alone, while the server builder fills its own options. The builders that
 * take an identity hand back an error result when TlsConfig::create refuses the options.
 */
#include "net/transport/tls_config.hpp"

#include "net/transport/quic_config.hpp"

namespace linkrill::transport {

namespace {

quic::TlsConfig::Options client_options() {
  quic::TlsConfig::Options o;
  o.side = quic::TlsConfig::Side::Client;
  o.alpn = {std::string(kAlpn)};
  o.verifier = std::make_shared<AcceptAll>();
  return o;
}

}  // namespace

quic::ClientConfig client_tls_config() {
  auto tls = quic::TlsConfig::create(client_options());
  // Without a certificate there is nothing the TLS stack could refuse.
  return quic::ClientConfig{tls ? *tls : nullptr, transport_config()};
}

Result<quic::ClientConfig> client_tls_config_with_cert(const NodeIdentity& identity) {
  auto o = client_options();
  o.certificate_chain = {identity.certificate};
  o.private_key = identity.key;
  auto tls = quic::TlsConfig::create(std::move(o));
  // The stack's own error is replaced by a fixed InvalidInput message here, whereas
  // server_tls_config keeps it underneath its context.
  if (!tls) return fail(ErrorKind::InvalidInput, "客户端证书配置非法");
  return quic::ClientConfig{*tls, transport_config()};
}

Result<quic::ServerConfig> server_tls_config(const NodeIdentity& identity) {
  quic::TlsConfig::Options o;
  o.side = quic::TlsConfig::Side::Server;
  o.alpn = {std::string(kAlpn)};
  o.verifier = std::make_shared<AcceptAnyClient>();
  o.require_client_certificate = true;
  o.certificate_chain = {identity.certificate};
  o.private_key = identity.key;
  auto tls = quic::TlsConfig::create(std::move(o));
  if (!tls) return std::unexpected(std::move(tls).error().context("构建服务端 TLS 配置失败"));
  return quic::ServerConfig{*tls, transport_config()};
}

}  // namespace linkrill::transport
