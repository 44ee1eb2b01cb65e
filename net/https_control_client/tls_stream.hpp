// One TLS session over a TCP socket, driven by Asio: the TLS library works on
// the non-blocking socket and every "would block" becomes a wait for the
// socket to be readable or writable, so deadlines and cancellation reach it.
// The TLS library stays inside the .cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "net/common/error.hpp"
#include "net/common/task.hpp"

namespace linkrill::https_control_client {

using CertificateChain = std::vector<std::vector<std::uint8_t>>;

struct TlsClientOptions {
  std::string server_name;
  std::vector<std::string> alpn;
  // The server-certificate check; the chain is as the server sent it.
  std::function<Result<void>(const CertificateChain&)> verify;
};

struct TlsServerOptions {
  std::vector<std::uint8_t> certificate;  // DER
  std::vector<std::uint8_t> key;          // PKCS#8 DER
  std::vector<std::string> alpn;
};

class TlsStream {
 public:
  static Task<Result<std::unique_ptr<TlsStream>>> connect(asio::ip::tcp::socket socket, TlsClientOptions options);
  static Task<Result<std::unique_ptr<TlsStream>>> accept(asio::ip::tcp::socket socket, const TlsServerOptions& options);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Some bytes, or 0 at the end of the peer's data.
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out);
  Task<Result<void>> write_all(std::span<const std::uint8_t> bytes);
  // Says goodbye at the TLS level and ends the sending half.
  Task<Result<void>> shutdown();
  // The application protocol the handshake chose; empty for none.
  std::string alpn() const;

  struct Impl;

 private:
  explicit TlsStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace linkrill::https_control_client
