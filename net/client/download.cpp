#include "net/client/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/fmt/fmt.h>

#include "net/common/fd.hpp"
#include "net/common/hash.hpp"
#include "net/common/json.hpp"
#include "net/common/log.hpp"
#include "net/proto/request.hpp"
#include "net/proto/response.hpp"

namespace linkrill::client {

namespace fs = std::filesystem;
using proto::Request;
using proto::Response;

std::vector<ChunkRange> plan_chunks(std::uint64_t size) {
  std::vector<ChunkRange> plan;
  if (size == 0) return plan;
  const std::uint64_t len = std::max(size / kMaxChunkCount + (size % kMaxChunkCount != 0), kMinChunkLen);
  for (std::uint64_t off = 0; off < size; off += len) plan.push_back({off, std::min(len, size - off)});
  return plan;
}

fs::path path_with_suffix(const fs::path& path, std::string_view text) {
  std::string raw = path.native();
  raw.append(text);
  return fs::path(std::move(raw));
}

std::string encode_download_progress(const DownloadProgress& p) {
  nlohmann::ordered_json j;
  j["size"] = p.size;
  j["done"] = nlohmann::ordered_json::array();
  for (std::uint32_t i : p.done) j["done"].push_back(i);
  j["fingerprint"] = p.fingerprint;
  j["remote"] = p.remote;
  j["version"] = p.version;
  return j.dump();
}

std::optional<DownloadProgress> parse_download_progress(std::string_view text) {
  static constexpr std::string_view kFields[] = {"size", "done", "fingerprint", "remote", "version"};
  auto doc = parse_json_document(text);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  auto f = json_record_fields(doc->root(), kFields, {.name = "struct DownloadProgress"}, &*doc);
  if (!f) return std::nullopt;
  for (const json* v : *f)
    if (!v) return std::nullopt;
  DownloadProgress p;
  auto size = json_u64(*(*f)[0]);
  if (!size || !(*f)[1]->is_array()) return std::nullopt;
  p.size = *size;
  for (const json& v : *(*f)[1]) {
    auto i = json_u32(v);
    if (!i) return std::nullopt;
    p.done.insert(*i);
  }
  auto fp = json_string(*(*f)[2]);
  auto remote = json_string(*(*f)[3]);
  auto version = json_string(*(*f)[4]);
  if (!fp || !remote || !version) return std::nullopt;
  p.fingerprint = std::move(*fp);
  p.remote = std::move(*remote);
  p.version = std::move(*version);
  return p;
}

namespace {
Task<Result<Result<void>>> keep_result(Task<Result<void>> worker) {
  Result<void> r = co_await std::move(worker);
  co_return Result<Result<void>>(std::move(r));
}
}  // namespace

ChunkTask spawn_chunk_worker(Executor ex, Task<Result<void>> worker) {
  return ChunkTask(spawn(std::move(ex), keep_result(std::move(worker))));
}

Task<Result<void>> join_chunk_tasks(std::vector<ChunkTask> tasks) {
  std::optional<Error> first;
  for (const auto& t : tasks) {
    Result<Result<void>> ended = co_await t.join();
    if (first) continue;
    if (!ended)
      first = Error(ErrorKind::Other, std::string(kTextJoinFailed), std::move(ended).error());
    else if (!*ended)
      first = std::move(*ended).error();
  }
  if (first) co_return fail(std::move(*first));
  co_return Result<void>{};
}

Task<Executor> worker_executor() {
  Executor ex = co_await asio::this_coro::executor;
  // Each task runs on a strand of its own; workers get theirs from the
  // runtime underneath, so they run in parallel.
  if (auto* strand = ex.target<asio::strand<Executor>>()) co_return strand->get_inner_executor();
  co_return ex;
}

std::chrono::nanoseconds retry_delay(const TransferTiming& timing, int n) {
  return timing.retry_backoff * (1 << std::max(n - 2, 0));
}

std::string duration_text(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d % milliseconds(1) == nanoseconds(0)) return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
  if (d % microseconds(1) == nanoseconds(0)) return std::to_string(duration_cast<microseconds>(d).count()) + "µs";
  return std::to_string(d.count()) + "ns";
}

void report(const ProgressFn& progress, std::uint64_t done, std::uint64_t total) {
  if (progress) progress(std::min(done, total), total);
}

// Through a temporary sibling of its own and a rename: a process killed at
// any moment leaves the old record or the new one whole, never an empty
// one that would throw the finished chunks away.
void write_record(const fs::path& record, const std::string& text) {
  fs::path temp = record;
  temp += ".tmp-" + to_hex(random_array<8>());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.valid()) return;
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      remove_quietly(temp);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0 || ::rename(temp.c_str(), record.c_str()) != 0) remove_quietly(temp);
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(s).str();
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

namespace {

Result<void> write_all_at(int fd, const std::uint8_t* data, std::size_t n, std::uint64_t pos) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, data + done, n - done, static_cast<off_t>(pos + done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(Error::from_errno(errno));
    if (w == 0) return fail(ErrorKind::WriteZero, "write zero");
    done += static_cast<std::size_t>(w);
  }
  return {};
}

// One attempt at one chunk: the Read exchange, its bytes written at their
// offset in the part file and forced to storage, the digest compared.
Task<Result<void>> fetch_chunk_once(quic::Connection& conn, const std::string& remote, const fs::path& part,
                                    std::uint64_t o, std::uint64_t len, const TransferTiming& t) {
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

  const std::string* path = &part.native();
  auto opened = co_await spawn_blocking([path]() -> Result<UniqueFd> {
    UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(Error::from_errno(errno));
    return fd;
  });
  if (!opened) co_return fail(std::move(opened).error());
  const UniqueFd fd = std::move(*opened);
  const int raw = fd.get();
  // Each piece is written on the pool while the next one comes off the
  // stream, so the stream never waits for the disk.
  const auto piece = [](std::uint64_t left) { return static_cast<std::size_t>(std::min<std::uint64_t>(left, kTransferPiece)); };
  std::array<std::vector<std::uint8_t>, 2> bufs;
  bufs[0].resize(piece(len));
  if (len > kTransferPiece) bufs[1].resize(kTransferPiece);
  Xxh3Hasher hasher;
  auto take = [&](int slot, std::size_t n) -> Task<Result<void>> {
    std::span<std::uint8_t> into(bufs[static_cast<std::size_t>(slot)].data(), n);
    LR_CO_TRY(co_await stream.recv->read_exact(into));
    hasher.update(into);
    co_return Result<void>{};
  };
  auto put = [&](int slot, std::size_t n, std::uint64_t at) -> Task<Result<void>> {
    const std::uint8_t* data = bufs[static_cast<std::size_t>(slot)].data();
    co_return co_await spawn_blocking([raw, data, n, at] { return write_all_at(raw, data, n, at); });
  };
  std::uint64_t pos = o;
  std::uint64_t left = len;
  int slot = 0;
  std::size_t n = piece(left);
  if (n > 0) LR_CO_TRY(co_await take(slot, n));
  while (n > 0) {
    left -= n;
    if (left == 0) {
      LR_CO_TRY(co_await put(slot, n, pos));
      break;
    }
    const int next = 1 - slot;
    const std::size_t next_n = piece(left);
    auto written = put(slot, n, pos);
    auto taken = take(next, next_n);
    auto [wrote, got] = co_await (std::move(written) && std::move(taken));
    LR_CO_TRY(wrote);
    LR_CO_TRY(got);
    pos += n;
    slot = next;
    n = next_n;
  }
  LR_CO_TRY(co_await spawn_blocking([raw]() -> Result<void> {
    if (::fsync(raw) != 0) return fail(Error::from_errno(errno));
    return {};
  }));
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

// The part file's BLAKE3 digest, worked out in plan order behind the
// chunks already on disk while later ones still arrive, so that no pass
// over the whole file is left for the end. One thread hashes at a time;
// the others go on with their chunks.
class PartFileDigest {
 public:
  PartFileDigest(fs::path file, std::vector<ChunkRange> plan)
      : file_(std::move(file)), plan_(std::move(plan)), ready_(plan_.size(), false) {}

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
  // by now), then the digest.
  Result<std::string> finish(std::uint64_t size) {
    std::lock_guard lock(hash_mu_);
    if (failed_) return fail(*failed_);
    LR_TRY(hash_upto(size));
    return to_hex(hasher_.finalize());
  }

 private:
  bool is_ready(std::size_t i) {
    std::lock_guard g(ready_mu_);
    return ready_[i];
  }
  // Caller holds hash_mu_.
  Result<void> hash_upto(std::uint64_t end) {
    if (!fd_.valid()) {
      fd_ = UniqueFd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd_.valid()) return fail(Error::from_errno(errno));
      buf_.resize(kTransferPiece);
    }
    while (hashed_ < end) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), end - hashed_));
      ssize_t r = ::pread(fd_.get(), buf_.data(), n, static_cast<off_t>(hashed_));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(Error::from_errno(errno));
      if (r == 0) return fail(ErrorKind::UnexpectedEof, "early eof");
      hasher_.update(std::span<const std::uint8_t>(buf_.data(), static_cast<std::size_t>(r)));
      hashed_ += static_cast<std::uint64_t>(r);
    }
    return {};
  }

  const fs::path file_;
  const std::vector<ChunkRange> plan_;
  std::mutex ready_mu_;
  std::vector<bool> ready_;
  std::mutex hash_mu_;
  Blake3Hasher hasher_;
  std::size_t next_ = 0;
  std::uint64_t hashed_ = 0;
  UniqueFd fd_;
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

struct DownloadShared {
  Session session;
  std::string remote;
  fs::path part;
  fs::path record;
  std::uint64_t size = 0;
  std::vector<ChunkRange> plan;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<bool> abandoned{false};  // the first version ask failed: no new chunks
  Locked<DownloadBook> book;           // the progress lock
  std::unique_ptr<PartFileDigest> digest;
  ProgressFn progress;
  CancelFlag cancel;
  TransferTiming timing;

  // Caller holds the progress lock.
  void write_book(const DownloadBook& b) const {
    if (!b.version) return;
    DownloadProgress rec{size, b.done, session.peer_fingerprint, remote, *b.version};
    write_record(record, encode_download_progress(rec));
  }
};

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
    LR_CO_TRY(co_await download_chunk(s->session.connection, s->remote, s->part, c.offset, c.len, s->timing));
    DownloadShared* st = s.get();
    const bool recorded = co_await spawn_blocking([st, index] {
      const bool known = st->book.with([&](auto& b) {
        b.done.insert(index);
        st->write_book(b);
        return b.version.has_value();
      });
      st->digest->ready(index);
      st->digest->advance();
      return known;
    });
    // What is reported is recorded: before the version is known, the report
    // waits for it.
    const std::uint64_t done = s->bytes_done.fetch_add(c.len) + c.len;
    if (recorded) report(s->progress, done, s->size);
  }
}

// Blocking jobs capture only plain pointers (g++ 12 mishandles closures
// handed to coroutines that start later).
Task<Result<std::string>> finish_digest_on_pool(DownloadShared* st) {
  co_return co_await spawn_blocking([st] { return st->digest->finish(st->size); });
}

// The server's version before the data, asked while the first chunks
// arrive; the chunks done meanwhile are recorded, and then reported, once it
// is known.
Task<Result<void>> ask_first_version(std::shared_ptr<DownloadShared> s) {
  Session for_version = s->session;
  Result<std::string> v = co_await file_version_rpc(std::move(for_version), s->remote, s->size, s->timing.calls);
  if (!v) {
    s->abandoned = true;
    co_return fail(std::move(v).error());
  }
  DownloadShared* st = s.get();
  const std::string* got = &*v;
  const bool any = co_await spawn_blocking([st, got] {
    return st->book.with([&](auto& b) {
      b.version = *got;
      if (!b.done.empty()) st->write_book(b);
      return !b.done.empty();
    });
  });
  if (any) report(s->progress, s->bytes_done.load(), s->size);
  co_return Result<void>{};
}

// Every chunk not yet done: over parallel workers from the chunk threshold
// on, otherwise in one exchange.
Task<Result<void>> fetch_missing_chunks(std::shared_ptr<DownloadShared> s) {
  const std::uint64_t size = s->size;
  if (size >= kChunkThreshold) {
    report(s->progress, s->bytes_done.load(), size);
    Executor ex = co_await worker_executor();
    const std::size_t workers = std::min<std::size_t>(s->plan.size(), kMaxChunkWorkers);
    std::vector<ChunkTask> tasks;
    for (std::size_t w = 0; w < workers; ++w) tasks.push_back(spawn_chunk_worker(ex, download_chunk_worker(s)));
    co_return co_await join_chunk_tasks(std::move(tasks));
  }
  if (size > 0) {
    LR_CO_TRY(check_cancelled(s->cancel));
    LR_CO_TRY(co_await download_chunk(s->session.connection, s->remote, s->part, 0, size, s->timing));
    report(s->progress, size, size);
  }
  co_return Result<void>{};
}

std::unexpected<Error> discard(const fs::path& part, const fs::path& record) {
  remove_quietly(part);
  remove_quietly(record);
  return fail(ErrorKind::InvalidData, std::string(kTextDownloadDiscarded));
}

}  // namespace

Task<Result<void>> retry_chunk(std::function<Task<Result<void>>()> attempt, std::string name, std::string summary,
                               TransferTiming timing) {
  auto log = log::get(kLogTarget);
  std::optional<Error> last;
  for (int n = 1; n <= kChunkAttempts; ++n) {
    if (n >= 2) {
      const auto d = retry_delay(timing, n);
      log->debug("{} 第 {} 次尝试（退避 {} 后重传）", name, n, duration_text(d));
      LR_CO_TRY(co_await sleep_for(d));
    }
    Result<void> r = co_await attempt();
    if (r) co_return r;
    log->debug("{} 第 {} 次尝试失败: {}", name, n, r.error().message());
    last = std::move(r).error();
  }
  // A fresh kind: a stream that was cancelled underneath is not the user's cancel.
  co_return fail(Error(ErrorKind::Other, fmt::format("{} 重传 {} 次仍失败", summary, kChunkAttempts), std::move(*last)));
}

Task<Result<void>> download_chunk(std::shared_ptr<quic::Connection> connection, std::string remote, fs::path part,
                                  std::uint64_t offset, std::uint64_t len, TransferTiming timing) {
  if (!connection) co_return fail(ErrorKind::Closed, "session has no connection");
  std::function<Task<Result<void>>()> attempt = [&]() {
    return fetch_chunk_once(*connection, remote, part, offset, len, timing);
  };
  std::string name = fmt::format("块 [{}+{})", offset, len);
  std::string summary = name;
  co_return co_await retry_chunk(std::move(attempt), std::move(name), std::move(summary), timing);
}

Task<Result<proto::EntryMeta>> download_resumable(Session session, std::string remote, fs::path target,
                                                  ProgressFn progress, CancelFlag cancel, TransferTiming timing) {
  Session for_stat = session;
  LR_CO_TRY_ASSIGN(proto::EntryMeta meta, co_await stat_rpc(std::move(for_stat), remote, timing.calls));
  if (meta.kind == proto::EntryKind::Dir) co_return fail(ErrorKind::InvalidInput, std::string(kTextNotAFileEntry));
  const std::uint64_t size = meta.size;

  auto s = std::make_shared<DownloadShared>();
  s->session = session;
  s->remote = remote;
  s->part = path_with_suffix(target, ".download-part");
  s->record = path_with_suffix(target, ".download-part.json");
  s->size = size;
  s->plan = plan_chunks(size);
  s->digest = std::make_unique<PartFileDigest>(s->part, s->plan);
  s->progress = std::move(progress);
  s->cancel = std::move(cancel);
  s->timing = timing;

  DownloadShared* st = s.get();
  const fs::path* tgt = &target;
  // A record of an earlier attempt that fits this file so far; it is used
  // only if it names the version the server gives now.
  auto earlier = co_await spawn_blocking([st, tgt]() -> std::optional<DownloadProgress> {
    std::error_code ec;
    if (tgt->has_parent_path() && !tgt->parent_path().empty()) fs::create_directories(tgt->parent_path(), ec);
    std::optional<DownloadProgress> rec;
    if (auto text = read_text(st->record)) rec = parse_download_progress(*text);
    struct ::stat pst {};
    const bool fits = rec && rec->size == st->size && rec->fingerprint == st->session.peer_fingerprint &&
                      rec->remote == st->remote && ::stat(st->part.c_str(), &pst) == 0 && S_ISREG(pst.st_mode) &&
                      static_cast<std::uint64_t>(pst.st_size) == st->size;
    if (!fits) return std::nullopt;
    return rec;
  });
  bool resumed = false;
  if (earlier) {
    Session for_version = session;
    LR_CO_TRY_ASSIGN(std::string v0, co_await file_version_rpc(std::move(for_version), remote, size, timing.calls));
    resumed = earlier->version == v0;
    if (resumed) {
      const std::uint64_t n = s->plan.size();
      std::uint64_t bytes = 0;
      s->book.with([&](auto& b) {
        b.version = v0;
        for (std::uint32_t i : earlier->done)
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
  if (!resumed) {
    auto prepared = co_await spawn_blocking([st]() -> Result<void> {
      // A record left from an earlier start would match the zero-filled part
      // file made here, and the next attempt would trust its chunks.
      remove_quietly(st->record);
      UniqueFd fd(::open(st->part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (!fd.valid()) return fail(Error::from_errno(errno));
      if (st->size > 0 && ::ftruncate(fd.get(), static_cast<off_t>(st->size)) != 0)
        return fail(Error::from_errno(errno));
      return {};
    });
    if (!prepared) co_return fail(std::move(prepared).error());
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
      remove_quietly(s->part);
      co_return fail(std::move(asked).error());
    }
    fetched = std::move(got);
  }
  if (!fetched) {
    if (is_cancelled(fetched.error())) {
      remove_quietly(s->part);
      remove_quietly(s->record);
    }
    co_return fail(std::move(fetched).error());
  }
  const std::string v0 = s->book.with([](const auto& b) { return *b.version; });

  // The rest of the part file's digest and the server's second version are
  // worked out at the same time; they are judged in that order, so the
  // outcome is the same as one after the other.
  auto hashing = finish_digest_on_pool(st);
  auto asking = file_version_rpc(session, remote, size, timing.calls);
  auto [digest, v1] = co_await (std::move(hashing) && std::move(asking));
  if (!digest) co_return fail(std::move(digest).error());
  if (*digest != v0) co_return discard(s->part, s->record);
  if (!v1) co_return fail(std::move(v1).error());
  if (*v1 != v0) co_return discard(s->part, s->record);
  const fs::path* from = &s->part;
  auto renamed = co_await spawn_blocking([from, tgt]() -> Result<void> {
    std::error_code ec;
    fs::rename(*from, *tgt, ec);
    if (ec) return fail(Error::from_error_code(ec));
    return {};
  });
  if (!renamed) co_return fail(std::move(renamed).error());
  remove_quietly(s->record);
  co_return meta;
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

}  // namespace linkrill::client
