// What the download and upload engines share: the chunk plan, progress
// records, chunk tasks and their retry loop, the waits of a piece.
#include "net/client/download.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/fmt/fmt.h>

#include "net/client/transfer_waits.hpp"
#include "net/common/fd.hpp"
#include "net/common/hash.hpp"
#include "net/common/json.hpp"
#include "net/common/log.hpp"
#include "net/common/runtime.hpp"
#include "net/common/timeout.hpp"

namespace linkrill::client {

namespace fs = std::filesystem;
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

fs::path record_temporary(const fs::path& record) {
  std::string raw = record.native();
  if (raw.ends_with(".json")) raw.resize(raw.size() - 5);
  raw.append(".tmp");
  return fs::path(std::move(raw));
}

// Through a temporary sibling and a rename: a process killed at any moment
// leaves the old record or the new one whole, and the new one's bytes are on
// storage before its name is (a power cut never leaves an empty record that
// would throw the finished chunks away).
Result<void> write_record(const fs::path& record, const std::string& text) {
  const fs::path temp = record_temporary(record);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(Error::from_errno(errno, kTextRecordWriteFailed));
  auto failed = [&temp](int err) {
    remove_quietly(temp);
    return fail(Error::from_errno(err, kTextRecordWriteFailed));
  };
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd.get()) != 0) return failed(errno);
  if (::close(fd.release()) != 0) return failed(errno);
  if (::rename(temp.c_str(), record.c_str()) != 0) return failed(errno);
  return {};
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

Task<Result<void>> cancel_seen(CancelFlag flag, std::chrono::nanoseconds poll, std::stop_source* stop) {
  for (;;) {
    if (flag->load(std::memory_order_relaxed)) {
      if (stop) stop->request_stop();
      co_return std::unexpected(Cancelled::error());
    }
    LR_CO_TRY(co_await sleep_for(poll));
  }
}

// The job owns copies of what it reads: a cancel does not wait for a read
// that hangs. Named before it is handed over (g++ 12 destroys closures that
// are temporaries of a co_await twice).
Task<Result<std::string>> blake3_on_pool(const std::string* path, const std::stop_token* stop) {
  auto hash = [path = *path, stop = *stop] { return blake3_hex_of_file(path, stop); };
  co_return co_await spawn_blocking_detachable(std::move(hash));
}

Task<Result<void>> read_buffers_within(proto::RecvStream& recv, std::size_t n,
                                       std::vector<std::vector<std::uint8_t>>& out, std::chrono::nanoseconds deadline) {
  Error late(ErrorKind::TimedOut, std::string(kTextPieceReadTimeout));
  co_return co_await with_timeout(deadline, recv.read_exact_buffers(n, out), std::move(late));
}

Task<Result<void>> write_piece_within(proto::SendStream& send, std::vector<std::uint8_t>& data,
                                      std::chrono::nanoseconds deadline) {
  Error late(ErrorKind::TimedOut, std::string(kTextPieceSendTimeout));
  co_return co_await with_timeout(deadline, send.write_all_taking(data), std::move(late));
}

Task<Result<void>> retry_chunk(std::function<Task<Result<void>>()> attempt, ChunkRetry how, TransferTiming timing) {
  auto log = log::get(kLogTarget);
  std::optional<Error> last;
  for (int n = 1; n <= kChunkAttempts; ++n) {
    if (n >= 2) {
      const auto d = retry_delay(timing, n);
      log->debug("{} 第 {} 次尝试（退避 {} 后重传）", how.name, n, duration_text(d));
      auto waiting = sleep_for(d);
      LR_CO_TRY(co_await unless_cancelled(how.cancel, timing.cancel_poll, std::move(waiting)));
    }
    auto once = attempt();
    // Each co_await a statement of its own: g++ 12 mishandles one inside ?:.
    Result<void> r;
    if (how.attempt_heeds_cancel) r = co_await std::move(once);
    else r = co_await unless_cancelled(how.cancel, timing.cancel_poll, std::move(once));
    if (r) co_return r;
    // Once the user has cancelled, whatever the attempt ended with, nothing
    // is tried again.
    LR_CO_TRY(check_cancelled(how.cancel));
    log->debug("{} 第 {} 次尝试失败: {}", how.name, n, r.error().message());
    if (how.final_failure && how.final_failure(r.error())) co_return r;
    last = std::move(r).error();
  }
  // A fresh kind: a stream that was cancelled underneath is not the user's cancel.
  co_return fail(
      Error(ErrorKind::Other, fmt::format("{} 重传 {} 次仍失败", how.summary, kChunkAttempts), std::move(*last)));
}

}  // namespace linkrill::client
