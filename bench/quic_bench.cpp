// QUIC against TCP on loopback in one run: 1 GiB over one QUIC stream
// between two endpoints on their own demultiplexed sockets, the same bytes
// over one TCP connection, then an untimed check that 1 GiB over four
// parallel QUIC streams arrives intact (BLAKE3). Prints MB/s and CPU seconds
// per GB of each, and quic_vs_tcp_ratio last.
#include <sys/resource.h>

#include <blake3.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "net/demux/demux.hpp"
#include "net/quic/quic.hpp"
#include "net/transport/identity.hpp"
#include "net/transport/quic_config.hpp"
#include "net/transport/tls_config.hpp"

using namespace linkrill;
using namespace asio::experimental::awaitable_operators;

namespace {

// A whole number of blocks, 1024 of them, which the send loops rely on to hit the total exactly.
constexpr std::uint64_t kTotal = 1ull << 30;
constexpr std::size_t kBlock = 1 << 20;

// Fills one block from a 32-bit xorshift generator, so the same seed gives the same bytes to the
// sender and to the digest check.
std::vector<std::uint8_t> block(std::uint8_t seed) {
  std::vector<std::uint8_t> v(kBlock);
  // Adding 1 keeps the state from being zero for seed 0; xorshift never leaves zero, and the block
  // would be all zeros.
  std::uint32_t x = 0x9e3779b9u * (seed + 1u);
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

// User plus system time of the whole process, over all its threads. Both ends of a transfer run
// here, so the figure covers sending and receiving together.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Decimal units: MB is 10^6 bytes and GB is 10^9.
struct Measure {
  double mbps = 0, cpu_per_gb = 0;
};

// The callable must move exactly kTotal bytes and return only when they have arrived, since the
// rates divide by that constant. At 0.5 s of wall time and 2 s of CPU time, 1073.7 MB gives about
// 2147.5 MB/s and 1.86 CPU seconds per GB.
template <class F>
Measure measure(F run) {
  auto c0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  run();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double gb = static_cast<double>(kTotal) / 1e9;
  return Measure{static_cast<double>(kTotal) / 1e6 / secs, (cpu_seconds() - c0) / gb};
}

void die(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
  std::exit(1);
}

// Sends the same block over and over, so generating data costs nothing inside the loop. The total
// must be a multiple of kBlock: 1.5 MiB would go out as 2 MiB. The closing finish is what lets
// recv_all see the end of the stream.
quic::Task<Result<void>> send_all(proto::SendStream& s, std::uint64_t total, std::uint8_t seed) {
  auto data = block(seed);
  for (std::uint64_t done = 0; done < total; done += kBlock) {
    auto r = co_await s.write_all(data);
    if (!r) co_return r;
  }
  co_return co_await s.finish();
}

// Reads until a zero-length read marks the end, adding to *got as it goes. Without hashing the
// returned digest is that of empty input, so the caller must ignore it and compare the count
// alone.
quic::Task<Result<std::array<std::uint8_t, 32>>> recv_all(proto::RecvStream& r, bool hash, std::uint64_t* got) {
  std::vector<std::uint8_t> buf(kBlock);
  blake3_hasher h;
  blake3_hasher_init(&h);
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    if (hash) blake3_hasher_update(&h, buf.data(), *n);
    *got += *n;
  }
  std::array<std::uint8_t, 32> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  co_return out;
}

// Repeats send_all's loop on the hasher; the two must step through the blocks alike or the digests
// differ.
std::array<std::uint8_t, 32> expected_digest(std::uint64_t total, std::uint8_t seed) {
  auto data = block(seed);
  blake3_hasher h;
  blake3_hasher_init(&h);
  for (std::uint64_t done = 0; done < total; done += kBlock) blake3_hasher_update(&h, data.data(), data.size());
  std::array<std::uint8_t, 32> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// Blocks the calling thread until the task ends, so other threads must be running io. The strand
// keeps the task's own steps from overlapping across those threads.
template <class T>
T run_on(asio::io_context& io, quic::Task<T> task) {
  return asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future).get();
}

// Streams `streams` parallel transfers of kTotal / streams bytes; true when
// every stream arrived complete (and, with hashing, with the right digest).
bool quic_transfer(asio::io_context& io, quic::Connection& client, quic::Connection& server, int streams,
                   bool hash) {
  // Has to come out as whole blocks: 4 streams give 268,435,456 bytes, or 256 blocks. With 3
  // streams send_all would round up to 342 blocks and the count check would fail.
  std::uint64_t each = kTotal / static_cast<std::uint64_t>(streams);
  std::vector<std::future<Result<void>>> senders;
  std::vector<std::future<Result<std::array<std::uint8_t, 32>>>> receivers;
  std::vector<std::shared_ptr<proto::BiStream>> keep;
  // Sized up front because the receivers hold pointers into it; growing it later would move the
  // counters.
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(streams), 0);
  for (int i = 0; i < streams; ++i) {
    auto bi = run_on(io, client.open_bi());
    if (!bi) die("open_bi", bi.error());
    auto acc = std::make_shared<proto::BiStream>();
    auto out = std::make_shared<proto::BiStream>(std::move(*bi));
    // Sending starts before accept_bi because a QUIC peer learns of a new stream only from frames
    // that arrive on it. The stream's index is its seed, so data that ended up on the wrong stream
    // would fail the digest check.
    senders.push_back(asio::co_spawn(asio::make_strand(io), [out, each, i]() -> quic::Task<Result<void>> {
      co_return co_await send_all(*out->send, each, static_cast<std::uint8_t>(i));
    }, asio::use_future));
    // Accepting each stream before opening the next pairs receiver i with sender i, as the
    // per-stream digest needs.
    auto in = run_on(io, server.accept_bi());
    if (!in) die("accept_bi", in.error());
    *acc = std::move(*in);
    auto* count = &counts[static_cast<std::size_t>(i)];
    receivers.push_back(asio::co_spawn(asio::make_strand(io), [acc, hash, count]() -> quic::Task<Result<std::array<std::uint8_t, 32>>> {
      co_return co_await recv_all(*acc->recv, hash, count);
    }, asio::use_future));
    // Holds both ends, with their unused directions, until every transfer has been collected.
    keep.push_back(out);
    keep.push_back(acc);
  }
  bool ok = true;
  for (int i = 0; i < streams; ++i) {
    auto d = receivers[static_cast<std::size_t>(i)].get();
    if (!d) die("receive", d.error());
    auto s = senders[static_cast<std::size_t>(i)].get();
    if (!s) die("send", s.error());
    // The digest is computed only if hashing is on and the byte count already matches.
    ok = ok && counts[static_cast<std::size_t>(i)] == each &&
         (!hash || *d == expected_digest(each, static_cast<std::uint8_t>(i)));
  }
  return ok;
}

// Port 0 lets the system choose a free port. The acceptor is listening before the client starts,
// so the connect can succeed even if async_accept has not run yet. TCP's connect falls inside the
// timed part, while the QUIC connection is made beforehand.
Measure tcp_run(asio::io_context& io) {
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 0));
  auto port = acceptor.local_endpoint().port();
  return measure([&] {
    auto server = asio::co_spawn(asio::make_strand(io), [&]() -> quic::Task<std::uint64_t> {
      auto sock = co_await acceptor.async_accept(asio::use_awaitable);
      std::vector<std::uint8_t> buf(kBlock);
      std::uint64_t got = 0;
      for (;;) {
        // as_tuple returns the error as a value, so the normal end of file leaves the loop instead
        // of throwing. Any other error leaves it too, and then shows up as a short count.
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
        got += n;
        if (ec) break;
      }
      co_return got;
    }, asio::use_future);
    auto client = asio::co_spawn(asio::make_strand(io), [&]() -> quic::Task<void> {
      asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
      co_await sock.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("::1"), port), asio::use_awaitable);
      auto data = block(0);
      for (std::uint64_t done = 0; done < kTotal; done += kBlock)
        co_await asio::async_write(sock, asio::buffer(data), asio::use_awaitable);
      // Ends the sending direction so that the server reads end of file and returns its total.
      sock.shutdown(asio::ip::tcp::socket::shutdown_send);
    }, asio::use_future);
    // Both waits stay inside the callable: the coroutines capture by reference, and the clock must
    // run until the last byte is read.
    client.get();
    if (server.get() != kTotal) {
      std::fprintf(stderr, "tcp: short transfer\n");
      std::exit(1);
    }
  });
}

}  // namespace

int main() {
  // Set before either endpoint is created, so that both connections start under this setting.
  transport::set_bbr_congestion(true);
  asio::io_context io;
  // Keeps io.run() from returning in the worker threads while no work is queued.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  auto node = transport::generate_identity();
  auto peer = transport::generate_identity();
  if (!node || !peer) die("identity", node ? peer.error() : node.error());
  auto any = quic::SocketAddr(asio::ip::address_v6::any(), 0);
  auto a = demux::bind_demux_socket(io.get_executor(), any);
  auto b = demux::bind_demux_socket(io.get_executor(), any);
  if (!a || !b) die("bind", a ? b.error() : a.error());
  quic::Endpoint::Options so;
  so.server = *transport::server_tls_config(*node);
  auto server = *quic::Endpoint::create(io.get_executor(), quic::demux_datagram_socket(*a), so);
  quic::Endpoint::Options co;
  co.client = *transport::client_tls_config_with_cert(*peer);
  auto client = *quic::Endpoint::create(io.get_executor(), quic::demux_datagram_socket(*b), co);
  auto to = quic::SocketAddr(asio::ip::make_address("::1"), (*a)->local_addr()->port());
  // The coroutine refers to locals and to its own closure; both stay valid because run_on blocks
  // until it has finished.
  auto pair = run_on(io, [&]() -> quic::Task<Result<std::pair<std::shared_ptr<quic::Connection>, std::shared_ptr<quic::Connection>>>> {
    auto accept = [&]() -> quic::Task<Result<std::shared_ptr<quic::Connection>>> {
      auto in = co_await server->accept();
      if (!in) co_return fail(ErrorKind::Closed, "endpoint closed");
      co_return co_await in->accept();
    };
    // Accept and connect must run at the same time, as the handshake needs both ends. Results
    // arrive in operand order, server first, and are returned as client, then server.
    auto [s, c] = co_await (accept() && client->connect(to, std::string(transport::kServerName)));
    if (!s) co_return std::unexpected(s.error());
    if (!c) co_return std::unexpected(c.error());
    co_return std::pair(*c, *s);
  }());
  if (!pair) die("connect", pair.error());
  auto& [cconn, sconn] = *pair;

  bool single_ok = true;
  // The timed runs follow one another because the CPU figure covers the whole process; overlapping
  // them would charge each for the other's work.
  auto q = measure([&] { single_ok = quic_transfer(io, *cconn, *sconn, 1, false); });
  auto t = tcp_run(io);
  // Kept outside measure because hashing would add to the CPU time.
  bool four_ok = quic_transfer(io, *cconn, *sconn, 4, true);

  std::printf("quic_single_stream_MBps: %.1f\n", q.mbps);
  std::printf("quic_cpu_seconds_per_GB: %.2f\n", q.cpu_per_gb);
  std::printf("tcp_MBps: %.1f\n", t.mbps);
  std::printf("tcp_cpu_seconds_per_GB: %.2f\n", t.cpu_per_gb);
  std::printf("quic_single_stream_complete: %s\n", single_ok ? "yes" : "NO");
  std::printf("quic_4_streams_blake3_intact: %s\n", four_ok ? "yes" : "NO");
  std::printf("quic_vs_tcp_ratio: %.3f\n", q.mbps / t.mbps);

  cconn->close(0, "done");
  guard.reset();
  // Makes run() return even with operations still pending on the endpoints, so the joins do not
  // wait for them.
  io.stop();
  for (auto& th : threads) th.join();
  // Only completeness and intact data decide the exit status; speed does not.
  return single_ok && four_ok ? 0 : 1;
}
