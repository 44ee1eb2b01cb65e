#include "net/server/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <spdlog/fmt/fmt.h>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "net/common/hash.hpp"
#include "net/common/lane.hpp"
#include "net/common/runtime.hpp"
#include "net/common/tasks.hpp"
#include "net/proto/frame.hpp"
#include "net/server/download.hpp"
#include "net/server/paths.hpp"
#include "net/server/service_log.hpp"

namespace linkrill::server {

namespace {

using proto::Response;

// The file and digest of one Write; the received bytes stay in the
// stream's own buffers, a piece a slot, until they are written.
struct WriteState : TransferState {
  WriteState() : TransferState(0) {}
  std::uint64_t at = 0;  // where the next piece is written
  std::array<std::vector<std::vector<std::uint8_t>>, 2> held;
};

// Written at the piece's own offset. With four chunks going into one file at
// once, positioned writes made a 2 GiB upload take about a tenth less CPU
// than plain writes after a seek, and it finished sooner.
Result<void> write_piece(WriteState& s, int slot) {
  std::uint64_t n = 0;
  for (const auto& b : s.held[static_cast<std::size_t>(slot)]) {
    s.hasher.update(std::span<const std::uint8_t>(b.data(), b.size()));
    n += b.size();
  }
  if (auto w = pwrite_buffers(s.fd.get(), s.held[static_cast<std::size_t>(slot)], s.at); !w) {
    const ErrorKind kind = w.error().kind();
    if (kind == ErrorKind::WriteZero) return fail(ErrorKind::WriteZero, "写入临时文件失败");
    return fail(Error(kind, "写入临时文件失败", std::move(w).error()));
  }
  s.at += n;
  return {};
}

// Where one Write's file-system work runs: the data lane, its first job
// counted under the requester and the request path, and the jobs after it
// (never refused: the Write was let in) and its clean-up (never dropped).
struct WriteJobs {
  Lane& lane;
  LaneJob first;
  LaneJob later = first.later();
  LaneJob cleanup = first.cleanup();
};

// A job's own result, or why the lane did not run it.
template <class T>
Result<T> flat(Result<Result<T>> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(*r);
}

// Both slots' pieces written in one job (blocking jobs capture only plain
// pointers and numbers: g++ 12 mishandles closures with owning members
// handed to coroutines by value), and with the last ones the file forced to
// storage and then `after`, when given, run; the buffers then go back to
// the stream.
Task<Result<void>> write_pieces_blocking(const WriteJobs& jobs, proto::RecvStream& recv, WriteState* s,
                                         const std::function<void()>* after, bool last) {
  auto r = flat(co_await run_in_lane(jobs.lane, jobs.later, [s, after, last]() -> Result<void> {
    for (int slot = 0; slot < 2; ++slot) LR_TRY(write_piece(*s, slot));
    if (last && ::fsync(s->fd.get()) != 0) return fail(Error::from_errno(errno, "同步临时文件失败"));
    if (last && after) (*after)();
    return {};
  }));
  for (auto& held : s->held) recv.give_back(held);
  co_return r;
}

// Takes `n` bytes from the stream as its buffers; `on_bytes` runs once
// they are there.
template <class F>
Task<Result<void>> read_piece(proto::RecvStream& recv, std::vector<std::vector<std::uint8_t>>& out, std::size_t n,
                              F& on_bytes) {
  LR_CO_TRY(co_await recv.read_exact_buffers(n, out));
  on_bytes();
  co_return Result<void>{};
}

// Takes exactly `size` bytes from the stream into the open file, hashing them,
// and forces them to storage: two pieces off the stream, then both written
// in one job in the lane (meanwhile the stream's window keeps the next
// bytes coming). `after` runs in the job that forced the file to storage,
// once that succeeded.
template <class F>
Task<Result<std::uint64_t>> receive_data(const WriteJobs& jobs, proto::RecvStream& recv, WriteState* s,
                                         std::uint64_t size, F on_bytes, const std::function<void()>* after = nullptr) {
  auto piece_len = [](std::uint64_t left) { return static_cast<std::size_t>(std::min<std::uint64_t>(left, kTransferPiece)); };
  std::uint64_t remaining = size;
  do {
    for (auto& held : s->held) {
      const std::size_t n = piece_len(remaining);
      if (n == 0) break;
      LR_CO_TRY(co_await read_piece(recv, held, n, on_bytes));
      remaining -= n;
    }
    LR_CO_TRY(co_await write_pieces_blocking(jobs, recv, s, remaining == 0 ? after : nullptr, remaining == 0));
  } while (remaining > 0);
  co_return s->hasher.finalize();
}

// Opens a name in the folder for writing without following a link, and
// refuses anything but a regular file before it could block on a FIFO.
Result<UniqueFd> open_for_write(int dirfd, const std::string& name, int flags, int access = O_WRONLY) {
  UniqueFd fd(open_beneath(dirfd, name.c_str(), flags | access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666));
  if (!fd.valid()) return fail(Error::from_errno(errno));
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidInput, "不是普通文件，拒绝打开");
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Forces a folder's entries to storage, so that a digest is never reported
// for a rename that a crash could still undo.
Result<void> sync_folder(int dirfd) {
  UniqueFd folder(open_beneath(dirfd, ".", O_RDONLY | O_DIRECTORY));
  if (!folder.valid() || ::fsync(folder.get()) != 0) return fail(Error::from_errno(errno, "同步目录失败"));
  return {};
}

// Renames inside one folder and forces the folder to storage.
Result<void> rename_durably(int dirfd, const std::string& from, const std::string& to) {
  if (::renameat(dirfd, from.c_str(), dirfd, to.c_str()) != 0) return fail(Error::from_errno(errno));
  return sync_folder(dirfd);
}

// The longest name `dirfd`'s file system takes (255 where it does not say).
std::size_t name_limit(int dirfd) {
  long n = dirfd >= 0 ? ::fpathconf(dirfd, _PC_NAME_MAX) : -1;
  return n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), 255) : 255;
}

bool stored_chunk_intact(int fd, const UploadSessions::StoredChunk& c, std::vector<std::uint8_t>& buf) {
  if (!c.digest) return true;
  Xxh3Hasher hasher;
  for (std::uint64_t done = 0; done < c.length;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), c.length - done));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(c.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    hasher.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
  }
  return hasher.finalize() == *c.digest;
}

// Whether every stored chunk of the file still has the digest of the bytes
// received for it (one read of the file, in pieces). Chunks are checked on
// up to four threads: reading a large file back is the longest step of a
// commit, and the peer waits for it.
bool stored_chunks_intact(int fd, const std::vector<UploadSessions::StoredChunk>& chunks) {
  constexpr std::size_t kLanes = 4;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> intact{true};
  auto lane = [&] {
    std::vector<std::uint8_t> buf(kTransferPiece);
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= chunks.size() || !intact.load()) return;
      if (!stored_chunk_intact(fd, chunks[i], buf)) intact = false;
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t k = 1; k < std::min(kLanes, chunks.size()); ++k) {
      try {
        helpers.emplace_back(lane);
      } catch (const std::system_error&) {
        break;  // no thread to be had: the lanes there are do all of it
      }
    }
    lane();
  }
  return intact.load();
}

std::string random_temp_name() {
  auto bytes = random_array<8>();
  return "upload-" + to_hex(bytes);
}

// Replies are named before they are sent: g++ 12 mishandles braced
// temporaries inside a co_await expression.
Task<Result<void>> answer_error(proto::SendStream& send, std::string text) {
  const Response reply{Response::Error{std::move(text)}};
  co_return co_await proto::send_response_timed(send, reply);
}

Task<Result<void>> answer_digest(proto::SendStream& send, std::uint64_t digest) {
  const Response reply{Response::WriteDigest{digest}};
  co_return co_await proto::send_response_timed(send, reply);
}

// The folder of the target, as segments below its root.
std::vector<std::string> target_folder(const ResolvedPath& target) {
  return {target.below.begin(), target.below.empty() ? target.below.end() : target.below.end() - 1};
}

// Writes the open temporary file `fd`, named `temp` beside the target, into
// the record of upload temporaries for `owner`, before any byte goes into it.
Result<TempHold> record_temp(UploadTempRecord& record, const ResolvedPath& target, const std::string& temp, int fd,
                             const std::string& owner) {
  auto id = temp_file_id(fd);
  if (!id) return fail(Error::from_errno(errno, std::string(kTextTempRecordFailed)));
  return record.hold(TempPlace{target.root_path, target_folder(target), temp}, *id, owner);
}

// A single-stream upload's temporary file in the target's folder, already
// the folder owner's when it becomes the target.
Result<UniqueFd> create_single_temp(const ResolvedPath& target, const std::string& temp) {
  if (!target.dir.valid()) return fail(Error::from_errno(ENOENT, "创建上传临时文件失败"));
  if (target.name.empty()) return fail(Error::from_errno(EISDIR, "创建上传临时文件失败"));
  LR_TRY_ASSIGN(UniqueFd fd, context(open_for_write(target.dir.get(), temp, O_CREAT | O_EXCL), "创建上传临时文件失败"));
  give_to_owner(fd.get(), new_entry_owner(target.dir.get()));
  return fd;
}

// A single-stream upload's temporary file while it is at its name: it is
// recorded and held (so the sweep of leftovers leaves it alone), and however
// the upload ends without renaming it, it is removed.
struct SingleTemp {
  int dir = -1;
  FileId folder;
  std::string name;
  WriteState* state = nullptr;
  TempHold hold;

  bool held() const { return hold.held(); }
  // Blocking: closes the file and removes it (while it is still the file
  // made; a failed removal leaves it to the sweep).
  void remove() {
    state->fd = UniqueFd();
    if (!held()) return;
    if (unlink_if_same(dir, name, hold.id()) == 0) hold.forget();
    else hold.release();
  }
  // Renamed onto the target.
  void gone() { hold.forget(); }
  // The request removes the file in the lane; only a frame
  // destroyed without being resumed (its runtime gone) gets here with it.
  ~SingleTemp() { remove(); }
};

// `created` is the temporary file made in the job that resolved the path;
// its failure is answered after UploadState, as every receive failure is.
Task<Result<void>> serve_single(const WriteJobs& jobs, const proto::Request::Write& req, const ResolvedPath& target,
                                SingleTemp& temp, Result<UniqueFd>& created, proto::RecvStream& recv,
                                proto::SendStream& send) {
  SingleTemp* t = &temp;
  const std::string* name = &target.name;
  WriteState* state = temp.state;
  if (created) state->fd = std::move(*created);
  const Response state_reply{Response::UploadState{}};
  LR_CO_TRY(co_await proto::send_response_timed(send, state_reply));
  if (!created) co_return co_await answer_error(send, std::string(kTextReceiveFailed) + created.error().message());
  UploadFiles where;
  where.root = target.root_path;
  where.folder = target_folder(target);
  where.folder_id = temp.folder;
  // The commit runs in the job that forced the data to storage.
  Result<void> renamed = std::unexpected(Error(ErrorKind::Other, ""));
  std::function<void()> commit = [t, name, w = &where, out = &renamed] {
    t->state->fd = UniqueFd();
    // Only where the request names the target: not in a folder that was
    // moved away while the data arrived.
    if (auto same = open_upload_folder(*w); !same) {
      *out = fail(std::move(same).error());
      return;
    }
    if (::renameat(t->dir, t->name.c_str(), t->dir, name->c_str()) != 0) {
      *out = fail(Error::from_errno(errno));
      return;
    }
    t->gone();
    *out = sync_folder(t->dir);
  };
  Result<std::uint64_t> digest = co_await receive_data(jobs, recv, state, req.size, [] {}, &commit);
  if (!digest) {
    (void)co_await run_in_lane(jobs.lane, jobs.cleanup, [t] { t->remove(); });
    co_return co_await answer_error(send, std::string(kTextReceiveFailed) + digest.error().message());
  }
  if (!renamed) {
    // Nobody could use the file any more: the next attempt makes its own.
    (void)co_await run_in_lane(jobs.lane, jobs.cleanup, [t] { t->remove(); });
    co_return co_await answer_error(send, std::string(kTextCommitFailed) + renamed.error().text());
  }
  co_return co_await answer_digest(send, *digest);
}

Task<Result<void>> serve_chunk(const WriteJobs& jobs, const proto::Request::Write& req, ResolvedPath target,
                               std::shared_ptr<UploadSessions> sessions, UploadTempRecord& record,
                               const std::string& requester, proto::RecvStream& recv, proto::SendStream& send) {
  const proto::ChunkMeta& meta = *req.chunk;
  // This request's own folder: every file operation of this chunk goes
  // through it, and the session holds only a way to find it again.
  const UniqueFd dir_owner = std::move(target.dir);
  const UniqueFd* dir = &dir_owner;
  UploadFiles files;
  files.target_name = target.name;
  files.temp_name = chunk_temp_name(target.name, meta.upload_id, name_limit(dir->get()));
  files.target_path = target.path;
  files.temp_path = std::filesystem::path(target.parent) / files.temp_name;
  files.root = target.root_path;
  files.folder = target_folder(target);
  if (auto id = file_id(dir->get())) files.folder_id = *id;
  const std::string temp_shown = files.temp_path.string();
  // This request's claim on the recorded temporary file, taken before any
  // byte is written into it.
  TempHold hold;
  TempHold* held = &hold;
  UploadTempRecord* temps = &record;
  const ResolvedPath* where = &target;

  // The link check, the registration and the creation of the shared
  // temporary file (never truncated: other chunks may already be in it).
  UploadFiles* f = &files;
  UploadSessions* table = sessions.get();
  const proto::Request::Write* w = &req;
  const std::string* shown = &temp_shown;
  const std::string* owner = &requester;
  auto laned = co_await run_in_lane(jobs.lane, jobs.later,
                                    [f, dir, table, w, shown, owner, held, temps, where]() -> Result<Result<void>> {
    const UploadFiles& files = *f;
    const proto::ChunkMeta& meta = *w->chunk;
    if (!dir->valid() || files.target_name.empty()) {
      return fail(Error::from_errno(dir->valid() ? EISDIR : ENOENT, fmt::format("创建上传临时文件 {}", *shown)));
    }
    auto checked = check_path_component(dir->get(), files.temp_name);
    if (!checked && checked.error().kind == PathError::Kind::UnsafeLink) return fail(checked.error().to_error());
    if (!checked) return Result<void>(fail(checked.error().to_error()));
    auto registered = table->register_upload_chunk(meta, files, w->offset, w->size, *owner);
    if (!registered) return Result<void>(std::unexpected(std::move(registered).error()));
    LR_TRY_ASSIGN(UniqueFd temp, context(open_for_write(dir->get(), files.temp_name, O_CREAT),
                                         fmt::format("创建上传临时文件 {}", *shown)));
    // Made now, or by an earlier chunk and given away since. What else the
    // folder's owner put under the name (another user's file linked or moved
    // in) is neither given away nor written into.
    if (!give_made_to_owner(temp.get(), new_entry_owner(dir->get())))
      return Result<void>(fail(ErrorKind::InvalidData, std::string(kTextUploadTempChanged)));
    f->temp_id = temp_file_id(temp.get());
    auto recorded = record_temp(*temps, *where, files.temp_name, temp.get(), *owner);
    if (!recorded) return Result<void>(std::unexpected(std::move(recorded).error()));
    *held = std::move(*recorded);
    return Result<void>{};
  });
  if (!laned && !laned.error().is(ErrorKind::Cancelled)) co_return co_await answer_error(send, laned.error().text());
  auto prepared = flat(std::move(laned));
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  if (!*prepared) co_return co_await answer_error(send, prepared->error().text());
  // The session keeps the file however this chunk ends: it can be sent again.
  sessions->keep_temp_hold(meta.upload_id, hold);

  // Chunks stored into a file that was removed or replaced since are not
  // reported: the peer sends them again.
  const Response state_reply{Response::UploadState{files.temp_id
                                                       ? sessions->finished_upload_chunks(meta.upload_id, *files.temp_id)
                                                       : sessions->finished_upload_chunks(meta.upload_id)}};
  LR_CO_TRY(co_await proto::send_response_timed(send, state_reply));

  auto state_owner = std::make_unique<WriteState>();
  WriteState* state = state_owner.get();
  auto opened = flat(co_await run_in_lane(jobs.lane, jobs.later, [f, dir, w, shown, held, temps, where, owner]() -> Result<UniqueFd> {
    LR_TRY_ASSIGN(UniqueFd fd, context(open_for_write(dir->get(), f->temp_name, 0),
                                       fmt::format("打开上传临时文件 {}", *shown)));
    if (!give_made_to_owner(fd.get(), new_entry_owner(dir->get())))
      return fail(ErrorKind::InvalidData, std::string(kTextUploadTempChanged));
    f->temp_id = temp_file_id(fd.get());
    // Replaced since it was made: the file written into is recorded too.
    if (!f->temp_id || f->temp_id != held->id()) {
      LR_TRY_ASSIGN(*held, record_temp(*temps, *where, f->temp_name, fd.get(), *owner));
    }
    if (::lseek(fd.get(), static_cast<off_t>(w->offset), SEEK_SET) < 0) {
      return fail(Error::from_errno(errno, fmt::format("定位块写入位置 {}（临时文件 {}）", w->offset, *shown)));
    }
    return fd;
  }));
  Result<std::uint64_t> digest = std::unexpected(Error(ErrorKind::Other, ""));
  if (opened) {
    sessions->keep_temp_hold(meta.upload_id, hold);
    state->fd = std::move(*opened);
    state->at = req.offset;
    // Bytes still arriving keep the session from looking idle.
    digest = co_await receive_data(jobs, recv, state, req.size,
                                   [table, &meta] { table->touch_upload_session(meta.upload_id); });
  } else {
    digest = std::unexpected(std::move(opened).error());
  }
  (void)co_await run_in_lane(jobs.lane, jobs.cleanup, [state] { state->fd = UniqueFd(); });
  if (!digest) co_return co_await answer_error(send, std::string(kTextChunkReceiveFailed) + digest.error().message());

  const proto::ChunkMeta* m = &meta;
  const std::uint64_t stored = *digest;
  // A chunk whose bytes are stored is recorded, and a commit it completes
  // made, however long they wait for the lane.
  auto recorded = co_await run_in_lane(jobs.lane, jobs.cleanup, [table, m, f, owner, stored] {
    return table->complete_upload_chunk(*m, *f, *owner, stored);
  });
  if (!recorded) co_return std::unexpected(std::move(recorded).error());
  auto& outcome = *recorded;
  if (std::holds_alternative<UploadSessions::Conflict>(outcome)) {
    (void)co_await run_in_lane(jobs.lane, jobs.cleanup, [table, m] { table->drop_upload_session(m->upload_id); });
    co_return co_await answer_error(send, std::string(kTextUploadIdReused));
  }
  if (auto* done = std::get_if<UploadSessions::Complete>(&outcome)) {
    // The commit lands where the request names the target, in the folder
    // the chunks were written to, or fails: the path is walked again and
    // must still lead to that folder. The temporary file may hold bytes past
    // the end from an earlier upload under the same id; they are cut off
    // before the file becomes the target.
    // Before it replaces the target, the file must still be the one the
    // chunks went into and hold the bytes they brought: a copy changed or
    // cut under the session is dropped and the old target stays.
    const UploadSessions::Complete* finished = done;
    bool temp_changed = false;
    bool* changed_flag = &temp_changed;
    auto committed = flat(co_await run_in_lane(jobs.lane, jobs.cleanup, [finished, changed_flag, total = meta.total]() -> Result<void> {
      const UploadFiles& f = finished->files;
      LR_TRY_ASSIGN(UniqueFd folder, open_upload_folder(f));
      LR_TRY_ASSIGN(UniqueFd fd, open_for_write(folder.get(), f.temp_name, 0, O_RDWR));
      if (::ftruncate(fd.get(), static_cast<off_t>(total)) != 0 || ::fsync(fd.get()) != 0) {
        return fail(Error::from_errno(errno));
      }
      if ((f.temp_id && temp_file_id(fd.get()) != f.temp_id) || !stored_chunks_intact(fd.get(), finished->chunks)) {
        *changed_flag = true;
        (void)::unlinkat(folder.get(), f.temp_name.c_str(), 0);
        return fail(ErrorKind::InvalidData, std::string(kTextUploadTempChanged));
      }
      return rename_durably(folder.get(), f.temp_name, f.target_name);
    }));
    // Renamed or removed: no longer a temporary. A failed rename leaves the
    // file to the sweep once this request lets go of it.
    if (committed || temp_changed) done->hold.forget();
    if (!committed && temp_changed) co_return co_await answer_error(send, std::string(kTextUploadTempChanged));
    if (!committed) co_return co_await answer_error(send, std::string(kTextCommitFailed) + committed.error().text());
  }
  co_return co_await answer_digest(send, *digest);
}

}  // namespace

std::string chunk_temp_name(std::string_view target_name, std::string_view upload_id, std::size_t name_max) {
  const std::string suffix = ".upload-p" + to_hex(blake3_256(upload_id));
  // As much of the target's name as fits, cut between characters.
  std::size_t keep = std::min(target_name.size(), name_max > suffix.size() ? name_max - suffix.size() : 0);
  while (keep > 0 && keep < target_name.size() && (static_cast<unsigned char>(target_name[keep]) & 0xC0) == 0x80)
    --keep;
  return std::string(target_name.substr(0, keep)) + suffix;
}

Task<void> sweep_stale_uploads(std::shared_ptr<const FileServiceContext> ctx) {
  const FileServiceContext* c = ctx.get();
  const std::size_t removed = co_await spawn_blocking([c] { return c->upload_temps->sweep(sweep_roots(*c)); });
  if (removed > 0) server_log()->info("已清理 {} 个遗留的上传临时文件", removed);
}

Task<Result<void>> serve_write(proto::Request::Write req, std::shared_ptr<const FileServiceContext> ctx,
                               std::shared_ptr<UploadSessions> sessions, std::string requester,
                               proto::RecvStream& recv, proto::SendStream& send) {
  // The path is resolved, the request checked and a single-stream upload's
  // temporary file made in one job.
  struct Start {
    PathResult<ResolvedPath> resolved;
    Result<void> checked;
    std::string temp_name;
    FileId folder;
    Result<UniqueFd> created = UniqueFd();
    TempHold hold;
  };
  const WriteJobs jobs{ctx->lanes->transfer, LaneJob{requester, req.path}};
  auto laned = co_await run_in_lane(jobs.lane, jobs.first, [c = ctx.get(), r = &req, owner = &requester]() -> Start {
    Start out{resolve_request_path(*c, r->path), {}, {}, {}, UniqueFd(), {}};
    if (!out.resolved) return out;
    out.checked = proto::check_write(*r);
    if (!out.checked || r->chunk) return out;
    out.temp_name = random_temp_name();
    if (out.resolved->dir.valid()) out.folder = file_id(out.resolved->dir.get()).value_or(FileId{});
    out.created = create_single_temp(*out.resolved, out.temp_name);
    if (!out.created) return out;
    auto recorded = record_temp(*c->upload_temps, *out.resolved, out.temp_name, out.created->get(), *owner);
    if (recorded) {
      out.hold = std::move(*recorded);
    } else {
      // Never written to, and nobody else's: the name was made exclusively.
      (void)::unlinkat(out.resolved->dir.get(), out.temp_name.c_str(), 0);
      out.created = std::unexpected(std::move(recorded).error());
    }
    return out;
  });
  // A lane that cannot take the Write refuses it in words; an aborted stream
  // ends unanswered.
  if (!laned && laned.error().is(ErrorKind::Cancelled)) co_return std::unexpected(std::move(laned).error());
  if (!laned) co_return co_await answer_error(send, laned.error().text());
  Start& start = *laned;
  if (!start.resolved) co_return co_await answer_error(send, start.resolved.error().message());
  if (!start.checked) co_return co_await answer_error(send, start.checked.error().text());
  ResolvedPath& resolved = *start.resolved;
  // Now and then, files of uploads that nobody holds any more go.
  if (req.chunk) {
    if (ctx->upload_temps->claim_periodic_sweep()) spawn(co_await asio::this_coro::executor, sweep_stale_uploads(ctx));
    co_return co_await serve_chunk(jobs, req, std::move(resolved), std::move(sessions), *ctx->upload_temps, requester,
                                   recv, send);
  }
  // The temporary file's guard comes before any wait: an aborted task
  // stops at its next one, even where that is the start of a coroutine.
  auto state_owner = std::make_unique<WriteState>();
  SingleTemp temp{resolved.dir.get(), start.folder, std::move(start.temp_name), state_owner.get(),
                  std::move(start.hold)};
  std::exception_ptr aborted;
  Result<void> served;
  try {
    if (ctx->upload_temps->claim_periodic_sweep())
      spawn(co_await asio::this_coro::executor, sweep_stale_uploads(ctx));
    served = co_await serve_single(jobs, req, resolved, temp, start.created, recv, send);
  } catch (...) {
    aborted = std::current_exception();
  }
  // An aborted request (the connection ended) still waits for the removal:
  // its cancellation would otherwise end this wait too.
  if (temp.held() || temp.state->fd.valid()) {
    co_await asio::this_coro::reset_cancellation_state();
    SingleTemp* t = &temp;
    (void)co_await run_in_lane(jobs.lane, jobs.cleanup, [t] { t->remove(); });
  }
  if (aborted) std::rethrow_exception(aborted);
  co_return served;
}

}  // namespace linkrill::server
