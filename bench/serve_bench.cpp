// Moves one file down and up over a single loopback QUIC connection against
// the file service's Read and Write handlers, four chunk streams in
// parallel, and copies the same file over loopback TCP in the same run.
// Both endpoints run on the same socket and congestion control as the QUIC
// benchmark (the node's demultiplexed socket and BBR) unless `--socket
// plain` picks the transport's own UDP socket. The receivers' final fsync
// is timed apart and left out of the rates. Prints `key: value` lines; the
// headline ratio (QUIC over TCP, the slower direction) comes last.
//
//   bench_serve [--size-mib N] [--dir PATH] [--socket demux|plain]
#include <cstring>
#include <filesystem>

#include "bench/transfer_support.hpp"
#include "net/server/context.hpp"
#include "net/server/upload.hpp"

using namespace linkrill;
using namespace linkrill::bench;
namespace fs = std::filesystem;

namespace {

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
    r = co_await server::serve_write(std::move(copy), ctx, sessions, "bench", *stream.recv, *stream.send);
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

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024;
  std::string dir = (fs::temp_directory_path() / "linkrill-bench-serve").string();
  SocketKind kind = SocketKind::Demux;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mib") == 0) size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    else if (std::strcmp(argv[i], "--socket") == 0) kind = std::strcmp(argv[i + 1], "plain") == 0 ? SocketKind::Plain : SocketKind::Demux;
  }
  const std::uint64_t size = size_mib << 20;
  fs::remove_all(dir);
  fs::create_directories(dir + "/share");
  fs::create_directories(dir + "/client");
  const std::string src = dir + "/share/src.bin";
  make_file(src, size);

  Runtime rt(4);
  LoopbackPair pair(rt.executor(), kind, kind);
  auto ctx = server::build_file_service_context(dir + "/share", {}, {}, nullptr);
  auto sessions = std::make_shared<server::UploadSessions>();
  spawn(rt.executor(), accept_all(pair.server, [ctx, sessions](std::shared_ptr<quic::Connection> conn) {
          return serve_connection(std::move(conn), ctx, sessions);
        }));

  auto conn = must(rt.block_on(pair.client->connect(pair.server_addr, "bench")), "connect");

  const std::string down_path = dir + "/client/down.bin";
  int down_fd = ::open(down_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto t0 = Steady::now();
  must(rt.block_on(parallel_chunks(size, [&](std::uint32_t, std::uint64_t off, std::uint64_t len,
                                             std::vector<std::uint8_t>& buf) {
         return download_chunk(*conn, "src.bin", down_fd, off, len, buf);
       })),
       "download");
  const double down_s = seconds_since(t0);
  t0 = Steady::now();
  ::fsync(down_fd);
  const double down_fsync_s = seconds_since(t0);
  ::close(down_fd);

  int up_fd = ::open(down_path.c_str(), O_RDONLY);
  const auto count = static_cast<std::uint32_t>((size + kChunk - 1) / kChunk);
  t0 = Steady::now();
  must(rt.block_on(parallel_chunks(size, [&](std::uint32_t i, std::uint64_t off, std::uint64_t len,
                                             std::vector<std::uint8_t>& buf) {
         return upload_chunk(*conn, "dst.bin", "bench-up", up_fd, i, count, size, off, len, buf);
       })),
       "upload");
  const double up_s = seconds_since(t0);
  ::close(up_fd);
  if (fs::file_size(dir + "/share/dst.bin") != size) die("uploaded file has the wrong size");

  const CopyTimes tcp = tcp_copy(src, dir + "/client/tcp.bin");
  conn->close(0, "done");
  pair.server->close(0, "done");

  const double mb = static_cast<double>(size) / 1e6;
  std::printf("size_mib: %llu\n", static_cast<unsigned long long>(size_mib));
  std::printf("socket: %s\n", kind == SocketKind::Plain ? "plain" : "demux");
  std::printf("streams: %d\n", kStreams);
  std::printf("quic_download_mb_s: %.1f\n", mb / down_s);
  std::printf("quic_download_fsync_s: %.3f\n", down_fsync_s);
  std::printf("quic_upload_mb_s: %.1f\n", mb / up_s);
  std::printf("tcp_copy_mb_s: %.1f\n", mb / tcp.transfer_s);
  std::printf("tcp_copy_fsync_s: %.3f\n", tcp.fsync_s);
  const double down_ratio = tcp.transfer_s / down_s, up_ratio = tcp.transfer_s / up_s;
  std::printf("download_ratio_to_tcp: %.3f\n", down_ratio);
  std::printf("upload_ratio_to_tcp: %.3f\n", up_ratio);
  std::printf("ratio_to_tcp: %.3f\n", std::min(down_ratio, up_ratio));
  fs::remove_all(dir);
  rt.shutdown();
  return 0;
}
