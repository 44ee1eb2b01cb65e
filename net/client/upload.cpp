#include "net/client/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/fmt/fmt.h>

#include "net/client/transfer_waits.hpp"
#include "net/common/fd.hpp"
#include "net/common/hash.hpp"
#include "net/common/json.hpp"
#include "net/common/buffer_store.hpp"
#include "net/common/log.hpp"
#include "net/common/runtime.hpp"
#include "net/common/timeout.hpp"
#include "net/proto/request.hpp"
#include "net/proto/response.hpp"

namespace linkrill::client {

namespace fs = std::filesystem;
using proto::Request;
using proto::Response;

std::string encode_upload_session(const UploadSession& s) {
  nlohmann::ordered_json j;
  j["upload_id"] = s.upload_id;
  j["size"] = s.size;
  j["binding"] = s.binding;
  return j.dump();
}

namespace {
// The ids this engine draws; any other text (a path, an overlong or empty
// one) would be refused by the server for good, so it counts as no record.
bool drawn_upload_id(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
}  // namespace

std::optional<UploadSession> parse_upload_session(std::string_view text) {
  static constexpr std::string_view kFields[] = {"upload_id", "size", "binding"};
  auto doc = parse_json_document(text);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  auto f = json_record_fields(doc->root(), kFields, {.name = "struct UploadSession"}, &*doc);
  if (!f) return std::nullopt;
  for (const json* v : *f)
    if (!v) return std::nullopt;
  auto id = json_string(*(*f)[0]);
  auto size = json_u64(*(*f)[1]);
  auto binding = json_string(*(*f)[2]);
  if (!id || !size || !binding || !drawn_upload_id(*id)) return std::nullopt;
  return UploadSession{std::move(*id), *size, std::move(*binding)};
}

namespace {

// The server stopped our sending: it has answered, or is about to.
bool stopped_by_server(const Error& e) { return e.is(ErrorKind::BrokenPipe); }

// The local file as its upload found it. Bytes read while the file is still
// that one, unchanged, are of the version being sent; a write to it (or a
// file put in its place) changes the stamp, so a target is never replaced
// by a mix of two versions.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct ::stat& st) {
  auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

Result<void> check_unchanged(int fd, const FileStamp* was) {
  if (!was) return {};
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::from_errno(errno));
  if (stamp_of(st) != *was) return fail(ErrorKind::InvalidData, std::string(kTextLocalFileChanged));
  return {};
}

// Up to four pieces read from the file in one job on the pool, each in a
// buffer of its own that the stream may take as it is.
struct PieceBatch {
  PieceBatch() = default;
  PieceBatch(const PieceBatch&) = delete;
  PieceBatch& operator=(const PieceBatch&) = delete;
  ~PieceBatch() {
    for (auto& p : pieces) BufferStore::give(std::move(p));
  }
  std::array<std::vector<std::uint8_t>, kDiskBatch / kTransferPiece> pieces;
  std::size_t count = 0;
};

// Fills `b` with the `n` bytes at `at` and hashes them (blocking), checking
// afterwards that the file is still as `unchanged` says. A buffer may be one
// the stream gave back, of another length.
Result<void> load_batch(int fd, PieceBatch& b, std::size_t n, std::uint64_t at, Xxh3Hasher& hasher,
                        const FileStamp* unchanged) {
  b.count = 0;
  for (std::size_t done = 0; done < n; ++b.count) {
    auto& buf = b.pieces[b.count];
    const std::size_t k = std::min(kTransferPiece, n - done);
    if (buf.empty() && k >= BufferStore::kMinSize) buf = BufferStore::take();
    if (buf.size() != k) buf.resize(k);
    LR_TRY(pread_exact(fd, buf.data(), k, at + done));
    hasher.update(std::span<const std::uint8_t>(buf.data(), k));
    done += k;
  }
  return check_unchanged(fd, unchanged);
}

Task<Result<void>> send_batch(proto::SendStream& send, PieceBatch& b, std::chrono::nanoseconds deadline) {
  for (std::size_t i = 0; i < b.count; ++i) LR_CO_TRY(co_await write_piece_within(send, b.pieces[i], deadline));
  co_return Result<void>{};
}

// Sends exactly `len` bytes of the local file from `offset`, each piece
// within `deadline`, and finishes the send side; the XXH3-64 of what was sent.
// A server that has every byte may answer and let the stream go before our
// finish, and one that stops the stream while the last piece goes out has
// answered too: then the digest of all the bytes is returned, and the
// server's answer decides.
Task<Result<std::uint64_t>> send_file_range(proto::SendStream& send, const fs::path& local, std::uint64_t offset,
                                            std::uint64_t len, std::chrono::nanoseconds deadline,
                                            const FileStamp* unchanged, const std::function<void()>* after_batch) {
  using namespace asio::experimental::awaitable_operators;
  // The next batch is read on the pool while the current one goes into the
  // stream, so the stream never waits for the disk.
  const auto batch = [](std::uint64_t left) { return static_cast<std::size_t>(std::min<std::uint64_t>(left, kDiskBatch)); };
  std::array<PieceBatch, 2> batches;
  Xxh3Hasher hasher;
  // The file is opened and its first batch read in one job (a small file
  // then costs one trip to the pool).
  const std::string* path = &local.native();
  PieceBatch* first = &batches[0];
  Xxh3Hasher* h = &hasher;
  const std::size_t first_n = batch(len);
  auto opened = co_await spawn_blocking([path, first, first_n, offset, h, unchanged]() -> Result<UniqueFd> {
    UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(Error::from_errno(errno));
    LR_TRY(load_batch(fd.get(), *first, first_n, offset, *h, unchanged));
    return fd;
  });
  if (!opened) co_return fail(std::move(opened).error());
  const UniqueFd fd = std::move(*opened);
  const int raw = fd.get();
  auto load = [&](int slot, std::size_t n, std::uint64_t at) -> Task<Result<void>> {
    PieceBatch* b = &batches[static_cast<std::size_t>(slot)];
    co_return co_await spawn_blocking([raw, b, n, at, h, unchanged] { return load_batch(raw, *b, n, at, *h, unchanged); });
  };
  std::uint64_t pos = offset;
  std::uint64_t left = len;
  int slot = 0;
  std::size_t n = first_n;
  while (n > 0) {
    PieceBatch& out = batches[static_cast<std::size_t>(slot)];
    pos += n;
    left -= n;
    if (left == 0) {
      auto wrote = co_await send_batch(send, out, deadline);
      if (!wrote && stopped_by_server(wrote.error())) co_return hasher.finalize();
      LR_CO_TRY(wrote);
      break;
    }
    const int next = 1 - slot;
    const std::size_t next_n = batch(left);
    auto sent = send_batch(send, out, deadline);
    auto loaded = load(next, next_n, pos);
    auto [wrote, got] = co_await (std::move(sent) && std::move(loaded));
    LR_CO_TRY(wrote);
    LR_CO_TRY(got);
    if (after_batch) (*after_batch)();
    slot = next;
    n = next_n;
  }
  (void)co_await send.finish();
  co_return hasher.finalize();
}

// Why the server stopped our sending, when it said so; otherwise the
// failure as it was.
Task<Error> refusal_or(Error failed, proto::RecvStream& recv, std::chrono::nanoseconds deadline) {
  if (!stopped_by_server(failed)) co_return failed;
  auto reply = co_await proto::read_response_timed(recv, deadline);
  if (reply)
    if (auto* e = reply->get<Response::Error>()) co_return Error(ErrorKind::Other, std::move(e->text));
  co_return failed;
}

// The UploadState reply that lets the data follow: its list of held chunks.
Result<std::vector<std::uint32_t>> expect_upload_state(Response r) {
  if (auto* e = r.get<Response::Error>()) return fail(ErrorKind::Other, e->text);
  auto* state = r.get<Response::UploadState>();
  if (!state) return fail(ErrorKind::InvalidData, std::string(proto::kTextUnexpectedResponse));
  return std::move(state->have);
}

// The trailing reply: the server's digest of what it stored.
Result<std::uint64_t> expect_write_digest(Response r) {
  if (auto* e = r.get<Response::Error>()) return fail(ErrorKind::Other, e->text);
  auto* d = r.get<Response::WriteDigest>();
  if (!d) return fail(ErrorKind::InvalidData, std::string(kTextUnexpectedTrailer));
  return d->xxh3;
}

// An exchange that ends before the server's last answer abandons its
// stream: what it still holds for sending is dropped, not left in the
// connection's send buffer, where a silent server would keep it until no
// later stream could send even its request.
struct AbandonUnlessAnswered {
  proto::SendStream& send;
  bool answered = false;
  ~AbandonUnlessAnswered() {
    if (!answered) send.reset(0);
  }
};

// What an upload without a stat afterwards gives back: the entry as the
// local file has it.
proto::EntryMeta unstated_entry(const std::string& remote, std::uint64_t size) {
  const auto slash = remote.rfind('/');
  return {slash == std::string::npos ? remote : remote.substr(slash + 1), proto::EntryKind::File, size, 0};
}

// Where the data of a Write of `len` bytes ends on its stream: after the
// request's frame (a length and the payload).
std::uint64_t data_end(const Request& req, std::uint64_t len) {
  return 4 + proto::encode_to_vec(req).value_or(proto::Bytes{}).size() + len;
}

// The Write sent on a new stream and its UploadState reply: the stream and
// the chunks the server lists as held.
struct OpenedWrite {
  proto::BiStream stream;
  std::vector<std::uint32_t> have;
};
Task<Result<OpenedWrite>> open_write(quic::Connection& conn, Request req,
                                     std::optional<std::chrono::nanoseconds> open_within, TransferTiming t) {
  proto::BiStream stream;
  if (open_within) {
    LR_CO_TRY_ASSIGN(stream, co_await with_timeout(*open_within, conn.open_bi(),
                                                   Error(ErrorKind::TimedOut, std::string(kTextOpenStreamTimeout))));
  } else {
    LR_CO_TRY_ASSIGN(stream, co_await conn.open_bi());
  }
  AbandonUnlessAnswered guard{*stream.send};
  LR_CO_TRY(co_await proto::send_frame_timed(*stream.send, req, t.frames.write));
  LR_CO_TRY_ASSIGN(Response first, co_await proto::read_response_timed(*stream.recv, t.frames.read));
  LR_CO_TRY_ASSIGN(std::vector<std::uint32_t> have, expect_upload_state(std::move(first)));
  guard.answered = true;  // the data follows
  co_return OpenedWrite{std::move(stream), std::move(have)};
}

// The bytes of one Write, raced against the cancel; the local digest of
// what was sent. A failure the server caused is told by its answer.
Task<Result<std::uint64_t>> send_write_data(proto::BiStream& stream, const fs::path& local, std::uint64_t offset,
                                            std::uint64_t len, const CancelFlag& cancel, const TransferTiming& t,
                                            const FileStamp* unchanged, const std::function<void()>* after_batch = nullptr) {
  auto sending = send_file_range(*stream.send, local, offset, len, t.piece, unchanged, after_batch);
  auto sent = co_await unless_cancelled(cancel, t.cancel_poll, std::move(sending));
  if (sent || is_cancelled(sent.error())) co_return sent;
  // Named, not temporaries inside the co_await: g++ 12 destroys those twice.
  Error failed = std::move(sent).error();
  Error why = co_await refusal_or(std::move(failed), *stream.recv, t.frames.read);
  co_return fail(std::move(why));
}

// The server's last answer to a Write. A cancel seen while it is awaited
// does not undo bytes already there: once the server has acknowledged every
// byte of every chunk of the upload (`all_on_way`), it may be storing the file,
// so its verdict is awaited within the read's own deadline, and without one
// `*unknown` is set for the caller to ask the server. Before that, the
// cancel stops our sending; a server that already had every byte of this
// Write still answers with its digest within the grace, any other answer
// or none ends the Write cancelled.
Task<void> stop_on_cancel(CancelFlag cancel, proto::SendStream* send, bool* seen, const std::function<bool()>* all_on_way,
                          TransferTiming t) {
  (void)co_await cancel_seen(std::move(cancel), t.cancel_poll, nullptr);
  *seen = true;
  if (!(*all_on_way)()) {
    send->reset(0);
    (void)co_await sleep_for(t.cancel_verdict);
    // The other chunks' last bytes may have arrived meanwhile, and so may
    // this one's: then the server may be storing the file.
    if (!(*all_on_way)()) co_return;
  }
  // The read ends first: it has its own deadline.
  (void)co_await sleep_for(t.frames.read + t.cancel_verdict);
}
Task<Result<Response>> final_answer(proto::BiStream& stream, const CancelFlag& cancel, const TransferTiming& t,
                                    const std::function<bool()>& all_on_way, bool* unknown) {
  using namespace asio::experimental::awaitable_operators;
  if (!cancel) co_return co_await proto::read_response_timed(*stream.recv, t.frames.read);
  auto wrapped = [](Task<Result<Response>> r) -> Task<std::optional<Result<Response>>> {
    co_return std::optional<Result<Response>>(co_await std::move(r));
  };
  bool seen = false;
  auto reading = wrapped(proto::read_response_timed(*stream.recv, t.frames.read));
  auto watching = stop_on_cancel(cancel, stream.send.get(), &seen, &all_on_way, t);
  auto r = co_await (std::move(reading) || std::move(watching));
  if (r.index() == 0 && std::get<0>(r)) {
    Result<Response> answer = std::move(*std::get<0>(r));
    if (!seen || (answer && answer->is<Response::WriteDigest>())) co_return answer;
    if (!answer && all_on_way()) *unknown = true;
  }
  co_return std::unexpected(Cancelled::error());
}

// The local file's digest, worked out whatever the cancel says: it is
// needed to check what the server holds.
Task<Result<std::string>> local_version(const fs::path& local) {
  const std::string* path = &local.native();
  std::stop_source never;
  std::stop_token token = never.get_token();
  auto hashing = blake3_on_pool(path, &token);
  co_return co_await std::move(hashing);
}

// What the server's version of the uploaded file says. After a cancel whose
// verdict never came it decides between stored and cancelled, and a failure
// to ask is not a cancel: the file may be stored.
Result<void> judge_stored(Result<std::string> remote_version, const std::string& version, bool after_cancel) {
  if (!after_cancel) {
    LR_TRY(remote_version);
    if (*remote_version != version) return fail(ErrorKind::InvalidData, std::string(kTextUploadVersionMismatch));
    return {};
  }
  if (!remote_version)
    return fail(Error(ErrorKind::Other, std::string(kTextCancelOutcomeUnknown), std::move(remote_version).error()));
  if (*remote_version != version) return std::unexpected(Cancelled::error());
  return {};
}

Task<Result<proto::EntryMeta>> upload_single(Session session, fs::path local, std::string remote, FileStamp stamp,
                                             CancelFlag cancel, TransferTiming t, bool stat_after) {
  const auto size = static_cast<std::uint64_t>(stamp.size);
  quic::Connection& conn = *session.connection;
  const Request req{Request::Write{remote, size, 0, std::nullopt}};
  auto opening = open_write(conn, req, t.open_stream, t);
  LR_CO_TRY_ASSIGN(OpenedWrite opened, co_await unless_cancelled(cancel, t.cancel_poll, std::move(opening)));
  proto::BiStream& stream = opened.stream;
  AbandonUnlessAnswered guard{*stream.send};
  LR_CO_TRY_ASSIGN(const std::uint64_t local_digest,
                   co_await send_write_data(stream, local, 0, size, cancel, t, &stamp));
  const std::function<bool()> arrived_whole = [send = stream.send.get(), end = data_end(req, size)] {
    return send->acknowledged().value_or(0) >= end;
  };
  bool unknown = false;
  auto answering = final_answer(stream, cancel, t, arrived_whole, &unknown);
  Result<Response> answered = co_await std::move(answering);
  if (!answered && unknown) {
    auto hashing = local_version(local);
    LR_CO_TRY_ASSIGN(const std::string version, co_await std::move(hashing));
    Session asked = session;
    auto asking = file_version_rpc(std::move(asked), remote, size, t.calls);
    Result<std::string> remote_version = co_await std::move(asking);
    LR_CO_TRY(judge_stored(std::move(remote_version), version, true));
  } else {
    LR_CO_TRY_ASSIGN(Response last, std::move(answered));
    guard.answered = true;
    LR_CO_TRY_ASSIGN(std::uint64_t server_digest, expect_write_digest(std::move(last)));
    if (server_digest != local_digest)
      co_return fail(ErrorKind::InvalidData,
                     fmt::format("上传校验失败（XXH3 不符: 本地 {:#x} 服务器 {:#x}）", local_digest, server_digest));
  }
  // Stored: from here on the upload is done, whatever the cancel says.
  if (!stat_after) co_return unstated_entry(remote, size);
  auto stating = stat_rpc(std::move(session), std::move(remote), t.calls);
  co_return co_await std::move(stating);
}

struct UploadShared {
  Session session;
  fs::path local;
  std::string remote;
  std::string upload_id;
  std::uint64_t size = 0;
  FileStamp stamp;  // the file as the upload found it
  std::vector<ChunkRange> plan;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> settled{0};  // chunks the server answered or listed as held
  // Per chunk sent whole, or answered, or listed as held: whether the server
  // has every byte of it. Once it has them all, it may be storing the file
  // and a cancel no longer stops it.
  Locked<std::map<std::uint32_t, std::function<bool()>>> on_way;
  std::function<bool()> all_on_way;
  std::atomic<bool> verdict_unknown{false};  // a chunk's last answer did not come after a cancel
  std::atomic<bool> abandoned{false};  // the local digest failed: no new chunks
  std::stop_source stop_digest;        // the chunks failed: the digest is of no use
  Locked<std::set<std::uint32_t>> held;  // the resume lock
  ProgressFn progress;
  CancelFlag cancel;
  TransferTiming timing;

  // Progress is what reached the server: the bytes of the chunks settled,
  // and of each chunk on its way as far as the server has acknowledged it.
  struct Moved {
    std::uint64_t settled = 0;
    std::map<std::uint32_t, std::uint64_t> moving;
  };
  Locked<Moved> moved;
  // Reported under the lock, so that the reports of chunks side by side go
  // out in the order of their sums.
  void report_moved(std::uint32_t chunk, std::optional<std::uint64_t> arrived) {
    moved.with([&](Moved& m) {
      if (arrived) {
        m.moving[chunk] = *arrived;
      } else {
        m.moving.erase(chunk);
        m.settled += plan[chunk].len;
      }
      std::uint64_t sum = m.settled;
      for (const auto& [i, n] : m.moving) sum += n;
      report(progress, sum, size);
    });
  }
};

// Once a chunk's last bytes are in the connection's buffers, nothing is
// written that would report them: the server's acknowledgements are looked
// at this often until its answer, so that a slow link shows them as they come.
// Ends only when cancelled, once the answer is in.
constexpr std::chrono::milliseconds kAckReportEvery{250};
Task<Result<void>> report_acks(const std::function<void()>* arrived) {
  for (;;) {
    LR_CO_TRY(co_await sleep_for(kAckReportEvery));
    (*arrived)();
  }
}

Task<Result<std::vector<std::uint32_t>>> send_chunk_once(UploadShared& s, std::uint32_t i) {
  using namespace asio::experimental::awaitable_operators;
  const ChunkRange c = s.plan[i];
  const auto count = static_cast<std::uint32_t>(s.plan.size());
  const Request req{Request::Write{s.remote, c.len, c.offset, proto::ChunkMeta{s.upload_id, i, count, s.size}}};
  auto opening = open_write(*s.session.connection, req, std::nullopt, s.timing);
  LR_CO_TRY_ASSIGN(OpenedWrite opened, co_await unless_cancelled(s.cancel, s.timing.cancel_poll, std::move(opening)));
  proto::BiStream& stream = opened.stream;
  AbandonUnlessAnswered guard{*stream.send};
  // The chunk's data starts after the request's frame on the stream.
  const std::uint64_t data_start = data_end(req, 0);
  proto::SendStream* send = stream.send.get();
  UploadShared* shared = &s;
  const std::function<void()> arrived = [send, shared, i, data_start, len = c.len] {
    const std::uint64_t acked = send->acknowledged().value_or(0);
    if (acked > data_start && shared->progress) shared->report_moved(i, std::min(len, acked - data_start));
  };
  LR_CO_TRY_ASSIGN(const std::uint64_t local_digest,
                   co_await send_write_data(stream, s.local, c.offset, c.len, s.cancel, s.timing, &s.stamp, &arrived));
  // Until the chunk is answered, its acknowledged bytes tell; the stream
  // goes with this attempt.
  struct Going {
    UploadShared& s;
    std::uint32_t i;
    bool answered = false;
    ~Going() {
      s.on_way.with([this](auto& m) {
        if (answered) m[i] = [] { return true; };
        else m.erase(i);
      });
    }
  } going{s, i};
  s.on_way.with([&](auto& m) { m[i] = [send, end = data_start + c.len] { return send->acknowledged().value_or(0) >= end; }; });
  bool unknown = false;
  auto answering = final_answer(stream, s.cancel, s.timing, s.all_on_way, &unknown);
  auto watching = report_acks(&arrived);
  auto answered = co_await (std::move(answering) || std::move(watching));
  if (answered.index() != 0) co_return fail(std::get<1>(std::move(answered)).error());
  if (unknown) s.verdict_unknown = true;
  LR_CO_TRY_ASSIGN(Response last, std::get<0>(std::move(answered)));
  guard.answered = true;
  LR_CO_TRY_ASSIGN(std::uint64_t server_digest, expect_write_digest(std::move(last)));
  going.answered = true;
  if (server_digest != local_digest)
    co_return fail(ErrorKind::InvalidData, fmt::format("分片上传校验失败（offset {}：XXH3 不符: 本地 {:#x} 服务器 {:#x}）",
                                                       c.offset, local_digest, server_digest));
  co_return std::move(opened.have);
}

// The server's answers after which it holds nothing of the upload: a chunk
// sent again would start a new upload of that one chunk. A local file that
// changed is not sent again either: this upload's version is gone.
bool upload_refused_for_good(const Error& e) {
  return !e.cause() && (proto::ends_upload(e.text()) || e.text() == kTextLocalFileChanged);
}

Task<Result<std::vector<std::uint32_t>>> send_chunk(UploadShared& s, std::uint32_t i) {
  const auto count = s.plan.size();
  const ChunkRange c = s.plan[i];
  std::vector<std::uint32_t> have;
  std::function<Task<Result<void>>()> attempt = [&s, i, &have]() -> Task<Result<void>> {
    LR_CO_TRY_ASSIGN(have, co_await send_chunk_once(s, i));
    co_return Result<void>{};
  };
  ChunkRetry how;
  how.name = fmt::format("上传块 #{}/{}/{}", i, count, s.upload_id);
  how.summary = fmt::format("上传块 #{}/{}（{}+{}）", i, count, c.offset, c.len);
  how.cancel = s.cancel;
  how.final_failure = upload_refused_for_good;
  how.attempt_heeds_cancel = true;
  LR_CO_TRY(co_await retry_chunk(std::move(attempt), std::move(how), s.timing));
  co_return have;
}

Task<Result<void>> upload_chunk_worker(std::shared_ptr<UploadShared> s) {
  const std::uint64_t n = s->plan.size();
  for (;;) {
    // Every chunk answered: the server has stored the file, and a cancel
    // now would only misreport it.
    if (s->settled.load() == n) co_return Result<void>{};
    LR_CO_TRY(check_cancelled(s->cancel));
    if (s->abandoned) co_return Result<void>{};
    const std::uint64_t i = s->next.fetch_add(1);
    if (i >= n) co_return Result<void>{};
    const auto index = static_cast<std::uint32_t>(i);
    if (s->held.with([index](const auto& set) { return set.contains(index); })) {
      s->on_way.with([index](auto& m) { m[index] = [] { return true; }; });
    } else {
      LR_CO_TRY_ASSIGN(std::vector<std::uint32_t> have, co_await send_chunk(*s, index));
      s->held.with([&have](auto& set) { set.insert(have.begin(), have.end()); });
    }
    s->settled.fetch_add(1);
    s->report_moved(index, std::nullopt);
  }
}

// A record that cannot be written costs only the resume of this upload (the
// local folder may well be read-only): the upload goes on, and says so.
void write_upload_record(const fs::path& record, const UploadSession& session) {
  if (auto written = write_record(record, encode_upload_session(session)); !written)
    log::get(kLogTarget)->warn("续传记录写入失败，上传中断后将从头开始: {}", written.error().message());
}

// The local file's digest, worked out while the first chunks go out; the
// resume record that binds the upload id to it is rewritten once it is known.
// Blocking jobs capture only plain pointers (g++ 12 mishandles closures
// handed to coroutines that start later).
Task<Result<std::string>> digest_and_record(UploadShared* st, const std::string* binding_prefix) {
  co_return co_await spawn_blocking([st, binding_prefix]() -> Result<std::string> {
    auto h = blake3_hex_of_file(st->local.native(), st->stop_digest.get_token());
    if (!h) return h;
    // A digest read while the file changed is of no version.
    struct ::stat now {};
    if (::stat(st->local.c_str(), &now) != 0) return fail(Error::from_errno(errno));
    if (stamp_of(now) != st->stamp) return fail(ErrorKind::InvalidData, std::string(kTextLocalFileChanged));
    write_upload_record(path_with_suffix(st->local, ".upload-part.json"),
                        {st->upload_id, st->size, *binding_prefix + *h});
    return h;
  });
}

Task<Result<std::string>> digest_beside_chunks(UploadShared* st, const std::string* binding_prefix) {
  auto hashing = digest_and_record(st, binding_prefix);
  auto hex = co_await unless_cancelled(st->cancel, st->timing.cancel_poll, std::move(hashing), &st->stop_digest);
  if (!hex) st->abandoned = true;
  co_return hex;
}

Task<Result<void>> run_upload_workers(std::shared_ptr<UploadShared> s) {
  Executor ex = co_await worker_executor();
  const std::size_t workers = std::min<std::size_t>(s->plan.size(), kMaxChunkWorkers);
  std::vector<ChunkTask> tasks;
  for (std::size_t w = 0; w < workers; ++w) tasks.push_back(spawn_chunk_worker(ex, upload_chunk_worker(s)));
  Result<void> joined = co_await join_chunk_tasks(std::move(tasks));
  if (!joined) s->stop_digest.request_stop();
  co_return joined;
}

// upload_resumable; without `stat_after` the entry is the local file's.
Task<Result<proto::EntryMeta>> upload_attempt(Session session, fs::path local, std::string remote,
                                              ProgressFn progress, CancelFlag cancel, TransferTiming timing,
                                              bool stat_after) {
  // Local files are looked at on the pool, never on the network thread.
  const fs::path* file = &local;
  auto stamping = [file]() -> Result<FileStamp> {
    struct ::stat st {};
    if (::stat(file->c_str(), &st) != 0) return fail(Error::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidInput, "不是普通文件，无法上传: " + file->string());
    return stamp_of(st);
  };
  LR_CO_TRY_ASSIGN(const FileStamp stamp, co_await spawn_blocking(std::move(stamping)));
  const auto size = static_cast<std::uint64_t>(stamp.size);
  if (size < kChunkThreshold)
    co_return co_await upload_single(std::move(session), std::move(local), std::move(remote), stamp, std::move(cancel),
                                     std::move(timing), stat_after);

  const std::string prefix = session.peer_fingerprint + ":" + remote + ":";
  const fs::path record = path_with_suffix(local, ".upload-part.json");

  auto s = std::make_shared<UploadShared>();
  s->session = session;
  s->local = local;
  s->remote = remote;
  s->size = size;
  s->stamp = stamp;
  s->plan = plan_chunks(size);
  s->progress = progress;
  s->cancel = std::move(cancel);
  s->timing = timing;
  s->all_on_way = [st = s.get()] {
    return st->on_way.with([st](const auto& m) {
      return m.size() == st->plan.size() && std::all_of(m.begin(), m.end(), [](const auto& e) { return e.second(); });
    });
  };

  // A record for this size and target is reused when it names the local
  // file's digest, which is then needed first. One written before the digest
  // was known says nothing of which bytes the server holds under its id (no
  // file time proves the file unchanged: clocks go back, and some file
  // systems keep no change time of their own), so it is never reused.
  // Otherwise the upload starts under a fresh id at once, its record written
  // before the first chunk and its digest filled in once worked out
  // alongside.
  const fs::path* rec = &record;
  auto earlier = co_await spawn_blocking([rec]() -> std::optional<UploadSession> {
    auto text = read_text(*rec);
    return text ? parse_upload_session(*text) : std::nullopt;
  });
  std::optional<std::string> version;
  if (earlier && earlier->size == size && earlier->binding.starts_with(prefix) && earlier->binding != prefix) {
    const std::string* path = &local.native();
    std::stop_source stop;
    std::stop_token token = stop.get_token();
    auto hashing = blake3_on_pool(path, &token);
    auto v = co_await unless_cancelled(s->cancel, timing.cancel_poll, std::move(hashing), &stop);
    if (!v) co_return fail(std::move(v).error());
    version = std::move(*v);
    const std::string binding = prefix + *version;
    if (earlier->binding == binding) {
      s->upload_id = earlier->upload_id;
    } else {
      s->upload_id = to_hex(random_array<16>());
      const std::string* bind = &binding;
      const std::string* id = &s->upload_id;
      co_await spawn_blocking([rec, bind, id, size] { write_upload_record(*rec, {*id, size, *bind}); });
    }
  } else {
    s->upload_id = to_hex(random_array<16>());
    const std::string* id = &s->upload_id;
    const std::string* bind = &prefix;
    co_await spawn_blocking([rec, bind, id, size] { write_upload_record(*rec, {*id, size, *bind}); });
  }

  Result<void> joined;
  if (version) {
    joined = co_await run_upload_workers(s);
  } else {
    using namespace asio::experimental::awaitable_operators;
    auto hashing = digest_beside_chunks(s.get(), &prefix);
    auto sending = run_upload_workers(s);
    auto [hashed, sent] = co_await (std::move(hashing) && std::move(sending));
    if (hashed) version = std::move(*hashed);
    else if (sent && !is_cancelled(hashed.error())) co_return fail(std::move(hashed).error());
    joined = std::move(sent);
  }
  // Every chunk answered: the server has put the file in place, so the
  // upload ends as stored, whatever the cancel flag says by now.
  const bool stored = s->settled.load() == s->plan.size();
  auto drop_record = [rec] { remove_quietly(*rec); };
  // Cancelled with every chunk gone and the server's verdict missing: what
  // it holds now decides.
  const bool unknown = !stored && s->verdict_unknown;
  if (!stored && !unknown) {
    if (joined) joined = std::unexpected(Cancelled::error());  // only a cancel stops the workers early
    if (is_cancelled(joined.error())) co_await spawn_blocking(drop_record);
    co_return fail(std::move(joined).error());
  }
  co_await spawn_blocking(drop_record);
  if (!version) {
    // The cancel stopped the digest after the last chunk went.
    auto hashing = local_version(local);
    LR_CO_TRY_ASSIGN(version, co_await std::move(hashing));
  }
  Session for_version = session;
  auto asking = file_version_rpc(std::move(for_version), remote, size, timing.calls);
  Result<std::string> remote_version = co_await std::move(asking);
  LR_CO_TRY(judge_stored(std::move(remote_version), *version, unknown));
  report(progress, size, size);
  if (!stat_after) co_return unstated_entry(remote, size);
  auto stating = stat_rpc(std::move(session), std::move(remote), timing.calls);
  co_return co_await std::move(stating);
}

}  // namespace

Task<Result<proto::EntryMeta>> upload_resumable(Session session, fs::path local, std::string remote,
                                                ProgressFn progress, CancelFlag cancel, TransferTiming timing) {
  co_return co_await upload_attempt(std::move(session), std::move(local), std::move(remote), std::move(progress),
                                    std::move(cancel), std::move(timing), true);
}

Task<Result<proto::EntryMeta>> upload_file(TransferClient& client, fs::path local, std::string remote,
                                           ProgressFn progress, CancelFlag cancel, TransferTiming timing) {
  auto op = [&](Session s) { return upload_resumable(std::move(s), local, remote, progress, cancel, timing); };
  co_return co_await run_with_failover(client, std::move(op));
}

Task<Result<void>> upload_file_unstated(TransferClient& client, fs::path local, std::string remote,
                                        ProgressFn progress, CancelFlag cancel, TransferTiming timing) {
  auto op = [&](Session s) { return upload_attempt(std::move(s), local, remote, progress, cancel, timing, false); };
  auto r = co_await run_with_failover(client, std::move(op));
  if (!r) co_return fail(std::move(r).error());
  co_return Result<void>{};
}

}  // namespace linkrill::client
