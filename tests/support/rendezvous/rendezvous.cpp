/*
 * Runs a QUIC server that registers nodes by certificate fingerprint, answers directory requests
 * and passes signals between them. start builds one shared State and spawns accept_loop, which
 * spawns serve_connection per connection, which spawns serve_request per stream; answer picks the
 * reply. Legacy signals are pushed or kept in State for polling, while reliable ones go through
 * the mailboxes. The test calls work on the same State: they set fault rules, read records and
 * wait on its change notice. The endpoint must be closed before the accept task is aborted,
 * because connection tasks finish by waiting for their connection to close.
 */
#include "tests/support/rendezvous/rendezvous.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>

#include "net/common/timeout.hpp"
#include "net/proto/frame.hpp"
#include "net/server/hub.hpp"
#include "net/server/mailboxes.hpp"
#include "net/signaling/push_receiver.hpp"
#include "net/stun/stun.hpp"
#include "net/transport/quic_config.hpp"
#include "net/transport/tls_config.hpp"

namespace linkrill::testing {

namespace {

using proto::Request;
using proto::Response;

// Bounds three things separately: registered nodes, live connection tasks and legacy mailboxes.
constexpr std::size_t kMaxNodes = 4'096;
constexpr std::size_t kMaxStreamsPerConnection = 64;
// Once this many closes are recorded, later ones are left out and the oldest stay.
constexpr std::size_t kMaxClosedKept = 1'024;
constexpr std::size_t kMaxAckedKept = 65'536;
constexpr std::size_t kLegacyPerNode = 512;
// 2 MiB of payload (2 * 1,024 * 1,024); sender names are not counted.
constexpr std::uint64_t kLegacyBytesPerNode = 2'097'152;
// Closes a connection that passed the handshake but is not admitted: no usable certificate, or a
// full registry.
constexpr std::uint64_t kRefusedCode = 4;
// Resets a single stream whose request could not be read or answered; the connection goes on.
constexpr std::uint64_t kStreamFailedCode = 1;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

enum class Fault { None, Error, Silent };
// What to do with one kind of request. The default value changes nothing, so a request without a
// rule is answered normally and at once.
struct FaultRule {
  Fault fault = Fault::None;
  std::string text;
  // How long a normal answer is held back once it is ready.
  std::chrono::nanoseconds delay{0};
};

std::string lower(std::string s) {
  // The lambda takes an unsigned char because tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::optional<std::uint64_t> reset_code_of(const Error& e) {
  // The transport names the code in its text: "... reset by peer (code N)".
  const std::string m = e.message();
  const auto at = m.find("reset by peer (code ");
  if (at == std::string::npos) return std::nullopt;
  // The marker is 20 characters long and stoull stops at the closing bracket, so "reset by peer
  // (code 4)" gives 4.
  return std::stoull(m.substr(at + 20));
}

// The mailboxes use this as their is_open test. Only a quic::Connection can be asked whether it is
// closed; another kind of connection counts as open.
bool connection_open(const proto::Connection& c) {
  auto* q = dynamic_cast<const quic::Connection*>(&c);
  return !q || !q->is_closed();
}

// The outcome of a push whose frame is on its way: an answer frame, the end
// of the stream, or a reset.
Task<PushOutcome> read_outcome(proto::RecvStream& recv, std::chrono::nanoseconds limit) {
  // Each path below fills one field: ack, finished, reset_code or error. Failures are part of the
  // outcome, so the caller gets no separate error.
  PushOutcome out;
  auto frame = co_await proto::read_frame_within(recv, limit);
  if (frame) {
    auto ack = proto::decode_record<proto::SignalAck>(*frame);
    if (ack) {
      out.ack = std::move(*ack);
    } else {
      out.error = "undecodable answer: " + ack.error().message();
    }
  } else if (frame.error().is(ErrorKind::UnexpectedEof)) {
    // The stream ended where an answer frame was due. push_legacy takes this as delivery.
    out.finished = true;
  } else if (auto code = reset_code_of(frame.error())) {
    out.reset_code = code;
  } else {
    out.error = frame.error().message();
  }
  co_return out;
}

// Opens a stream, sends the bytes and reads what the node does with them. With whole_frame they go
// through write_frame and the sending side is finished; without it they go out raw and the side is
// left unfinished, so the node is not told that the data ended. The limit covers only the reading,
// which is why signal_send puts its own timeout around the whole push.
Task<Result<PushOutcome>> push_on(std::shared_ptr<quic::Connection> conn, proto::Bytes bytes, bool whole_frame,
                                  std::chrono::nanoseconds limit) {
  LR_CO_TRY_ASSIGN(proto::BiStream stream, co_await conn->open_bi());
  Result<void> sent;
  if (whole_frame) {
    sent = co_await proto::write_frame(*stream.send, bytes);
    // Finishing only after a good write keeps the first error in sent, which the check below
    // depends on.
    if (sent) sent = co_await stream.send->finish();
  } else {
    sent = co_await stream.send->write_all(bytes);
  }
  // A node that refuses the frame stops the stream as it resets it, and
  // that may land before the finish: its reset is the outcome, read below.
  if (!sent && !sent.error().is(ErrorKind::BrokenPipe)) co_return std::unexpected(std::move(sent).error());
  co_return co_await read_outcome(*stream.recv, limit);
}

// The server's own legacy push: delivered when the node ends the stream.
Task<Result<bool>> push_legacy(std::shared_ptr<quic::Connection> conn, proto::SignalMsg msg,
                               std::chrono::nanoseconds limit) {
  LR_CO_TRY_ASSIGN(proto::Bytes frame, proto::encode_to_vec(msg));
  LR_CO_TRY_ASSIGN(PushOutcome outcome, co_await push_on(std::move(conn), std::move(frame), true, limit));
  // An answer frame, a reset or a read error gives false, and signal_send then queues the message.
  co_return outcome.finished;
}

// Takes one of the pending drops; true when this push is to be skipped.
bool take_drop(std::atomic<std::size_t>& drops) {
  std::size_t n = drops.load();
  // A failed exchange reloads n, so the loop retries with the current count and stops at zero
  // without going below it. After a successful exchange n still holds the old count: with 1
  // pending, the counter drops to 0 and n stays 1, so the result is true.
  while (n > 0 && !drops.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}

Task<Result<bool>> push_reliable(std::shared_ptr<std::atomic<std::size_t>> drops,
                                 std::shared_ptr<proto::Connection> conn, proto::ReliableSignal signal) {
  // A dropped push reports false without touching the connection, just like one that was not
  // delivered.
  if (take_drop(*drops)) co_return false;
  co_return co_await proto::serve_reliable_signal(*conn, signal);
}

}  // namespace

// Everything the server's tasks share. The accept loop holds a shared_ptr to this State while the
// State owns the loop's task, so the two keep each other alive until the loop ends. Dropping the
// RendezvousServer is therefore not enough, and its destructor has to abort the task.
struct RendezvousServer::State {
  RendezvousOptions options;
  transport::NodeIdentity identity;
  Executor executor;
  std::shared_ptr<quic::Endpoint> endpoint;
  quic::SocketAddr address;
  // Allocated apart from State so that the mailboxes' push callback can hold the counter without
  // holding State, which owns the mailboxes.
  std::shared_ptr<std::atomic<std::size_t>> drops = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<server::ReliableMailboxes> mailboxes;
  server::SignalHub hub;  // its legacy size check
  Notify changed;         // registry, closed list or legacy mailboxes changed

  struct Shared {
    // The newest connection for each fingerprint. A closed one stays here until its
    // serve_connection cleans up, so readers must check is_closed.
    std::map<std::string, std::shared_ptr<quic::Connection>> nodes;
    std::vector<ClosedConnection> closed;
    // At most one rule per request number (the request's wire_index); setting another replaces it.
    std::map<std::uint32_t, FaultRule> faults;
    std::map<std::uint32_t, std::size_t> seen;  // requests read, by number
    std::vector<std::string> acknowledged;
    proto::SignalCapabilities caps;
    proto::SignalDirectoryInfo directory;
    struct Legacy {
      std::deque<proto::SignalMsg> queued;
      // The sum of the queued payload sizes; it must change together with queued.
      std::uint64_t bytes = 0;
    };
    std::map<std::string, Legacy> legacy;
  };
  Locked<Shared> shared;
  // Has a lock of its own because online() reads it while the callers that list nodes already hold
  // shared.
  Locked<std::optional<std::string>> observed_override;
  ScopedTask<void> accept_task;

  std::shared_ptr<quic::Connection> node(const std::string& fingerprint) const {
    return shared.with([&](const Shared& s) -> std::shared_ptr<quic::Connection> {
      // The name asked for is lower-cased, so letter case in a request or a test does not matter
      // as long as the keys are lower case.
      auto it = s.nodes.find(lower(fingerprint));
      if (it == s.nodes.end() || it->second->is_closed()) return nullptr;
      return it->second;
    });
  }

  // Builds the directory entry for a node, or none if its connection has closed. The override
  // text, when set, replaces the observed address of every node.
  std::optional<proto::OnlineNode> online(const std::string& fingerprint, const quic::Connection& c) const {
    if (c.is_closed()) return std::nullopt;
    if (auto text = observed_override.with([](const auto& o) { return o; })) return proto::OnlineNode{fingerprint, *text};
    return proto::OnlineNode{fingerprint, stun::socket_addr_text(stun::canonical_socket_addr(c.remote_address()))};
  }

  // Queues a legacy signal for polling; false when the node's queue is full.
  bool queue_legacy(const std::string& to, proto::SignalMsg msg) {
    bool queued = shared.with([&](Shared& s) {
      // The limit on mailboxes applies only to a new one; a node that already has a mailbox can
      // still receive when the map is full.
      if (!s.legacy.contains(to) && s.legacy.size() >= kMaxNodes) return false;
      auto& box = s.legacy[to];
      // Either limit refuses the new message and keeps the old ones. With 2,000,000 bytes queued,
      // a payload of 100,000 would make 2,100,000, over 2,097,152, so it is refused.
      if (box.queued.size() >= kLegacyPerNode || box.bytes + msg.payload.size() > kLegacyBytesPerNode) return false;
      box.bytes += msg.payload.size();
      box.queued.push_back(std::move(msg));
      return true;
    });
    // Notified after the lock is released, so a woken poller does not run straight into it.
    if (queued) changed.notify_all();
    return queued;
  }

  std::vector<proto::SignalMsg> take_legacy(const std::string& who) {
    return shared.with([&](Shared& s) {
      std::vector<proto::SignalMsg> out;
      auto it = s.legacy.find(who);
      if (it == s.legacy.end()) return out;
      out.assign(std::make_move_iterator(it->second.queued.begin()), std::make_move_iterator(it->second.queued.end()));
      // Erasing the whole entry resets the byte count with the queue and frees the mailbox's place
      // under kMaxNodes. Taking and erasing share one lock, so a message queued meanwhile is
      // either in this batch or in a new mailbox.
      s.legacy.erase(it);
      return out;
    });
  }
};

namespace {

using State = RendezvousServer::State;

Task<Response> signal_send(std::shared_ptr<State> st, std::string from, Request::SignalSend req) {
  // The hub serves only as a check here: an Error goes back to the sender, and any other answer is
  // discarded because delivery is done below.
  Response checked = st->hub.signal_send(req);
  if (checked.is<Response::Error>()) co_return checked;
  const std::string to = lower(req.to);
  proto::SignalMsg msg{from, req.payload};
  // The target is tested first, so a pending drop is not spent on a node that is offline.
  if (auto target = st->node(to); target && !take_drop(*st->drops)) {
    // msg is copied into the push because it is still needed for the queue if the push fails. A
    // node that ends the stream too late counts as not reached, and the message is queued as well.
    auto delivered = co_await with_timeout(st->options.push_deadline, push_legacy(target, msg, st->options.push_deadline),
                                           Error(ErrorKind::TimedOut, "push timed out"));
    if (delivered && *delivered) co_return Response::Delivered{true};
  }
  st->queue_legacy(to, std::move(msg));
  co_return Response::Delivered{false};
}

Task<Result<Response>> poll_signals(std::shared_ptr<State> st, std::string who, Request::PollSignals req) {
  // The client's wait is capped at kMaxPollWaitMs. A wait of 0 still looks into the mailbox once
  // and then answers with an empty list.
  const auto wait = std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(req.wait_ms),
                                                       std::chrono::milliseconds(proto::kMaxPollWaitMs));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The epoch is read before the mailbox. A signal queued between the look and the wait then
    // moves the epoch on and ends the wait at once; read afterwards, that signal could be slept
    // through.
    const std::uint64_t epoch = st->changed.epoch();
    auto got = st->take_legacy(who);
    if (!got.empty()) co_return Response::Signals{std::move(got)};
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) co_return Response::Signals{};
    auto woke = co_await with_timeout<void>(left, st->changed.wait_since(epoch), Error(ErrorKind::TimedOut, "poll"));
    // A timeout is not an error here: the loop looks into the mailbox a last time and then finds
    // no time left. Wake-ups for other changes, such as a node connecting, also just go round
    // again with the remaining time.
    if (!woke && !woke.error().is(ErrorKind::TimedOut)) co_return std::unexpected(std::move(woke).error());
  }
}

// The answer to one request; none means the stream is reset unanswered.
Task<Result<Response>> answer(std::shared_ptr<State> st, std::shared_ptr<quic::Connection> conn, std::string who,
                              Request req) {
  // The reliable requests are passed on whatever capabilities are announced; set_capabilities
  // changes what nodes are told, not what is served.
  server::ReliableMailboxes& boxes = *st->mailboxes;
  if (auto* r = req.get<Request::SignalSend>()) co_return co_await signal_send(st, who, *r);
  if (auto* r = req.get<Request::PollSignals>()) co_return co_await poll_signals(st, who, *r);
  if (req.is<Request::ListOnline>()) {
    Response::OnlineNodes out;
    out.nodes = st->shared.with([&](const State::Shared& s) {
      std::vector<proto::OnlineNode> nodes;
      for (const auto& [fp, c] : s.nodes) {
        // A node whose connection closed but is not yet cleaned up is left out.
        if (auto n = st->online(fp, *c)) nodes.push_back(*n);
      }
      return nodes;
    });
    co_return out;
  }
  if (auto* r = req.get<Request::LookupNode>()) {
    Response::OnlineNode out;
    // The connection may close between the two calls; online() then gives none, the same answer as
    // for an unknown node.
    if (auto c = st->node(r->node_id)) out.node = st->online(lower(r->node_id), *c);
    co_return out;
  }
  if (req.is<Request::GetCapabilities>())
    co_return Response::Capabilities{st->shared.with([](const State::Shared& s) { return s.caps; })};
  if (req.is<Request::GetDirectoryInfo>())
    co_return Response::DirectoryInfo{st->shared.with([](const State::Shared& s) { return s.directory; })};
  if (req.is<Request::Subscribe>()) co_return boxes.subscribe_pushes(who, conn);
  if (auto* r = req.get<Request::V2SignalSend>()) co_return co_await boxes.v2_signal_send(who, *r);
  if (auto* r = req.get<Request::PollReliable>()) co_return co_await boxes.poll_reliable(who, *r);
  if (auto* r = req.get<Request::AckSignals>()) co_return boxes.ack_signals(who, *r);
  co_return Response::Error{"rendezvous server: request not served"};
}

Task<Result<void>> serve_request(std::shared_ptr<State> st, std::shared_ptr<quic::Connection> conn, std::string who,
                                 proto::BiStream stream) {
  // A failed or late read resets this stream only. The task still returns success, so one bad
  // request does not end the connection.
  auto req = co_await with_timeout(st->options.request_deadline, proto::read_request_timed(*stream.recv),
                                   Error(ErrorKind::TimedOut, "读取请求超时"));
  if (!req) {
    stream.send->reset(kStreamFailedCode);
    co_return Result<void>{};
  }
  FaultRule rule = st->shared.with([&](State::Shared& s) {
    // Counting comes before the fault rule is applied, so requests that get an error or silence
    // are seen too. Acknowledged ids are likewise recorded whatever the answer turns out to be.
    ++s.seen[req->wire_index()];
    if (auto* ack = req->get<Request::AckSignals>(); ack && s.acknowledged.size() < kMaxAckedKept)
      s.acknowledged.insert(s.acknowledged.end(), ack->ids.begin(), ack->ids.end());
    auto it = s.faults.find(req->wire_index());
    return it == s.faults.end() ? FaultRule{} : it->second;
  });
  // This is the final answer for Fault::Error; without a fault it is overwritten below.
  Result<Response> resp = Response::Error{rule.text};
  if (rule.fault == Fault::Silent) {
    // Holds the stream open without a word until the connection ends.
    co_await conn->closed();
    co_return Result<void>{};
  }
  if (rule.fault == Fault::None) resp = co_await answer(st, conn, who, std::move(*req));
  // The delay comes after the answer is made, so its effects have already happened: a delayed
  // PollSignals has emptied the mailbox before the node hears of it.
  if (rule.delay > std::chrono::nanoseconds::zero()) (void)co_await sleep_for(rule.delay);
  if (!resp) {
    stream.send->reset(kStreamFailedCode);
    co_return Result<void>{};
  }
  if (!co_await proto::send_response_timed(*stream.send, *resp)) {
    stream.send->reset(kStreamFailedCode);
    co_return Result<void>{};
  }
  (void)co_await stream.send->finish();
  co_return Result<void>{};
}

Task<Result<void>> serve_connection(std::shared_ptr<State> st, quic::Incoming incoming) {
  // Keeps a peer that never completes the handshake from holding one of accept_loop's places for
  // more than 10 seconds.
  auto accepted = co_await with_timeout(kHandshakeLimit, incoming.accept(), Error(ErrorKind::TimedOut, "handshake"));
  if (!accepted) co_return Result<void>{};
  std::shared_ptr<quic::Connection> conn = std::move(*accepted);
  auto who = signaling::peer_fingerprint(*conn);
  if (!who) {
    conn->close(kRefusedCode, "certificate required");
    co_return Result<void>{};
  }
  const bool registered = st->shared.with([&](State::Shared& s) {
    // A node that is already registered may reconnect even when the registry is full.
    if (!s.nodes.contains(who->text()) && s.nodes.size() >= kMaxNodes) return false;
    // A reconnect replaces the entry without closing the earlier connection, whose task keeps
    // serving its streams.
    s.nodes[who->text()] = conn;
    return true;
  });
  if (!registered) {
    conn->close(kRefusedCode, "registry full");
    co_return Result<void>{};
  }
  st->changed.notify_all();

  {
    TaskSet<void> streams(co_await asio::this_coro::executor);
    for (;;) {
      while (streams.size() > streams.live()) (void)co_await streams.join_next();
      // At 64 live requests no further stream is accepted until one finishes. Silent faults and
      // long polls each hold a place for as long as they last.
      if (streams.live() >= kMaxStreamsPerConnection) {
        if (!co_await streams.join_next()) break;
        continue;
      }
      auto stream = co_await conn->accept_bi();
      if (!stream) break;
      streams.spawn(serve_request(st, conn, who->text(), std::move(*stream)));
    }
    // Ends the requests still running before the connection is taken out of the registry.
    co_await streams.shutdown();
  }
  // The loop may have ended because this task was cancelled. Clearing that state lets the wait
  // below run its course, so that the clean-up after it is reached.
  co_await asio::this_coro::reset_cancellation_state();
  quic::CloseInfo info = co_await conn->closed();
  st->shared.with([&](State::Shared& s) {
    // Removes the entry only if it is still this connection. If a node reconnected as B while A
    // was closing, A's clean-up must leave B registered.
    if (auto it = s.nodes.find(who->text()); it != s.nodes.end() && it->second == conn) s.nodes.erase(it);
    if (s.closed.size() < kMaxClosedKept) s.closed.push_back(ClosedConnection{who->text(), info});
  });
  st->changed.notify_all();
  co_return Result<void>{};
}

Task<void> accept_loop(std::shared_ptr<State> st) {
  TaskSet<void> connections(st->executor);
  for (;;) {
    while (connections.size() > connections.live()) (void)co_await connections.join_next();
    auto incoming = co_await st->endpoint->accept();
    if (!incoming) break;
    // Connections still in their handshake count as well. Refusing here, before a task is spawned,
    // costs no handshake.
    if (connections.live() >= kMaxNodes) {
      incoming->refuse();
      continue;
    }
    connections.spawn(serve_connection(st, std::move(*incoming)));
  }
  // Waits for the connection tasks, so the end of this loop means that they have ended too; stop
  // relies on that.
  co_await connections.shutdown();
}

}  // namespace

Result<std::unique_ptr<RendezvousServer>> RendezvousServer::start(Executor executor, RendezvousOptions options) {
  auto st = std::make_shared<State>();
  if (options.identity) {
    // Copied before options is moved into the State below.
    st->identity = *options.identity;
  } else {
    LR_TRY_ASSIGN(st->identity, transport::generate_identity());
  }
  st->options = std::move(options);
  st->observed_override.with([&](auto& o) { o = st->options.observed_override; });
  st->executor = executor;
  st->shared.with([&](State::Shared& s) {
    // With reliable off, nodes are told version 1 and no further features.
    s.caps = st->options.reliable ? proto::kFileServiceCapabilities : proto::SignalCapabilities{1, false, false};
    s.directory = st->options.directory;
  });
  server::MailboxOptions mo;
  mo.push_deadline = st->options.push_deadline;
  mo.is_open = connection_open;
  // Captures only the drop counter. Capturing st would make a cycle, since State owns the
  // mailboxes and they own this callback.
  mo.push = [drops = st->drops](std::shared_ptr<proto::Connection> c, proto::ReliableSignal s) {
    return push_reliable(drops, std::move(c), std::move(s));
  };
  st->mailboxes = std::make_shared<server::ReliableMailboxes>(std::move(mo));

  LR_TRY_ASSIGN(quic::ServerConfig server_config, transport::server_tls_config(st->identity));
  LR_TRY_ASSIGN(auto socket, quic::bind_udp_socket(executor, st->options.listen));
  quic::Endpoint::Options eo;
  eo.server = std::move(server_config);
  LR_TRY_ASSIGN(st->endpoint, quic::Endpoint::create(executor, std::move(socket), std::move(eo)));
  // Asks the endpoint for its address because the options may give port 0, in which case the
  // system picks the port.
  LR_TRY_ASSIGN(st->address, st->endpoint->local_addr());
  // Spawned last: the loop uses the endpoint and the mailboxes at once, and an earlier failure
  // returns with no task running.
  st->accept_task = ScopedTask<void>(spawn(executor, accept_loop(st)));
  return std::unique_ptr<RendezvousServer>(new RendezvousServer(std::move(st)));
}

// Closes and aborts without waiting for the tasks to end; call stop first when that matters, as
// before a runtime shuts down. Doing both again after stop is expected.
RendezvousServer::~RendezvousServer() {
  state_->endpoint->close(0, "rendezvous server stopped");
  state_->accept_task.abort();
}

bool RendezvousServer::stop(std::chrono::nanoseconds limit) {
  state_->endpoint->close(0, "rendezvous server stopped");
  state_->accept_task.abort();
  // The accept loop ends once every connection's task has: a task parked in
  // a wait when the runtime stops would keep the server's state alive.
  auto ended = asio::co_spawn(state_->executor, state_->accept_task.join(), asio::use_future);
  return ended.wait_for(limit) == std::future_status::ready;
}

quic::SocketAddr RendezvousServer::address() const { return state_->address; }
std::string RendezvousServer::target() const { return stun::socket_addr_text(state_->address); }
const std::string& RendezvousServer::fingerprint() const { return state_->identity.fingerprint; }
const transport::NodeIdentity& RendezvousServer::identity() const { return state_->identity; }

std::vector<proto::OnlineNode> RendezvousServer::online_nodes() const {
  return state_->shared.with([&](const State::Shared& s) {
    std::vector<proto::OnlineNode> out;
    for (const auto& [fp, c] : s.nodes) {
      if (auto n = state_->online(fp, *c)) out.push_back(*n);
    }
    return out;
  });
}

std::vector<ClosedConnection> RendezvousServer::closed_connections() const {
  return state_->shared.with([](const State::Shared& s) { return s.closed; });
}

namespace {

// Waits on the state's change notice until `ready` holds or `limit` passes.
template <class F>
Task<Result<void>> wait_until(std::shared_ptr<State> st, F ready, std::chrono::nanoseconds limit, std::string what) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // As in poll_signals, the epoch is taken before the test so that a change in between is not
    // missed. ready() is tested before the time left, so even a limit of zero succeeds when the
    // condition already holds.
    const std::uint64_t epoch = st->changed.epoch();
    if (ready()) co_return Result<void>{};
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) co_return fail(ErrorKind::TimedOut, what);
    auto woke = co_await with_timeout<void>(left, st->changed.wait_since(epoch), Error(ErrorKind::TimedOut, what));
    if (!woke && !woke.error().is(ErrorKind::TimedOut)) co_return std::unexpected(std::move(woke).error());
  }
}

}  // namespace

Task<Result<void>> RendezvousServer::wait_for_node(std::string fingerprint, std::chrono::nanoseconds limit) {
  auto st = state_;
  // The lambda holds the State, not the server object, for as long as the wait lasts.
  auto ready = [st, fingerprint] { return st->node(fingerprint) != nullptr; };
  co_return co_await wait_until(st, ready, limit, "node " + fingerprint + " did not connect");
}

Task<Result<std::vector<ClosedConnection>>> RendezvousServer::wait_for_closed(std::size_t count,
                                                                              std::chrono::nanoseconds limit) {
  auto st = state_;
  // The list stops growing at kMaxClosedKept, so a count above 1,024 can only time out.
  auto ready = [st, count] { return st->shared.with([&](const State::Shared& s) { return s.closed.size() >= count; }); };
  LR_CO_TRY(co_await wait_until(st, ready, limit, "connections did not end"));
  // Reads through the server object, which must therefore outlive this wait.
  co_return closed_connections();
}

void RendezvousServer::set_capabilities(proto::SignalCapabilities caps) {
  state_->shared.with([&](State::Shared& s) { s.caps = caps; });
}
void RendezvousServer::set_observed_override(std::optional<std::string> text) {
  state_->observed_override.with([&](auto& o) { o = std::move(text); });
}
void RendezvousServer::set_directory(proto::SignalDirectoryInfo info) {
  state_->shared.with([&](State::Shared& s) { s.directory = std::move(info); });
}
void RendezvousServer::answer_error(std::uint32_t request, std::string text) {
  // Replaces any earlier rule for this request, a delay included.
  state_->shared.with([&](State::Shared& s) { s.faults[request] = FaultRule{Fault::Error, std::move(text)}; });
}
void RendezvousServer::answer_nothing(std::uint32_t request) {
  state_->shared.with([&](State::Shared& s) { s.faults[request] = FaultRule{Fault::Silent, {}}; });
}
void RendezvousServer::delay_answers(std::uint32_t request, std::chrono::nanoseconds delay) {
  // Fault::None keeps the normal answer, so this also lifts an error or a silence set before.
  state_->shared.with([&](State::Shared& s) { s.faults[request] = FaultRule{Fault::None, {}, delay}; });
}
void RendezvousServer::answer_normally(std::uint32_t request) {
  state_->shared.with([&](State::Shared& s) { s.faults.erase(request); });
}
// Sets the number of pending drops and does not add to it. Legacy and reliable pushes draw on the
// same count; push_frame and push_without_frame do not.
void RendezvousServer::drop_next_pushes(std::size_t n) { state_->drops->store(n); }
std::size_t RendezvousServer::requests_seen(std::uint32_t request) const {
  return state_->shared.with([&](const State::Shared& s) {
    auto it = s.seen.find(request);
    return it == s.seen.end() ? std::size_t{0} : it->second;
  });
}

std::vector<std::string> RendezvousServer::acknowledged_ids() const {
  return state_->shared.with([](const State::Shared& s) { return s.acknowledged; });
}

// Sends the frame's content as given, without checking or queueing it, so a test can send a node
// something malformed and see how it reacts.
Task<Result<PushOutcome>> RendezvousServer::push_frame(std::string node, proto::Bytes frame,
                                                       std::chrono::nanoseconds limit) {
  auto conn = state_->node(node);
  if (!conn) co_return fail(ErrorKind::NotFound, "node " + node + " is not connected");
  co_return co_await push_on(std::move(conn), std::move(frame), true, limit);
}

Task<Result<PushOutcome>> RendezvousServer::push_without_frame(std::string node, std::chrono::nanoseconds limit) {
  auto conn = state_->node(node);
  if (!conn) co_return fail(ErrorKind::NotFound, "node " + node + " is not connected");
  proto::Bytes half_prefix{8, 0};
  // Passing false skips write_frame and the finish: the node gets a few raw bytes and no end of
  // stream, and the outcome shows how it deals with that.
  co_return co_await push_on(std::move(conn), std::move(half_prefix), false, limit);
}

// The magic goes in as given, so a test can also build a frame with a wrong one. The result is
// meant for push_frame, which adds the framing.
proto::Bytes RendezvousServer::reliable_frame(const proto::ReliableSignal& signal, std::array<std::uint8_t, 8> magic) {
  proto::SignalPushV2 push{magic, signal};
  return *proto::encode_to_vec(push);
}

proto::Bytes RendezvousServer::legacy_frame(const proto::SignalMsg& signal) { return *proto::encode_to_vec(signal); }

}  // namespace linkrill::testing
