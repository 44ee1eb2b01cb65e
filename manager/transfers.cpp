/*
 * Turns the page's upload and download requests into background tasks. Each command draws an id,
 * takes the sessions from the connection slot, makes its checks and registers the transfer, then
 * spawns a file or folder task and answers the id. The registration moves into the task, so
 * client, cancel flag and registry entry live as long as the task does. The registry is the shared
 * state: cancelling sets a flag found there, and the running transfer holds the same flag. Both
 * kinds of task end through one closing step, which drops the entry and sends the last event.
 */
#include "manager/transfers.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "manager/connection.hpp"
#include "net/client/download.hpp"
#include "net/client/folder_transfer.hpp"
#include "net/client/upload.hpp"

namespace ferrant_gui {

namespace fs = std::filesystem;
using linkrill::Task;
using linkrill::platform::Shell;
using namespace linkrill::client;

nlohmann::json progress_json(const TransferProgress& p) {
  return {{"id", p.id},
          {"kind", p.kind},
          {"name", p.name},
          {"done", p.done},
          {"total", p.total},
          {"finished", p.finished},
          {"error", p.error ? nlohmann::json(*p.error) : nlohmann::json(nullptr)},
          {"file_idx", p.file_idx},
          {"file_total", p.file_total}};
}

void TransferGuard::release() {
  // Emptying map_ first makes a second call do nothing: finish() releases early and the destructor
  // calls this again. A moved-from guard has a null map too, so only the final holder erases the
  // id.
  if (auto map = std::exchange(map_, nullptr)) map->with([this](auto& m) { m.erase(id_); });
}

std::expected<TransferRegistration, std::string> register_transfer(AppState& state, uint64_t id, Session primary,
                                                                   std::optional<Session> standby) {
  // The client is built before the map is touched, so a failure here leaves no entry behind.
  auto client = build_transfer_client(std::move(primary), std::move(standby));
  if (!client) return std::unexpected(client.error().message());
  // Map and task share this flag. The task's copy keeps it alive after the entry is erased.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  state.transfers->with([&](auto& m) { m.insert_or_assign(id, flag); });
  return TransferRegistration{std::move(*client), std::move(flag), TransferGuard(state.transfers, id)};
}

// Only raises the flag; the entry stays until the task ends. A second cancel of a running transfer
// therefore also returns true, and false comes once finish() has released the id.
bool cancel_transfer(AppState& state, uint64_t id) {
  return state.transfers->with([id](auto& m) {
    auto it = m.find(id);
    if (it == m.end()) return false;
    it->second->store(true);
    return true;
  });
}

namespace {

const char* kind_text(bool upload) { return upload ? "upload" : "download"; }

TransferProgress event(uint64_t id, std::string kind, std::string name) {
  TransferProgress p;
  p.id = id;
  p.kind = std::move(kind);
  p.name = std::move(name);
  return p;
}

void emit(Shell* shell, const TransferProgress& p) { shell->emit(kTransferEvent, progress_json(p)); }

// The last event: the id has left the registry before it is sent.
void finish(Shell* shell, TransferRegistration& reg, TransferProgress p, const linkrill::Result<std::string>& outcome) {
  reg.guard.release();
  p.finished = true;
  p.file_idx = p.file_total = 0;
  // The final counts are markers, not bytes: 1 of 1 when the transfer ran to its end, 0 of 0 when
  // it failed or was cancelled.
  if (outcome) {
    p.done = p.total = 1;
    // A text on a successful outcome comes from a folder that completed with some files failed:
    // the event then carries 1 of 1 together with an error.
    if (!outcome->empty()) p.error = *outcome;
  } else {
    p.done = p.total = 0;
    p.error = outcome.error().message();
  }
  emit(shell, p);
}

Task<void> file_task(Shell* shell, TransferRegistration reg, uint64_t id, bool upload, std::string name,
                     std::string local, std::string remote, TransferTiming timing) {
  // Each progress event starts as a copy of this base, so only the byte counts differ between
  // them.
  TransferProgress base = event(id, kind_text(upload), name);
  ProgressFn progress = [shell, base](uint64_t done, uint64_t total) {
    TransferProgress p = base;
    p.done = done;
    p.total = total;
    emit(shell, p);
  };
  // Arguments are named, never temporaries inside a co_await: g++ 12
  // destroys those twice.
  fs::path path(local);
  linkrill::Result<linkrill::proto::EntryMeta> r;
  if (upload) {
    r = co_await upload_file(reg.client, std::move(path), remote, progress, reg.cancel, timing);
  } else if (const auto slash = remote.rfind('/');
             remote.find("\xEF\xBF\xBD", slash == std::string::npos ? 0 : slash) != std::string::npos) {
    // The server lists bytes that are not text as U+FFFD: that name does not
    // lead back to the file.
    r = linkrill::fail(linkrill::ErrorKind::InvalidInput, std::string(kTextNotTextNameSkipped));
  } else {
    r = co_await download_file(reg.client, remote, std::move(path), progress, reg.cancel, timing);
  }
  linkrill::Result<std::string> outcome = std::string();
  if (!r) outcome = std::unexpected(r.error());
  finish(shell, reg, base, outcome);
}

// The name events show: the root name, then "{root}/{file}" per file,
// with that file's place in the list, which its progress events carry too.
struct CurrentName {
  // Guards the three fields below as one set, so that a progress event cannot pair one file's name
  // with another file's place.
  std::mutex mutex;
  std::string text;
  uint64_t idx = 0;
  uint64_t total = 0;
};

Task<void> folder_task(Shell* shell, TransferRegistration reg, uint64_t id, bool upload, std::string root,
                       std::string local, std::string remote, FolderOptions options) {
  auto current = std::make_shared<CurrentName>();
  // Progress that arrives before the first file is announced shows the root name.
  current->text = root;
  const std::string kind = kind_text(upload);
  // Announces a file with done and total left at 0, and records it as the current one for the
  // progress events that follow.
  FileFn on_file = [shell, current, id, kind, root](const std::string& path, std::size_t i, std::size_t n) {
    TransferProgress p = event(id, kind, fmt::format("{}/{}", root, path));
    p.file_idx = i;
    p.file_total = n;
    {
      std::lock_guard g(current->mutex);
      current->text = p.name;
      current->idx = p.file_idx;
      current->total = p.file_total;
    }
    // Sent after the lock is released, so the shell's work does not hold up the other callback.
    emit(shell, p);
  };
  ProgressFn on_progress = [shell, current, id, kind](uint64_t done, uint64_t total) {
    // The name stays empty until it is filled in under the lock with the file announced last.
    TransferProgress p = event(id, kind, {});
    p.done = done;
    p.total = total;
    {
      std::lock_guard g(current->mutex);
      p.name = current->text;
      p.file_idx = current->idx;
      p.file_total = current->total;
    }
    emit(shell, p);
  };
  fs::path path(local);
  linkrill::Result<FailureList> r;
  if (upload) {
    r = co_await upload_folder(reg.client, std::move(path), remote, on_file, on_progress, reg.cancel, options);
  } else {
    r = co_await download_folder(reg.client, remote, std::move(path), on_file, on_progress, reg.cancel, options);
  }
  // Three endings: an error fails the whole transfer, a non-empty failure list becomes a summary
  // on a completed one, and an empty text means plain success.
  linkrill::Result<std::string> outcome = std::string();
  if (!r) outcome = std::unexpected(r.error());
  else if (!r->empty()) outcome = summarize_failures(*r);
  finish(shell, reg, event(id, kind, root), outcome);
}

// "docs/a.txt" gives "a.txt", a path without a slash is returned whole, and one ending in a slash
// gives an empty name.
std::string after_last_slash(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A started transfer answers its id: the page holds it by that id (its
// cancel, its final event) before the transfer has sent any event.
CommandResult started(uint64_t id) { return nlohmann::ordered_json(id); }

// Sessions of the slot for a new transfer of generation `expected` (any
// generation when unset).
std::expected<CurrentSessions, std::string> sessions_for(AppState& state, std::optional<uint64_t> expected) {
  auto current = current_session(state);
  if (!current) return std::unexpected(current.error().message());
  // A download made for generation 4 is refused once the slot holds 5, since its remote path was
  // chosen on another connection. Uploads pass no generation and take whatever is current.
  if (expected && *expected != current->generation) return std::unexpected(std::string(kGenerationChanged));
  return std::move(*current);
}

CommandResult start_folder(App& app, Shell& shell, uint64_t id, CurrentSessions sessions, bool upload,
                           std::string root, std::string local, std::string remote, bool overwrite) {
  // Registered before the spawn, so a cancel sent as soon as the page has the id finds the entry.
  auto reg = register_transfer(app.state, id, std::move(sessions.primary), std::move(sessions.standby));
  if (!reg) return std::unexpected(reg.error());
  FolderOptions options;
  options.timing = connect_timing(app).transfers;
  options.overwrite = overwrite;
  linkrill::spawn(app.executor, folder_task(&shell, std::move(*reg), id, upload, std::move(root), std::move(local),
                                            std::move(remote), options));
  return started(id);
}

}  // namespace

Task<CommandResult> upload_command(App& app, Shell& shell, std::string local, std::string remote) {
  // Drawn before any check, so a refused call uses up its number and leaves a gap in the ids.
  const uint64_t id = app.state.next_transfer_id.fetch_add(1);
  // Taken before the wait on the disk: the transfer keeps these sessions even if the slot changes
  // meanwhile.
  auto sessions = sessions_for(app.state, std::nullopt);
  if (!sessions) co_return std::unexpected(sessions.error());
  // Local paths are looked at on the pool: a hung disk holds this command,
  // never the network thread.
  const std::string* path = &local;
  // Any stat failure gives nullopt and is reported as a missing file. stat follows links, so a
  // link to a folder starts a folder upload. The job reads the path through a pointer into this
  // coroutine's frame, which must outlive it.
  auto look = [path]() -> std::optional<bool> {
    struct ::stat st {};
    if (::stat(path->c_str(), &st) != 0) return std::nullopt;
    return S_ISDIR(st.st_mode);
  };
  const std::optional<bool> is_dir = co_await linkrill::spawn_blocking(std::move(look));
  if (!is_dir) co_return std::unexpected(std::string(kLocalMissing));
  if (*is_dir)
    co_return start_folder(app, shell, id, std::move(*sessions), true, upload_root_name(local), local, remote, false);
  auto reg = register_transfer(app.state, id, std::move(sessions->primary), std::move(sessions->standby));
  if (!reg) co_return std::unexpected(reg.error());
  // The events show the last part of the remote path, not the local file's name.
  linkrill::spawn(app.executor, file_task(&shell, std::move(*reg), id, true, after_last_slash(remote), local, remote,
                                          connect_timing(app).transfers));
  co_return started(id);
}

Task<CommandResult> download_command(App& app, Shell& shell, std::string remote, std::string save_path,
                                     uint64_t expected_generation, bool overwrite) {
  const uint64_t id = app.state.next_transfer_id.fetch_add(1);
  auto sessions = sessions_for(app.state, expected_generation);
  if (!sessions) co_return std::unexpected(sessions.error());
  if (!overwrite) {
    const std::string* path = &save_path;
    auto look = [path] {
      struct ::stat st {};
      // lstat does not follow links, so even a dangling link at the target counts as an existing
      // file.
      return ::lstat(path->c_str(), &st) == 0;
    };
    if (co_await linkrill::spawn_blocking(std::move(look)))
      co_return std::unexpected(fmt::format(fmt::runtime(kLocalExists), save_path));
  }
  // Checked before registering, so an unusable target name is the command's own answer and no
  // event is sent.
  if (auto room = check_download_target(save_path); !room) co_return std::unexpected(room.error().message());
  auto reg = register_transfer(app.state, id, std::move(sessions->primary), std::move(sessions->standby));
  if (!reg) co_return std::unexpected(reg.error());
  linkrill::spawn(app.executor, file_task(&shell, std::move(*reg), id, false, after_last_slash(remote), save_path,
                                          remote, connect_timing(app).transfers));
  co_return started(id);
}

// Does not look at the local folder first, so unlike upload_command it never answers
// kLocalMissing.
CommandResult upload_dir_command(App& app, Shell& shell, const std::string& local_dir, const std::string& remote_dir) {
  const uint64_t id = app.state.next_transfer_id.fetch_add(1);
  auto sessions = sessions_for(app.state, std::nullopt);
  if (!sessions) return std::unexpected(sessions.error());
  return start_folder(app, shell, id, std::move(*sessions), true, upload_root_name(local_dir), local_dir, remote_dir,
                      false);
}

CommandResult download_dir_command(App& app, Shell& shell, const std::string& remote_dir, const std::string& save_dir,
                                   uint64_t expected_generation, bool overwrite) {
  const uint64_t id = app.state.next_transfer_id.fetch_add(1);
  auto sessions = sessions_for(app.state, expected_generation);
  if (!sessions) return std::unexpected(sessions.error());
  // A root named ".." would put the copy beside the chosen folder.
  auto root = download_root_name(remote_dir);
  if (!root) return std::unexpected(root.error().message());
  // "docs/src" saved to "save" lands in "save/src". "docs/src/" has an empty root, so its contents
  // go straight into "save" and the final event's name is empty.
  const fs::path local = root->empty() ? fs::path(save_dir) : fs::path(save_dir) / *root;
  return start_folder(app, shell, id, std::move(*sessions), false, *root, local.string(), remote_dir, overwrite);
}

}  // namespace ferrant_gui
