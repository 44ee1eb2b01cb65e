#include "net/client/download.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/fmt/fmt.h>

#include "net/client/folder_transfer.hpp"
#include "net/client/transfer_waits.hpp"
#include "net/common/fd.hpp"
#include "net/common/hash.hpp"
#include "net/common/json.hpp"
#include "net/common/log.hpp"
#include "net/common/utf8.hpp"
#include "net/common/runtime.hpp"
#include "net/common/sync.hpp"
#include "net/common/timeout.hpp"
#include "net/proto/request.hpp"
#include "net/proto/response.hpp"

namespace linkrill::client {

namespace fs = std::filesystem;
using proto::Request;
using proto::Response;

namespace {

// The BLAKE3 of the first `size` bytes of the file open at `fd`, read back
// through `buf`.
Result<std::string> part_digest(int fd, std::uint64_t size, std::span<std::uint8_t> buf) {
  Blake3Hasher hasher;
  for (std::uint64_t at = 0; at < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
    LR_TRY(pread_exact(fd, buf.data(), n, at));
    hasher.update(std::span<const std::uint8_t>(buf.data(), n));
    at += n;
  }
  return to_hex(hasher.finalize());
}

// One attempt at one chunk: the Read exchange, its bytes written at their
// offset in the part file and forced to storage, the digest compared. With
// `whole` (a file of this one chunk), the job that forces the part file to
// storage also reads it back for its BLAKE3, so the check at the end needs
// no trip to the pool of its own.
// `landed`, when given, is told the bytes of the range received so far
// after each batch. With `owner` (what keeps `raw` open and `whole` alive),
// a cancel does not wait for a disk job: the job finishes on its own, and
// its bytes, correct for their offset, land in a chunk no record names.
Task<Result<void>> fetch_chunk_once(quic::Connection& conn, const std::string& remote, int raw, std::uint64_t o,
                                    std::uint64_t len, const TransferTiming& t,
                                    std::optional<Result<std::string>>* whole = nullptr,
                                    const std::function<void(std::uint64_t)>* landed = nullptr,
                                    std::shared_ptr<const void> owner = nullptr) {
  using namespace asio::experimental::awaitable_operators;
  LR_CO_TRY_ASSIGN(proto::BiStream stream, co_await conn.open_bi());
  const Request req{Request::Read{remote, o, len}};
  LR_CO_TRY(co_await proto::send_frame_timed(*stream.send, req, t.frames.write));
  LR_CO_TRY_ASSIGN(Response first, co_await proto::read_response_timed(*stream.recv, t.frames.read));
  if (auto* e = first.get<Response::Error>()) co_return fail(ErrorKind::Other, e->text);
  auto* length = first.get<Response::ReadLength>();
  if (!length) co_return fail(ErrorKind::InvalidData, std::string(proto::kTextUnexpectedResponse));
  if (length->len != len)
    co_return fail(ErrorKind::InvalidData, fmt::format("分片大小不符: 请求 {} 实际 {}", len, length->len));

  // Pieces come off the stream into a batch of up to four while the batch
  // before is written on the pool, so the stream never waits for the disk
  // and the pool is woken once per batch, not once per piece. A batch is the
  // stream's own buffers, written from where they are and then given back.
  const auto batch = [](std::uint64_t left) { return static_cast<std::size_t>(std::min<std::uint64_t>(left, kDiskBatch)); };
  using Batch = std::vector<std::vector<std::uint8_t>>;
  std::array<std::shared_ptr<Batch>, 2> held{std::make_shared<Batch>(), std::make_shared<Batch>()};
  Xxh3Hasher hasher;
  std::uint64_t received = 0;
  auto take = [&](int slot, std::size_t n) -> Task<Result<void>> {
    auto& out = *held[static_cast<std::size_t>(slot)];
    for (std::size_t at = 0; at < n; at += kTransferPiece) {
      const std::size_t from = out.size();
      LR_CO_TRY(co_await read_buffers_within(*stream.recv, std::min(kTransferPiece, n - at), out, t.piece));
      for (std::size_t i = from; i < out.size(); ++i) hasher.update(out[i]);
    }
    received += n;
    if (landed) (*landed)(received);
    co_return Result<void>{};
  };
  // The last batch is written and the file forced to storage in one job.
  auto put = [&](int slot, std::uint64_t at, bool last) -> Task<Result<void>> {
    std::shared_ptr<Batch> bufs = held[static_cast<std::size_t>(slot)];
    const std::uint64_t size = o + len;
    auto job = [raw, bufs, at, last, whole, size, owner]() -> Result<void> {
      LR_TRY(pwrite_buffers(raw, *bufs, at));
      if (last && ::fsync(raw) != 0) return fail(Error::from_errno(errno));
      if (last && whole) {
        std::vector<std::uint8_t> back(static_cast<std::size_t>(std::min<std::uint64_t>(size, kTransferPiece)));
        *whole = part_digest(raw, size, back);
      }
      return {};
    };
    Result<void> r;
    if (owner) r = co_await spawn_blocking_detachable(std::move(job));
    else r = co_await spawn_blocking(std::move(job));
    // A job left running keeps its buffers; the stream gets new ones.
    if (r) stream.recv->give_back(*bufs);
    else held[static_cast<std::size_t>(slot)] = std::make_shared<Batch>();
    co_return r;
  };
  std::uint64_t pos = o;
  std::uint64_t left = len;
  int slot = 0;
  std::size_t n = batch(left);
  if (n > 0) LR_CO_TRY(co_await take(slot, n));
  while (n > 0) {
    left -= n;
    if (left == 0) {
      LR_CO_TRY(co_await put(slot, pos, true));
      break;
    }
    const int next = 1 - slot;
    const std::size_t next_n = batch(left);
    auto written = put(slot, pos, false);
    auto taken = take(next, next_n);
    auto [wrote, got] = co_await (std::move(written) && std::move(taken));
    LR_CO_TRY(wrote);
    LR_CO_TRY(got);
    pos += n;
    slot = next;
    n = next_n;
  }
  if (len == 0) {
    auto job = [raw, owner]() -> Result<void> {
      if (::fsync(raw) != 0) return fail(Error::from_errno(errno));
      return {};
    };
    Result<void> synced;
    if (owner) synced = co_await spawn_blocking_detachable(std::move(job));
    else synced = co_await spawn_blocking(std::move(job));
    LR_CO_TRY(synced);
  }
  LR_CO_TRY_ASSIGN(Response last, co_await proto::read_response_timed(*stream.recv, t.frames.read));
  if (auto* e = last.get<Response::Error>()) co_return fail(ErrorKind::Other, e->text);
  auto* digest = last.get<Response::ReadDigest>();
  if (!digest) co_return fail(ErrorKind::InvalidData, "意外尾帧类型");
  const std::uint64_t local = hasher.finalize();
  if (digest->xxh3 != local)
    co_return fail(ErrorKind::InvalidData,
                   fmt::format("分片校验失败（offset {}：XXH3 不符: 本地 {:#x} 服务器 {:#x}）", o, local, digest->xxh3));
  co_return Result<void>{};
}

// download_chunk; with `whole` and `landed`, as fetch_chunk_once takes them.
Task<Result<void>> download_chunk_into(std::shared_ptr<quic::Connection> connection, std::string remote, int part_fd,
                                       std::uint64_t offset, std::uint64_t len, CancelFlag cancel,
                                       TransferTiming timing, std::optional<Result<std::string>>* whole,
                                       const std::function<void(std::uint64_t)>* landed = nullptr,
                                       std::shared_ptr<const void> owner = nullptr) {
  if (!connection) co_return fail(ErrorKind::Closed, "session has no connection");
  std::function<Task<Result<void>>()> attempt = [&]() {
    return fetch_chunk_once(*connection, remote, part_fd, offset, len, timing, whole, landed, owner);
  };
  ChunkRetry how;
  how.name = fmt::format("块 [{}+{})", offset, len);
  how.summary = how.name;
  how.cancel = std::move(cancel);
  co_return co_await retry_chunk(std::move(attempt), std::move(how), timing);
}

// The part file's BLAKE3 digest, worked out in plan order behind the
// chunks already on disk while later ones still arrive, so that no pass
// over the whole file is left for the end. One thread hashes at a time;
// the others go on with their chunks.
class PartFileDigest {
 public:
  // `fd` is the part file's, open for reading for as long as this lives.
  PartFileDigest(int fd, std::vector<ChunkRange> plan) : fd_(fd), plan_(std::move(plan)), ready_(plan_.size(), false) {
    // No larger than the file: a small file's download zero-fills no more.
    const std::uint64_t size = plan_.empty() ? 0 : plan_.back().offset + plan_.back().len;
    buf_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, kTransferPiece)));
  }

  // Chunk `i` is on disk.
  void ready(std::uint32_t i) {
    std::lock_guard g(ready_mu_);
    if (i < ready_.size()) ready_[i] = true;
  }

  // Hashes the ready chunks that continue the hashed prefix; returns at once
  // when another thread is at it (what it leaves waits for the next call or
  // for finish). A read failure is kept for finish.
  void advance() {
    std::unique_lock lock(hash_mu_, std::try_to_lock);
    if (!lock) return;
    while (!failed_ && next_ < plan_.size() && is_ready(next_)) {
      if (auto r = hash_upto(plan_[next_].offset + plan_[next_].len); !r) failed_ = std::move(r).error();
      ++next_;
    }
  }

  // The rest of the file from the hashed prefix on (everything is on disk
  // by now), then the digest; a stop request ends it with Cancelled.
  Result<std::string> finish(std::uint64_t size, std::stop_token stop) {
    std::lock_guard lock(hash_mu_);
    if (failed_) return fail(*failed_);
    LR_TRY(hash_upto(size, &stop));
    return to_hex(hasher_.finalize());
  }

 private:
  bool is_ready(std::size_t i) {
    std::lock_guard g(ready_mu_);
    return ready_[i];
  }
  // Caller holds hash_mu_.
  Result<void> hash_upto(std::uint64_t end, const std::stop_token* stop = nullptr) {
    while (hashed_ < end) {
      if (stop && stop->stop_requested()) return fail(Cancelled::error());
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), end - hashed_));
      ssize_t r = ::pread(fd_, buf_.data(), n, static_cast<off_t>(hashed_));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(Error::from_errno(errno));
      if (r == 0) return fail(ErrorKind::UnexpectedEof, "early eof");
      hasher_.update(std::span<const std::uint8_t>(buf_.data(), static_cast<std::size_t>(r)));
      hashed_ += static_cast<std::uint64_t>(r);
    }
    return {};
  }

  const int fd_;
  const std::vector<ChunkRange> plan_;
  std::mutex ready_mu_;
  std::vector<bool> ready_;
  std::mutex hash_mu_;
  Blake3Hasher hasher_;
  std::size_t next_ = 0;
  std::uint64_t hashed_ = 0;
  std::vector<std::uint8_t> buf_;
  std::optional<Error> failed_;
};

// What the resume record says, behind the progress lock. The version is
// unknown until the server's first answer, which is asked for while the
// first chunks arrive; chunks done before it are recorded with it.
struct DownloadBook {
  std::set<std::uint32_t> done;
  std::optional<std::string> version;
};

// The disk jobs of a download own this with it, so that a job the download
// stopped waiting for (at a cancel) still finds the part file open and locked
// and its buffers alive. Its last owner lets it go on the pool (see
// release_on_pool): the part file is closed there, after the removals the
// download's end asked for, so that a late write or record never outlives
// them.
struct DownloadShared {
  ~DownloadShared() {
    // Only what this download holds the lock of is its to remove.
    if (part_fd.valid() && remove_part) remove_quietly(part);
    if (part_fd.valid() && remove_record) remove_quietly(record);
    part_fd = UniqueFd();
    if (released) released();
  }
  Session session;
  std::string remote;
  fs::path part;
  fs::path record;
  // The part file, locked from the start to the rename; every chunk is
  // written and hashed through it.
  UniqueFd part_fd;
  std::uint64_t size = 0;
  std::vector<ChunkRange> plan;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> bytes_done{0};  // of the chunks done
  std::atomic<bool> abandoned{false};  // the first version ask failed: no new chunks
  Locked<DownloadBook> book;           // the progress lock
  std::unique_ptr<PartFileDigest> digest;
  ProgressFn progress;
  CancelFlag cancel;
  TransferTiming timing;
  // A file of one chunk: its single Read is tried once (the caller has
  // another way to go when it fails), and the digest of the part file
  // worked out in the job that forced it to storage.
  bool one_attempt = false;
  std::optional<Result<std::string>> whole;

  // Progress is what has reached us: the chunks done, and of each chunk on
  // its way the bytes received so far (a chunk of 4 MiB takes seconds on a
  // slow link, and several arrive side by side).
  Locked<std::map<std::uint32_t, std::uint64_t>> moving;
  std::uint64_t shown(const std::map<std::uint32_t, std::uint64_t>& m) const {
    std::uint64_t sum = bytes_done.load();
    for (const auto& [i, n] : m) sum += n;
    return sum;
  }
  // `arrived` bytes of `chunk` so far; nullopt once it is done. Reported
  // under the lock, so that the reports of chunks side by side go out in
  // the order of their sums.
  void report_landed(std::uint32_t chunk, std::optional<std::uint64_t> arrived) {
    moving.with([&](auto& m) {
      if (arrived) {
        m[chunk] = *arrived;
      } else {
        m.erase(chunk);
        bytes_done.fetch_add(plan[chunk].len);
      }
      report(progress, shown(m), size);
    });
  }
  void report_shown() {
    moving.with([&](const auto& m) { report(progress, shown(m), size); });
  }

  // What the end of the download leaves for the release.
  bool remove_part = false;
  bool remove_record = false;
  std::function<void()> released;

  // Caller holds the progress lock.
  Result<void> write_book(const DownloadBook& b) const {
    if (!b.version) return {};
    DownloadProgress rec{size, b.done, session.peer_fingerprint, remote, *b.version};
    return write_record(record, encode_download_progress(rec));
  }
};

// Lets the download's state go on the pool, where its last owner (this
// download, or a disk job a cancel stopped waiting for) closes the part file
// after the removals asked for. Waits for that, but once cancelled no longer
// than the release wait: a hung disk keeps its job, not the cancel.
Task<void> release_on_pool(std::shared_ptr<DownloadShared> s, bool cancelled) {
  auto gone = std::make_shared<Notify>();
  const CancelFlag cancel = s->cancel;
  const auto poll = s->timing.cancel_poll;
  const auto bound = s->timing.cancel_release;
  // What belongs to the network side stays here.
  s->session = Session{};
  s->progress = {};
  s->released = [gone] { gone->notify_one(); };
  asio::post(blocking_pool(), [s = std::move(s)]() mutable { s.reset(); });
  if (cancelled) {
    auto waiting = with_timeout(bound, gone->wait(), Error(ErrorKind::TimedOut, "part file still busy"));
    (void)co_await std::move(waiting);
    co_return;
  }
  auto waiting = gone->wait();
  Result<void> gone_now = co_await unless_cancelled(cancel, poll, std::move(waiting));
  if (!gone_now) {
    auto after = with_timeout(bound, gone->wait(), Error(ErrorKind::TimedOut, "part file still busy"));
    (void)co_await std::move(after);
  }
}

Task<Result<void>> download_chunk_worker(std::shared_ptr<DownloadShared> s) {
  const std::uint64_t n = s->plan.size();
  for (;;) {
    LR_CO_TRY(check_cancelled(s->cancel));
    if (s->abandoned) co_return Result<void>{};
    const std::uint64_t i = s->next.fetch_add(1);
    if (i >= n) co_return Result<void>{};
    const auto index = static_cast<std::uint32_t>(i);
    if (s->book.with([index](const auto& b) { return b.done.contains(index); })) continue;
    const ChunkRange c = s->plan[i];
    DownloadShared* shared = s.get();
    const std::function<void(std::uint64_t)> landed = [shared, index](std::uint64_t n) {
      if (shared->progress) shared->report_landed(index, n);
    };
    LR_CO_TRY(co_await download_chunk_into(s->session.connection, s->remote, s->part_fd.get(), c.offset, c.len,
                                           s->cancel, s->timing, nullptr, &landed, s));
    // The chunk is named in the record only now that its writes are done.
    auto record = [s, index]() -> Result<bool> {
      auto known = s->book.with([&](auto& b) -> Result<bool> {
        b.done.insert(index);
        LR_TRY(s->write_book(b));
        return b.version.has_value();
      });
      s->digest->ready(index);
      s->digest->advance();
      return known;
    };
    auto recording = spawn_blocking_detachable(std::move(record));
    auto recorded = co_await unless_cancelled(s->cancel, s->timing.cancel_poll, std::move(recording));
    if (!recorded) co_return fail(std::move(recorded).error());
    // Reported as it lands, also while the first version is still being
    // worked out on the server (for a large file, seconds).
    s->report_landed(index, std::nullopt);
  }
}

// Jobs are named before they are handed over (g++ 12 destroys closures
// that are temporaries of a co_await twice).
Task<Result<std::string>> finish_digest_on_pool(std::shared_ptr<DownloadShared> s, std::stop_source* stop) {
  auto finish = [s, token = stop->get_token()] { return s->digest->finish(s->size, token); };
  co_return co_await spawn_blocking_detachable(std::move(finish));
}

// The server's version before the data, asked while the first chunks
// arrive; the chunks done meanwhile are recorded once it is known.
Task<Result<void>> ask_first_version(std::shared_ptr<DownloadShared> s) {
  Session for_version = s->session;
  auto asking = file_version_rpc(std::move(for_version), s->remote, s->size, s->timing.calls);
  Result<std::string> v = co_await unless_cancelled(s->cancel, s->timing.cancel_poll, std::move(asking));
  if (!v) {
    s->abandoned = true;
    co_return fail(std::move(v).error());
  }
  // Before any chunk is done there is no record to write: no trip to the pool.
  if (s->book.with([&v](auto& b) {
        if (!b.done.empty()) return false;
        b.version = *v;
        return true;
      }))
    co_return Result<void>{};
  auto record = [s, got = *v] {
    return s->book.with([&](auto& b) -> Result<bool> {
      b.version = got;
      if (b.done.empty()) return false;
      LR_TRY(s->write_book(b));
      return true;
    });
  };
  auto recording = spawn_blocking_detachable(std::move(record));
  auto any = co_await unless_cancelled(s->cancel, s->timing.cancel_poll, std::move(recording));
  if (!any) {
    s->abandoned = true;
    co_return fail(std::move(any).error());
  }
  // Reported once more now that what was reported is recorded too.
  if (*any) s->report_shown();
  co_return Result<void>{};
}

// Every chunk not yet done: over parallel workers from the chunk threshold
// on, otherwise in one exchange.
Task<Result<void>> fetch_missing_chunks(std::shared_ptr<DownloadShared> s) {
  const std::uint64_t size = s->size;
  if (size >= kChunkThreshold) {
    s->report_shown();
    Executor ex = co_await worker_executor();
    const std::size_t workers = std::min<std::size_t>(s->plan.size(), kMaxChunkWorkers);
    std::vector<ChunkTask> tasks;
    for (std::size_t w = 0; w < workers; ++w) tasks.push_back(spawn_chunk_worker(ex, download_chunk_worker(s)));
    co_return co_await join_chunk_tasks(std::move(tasks));
  }
  if (size > 0) {
    LR_CO_TRY(check_cancelled(s->cancel));
    if (!s->session.connection) co_return fail(ErrorKind::Closed, "session has no connection");
    if (s->one_attempt) {
      auto once = fetch_chunk_once(*s->session.connection, s->remote, s->part_fd.get(), 0, size, s->timing, &s->whole,
                                   nullptr, s);
      LR_CO_TRY(co_await unless_cancelled(s->cancel, s->timing.cancel_poll, std::move(once)));
    } else {
      LR_CO_TRY(co_await download_chunk_into(s->session.connection, s->remote, s->part_fd.get(), 0, size, s->cancel,
                                             s->timing, &s->whole, nullptr, s));
    }
    report(s->progress, size, size);
  }
  co_return Result<void>{};
}

// The part file and record go with the release.
std::unexpected<Error> discard(DownloadShared& s) {
  s.remove_part = s.remove_record = true;
  return fail(ErrorKind::InvalidData, std::string(kTextDownloadDiscarded));
}

// Whether `path` names the file open at `fd`.
bool names_file(const fs::path& path, int fd) {
  struct ::stat held {};
  struct ::stat now {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

// The part file opened for this download alone, and whether it was made now.
struct HeldPart {
  UniqueFd fd;
  bool created = false;
};

// Opens or creates the part file and takes its lock without waiting: a lock
// held elsewhere is another download into the same target. A holder may
// rename or remove its file between our open and our lock; the lock then
// sits on a file nobody uses, so it must be on the file the path names.
Result<HeldPart> lock_part_file(const fs::path& part) {
  for (int tries = 0; tries < 8; ++tries) {
    HeldPart held;
    held.fd = UniqueFd(::open(part.c_str(), O_RDWR | O_CLOEXEC));
    if (!held.fd.valid() && errno == ENOENT) {
      held.fd = UniqueFd(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      held.created = true;
      if (!held.fd.valid() && errno == EEXIST) continue;
    }
    if (!held.fd.valid()) {
      const int err = errno;
      return fail(Error::from_errno(err, fmt::format(fmt::runtime(kTextPartOpenFailed), utf8_lossy(part.native()))));
    }
    if (::flock(held.fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) break;
      return fail(Error::from_errno(errno));
    }
    if (names_file(part, held.fd.get())) return held;
  }
  return fail(ErrorKind::WouldBlock, std::string(kTextTargetBusy));
}

// What the start found beside the target, under the part file's lock.
struct StartState {
  bool created = false;                 // the part file was made now
  std::optional<DownloadProgress> rec;  // a record for this file, server and path
  bool part_fits = false;               // ... beside a part file of the file's length
  bool target_fits = false;             // ... beside no part file and a target of that length
  bool prepared = false;                // no such record: the fresh start was tried already
  Result<void> fresh;                   // ... and how it went
};

// A fresh start: the part file zero-filled to the file's length. A record
// left from an earlier start would match that file, and the next attempt
// would trust its chunks, so it goes first.
Result<void> start_fresh(DownloadShared* st) {
  remove_quietly(st->record);
  const int fd = st->part_fd.get();
  if (::ftruncate(fd, 0) != 0 || (st->size > 0 && ::ftruncate(fd, static_cast<off_t>(st->size)) != 0))
    return fail(Error::from_errno(errno));
  return {};
}

Result<StartState> take_part_file(DownloadShared* st, const fs::path* target) {
  std::error_code ec;
  if (target->has_parent_path() && !target->parent_path().empty()) fs::create_directories(target->parent_path(), ec);
  LR_TRY_ASSIGN(HeldPart held, lock_part_file(st->part));
  st->part_fd = std::move(held.fd);
  // What a download killed in the middle of a record write left.
  remove_quietly(record_temporary(st->record));
  StartState out;
  out.created = held.created;
  if (auto text = read_text(st->record)) out.rec = parse_download_progress(*text);
  if (!out.rec || out.rec->size != st->size || out.rec->fingerprint != st->session.peer_fingerprint ||
      out.rec->remote != st->remote) {
    // Nothing to resume, so no version to ask first: the fresh start is made
    // in this same job.
    out.rec.reset();
    out.fresh = start_fresh(st);
    out.prepared = true;
    return out;
  }
  struct ::stat pst {};
  out.part_fits = !out.created && ::fstat(st->part_fd.get(), &pst) == 0 && S_ISREG(pst.st_mode) &&
                  static_cast<std::uint64_t>(pst.st_size) == st->size;
  struct ::stat tst {};
  out.target_fits = out.created && ::stat(target->c_str(), &tst) == 0 && S_ISREG(tst.st_mode) &&
                    static_cast<std::uint64_t>(tst.st_size) == st->size;
  return out;
}

// The local file's BLAKE3 on the pool; the flag stops it.
Task<Result<std::string>> local_version(const fs::path* file, CancelFlag cancel, std::chrono::nanoseconds poll) {
  std::stop_source stop;
  std::stop_token token = stop.get_token();
  auto hashing = blake3_on_pool(&file->native(), &token);
  co_return co_await unless_cancelled(std::move(cancel), poll, std::move(hashing), &stop);
}

// Everything after the part file was locked: the resume decision, the data,
// the checks and the rename.
Task<Result<proto::EntryMeta>> download_locked(std::shared_ptr<DownloadShared> s, StartState start,
                                               proto::EntryMeta meta, const fs::path* tgt) {
  const std::chrono::nanoseconds poll = s->timing.cancel_poll;
  bool resumed = false;
  if (start.rec && (start.part_fits || start.target_fits)) {
    if (start.part_fits) {
      // What the part file already holds shows before the version is asked
      // (the server may take seconds to work it out).
      std::uint64_t held = 0;
      for (std::uint32_t i : start.rec->done)
        if (i < s->plan.size()) held += s->plan[i].len;
      report(s->progress, held, s->size);
    }
    Session for_version = s->session;
    auto asking = file_version_rpc(std::move(for_version), s->remote, s->size, s->timing.calls);
    LR_CO_TRY_ASSIGN(std::string v0, co_await unless_cancelled(s->cancel, poll, std::move(asking)));
    if (start.target_fits && start.rec->version == v0) {
      // A download that ended before its record was removed: the target
      // already holds this version, and only the leftovers go.
      // A target that cannot be read is simply not taken as done.
      Result<std::string> local = co_await local_version(tgt, s->cancel, poll);
      LR_CO_TRY(check_cancelled(s->cancel));
      if (local && *local == v0) {
        s->remove_part = s->remove_record = true;
        co_return meta;
      }
    }
    resumed = start.part_fits && start.rec->version == v0;
    if (resumed) {
      const std::uint64_t n = s->plan.size();
      std::uint64_t bytes = 0;
      s->book.with([&](auto& b) {
        b.version = v0;
        for (std::uint32_t i : start.rec->done)
          if (i < n) {
            b.done.insert(i);
            s->digest->ready(i);
            bytes += s->plan[i].len;
          }
      });
      s->bytes_done = bytes;
    } else {
      s->book.with([&](auto& b) { b.version = v0; });
    }
  }
  if (!resumed && start.prepared) LR_CO_TRY(std::move(start.fresh));
  if (!resumed && !start.prepared) {
    auto fresh = [s] { return start_fresh(s.get()); };
    auto preparing = spawn_blocking_detachable(std::move(fresh));
    LR_CO_TRY(co_await unless_cancelled(s->cancel, poll, std::move(preparing)));
  }

  using namespace asio::experimental::awaitable_operators;
  Result<void> fetched;
  if (s->book.with([](const auto& b) { return b.version.has_value(); })) {
    fetched = co_await fetch_missing_chunks(s);
  } else {
    auto asking = ask_first_version(s);
    auto fetching = fetch_missing_chunks(s);
    auto [asked, got] = co_await (std::move(asking) && std::move(fetching));
    if (!asked && !(!got && is_cancelled(got.error()))) {
      // Nothing was recorded without the version: the part file is of no use.
      s->remove_part = true;
      co_return fail(std::move(asked).error());
    }
    fetched = std::move(got);
  }
  LR_CO_TRY(fetched);
  const std::string v0 = s->book.with([](const auto& b) { return *b.version; });

  if (s->size < kChunkThreshold) {
    // One range, read in one go: the bytes are a version of the file exactly
    // when their digest is the one the server gave, whenever it gave it, so
    // no second version is asked for.
    Result<std::string> digest = std::string();
    if (s->whole) {
      digest = std::move(*s->whole);
    } else {
      // An empty file: no Read, so no job that hashed it.
      std::stop_source stop_hashing;
      auto hashing = finish_digest_on_pool(s, &stop_hashing);
      digest = co_await unless_cancelled(s->cancel, poll, std::move(hashing), &stop_hashing);
    }
    if (!digest) co_return fail(std::move(digest).error());
    if (*digest != v0) co_return discard(*s);
  } else {
    // The rest of the part file's digest and the server's second version are
    // worked out at the same time; they are judged in that order, so the
    // outcome is the same as one after the other.
    std::stop_source stop_hashing;
    auto hashing = finish_digest_on_pool(s, &stop_hashing);
    Session for_version = s->session;
    auto asking = file_version_rpc(std::move(for_version), s->remote, s->size, s->timing.calls);
    auto hashed = unless_cancelled(s->cancel, poll, std::move(hashing), &stop_hashing);
    auto asked = unless_cancelled(s->cancel, poll, std::move(asking));
    auto [digest, v1] = co_await (std::move(hashed) && std::move(asked));
    if (!digest) co_return fail(std::move(digest).error());
    if (*digest != v0) co_return discard(*s);
    if (!v1) co_return fail(std::move(v1).error());
    if (*v1 != v0) co_return discard(*s);
  }
  auto rename = [s, target = *tgt]() -> Result<void> {
    DownloadShared* st = s.get();
    const fs::path* tgt = &target;
    // Only the file this download made and filled becomes the target: one
    // removed or replaced under it meanwhile is never renamed over it.
    if (!names_file(st->part, st->part_fd.get())) {
      remove_quietly(st->record);
      return fail(ErrorKind::InvalidData, std::string(kTextPartReplaced));
    }
    if (::rename(st->part.c_str(), tgt->c_str()) != 0) return fail(Error::from_errno(errno));
    remove_quietly(st->record);
    // The name may have been given to another file between the check and
    // the rename: then that file, not ours, took the target's name.
    const bool ours = names_file(*tgt, st->part_fd.get());
    st->part_fd = UniqueFd();  // the lock ends with the rename
    if (!ours) return fail(ErrorKind::InvalidData, std::string(kTextPartReplaced));
    return {};
  };
  // A rename the cancel did not wait for may still land: its file is whole
  // and checked.
  auto renaming = spawn_blocking_detachable(std::move(rename));
  LR_CO_TRY(co_await unless_cancelled(s->cancel, poll, std::move(renaming)));
  co_return meta;
}

}  // namespace


Task<Result<void>> download_chunk(std::shared_ptr<quic::Connection> connection, std::string remote, int part_fd,
                                  std::uint64_t offset, std::uint64_t len, CancelFlag cancel, TransferTiming timing) {
  co_return co_await download_chunk_into(std::move(connection), std::move(remote), part_fd, offset, len,
                                         std::move(cancel), std::move(timing), nullptr);
}

namespace {

// The download of a file whose entry is known: everything after the stat.
Task<Result<proto::EntryMeta>> download_entry(Session session, std::string remote, fs::path target,
                                              proto::EntryMeta meta, ProgressFn progress, CancelFlag cancel,
                                              TransferTiming timing, bool one_attempt) {
  auto s = std::make_shared<DownloadShared>();
  s->session = session;
  s->remote = remote;
  s->part = path_with_suffix(target, ".download-part");
  s->record = path_with_suffix(target, ".download-part.json");
  s->size = meta.size;
  s->plan = plan_chunks(meta.size);
  s->progress = std::move(progress);
  s->cancel = cancel;
  s->timing = timing;
  s->one_attempt = one_attempt;

  const fs::path* tgt = &target;
  auto take = [s, target] { return take_part_file(s.get(), &target); };
  auto taking = spawn_blocking_detachable(std::move(take));
  Result<StartState> started = co_await unless_cancelled(cancel, timing.cancel_poll, std::move(taking));
  Result<proto::EntryMeta> done = std::unexpected(Cancelled::error());
  bool created = false;
  if (started) {
    s->digest = std::make_unique<PartFileDigest>(s->part_fd.get(), s->plan);
    created = started->created;
    done = co_await download_locked(s, std::move(*started), meta, tgt);
  } else if (!is_cancelled(started.error())) {
    done = fail(std::move(started).error());
  }
  // While the lock is held, what is left beside the target is this
  // download's to keep or to remove. A part file made now that never got a
  // version holds nothing a later attempt could use.
  const bool cancelled = !done && !check_cancelled(cancel);
  const bool useful = s->book.with([](const auto& b) { return b.version.has_value(); }) || !created;
  if (!done && started) {
    if (cancelled || !useful) s->remove_part = true;
    if (cancelled) s->remove_record = true;
  }
  // A part file taken while the cancel had stopped waiting is removed too.
  if (!started) s->remove_part = s->remove_record = cancelled;
  co_await release_on_pool(std::move(s), cancelled);
  if (cancelled) co_return std::unexpected(Cancelled::error());
  co_return done;
}

}  // namespace

Task<Result<proto::EntryMeta>> download_resumable(Session session, std::string remote, fs::path target,
                                                  ProgressFn progress, CancelFlag cancel, TransferTiming timing) {
  // The target must leave room for the longest name beside it.
  LR_CO_TRY(check_download_target(target));
  Session for_stat = session;
  auto stating = stat_rpc(std::move(for_stat), remote, timing.calls);
  LR_CO_TRY_ASSIGN(proto::EntryMeta meta, co_await unless_cancelled(cancel, timing.cancel_poll, std::move(stating)));
  if (meta.kind == proto::EntryKind::Dir) co_return fail(ErrorKind::InvalidInput, std::string(kTextNotAFileEntry));
  co_return co_await download_entry(std::move(session), std::move(remote), std::move(target), std::move(meta),
                                    std::move(progress), std::move(cancel), std::move(timing), false);
}

Task<Result<proto::EntryMeta>> download_listed(Session session, std::string remote, fs::path target,
                                               proto::EntryMeta listed, ProgressFn progress, CancelFlag cancel,
                                               TransferTiming timing) {
  LR_CO_TRY(check_download_target(target));
  if (listed.kind == proto::EntryKind::File && listed.size < kChunkThreshold) {
    auto trying = download_entry(session, remote, target, listed, progress, cancel, timing, true);
    Result<proto::EntryMeta> first = co_await std::move(trying);
    if (first || is_cancelled(first.error())) co_return first;
    // The file may have changed or gone since the listing: the stat says
    // how it stands now, and the download goes the whole way.
    log::get(kLogTarget)->debug("按列表条目下载失败，重新查看后下载: {}", first.error().message());
  }
  co_return co_await download_resumable(std::move(session), std::move(remote), std::move(target),
                                        std::move(progress), std::move(cancel), std::move(timing));
}

Task<Result<proto::EntryMeta>> download_with_progress(Session session, std::string remote, fs::path target,
                                                      ProgressFn progress, CancelFlag cancel, TransferTiming timing) {
  co_return co_await download_resumable(std::move(session), std::move(remote), std::move(target), std::move(progress),
                                        std::move(cancel), std::move(timing));
}

Task<Result<proto::EntryMeta>> download_file(TransferClient& client, std::string remote, fs::path target,
                                             ProgressFn progress, CancelFlag cancel, TransferTiming timing) {
  auto op = [&](Session s) { return download_with_progress(std::move(s), remote, target, progress, cancel, timing); };
  co_return co_await run_with_failover(client, std::move(op));
}

Task<Result<proto::EntryMeta>> download_listed_file(TransferClient& client, std::string remote, fs::path target,
                                                    proto::EntryMeta listed, ProgressFn progress, CancelFlag cancel,
                                                    TransferTiming timing) {
  auto op = [&](Session s) { return download_listed(std::move(s), remote, target, listed, progress, cancel, timing); };
  co_return co_await run_with_failover(client, std::move(op));
}

}  // namespace linkrill::client
