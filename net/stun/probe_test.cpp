/*
 * Runs the probe functions over loopback against scripted responders and a real TURN server. The
 * fixture owns a runtime and one dual-stack socket, and each test points probes at responders
 * whose handlers decide what to send back, if anything. Since a silent server costs two timeouts,
 * the tests pass short ones. Teardown waits for the socket's background loops, which run on the
 * fixture's runtime.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "net/common/runtime.hpp"
#include "net/stun/stun.hpp"
#include "net/stun/test_support.hpp"
#include "tests/support/stun_responder.hpp"

extern char** environ;

namespace linkrill::stun {
namespace {

using namespace std::chrono_literals;
using linkrill::testing::StunReply;
using linkrill::testing::StunRequest;
using linkrill::testing::StunResponder;
using asio::ip::make_address;

SocketAddr addr_of(const char* ip, std::uint16_t port) { return SocketAddr(make_address(ip), port); }

class ProbeTest : public ::testing::Test {
 protected:
  // Declaration order matters from here on, as members are initialized in this order: the runtime,
  // an empty socket pointer, the receiver whose initializer fills that pointer, and last the
  // poller that uses it.
  Runtime rt{2};
  demux::DemuxSocketPtr socket;
  demux::StunReceiver watch_stun{socket_and_receiver()};
  std::unique_ptr<demux::SendQueuePoller> watch_send = socket->make_send_poller();

  // Assigns `socket` as a side effect, so it must run after that member is constructed and before
  // anything uses it.
  demux::StunReceiver socket_and_receiver() {
    socket = *demux::bind_demux_socket(rt.executor(), addr_of("::", 0));
    return socket->subscribe_stun();
  }
  // Let the socket's loops end before the runtime goes.
  void TearDown() override {
    // Gives up the fixture's reference. The receiver and the poller stay behind to observe the
    // receiving and the sending side closing.
    socket.reset();
    auto end = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      auto r = watch_stun.try_recv();
      // Done only when the receiver reports Closed and the send side is closed as well.
      if (r && !*r && r->error().is(ErrorKind::Closed) && watch_send->is_closed()) break;
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the socket's loops did not end";
      // Sleeps only when nothing is queued; leftover messages are drained without a pause.
      if (!r) std::this_thread::sleep_for(1ms);
    }
  }
  std::uint16_t local_port() { return socket->local_addr()->port(); }
  Result<StunProbeResult> probe(const SocketAddr& server, std::chrono::milliseconds timeout = 150ms) {
    return rt.block_on(stun_probe(socket, server, timeout));
  }
  static std::unique_ptr<StunResponder> responder(StunResponder::Handler h = {}, const char* ip = "127.0.0.1") {
    // Port 0 lets the system choose a free port, so tests do not collide; callers read it back
    // with address().
    auto r = StunResponder::start(addr_of(ip, 0), std::move(h));
    EXPECT_TRUE(r) << r.error().message();
    return std::move(*r);
  }
};

TEST_F(ProbeTest, AnswerFromIpv4ServerArrivesMappedAndIsAccepted) {
  auto server = responder();
  auto r = probe(server->address());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->server, server->address());
  EXPECT_EQ(r->local, *socket->local_addr());
  EXPECT_EQ(r->mapped, addr_of("127.0.0.1", local_port()));
  EXPECT_GT(r->rtt, 0ns);
  EXPECT_EQ(server->requests(), 1u);
}

TEST_F(ProbeTest, ReportsTheProgrammedAddress) {
  auto server = responder([](const StunRequest& req) {
    return std::vector<StunReply>{{StunResponder::binding_success(req.id, addr_of("203.0.113.7", 40000 + req.index))}};
  });
  auto r = probe(server->address());
  ASSERT_TRUE(r);
  // Port 40000 means index 0, so the very first request was the one answered.
  EXPECT_EQ(r->mapped, addr_of("203.0.113.7", 40000));
}

TEST_F(ProbeTest, StaleIdOrOtherPortDoNotEndTheProbe) {
  // Nothing to the first request; the second gets the first's id, then its own.
  TransactionId first{};
  auto late = responder([&first](const StunRequest& req) -> std::vector<StunReply> {
    if (req.index == 0) {
      first = req.id;
      return {};
    }
    auto self = addr_of("127.0.0.1", 1);
    return {{StunResponder::binding_success(first, self)},
            {StunResponder::binding_success(req.id, addr_of("198.51.100.1", 2))}};
  });
  auto r = probe(late->address(), 150ms);
  ASSERT_TRUE(r) << r.error().message();
  // The stale reply was sent first and names another address. Getting this one proves it was
  // skipped without ending the wait.
  EXPECT_EQ(r->mapped, addr_of("198.51.100.1", 2));
  EXPECT_GE(r->rtt, 150ms);  // the first attempt's wait counts
  EXPECT_EQ(late->requests(), 2u);

  auto elsewhere = responder([](const StunRequest& req) {
    // The id is the right one here, so only the check of the sender's address can turn the reply
    // down.
    return std::vector<StunReply>{{StunResponder::binding_success(req.id, req.from), true}};
  });
  auto f = probe(elsewhere->address(), 100ms);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(),
            "STUN 探测失败: 无有效响应（服务器 127.0.0.1:" + std::to_string(elsewhere->address().port()) + "）");
  // Ignored replies do not cut the attempts short: both requests were sent before the probe gave
  // up.
  EXPECT_EQ(elsewhere->requests(), 2u);
}

TEST_F(ProbeTest, ProbesAListOnceEachFastestFirst) {
  auto fast = responder();
  auto slow = responder([](const StunRequest& req) {
    std::this_thread::sleep_for(60ms);
    return StunResponder::answer_with_source(req);
  });
  auto silent = responder([](const StunRequest&) { return std::vector<StunReply>{}; });
  auto v6 = responder({}, "::1");
  // Five entries yield three results: the mapped form of `fast` is a duplicate, and `silent` never
  // answers.
  std::vector<SocketAddr> list = {slow->address(), fast->address(), demux::to_mapped_v6(fast->address()),
                                  silent->address(), v6->address()};
  auto started = std::chrono::steady_clock::now();
  auto results = rt.block_on(stun_probe_servers(socket, list, 150ms));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(results.size(), 3u);
  // slow answers last; the fast two in either order.
  EXPECT_EQ(results[2].server, slow->address());
  // Only the order is checked, since the times of the two quick servers are too close to predict.
  EXPECT_LE(results[0].rtt, results[1].rtt);
  EXPECT_LE(results[1].rtt, results[2].rtt);
  bool saw_v6 = false;
  for (auto& r : results) {
    if (r.server == v6->address()) {
      saw_v6 = true;
      EXPECT_EQ(r.mapped, addr_of("::1", local_port()));
    }
  }
  EXPECT_TRUE(saw_v6);
  EXPECT_EQ(fast->requests(), 1u);  // the mapped duplicate was not probed
  EXPECT_EQ(silent->requests(), 2u);
  // The silent server alone takes two waits of 150 ms, so the limit leaves ample room for a busy
  // machine.
  EXPECT_LT(took, 2s);  // at the same time, not one after another
}

TEST_F(ProbeTest, RealServerReturnsOurAddress) {
  // The process id keeps parallel runs of the program out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("coturn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto turn = testing::Coturn::start(dir);
  ASSERT_TRUE(turn) << "turnserver could not be started";
  // It needs a moment to listen; probe until it answers.
  Result<StunProbeResult> r = fail(ErrorKind::TimedOut, "not started");
  // Stops at the first success. Each failed try lasts up to two waits of 100 ms, which also paces
  // the loop.
  for (int i = 0; i < 50 && !r; ++i) r = probe(addr_of("127.0.0.1", turn->port()), 100ms);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->mapped, addr_of("127.0.0.1", local_port()));
  auto r6 = probe(addr_of("::1", turn->port()), 300ms);
  ASSERT_TRUE(r6) << r6.error().message();
  EXPECT_EQ(r6->mapped, addr_of("::1", local_port()));
  // Ends the server before its working folder is deleted.
  turn.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace linkrill::stun
