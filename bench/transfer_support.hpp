// What the file-moving benchmarks share: a loopback QUIC endpoint pair on
// either kind of socket with the system's transport settings, the test
// file, chunked Read and Write over parallel streams, and a plain TCP copy.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "net/common/crypto.hpp"
#include "net/common/hash.hpp"
#include "net/client/session.hpp"
#include "net/common/runtime.hpp"
#include "net/common/tasks.hpp"
#include "net/demux/demux.hpp"
#include "net/proto/frame.hpp"
#include "net/quic/quic.hpp"
#include "net/server/context.hpp"
#include "net/server/download.hpp"
#include "net/server/serve.hpp"
#include "net/transport/quic_config.hpp"

namespace linkrill::bench {

using Steady = std::chrono::steady_clock;
inline constexpr std::uint64_t kChunk = 16ull << 20;
inline constexpr int kStreams = 4;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}
inline void must(Result<void> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
}

inline double seconds_since(Steady::time_point t0) {
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

inline void make_file(const std::string& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("create " + path);
  std::vector<std::uint8_t> buf(1 << 20);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  for (std::uint64_t done = 0; done < size; done += buf.size()) {
    buf[0] = static_cast<std::uint8_t>(done >> 20);
    buf[1] = static_cast<std::uint8_t>(done >> 28);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done));
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) die("write " + path);
  }
  ::fsync(fd);
  ::close(fd);
}

struct AcceptAll final : quic::CertificateVerifier {
  std::string_view name() const override { return "bench"; }
  bool accept(std::span<const quic::Der>) const override { return true; }
};

enum class SocketKind { Demux, Plain };

// A server and a client endpoint on loopback, each on its kind of socket,
// with the system's transport settings (BBR, as the QUIC benchmark runs).
struct LoopbackPair {
  std::shared_ptr<quic::Endpoint> server, client;
  quic::SocketAddr server_addr;

  LoopbackPair(Executor ex, SocketKind server_kind, SocketKind client_kind)
      : LoopbackPair(ex, ex, server_kind, client_kind) {}
  // Each end on its own executor, as two programs run them.
  LoopbackPair(Executor server_ex, Executor client_ex, SocketKind server_kind, SocketKind client_kind) {
    transport::set_bbr_congestion(true);
    const std::vector<std::string> names{"bench"};
    auto cert = must(crypto::generate_self_signed(names), "certificate");
    auto verifier = std::make_shared<AcceptAll>();
    quic::TlsConfig::Options server_tls;
    server_tls.side = quic::TlsConfig::Side::Server;
    server_tls.alpn = {"bench"};
    server_tls.certificate_chain = {cert.certificate_der};
    server_tls.private_key = cert.key_pkcs8_der;
    server_tls.verifier = verifier;
    quic::TlsConfig::Options client_tls;
    client_tls.alpn = {"bench"};
    client_tls.verifier = verifier;
    quic::TransportConfig transport = transport::transport_config();
    transport.max_idle_timeout = std::chrono::seconds(60);

    // The demultiplexed socket is dual-stack; with it in play both sides
    // speak IPv6 so that each sees the other's address as it dialled it.
    const bool v6 = server_kind == SocketKind::Demux || client_kind == SocketKind::Demux;
    const auto loopback = v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                             : asio::ip::address(asio::ip::address_v4::loopback());
    auto socket = [&](const Executor& ex, SocketKind kind) -> std::shared_ptr<quic::DatagramSocket> {
      if (kind == SocketKind::Plain) return must(quic::bind_udp_socket(ex, quic::SocketAddr(loopback, 0)), "socket");
      auto d = must(demux::bind_demux_socket(ex, quic::SocketAddr(asio::ip::address_v6::any(), 0)), "socket");
      return quic::demux_datagram_socket(d);
    };
    quic::Endpoint::Options server_opts;
    server_opts.server = quic::ServerConfig(must(quic::TlsConfig::create(server_tls), "server tls"), transport);
    quic::Endpoint::Options client_opts;
    client_opts.client = quic::ClientConfig(must(quic::TlsConfig::create(client_tls), "client tls"), transport);
    server = must(quic::Endpoint::create(server_ex, socket(server_ex, server_kind), server_opts), "server endpoint");
    client = must(quic::Endpoint::create(client_ex, socket(client_ex, client_kind), client_opts), "client endpoint");
    server_addr = quic::SocketAddr(loopback, must(server->local_addr(), "server address").port());
  }
};

// Accepts every connection attempt on `ep` and spawns serve(connection)
// for each one that completes its handshake. (g++ 12 destroys temporaries
// made inside a co_await expression twice: the bench coroutines name their
// arguments and tasks before awaiting them.)
template <class Serve>
Task<void> accept_all(std::shared_ptr<quic::Endpoint> ep, Serve serve) {
  for (;;) {
    auto incoming = co_await ep->accept();
    if (!incoming) co_return;
    auto conn = co_await incoming->accept();
    if (!conn) continue;
    auto ex = co_await asio::this_coro::executor;
    spawn(ex, serve(*conn));
  }
}

// The request server on the demultiplexed side of a loopback pair, serving
// `share` as its default folder, and a client session on it: the two ends
// as the programs run them, each on a runtime of its own.
struct ServedShare {
  LoopbackPair pair;
  client::Session session;
  ServedShare(Runtime& server_rt, Runtime& client_rt, const std::string& share)
      : pair(server_rt.executor(), client_rt.executor(), SocketKind::Demux, SocketKind::Plain) {
    auto ctx = server::build_file_service_context(share, {}, {}, nullptr);
    spawn(server_rt.executor(), accept_all(pair.server, [ctx](std::shared_ptr<quic::Connection> c) {
            server::ConnectionCloser close = [c](std::uint64_t code, std::string_view reason) { c->close(code, reason); };
            return server::accept_request_streams(c, "bench", ctx, std::move(close));
          }));
    session.remote = pair.server_addr;
    session.connection = must(client_rt.block_on(pair.client->connect(pair.server_addr, "bench")), "connect");
  }
  void close() {
    session.connection->close(0, "done");
    pair.server->close(0, "done");
  }
};

// Range [offset, offset+len) of `remote`, fetched on its own stream and
// written in place; its XXH3 is checked.
inline Task<Result<void>> download_chunk(quic::Connection& conn, std::string remote, int out_fd,
                                         std::uint64_t offset, std::uint64_t len, std::vector<std::uint8_t>& buf) {
  LR_CO_TRY_ASSIGN(proto::BiStream s, co_await conn.open_bi());
  const proto::Request req{proto::Request::Read{remote, offset, len}};
  LR_CO_TRY(co_await proto::send_frame_timed(*s.send, req));
  LR_CO_TRY(co_await s.send->finish());
  LR_CO_TRY_ASSIGN(proto::Response first, co_await proto::read_response_timed(*s.recv));
  auto* length = std::get_if<proto::Response::ReadLength>(&first.value);
  if (!length || length->len != len) co_return fail(ErrorKind::InvalidData, "unexpected ReadLength");
  Xxh3Hasher hasher;
  std::uint64_t done = 0;
  while (done < len) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), len - done));
    LR_CO_TRY(co_await s.recv->read_exact(std::span(buf.data(), n)));
    hasher.update(std::span<const std::uint8_t>(buf.data(), n));
    if (::pwrite(out_fd, buf.data(), n, static_cast<off_t>(offset + done)) != static_cast<ssize_t>(n)) {
      co_return fail(Error::from_errno(errno, "pwrite"));
    }
    done += n;
  }
  LR_CO_TRY_ASSIGN(proto::Response last, co_await proto::read_response_timed(*s.recv));
  auto* digest = std::get_if<proto::Response::ReadDigest>(&last.value);
  if (!digest || digest->xxh3 != hasher.finalize()) co_return fail(ErrorKind::InvalidData, "chunk digest mismatch");
  co_return Result<void>{};
}

// Chunk `index` of `count` of a chunked upload to `remote`.
inline Task<Result<void>> upload_chunk(quic::Connection& conn, std::string remote, std::string upload_id, int in_fd,
                                       std::uint32_t index, std::uint32_t count, std::uint64_t total,
                                       std::uint64_t offset, std::uint64_t len, std::vector<std::uint8_t>& buf) {
  LR_CO_TRY_ASSIGN(proto::BiStream s, co_await conn.open_bi());
  const proto::Request req{
      proto::Request::Write{remote, len, offset, proto::ChunkMeta{upload_id, index, count, total}}};
  LR_CO_TRY(co_await proto::send_frame_timed(*s.send, req));
  LR_CO_TRY_ASSIGN(proto::Response first, co_await proto::read_response_timed(*s.recv));
  if (!std::holds_alternative<proto::Response::UploadState>(first.value))
    co_return fail(ErrorKind::InvalidData, "no UploadState");
  Xxh3Hasher hasher;
  std::uint64_t done = 0;
  while (done < len) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), len - done));
    if (::pread(in_fd, buf.data(), n, static_cast<off_t>(offset + done)) != static_cast<ssize_t>(n)) {
      co_return fail(Error::from_errno(errno, "pread"));
    }
    hasher.update(std::span<const std::uint8_t>(buf.data(), n));
    LR_CO_TRY(co_await s.send->write_all(std::span<const std::uint8_t>(buf.data(), n)));
    done += n;
  }
  LR_CO_TRY(co_await s.send->finish());
  LR_CO_TRY_ASSIGN(proto::Response last, co_await proto::read_response_timed(*s.recv));
  auto* digest = std::get_if<proto::Response::WriteDigest>(&last.value);
  if (!digest || digest->xxh3 != hasher.finalize()) co_return fail(ErrorKind::InvalidData, "upload digest mismatch");
  co_return Result<void>{};
}

// Four workers take chunks in turn until the file is done.
template <class Chunk>
Task<Result<void>> parallel_chunks(std::uint64_t size, Chunk chunk) {
  using namespace asio::experimental::awaitable_operators;
  auto next = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto worker = [next, size, &chunk]() -> Task<Result<void>> {
    std::vector<std::uint8_t> buf(server::kTransferPiece);
    for (;;) {
      const std::uint64_t i = next->fetch_add(1);
      const std::uint64_t offset = i * kChunk;
      if (offset >= size) co_return Result<void>{};
      LR_CO_TRY(co_await chunk(static_cast<std::uint32_t>(i), offset, std::min(kChunk, size - offset), buf));
    }
  };
  auto [a, b, c, d] = co_await (worker() && worker() && worker() && worker());
  for (auto* r : {&a, &b, &c, &d}) LR_CO_TRY(*r);
  co_return Result<void>{};
}

struct CopyTimes {
  double transfer_s = 0;  // until the receiver has written the last byte
  double fsync_s = 0;     // the receiver's final fsync
};

// Copies the file once over a loopback TCP connection into `to`.
inline CopyTimes tcp_copy(const std::string& from, const std::string& to) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  CopyTimes times;
  const auto t0 = Steady::now();
  std::thread receiver([&] {
    asio::ip::tcp::socket s = acceptor.accept();
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::uint8_t> buf(server::kTransferPiece);
    std::error_code ec;
    for (;;) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec || n == 0) break;
      if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) die("tcp write");
    }
    times.transfer_s = seconds_since(t0);
    auto t1 = Steady::now();
    ::fsync(fd);
    times.fsync_s = seconds_since(t1);
    ::close(fd);
  });
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  int fd = ::open(from.c_str(), O_RDONLY);
  std::vector<std::uint8_t> buf(server::kTransferPiece);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    asio::write(s, asio::buffer(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  s.shutdown(asio::ip::tcp::socket::shutdown_send);
  receiver.join();
  return times;
}

}  // namespace linkrill::bench
