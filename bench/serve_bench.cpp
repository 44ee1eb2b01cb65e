// Moves one file down and up over a single loopback QUIC connection against
// the file service's Read and Write handlers, four chunk streams in
// parallel, and copies the same file over loopback TCP in the same run.
// Prints `key: value` lines; the headline ratio (QUIC over TCP, the slower
// direction) comes last.
//
//   bench_serve [--size-mib N] [--dir PATH]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/common/async.hpp"
#include "net/common/crypto.hpp"
#include "net/common/hash.hpp"
#include "net/proto/frame.hpp"
#include "net/quic/quic.hpp"
#include "net/server/context.hpp"
#include "net/server/download.hpp"
#include "net/server/upload.hpp"

using namespace linkrill;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kChunk = 16ull << 20;
constexpr int kStreams = 4;

struct AcceptAll final : quic::CertificateVerifier {
  std::string_view name() const override { return "bench"; }
  bool accept(std::span<const quic::Der>) const override { return true; }
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_serve: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}
void must(Result<void> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
}

void make_file(const std::string& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("create " + path);
  std::vector<std::uint8_t> buf(1 << 20);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  for (std::uint64_t done = 0; done < size; done += buf.size()) {
    buf[0] = static_cast<std::uint8_t>(done >> 20);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done));
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) die("write " + path);
  }
  ::fsync(fd);
  ::close(fd);
}

// The server side: one task per stream, reading the request and calling the
// Read or Write handler the way request serving does.
Task<Result<void>> serve_one(proto::BiStream stream, std::shared_ptr<server::FileServiceContext> ctx,
                             std::shared_ptr<server::UploadSessions> sessions) {
  LR_CO_TRY_ASSIGN(proto::Request req, co_await proto::read_request_timed(*stream.recv));
  Result<void> r;
  if (auto* read = req.get<proto::Request::Read>()) {
    proto::Request::Read copy = *read;
    r = co_await server::serve_read(std::move(copy), ctx, *stream.send);
  } else if (auto* write = req.get<proto::Request::Write>()) {
    proto::Request::Write copy = *write;
    r = co_await server::serve_write(std::move(copy), ctx, sessions, *stream.recv, *stream.send);
  }
  if (r) r = co_await stream.send->finish();
  else stream.send->reset(1);
  co_return r;
}

Task<void> serve_connection(std::shared_ptr<quic::Connection> conn, std::shared_ptr<server::FileServiceContext> ctx,
                            std::shared_ptr<server::UploadSessions> sessions) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return;
    spawn(ex, serve_one(std::move(*stream), ctx, sessions));
  }
}

// Chunk i of the file, fetched on its own stream and written in place.
Task<Result<void>> download_chunk(quic::Connection& conn, int out_fd, std::uint64_t offset, std::uint64_t len,
                                  std::vector<std::uint8_t>& buf) {
  LR_CO_TRY_ASSIGN(proto::BiStream s, co_await conn.open_bi());
  const proto::Request req{proto::Request::Read{"src.bin", offset, len}};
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

Task<Result<void>> upload_chunk(quic::Connection& conn, int in_fd, std::uint32_t index, std::uint32_t count,
                                std::uint64_t total, std::uint64_t offset, std::uint64_t len,
                                std::vector<std::uint8_t>& buf) {
  LR_CO_TRY_ASSIGN(proto::BiStream s, co_await conn.open_bi());
  const proto::Request req{proto::Request::Write{"dst.bin", len, offset, proto::ChunkMeta{"bench-up", index, count, total}}};
  LR_CO_TRY(co_await proto::send_frame_timed(*s.send, req));
  LR_CO_TRY_ASSIGN(proto::Response first, co_await proto::read_response_timed(*s.recv));
  if (!std::holds_alternative<proto::Response::UploadState>(first.value)) co_return fail(ErrorKind::InvalidData, "no UploadState");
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

// Copies the file once over a loopback TCP connection into `to`.
double tcp_copy_seconds(const std::string& from, const std::string& to) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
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
    ::fsync(fd);
    ::close(fd);
  });
  const auto t0 = Steady::now();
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
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024;
  std::string dir = (fs::temp_directory_path() / "linkrill-bench-serve").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mib") == 0) size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  const std::uint64_t size = size_mib << 20;
  fs::remove_all(dir);
  fs::create_directories(dir + "/share");
  fs::create_directories(dir + "/client");
  const std::string src = dir + "/share/src.bin";
  make_file(src, size);

  Runtime rt(4);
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
  quic::TransportConfig transport;
  transport.max_idle_timeout = std::chrono::seconds(60);

  const quic::SocketAddr loopback(asio::ip::address_v4::loopback(), 0);
  auto server_sock = must(quic::bind_udp_socket(rt.executor(), loopback), "server socket");
  auto client_sock = must(quic::bind_udp_socket(rt.executor(), loopback), "client socket");
  quic::Endpoint::Options server_opts;
  server_opts.server = quic::ServerConfig(must(quic::TlsConfig::create(server_tls), "server tls"), transport);
  quic::Endpoint::Options client_opts;
  client_opts.client = quic::ClientConfig(must(quic::TlsConfig::create(client_tls), "client tls"), transport);
  auto server_ep = must(quic::Endpoint::create(rt.executor(), server_sock, server_opts), "server endpoint");
  auto client_ep = must(quic::Endpoint::create(rt.executor(), client_sock, client_opts), "client endpoint");
  const auto server_addr = must(server_ep->local_addr(), "server address");

  auto ctx = server::build_file_service_context(dir + "/share", {}, {}, nullptr);
  auto sessions = std::make_shared<server::UploadSessions>();
  spawn(rt.executor(), [](std::shared_ptr<quic::Endpoint> ep, std::shared_ptr<server::FileServiceContext> ctx,
                          std::shared_ptr<server::UploadSessions> sessions) -> Task<void> {
    for (;;) {
      auto incoming = co_await ep->accept();
      if (!incoming) co_return;
      auto conn = co_await incoming->accept();
      if (!conn) continue;
      auto ex = co_await asio::this_coro::executor;
      spawn(ex, serve_connection(*conn, ctx, sessions));
    }
  }(server_ep, ctx, sessions));

  auto conn = must(rt.block_on(client_ep->connect(server_addr, "bench")), "connect");

  const std::string down_path = dir + "/client/down.bin";
  int down_fd = ::open(down_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto t0 = Steady::now();
  must(rt.block_on(parallel_chunks(size, [&](std::uint32_t, std::uint64_t off, std::uint64_t len,
                                             std::vector<std::uint8_t>& buf) {
         return download_chunk(*conn, down_fd, off, len, buf);
       })),
       "download");
  ::fsync(down_fd);
  const double down_s = std::chrono::duration<double>(Steady::now() - t0).count();
  ::close(down_fd);

  int up_fd = ::open(down_path.c_str(), O_RDONLY);
  const auto count = static_cast<std::uint32_t>((size + kChunk - 1) / kChunk);
  t0 = Steady::now();
  must(rt.block_on(parallel_chunks(size, [&](std::uint32_t i, std::uint64_t off, std::uint64_t len,
                                             std::vector<std::uint8_t>& buf) {
         return upload_chunk(*conn, up_fd, i, count, size, off, len, buf);
       })),
       "upload");
  const double up_s = std::chrono::duration<double>(Steady::now() - t0).count();
  ::close(up_fd);
  if (fs::file_size(dir + "/share/dst.bin") != size) die("uploaded file has the wrong size");

  const double tcp_s = tcp_copy_seconds(src, dir + "/client/tcp.bin");
  conn->close(0, "done");
  server_ep->close(0, "done");

  const double mb = static_cast<double>(size) / 1e6;
  std::printf("size_mib: %llu\n", static_cast<unsigned long long>(size_mib));
  std::printf("streams: %d\n", kStreams);
  std::printf("quic_download_mb_s: %.1f\n", mb / down_s);
  std::printf("quic_upload_mb_s: %.1f\n", mb / up_s);
  std::printf("tcp_copy_mb_s: %.1f\n", mb / tcp_s);
  const double down_ratio = tcp_s / down_s, up_ratio = tcp_s / up_s;
  std::printf("download_ratio_to_tcp: %.3f\n", down_ratio);
  std::printf("upload_ratio_to_tcp: %.3f\n", up_ratio);
  std::printf("ratio_to_tcp: %.3f\n", std::min(down_ratio, up_ratio));
  fs::remove_all(dir);
  rt.shutdown();
  return 0;
}
