// The fixture of the QUIC tests: two endpoints on loopback with fresh
// certificates, a connection between them, and bulk transfers checked by
// their BLAKE3 digest.
#pragma once

#include <blake3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>

#include "net/quic/detail.hpp"
#include "net/quic/quic.hpp"
#include "net/quic/test_support.hpp"

namespace linkrill::quic {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::Runtime;

struct Pair {
  std::shared_ptr<Connection> client, server;
};

class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = testing::make_cert();
    TlsConfig::Options so;
    so.side = TlsConfig::Side::Server;
    so.alpn = {"t/1"};
    so.certificate_chain = {cert.certificate};
    so.private_key = cert.key;
    so.require_client_certificate = true;
    server_tls = *TlsConfig::create(so);
    auto ccert = testing::make_cert();
    TlsConfig::Options co;
    co.alpn = {"t/1"};
    co.certificate_chain = {ccert.certificate};
    co.private_key = ccert.key;
    client_tls = *TlsConfig::create(co);
  }

  std::shared_ptr<Endpoint> endpoint(std::optional<ServerConfig> server,
                                     std::optional<asio::any_io_executor> on = std::nullopt) {
    auto ex = on ? *on : rt.executor();
    auto sock = bind_udp_socket(ex, SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(sock) << sock.error().message();
    Endpoint::Options o;
    o.server = std::move(server);
    auto ep = Endpoint::create(ex, *sock, o);
    EXPECT_TRUE(ep);
    return *ep;
  }

  // Connects a client endpoint to a server endpoint and accepts on the server.
  Task<Result<Pair>> connect(Endpoint& server, Endpoint& client, TransportConfig t = {},
                             std::optional<SocketAddr> dial = std::nullopt) {
    auto to = dial ? *dial : *server.local_addr();
    auto accept = [&]() -> Task<Result<std::shared_ptr<Connection>>> {
      auto in = co_await server.accept();
      if (!in) co_return fail(ErrorKind::Closed, "no attempt");
      co_return co_await in->accept();
    };
    ClientConfig config(client_tls, t);
    auto [s, c] = co_await (accept() && client.connect_with(config, to, std::string("link-rill")));
    if (!c) co_return std::unexpected(c.error());
    if (!s) co_return std::unexpected(s.error());
    Pair pair;
    pair.client = *c;
    pair.server = *s;
    co_return pair;
  }

  // A connection with a stream on it that the server accepted and read a
  // first byte of, and the server's state of that stream (null on failure).
  struct Accepted {
    std::shared_ptr<Endpoint> server_ep, client_ep;
    Pair pair;
    proto::BiStream client, server;
    std::shared_ptr<detail::StreamState> server_side;
  };
  Accepted accepted_stream() {
    Accepted a;
    a.server_ep = endpoint(ServerConfig{server_tls, {}});
    a.client_ep = endpoint(std::nullopt);
    auto pair = rt.run(connect(*a.server_ep, *a.client_ep));
    if (!pair) return a;
    a.pair = *pair;
    auto bi = rt.run(a.pair.client->open_bi());
    std::uint8_t first = 1;
    if (!bi || !rt.run(bi->send->write_all({&first, 1}))) return a;
    a.client = std::move(*bi);
    auto acc = rt.run(a.pair.server->accept_bi());
    if (!acc || !rt.run(acc->recv->read_exact({&first, 1}))) return a;
    a.server = std::move(*acc);
    auto& c = a.pair.server->state();
    std::lock_guard lk(c.ep->mu);
    a.server_side = c.streams.at(static_cast<RecvStream&>(*a.server.recv).id());
    return a;
  }

  Runtime rt;
  std::shared_ptr<const TlsConfig> server_tls, client_tls;
};

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 0x9e3779b9u * (seed + 1u);
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

inline std::array<std::uint8_t, 32> digest_stream_of(std::uint64_t total, std::uint8_t seed) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  auto block = pattern(1 << 20, seed);
  for (std::uint64_t done = 0; done < total; done += block.size())
    blake3_hasher_update(&h, block.data(), std::min<std::uint64_t>(block.size(), total - done));
  std::array<std::uint8_t, 32> out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// Sends `total` bytes of pattern `seed` and finishes.
inline Task<Result<void>> send_bulk(proto::SendStream& s, std::uint64_t total, std::uint8_t seed) {
  auto block = pattern(1 << 20, seed);
  for (std::uint64_t done = 0; done < total; done += block.size()) {
    auto n = std::min<std::uint64_t>(block.size(), total - done);
    auto r = co_await s.write_all(std::span<const std::uint8_t>(block.data(), n));
    if (!r) co_return r;
  }
  co_return co_await s.finish();
}

// The same bytes through write_all_taking: pieces of 256 KiB, every third
// one of 1,000 bytes (copied, not taken); `given_back` counts the large
// writes that left a buffer for the next piece.
inline Task<Result<void>> send_bulk_taking(proto::SendStream& s, std::uint64_t total, std::uint8_t seed,
                                           std::atomic<int>& given_back) {
  auto block = pattern(1 << 20, seed);
  std::vector<std::uint8_t> buf;
  int step = 0;
  for (std::uint64_t done = 0; done < total;) {
    const std::size_t at = static_cast<std::size_t>(done % block.size());
    std::size_t k = ++step % 3 == 0 ? 1000 : 256 * 1024;
    k = static_cast<std::size_t>(std::min<std::uint64_t>({k, block.size() - at, total - done}));
    buf.resize(k);
    std::memcpy(buf.data(), block.data() + at, k);
    auto r = co_await s.write_all_taking(buf);
    if (!r) co_return r;
    if (k >= 64 * 1024 && !buf.empty()) ++given_back;
    done += k;
  }
  co_return co_await s.finish();
}

// Reads to the end, returning the BLAKE3 digest and the byte count.
inline Task<Result<std::pair<std::array<std::uint8_t, 32>, std::uint64_t>>> recv_bulk(proto::RecvStream& r,
                                                                                     std::size_t piece = 256 * 1024) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  std::vector<std::uint8_t> buf(piece);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    blake3_hasher_update(&h, buf.data(), *n);
    total += *n;
  }
  std::array<std::uint8_t, 32> out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  co_return std::pair{out, total};
}

// The same through read_exact_buffers, `piece` bytes a call, each batch of
// buffers given back once hashed; then the end must follow.
inline Task<Result<std::pair<std::array<std::uint8_t, 32>, std::uint64_t>>> recv_bulk_buffers(
    proto::RecvStream& r, std::uint64_t total, std::size_t piece = 256 * 1024) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  std::vector<std::vector<std::uint8_t>> bufs;
  for (std::uint64_t done = 0; done < total;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, total - done));
    auto got = co_await r.read_exact_buffers(n, bufs);
    if (!got) co_return std::unexpected(got.error());
    for (auto& b : bufs) blake3_hasher_update(&h, b.data(), b.size());
    r.give_back(bufs);
    done += n;
  }
  std::uint8_t end = 0;
  auto n = co_await r.read_some({&end, 1});
  if (!n) co_return std::unexpected(n.error());
  if (*n != 0) co_return fail(ErrorKind::InvalidData, "more than expected");
  std::array<std::uint8_t, 32> out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  co_return std::pair{out, total};
}

// Sends `total` bytes of pattern `seed` from the client over a new stream and
// checks that the server reads them whole, `piece` bytes at most per read.
inline void expect_transfer(Runtime& rt, Pair& pair, std::uint64_t total, std::uint8_t seed,
                            std::size_t piece = 256 * 1024) {
  auto bi = rt.run(pair.client->open_bi());
  ASSERT_TRUE(bi) << bi.error().message();
  auto send = std::shared_ptr<proto::SendStream>(std::move(bi->send));
  auto sender = testing::spawn_future(rt.strand(), [](std::shared_ptr<proto::SendStream> send, std::uint64_t total,
                                              std::uint8_t seed) -> Task<Result<void>> {
    co_return co_await send_bulk(*send, total, seed);
  }(send, total, seed));
  auto acc = rt.run(pair.server->accept_bi());
  ASSERT_TRUE(acc) << acc.error().message();
  auto got = rt.run(recv_bulk(*acc->recv, piece));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->second, total);
  EXPECT_EQ(got->first, digest_stream_of(total, seed));
  EXPECT_TRUE(sender.get());
}

// 1 GiB runs in the benchmark; under the sanitizers a smaller volume keeps
// the test program fast while still crossing many windows and buffers.
constexpr std::uint64_t kBulk = 64ull << 20;

}  // namespace linkrill::quic
