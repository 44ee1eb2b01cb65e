// The QUIC rendezvous carrier: control calls on streams of the link's own
// connection, and the signals the server pushes, queued by the link's push
// receiver.
#include <algorithm>
#include <set>
#include <utility>

#include "net/common/timeout.hpp"
#include "net/proto/frame.hpp"
#include "net/proto/request.hpp"
#include "net/proto/response.hpp"
#include "net/signaling/carriers.hpp"
#include "net/signaling/push_receiver.hpp"
#include "net/stun/stun.hpp"

namespace linkrill::signaling {

using proto::ReliableSignal;
using proto::Request;
using proto::Response;
using proto::SignalMsg;

namespace {

bool offers_v2(const proto::SignalCapabilities& caps) {
  return caps.version >= 2 && caps.reliable && caps.application_ack;
}

template <class T>
Task<std::optional<T>> optional_of(Task<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

// The first copy of every (sender, id) pair, in order.
void keep_first_copies(std::vector<ReliableSignal>& batch) {
  std::set<std::pair<std::string, std::string>> seen;
  std::erase_if(batch, [&](const ReliableSignal& s) { return !seen.emplace(s.from, s.id).second; });
}

std::vector<SignalMsg> pop_all(const QuicLink& link) {
  std::vector<SignalMsg> out;
  while (auto msg = pop_legacy_signal(link)) out.push_back(std::move(*msg));
  return out;
}

Task<Result<std::vector<SignalMsg>>> read_poll_reply(proto::BiStream stream, std::chrono::nanoseconds limit) {
  co_return co_await proto::read_legacy_poll_timed(*stream.recv, *stream.send, limit);
}

// Opens the poll's stream, sends the request and leaves the reply to a
// reader task kept in `state` (it ends with the state's owner).
Task<Result<void>> send_poll(const QuicLink& link, ReceiveState& state, const ReceiveTiming& timing) {
  const auto limit = timing.control_stream;
  LR_CO_TRY_ASSIGN(proto::BiStream stream,
                   co_await with_timeout(limit, link.connection->open_bi(),
                                         Error(ErrorKind::TimedOut, std::string(kTextOpenStreamTimeout))));
  Request poll{Request::PollSignals{timing.round_wait_ms}};
  LR_CO_TRY(co_await proto::send_frame_timed(*stream.send, poll, limit));
  auto ex = co_await asio::this_coro::executor;
  state.legacy_poll.emplace(spawn(ex, read_poll_reply(std::move(stream), limit)));
  co_return Result<void>{};
}

// The finished poll's signals go after `batch`; its failure fails the receive.
Task<Result<void>> collect_poll(ReceiveState& state, std::vector<SignalMsg>& batch) {
  auto polled = co_await state.legacy_poll->join();
  state.legacy_poll.reset();
  LR_CO_TRY_ASSIGN(auto signals, std::move(polled));
  for (auto& msg : signals) batch.push_back(std::move(msg));
  co_return Result<void>{};
}

}  // namespace

std::uint64_t link_id(const QuicLink& link) { return quic_link_id(link.connection->stable_id()); }
bool carries_legacy(const QuicLink&) { return true; }
// The rendezvous server checks what it pushes and polls out.
bool signals_need_checking(const QuicLink&) { return false; }

Task<Result<bool>> offers_reliable(QuicLink link, rpc::RpcTiming timing) {
  Request request{Request::GetCapabilities{}};
  auto reply = co_await rpc::rpc_with_timeout(link.connection, std::move(request), timing);
  LR_CO_TRY_ASSIGN(auto caps, rpc::expect_response<Response::Capabilities>(std::move(reply), kTextUnsupportedCapabilities));
  co_return offers_v2(caps.caps);
}

Task<Result<void>> subscribe(QuicLink link, rpc::RpcTiming timing) {
  Request request{Request::Subscribe{}};
  auto reply = co_await rpc::rpc_with_timeout(link.connection, std::move(request), timing);
  LR_CO_TRY(rpc::expect_response<Response::Subscribed>(std::move(reply), kTextUnsupportedSubscribe));
  co_return Result<void>{};
}

Task<Result<proto::SignalDirectoryInfo>> fetch_directory(QuicLink link, rpc::RpcTiming timing) {
  Request request{Request::GetDirectoryInfo{}};
  auto reply = co_await rpc::rpc_with_timeout(link.connection, std::move(request), timing);
  LR_CO_TRY_ASSIGN(auto info, rpc::expect_response<Response::DirectoryInfo>(std::move(reply), kTextUnsupportedDirectoryInfo));
  co_return std::move(info.info);
}

Task<Result<std::optional<quic::SocketAddr>>> observed_address(QuicLink link, std::string own_fingerprint,
                                                               Result<std::uint16_t> node_port,
                                                               std::chrono::nanoseconds deadline) {
  if (!link.connection || !link.local_port) co_return std::optional<quic::SocketAddr>();
  LR_CO_TRY_ASSIGN(std::uint16_t port, std::move(node_port));
  if (*link.local_port != port) co_return std::optional<quic::SocketAddr>();
  rpc::RpcTiming timing;
  timing.call = deadline;
  // Built before the call: g++ 12 destroys aggregate temporaries inside a
  // co_await expression twice.
  proto::Request lookup = proto::Request::LookupNode{std::move(own_fingerprint)};
  std::shared_ptr<proto::Connection> conn = link.connection;
  auto reply = co_await rpc::rpc_with_timeout(std::move(conn), std::move(lookup), timing);
  // Every failure here only costs this one candidate.
  auto online = rpc::expect_response<proto::Response::OnlineNode>(std::move(reply));
  if (!online || !online->node) co_return std::optional<quic::SocketAddr>();
  co_return stun::parse_socket_addr(online->node->observed);
}

Task<Result<proto::SendStatus>> send_reliable(QuicLink link, proto::Bytes envelope, std::string recipient,
                                              std::string message_id, std::uint32_t ttl_ms, rpc::RpcTiming timing) {
  // Named before the co_await: g++ 12 can destroy braced temporaries there twice.
  Request request{Request::V2SignalSend{std::move(recipient), std::move(message_id), std::move(envelope), ttl_ms}};
  auto reply = co_await rpc::rpc_with_timeout(link.connection, std::move(request), timing);
  LR_CO_TRY_ASSIGN(auto status, rpc::expect_response<Response::SendStatus>(std::move(reply), kTextUnsupportedReliableSend));
  co_return status.status;
}

Task<Result<void>> acknowledge(QuicLink link, std::vector<std::string> ids, rpc::RpcTiming timing) {
  Request request{Request::AckSignals{std::move(ids)}};
  auto reply = co_await rpc::rpc_with_timeout(link.connection, std::move(request), timing);
  LR_CO_TRY(rpc::expect_response<Response::Acked>(std::move(reply), kTextUnsupportedReliableAck));
  co_return Result<void>{};
}

Task<Result<void>> send_legacy(QuicLink link, std::string peer, proto::Bytes payload, rpc::RpcTiming timing) {
  proto::Request request{proto::Request::SignalSend{std::move(peer), std::move(payload)}};
  auto reply = co_await rpc::rpc_with_timeout(link.connection, std::move(request), timing);
  LR_CO_TRY_ASSIGN(auto delivered, rpc::expect_response<proto::Response::Delivered>(std::move(reply)));
  if (!delivered.delivered) co_return fail(ErrorKind::NotFound, std::string(proto::kTextRecipientOffline));
  co_return Result<void>{};
}

Task<Result<std::vector<ReliableSignal>>> receive_reliable(QuicLink link, ReceiveTiming timing) {
  auto batch = link.reliable->take_all();
  if (!batch.empty()) co_return batch;
  // Register as a waiter before the second look, so a push landing in
  // between still ends the wait.
  Notify& wake = link.legacy->wake_up();
  const std::uint64_t epoch = wake.epoch();
  batch = link.reliable->take_all();
  if (!batch.empty()) co_return batch;

  using namespace asio::experimental::awaitable_operators;
  Request poll{Request::PollReliable{timing.round_wait_ms}};
  auto raced = co_await (optional_of(rpc::rpc_with_timeout(link.connection, std::move(poll), timing.rpc)) ||
                         optional_of(wake.wait_since(epoch)));
  if (raced.index() == 1) {
    auto& woke = *std::get<1>(raced);
    if (!woke) co_return std::unexpected(std::move(woke).error());
    co_return link.reliable->take_all();
  }
  LR_CO_TRY_ASSIGN(auto reply, rpc::expect_response<Response::ReliableSignals>(std::move(*std::get<0>(raced)),
                                                                               proto::kTextUnsupportedReliablePoll));
  batch = std::move(reply.signals);
  for (auto& queued : link.reliable->take_all()) batch.push_back(std::move(queued));
  keep_first_copies(batch);
  co_return batch;
}

Task<Result<std::vector<SignalMsg>>> receive_legacy(QuicLink link, ReceiveState& state, ReceiveTiming timing,
                                                    bool reliable_rounds) {
  const std::chrono::milliseconds round_wait(timing.round_wait_ms);
  Notify& wake = link.legacy->wake_up();
  std::uint64_t epoch = wake.epoch();
  auto batch = pop_all(link);
  if (state.legacy_poll && state.legacy_poll->handle().is_finished()) LR_CO_TRY(co_await collect_poll(state, batch));
  if (!batch.empty()) co_return batch;
  if (!state.legacy_poll) {
    if (round_wait > std::chrono::milliseconds::zero()) {
      const auto short_wait = std::min<std::chrono::nanoseconds>(round_wait, timing.legacy_short_wait);
      auto woke = co_await with_timeout<void>(short_wait, wake.wait_since(epoch), Error(ErrorKind::TimedOut, "wait"));
      if (!woke && !woke.error().is(ErrorKind::TimedOut)) co_return std::unexpected(std::move(woke).error());
      batch = pop_all(link);
      if (!batch.empty()) co_return batch;
    }
    // A reliable push woke us: end this round empty so the next reliable
    // round handles it now, not after a legacy poll's whole wait (a punch's
    // Go held back that long lets the peer's first packets meet a closed NAT).
    if (reliable_rounds && link.reliable->size() > 0) co_return batch;
    epoch = wake.epoch();
    LR_CO_TRY(co_await send_poll(link, state, timing));
  }

  // The hub hands its signals out when it answers and never offers them
  // again, so the reply is always read: a wake-up or the round's bound
  // only ends this round's wait, and the reply is taken in a later one.
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (optional_of(state.legacy_poll->join()) ||
                         optional_of(with_timeout<void>(round_wait + timing.legacy_poll_margin, wake.wait_since(epoch),
                                                        Error(ErrorKind::TimedOut, "legacy poll bound"))));
  batch = pop_all(link);
  if (raced.index() == 0) {
    LR_CO_TRY(co_await collect_poll(state, batch));
    co_return batch;
  }
  auto& woke = *std::get<1>(raced);
  if (!woke && !woke.error().is(ErrorKind::TimedOut)) co_return std::unexpected(std::move(woke).error());
  co_return batch;
}

Task<Result<void>> close_link(QuicLink link, std::chrono::nanoseconds) {
  link.connection->close(kSignalClosedCode, kSignalClosed);
  co_return Result<void>{};
}

void close_connection(const QuicLink& link, std::uint64_t code, std::string_view reason) {
  if (link.connection) link.connection->close(code, reason);
}

}  // namespace linkrill::signaling
