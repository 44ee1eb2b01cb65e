// A file-service peer of our own that answers as a test scripts it: the
// listing of each folder (any names, any depth, loops included), the
// content of each file, a pause before each listing, and raw data that stops
// part way. It speaks the real protocol on the server's end of a QUIC
// connection (List, Stat, HashFile, Read, Write, Mkdir), so a client meets it
// as it would meet a broken or hostile server.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/common/hash.hpp"
#include "net/common/task.hpp"
#include "net/proto/frame.hpp"
#include "net/proto/records.hpp"
#include "net/proto/request.hpp"
#include "net/proto/response.hpp"
#include "net/quic/quic.hpp"
#include "net/quic/test_support.hpp"

namespace linkrill::testing {

struct HostileScript {
  // The entries of a remote folder; nullopt answers an Error.
  std::function<std::optional<std::vector<proto::EntryMeta>>(const std::string& path)> list;
  // The bytes of a remote file; nullopt answers an Error.
  std::function<std::optional<std::string>(const std::string& path)> content;
  std::chrono::milliseconds list_delay{0};
  // The raw data of a Read stops after this many bytes, and a Write's bytes
  // are no longer taken after this many; the stream then stays open and
  // silent for as long as the connection lasts.
  std::optional<std::size_t> silent_after;
  // A Write is answered as soon as its UploadState is out, before its bytes
  // arrive: with the digest of content(path), or with this Error text when
  // set. The stream is then finished and its receiving half stopped, as a
  // server does that has its answer and lets the stream go.
  bool answer_write_first = false;
  std::optional<std::string> write_refusal;
  // The version HashFile answers for a path (nullopt: the BLAKE3 of its
  // content); unset: always that digest.
  std::function<std::optional<std::string>(const std::string& path)> version;
  // When set, a HashFile answer waits until it returns true, looked at every
  // few milliseconds for at most three seconds (well within the client's
  // deadline); `hash_waits_given_up` counts the answers that went at the end
  // of that time instead.
  std::function<bool()> answer_hash_when;
  std::atomic<int> hash_waits_given_up{0};
  // Requests seen, by kind.
  std::atomic<int> lists{0};
  std::atomic<int> stats{0};
  std::atomic<int> hashes{0};
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  // Streams that went silent (see silent_after).
  std::atomic<int> silenced{0};
  std::vector<std::string> listed;  // paths, in order (behind `mutex`)
  // Each Read waits this long before its answer; `read_events` has "+path"
  // when a Read starts and "-path" once its data is out, in order (behind
  // `mutex`).
  std::chrono::milliseconds read_delay{0};
  std::vector<std::string> read_events;
  std::mutex mutex;
};

inline proto::EntryMeta hostile_file(std::string name, std::uint64_t size) {
  return {std::move(name), proto::EntryKind::File, size, 0};
}
inline proto::EntryMeta hostile_dir(std::string name) { return {std::move(name), proto::EntryKind::Dir, 0, 0}; }

namespace detail {

inline proto::Response hostile_error(std::string text) { return proto::Response{proto::Response::Error{std::move(text)}}; }

// Takes a Write's raw bytes (all of them, or as many as the script lets
// through); its digest when all were taken.
inline Task<std::optional<std::uint64_t>> hostile_take(proto::RecvStream& recv, std::uint64_t size,
                                                       std::optional<std::size_t> limit) {
  std::vector<std::uint8_t> buf(65'536);
  Xxh3Hasher hasher;
  const std::uint64_t want = limit ? std::min<std::uint64_t>(size, *limit) : size;
  for (std::uint64_t got = 0; got < want;) {
    std::span<std::uint8_t> into(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), want - got)));
    if (!co_await recv.read_exact(into)) co_return std::nullopt;
    hasher.update(into);
    got += into.size();
  }
  if (want < size) co_return std::nullopt;
  co_return hasher.finalize();
}

inline Task<void> hostile_stream(std::shared_ptr<quic::Connection> conn, proto::BiStream stream,
                                 std::shared_ptr<HostileScript> script) {
  using proto::Request;
  using proto::Response;
  auto req = co_await proto::read_request_timed(*stream.recv);
  if (!req) co_return;
  Response reply = hostile_error("unsupported");
  std::optional<std::string> raw;
  if (auto* list = req->get<Request::List>()) {
    ++script->lists;
    {
      std::lock_guard g(script->mutex);
      script->listed.push_back(list->path);
    }
    if (script->list_delay.count() > 0) co_await quic::testing::sleep(script->list_delay);
    auto entries = script->list ? script->list(list->path) : std::nullopt;
    if (entries) reply = Response{Response::Entries{std::move(*entries)}};
    else reply = hostile_error("没有这个目录");
  } else if (auto* stat = req->get<Request::Stat>()) {
    ++script->stats;
    auto bytes = script->content ? script->content(stat->path) : std::nullopt;
    if (bytes) reply = Response{Response::Meta{hostile_file(stat->path, bytes->size())}};
    else reply = hostile_error("没有这个文件");
  } else if (auto* hash = req->get<Request::HashFile>()) {
    ++script->hashes;
    if (script->answer_hash_when) {
      int looks = 0;
      for (; !script->answer_hash_when() && looks < 600; ++looks)
        co_await quic::testing::sleep(std::chrono::milliseconds(5));
      if (looks == 600) ++script->hash_waits_given_up;
    }
    auto bytes = script->content ? script->content(hash->path) : std::nullopt;
    auto told = script->version ? script->version(hash->path) : std::nullopt;
    if (bytes) reply = Response{Response::FileHash{told ? *told : to_hex(blake3_256(*bytes))}};
    else reply = hostile_error("没有这个文件");
  } else if (auto* read = req->get<Request::Read>()) {
    ++script->reads;
    {
      std::lock_guard g(script->mutex);
      script->read_events.push_back("+" + read->path);
    }
    if (script->read_delay.count() > 0) co_await quic::testing::sleep(script->read_delay);
    auto bytes = script->content ? script->content(read->path) : std::nullopt;
    if (bytes && read->offset <= bytes->size()) {
      raw = bytes->substr(read->offset, read->len.value_or(bytes->size()));
      reply = Response{Response::ReadLength{raw->size()}};
    } else {
      reply = hostile_error("没有这个文件");
    }
  } else if (req->get<Request::Mkdir>()) {
    reply = Response{Response::Ok{}};
  } else if (auto* write = req->get<Request::Write>()) {
    ++script->writes;
    const Response state{Response::UploadState{}};
    if (!co_await proto::send_response_timed(*stream.send, state)) co_return;
    if (script->answer_write_first) {
      auto bytes = script->content ? script->content(write->path) : std::nullopt;
      if (script->write_refusal) reply = hostile_error(*script->write_refusal);
      else if (bytes) reply = Response{Response::WriteDigest{xxh3_64(*bytes)}};
      if (!co_await proto::send_response_timed(*stream.send, reply)) co_return;
      (void)co_await stream.send->finish();
      stream.recv->stop(0);
      co_return;
    }
    auto digest = co_await hostile_take(*stream.recv, write->size, script->silent_after);
    if (!digest) {
      ++script->silenced;
      co_await conn->closed();
      co_return;
    }
    reply = Response{Response::WriteDigest{*digest}};
  }
  if (!co_await proto::send_response_timed(*stream.send, reply)) co_return;
  if (raw) {
    const std::size_t sent = script->silent_after ? std::min(raw->size(), *script->silent_after) : raw->size();
    std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(raw->data()), sent);
    if (!co_await stream.send->write_all(data)) co_return;
    if (sent < raw->size()) {
      ++script->silenced;
      co_await conn->closed();
      co_return;
    }
    Response digest{Response::ReadDigest{xxh3_64(*raw)}};
    if (!co_await proto::send_response_timed(*stream.send, digest)) co_return;
    std::lock_guard g(script->mutex);
    script->read_events.push_back("-" + req->get<Request::Read>()->path);
  }
  (void)co_await stream.send->finish();
}

inline Task<void> hostile_serve(std::shared_ptr<quic::Connection> conn, std::shared_ptr<HostileScript> script) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return;
    asio::co_spawn(ex, hostile_stream(conn, std::move(*stream), script), asio::detached);
  }
}

}  // namespace detail

// The server end's answer to every stream of a connection, for
// client::testing::LoopbackPeers::connect.
inline std::function<Task<void>(std::shared_ptr<quic::Connection>)> hostile_file_service(
    std::shared_ptr<HostileScript> script) {
  return [script](std::shared_ptr<quic::Connection> conn) { return detail::hostile_serve(std::move(conn), script); };
}

}  // namespace linkrill::testing
