/*
 * Turns the service's status record into JSON and back, keeps it in the data folder, and runs the
 * two loops that refresh it. The file functions first open the folder and then work through that
 * one descriptor, so a read and the write that follows it act on the same folder. The loops share
 * one locked record and hold its lock during the file write, which runs on a blocking thread. The
 * write time is stamped on a copy, so the shared record does not carry it.
 */
#include "server/state/status.hpp"
#include "net/common/runtime.hpp"
#include "server/state/status_tasks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "net/common/json.hpp"
#include "server/state/folder.hpp"
#include "server/state/text.hpp"

namespace corbel_gui::status {

using linkrill::json;
using linkrill::Task;

namespace {

// A record of eleven short fields; a file far larger is not one.
constexpr std::size_t kMaxStatusBytes = 1024 * 1024;

// The parser addresses fields by their position here, so f[5] is "error" and f[9] is "boot_id".
// Reordering or inserting a name means changing those indices and the list of required ones too.
constexpr std::array<std::string_view, 11> kFields{"phase",   "fingerprint", "online",        "mounts",
                                                   "demux_port", "error",   "version",       "updated_at",
                                                   "network_epoch", "boot_id", "process_id"};

// Races one period's sleep against the stop; true when the loop goes on.
Task<bool> wait_period(std::chrono::nanoseconds period, const ShutdownWait& shutdown) {
  using namespace asio::experimental::awaitable_operators;
  // The operator ends the wait with the first side to finish, and the variant's index tells which:
  // 0 is the sleep, 1 the stop. A sleep that ends with an error stops the loop as well.
  auto r = co_await (linkrill::sleep_for(period) || shutdown());
  co_return r.index() == 0 && std::get<0>(r).has_value();
}

// The same, ended early by a change of the flag after epoch `seen`.
Task<bool> wait_period_or_change(std::chrono::nanoseconds period, const ShutdownWait& shutdown, OnlineFlag& online,
                                 uint64_t seen) {
  using namespace asio::experimental::awaitable_operators;
  // Index 0 is the period, 1 the flag, 2 the stop. The first two lead to another round only if
  // they ended without an error.
  auto r = co_await (linkrill::sleep_for(period) || online.changed_since(seen) || shutdown());
  if (r.index() == 0) co_return std::get<0>(r).has_value();
  if (r.index() == 1) co_return std::get<1>(r).has_value();
  co_return false;
}

}  // namespace

std::string service_status_to_json(const ServiceStatusData& s) {
  // Ordered, because the plain json type would sort the keys by name; the assignments below
  // therefore fix the order in the file.
  nlohmann::ordered_json o;
  o["phase"] = s.phase;
  o["fingerprint"] = s.fingerprint;
  o["online"] = s.online;
  o["mounts"] = s.mounts;
  o["demux_port"] = s.demux_port;
  o["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  o["version"] = s.version;
  o["updated_at"] = s.updated_at;
  o["network_epoch"] = s.network_epoch;
  o["boot_id"] = s.boot_id;
  o["process_id"] = s.process_id;
  // The -1 gives one compact line, and false leaves non-ASCII text as UTF-8. With the replace
  // handler an invalid byte in a string becomes U+FFFD; the default handler would throw.
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<ServiceStatusData> parse_service_status(std::string_view text) {
  LR_TRY_ASSIGN(auto doc, linkrill::parse_json_document(text));
  LR_TRY_ASSIGN(auto f, linkrill::json_record_fields(doc.root(), kFields, {.name = "struct ServiceStatusData"}, &doc));
  // The positions left out are 5, 8, 9 and 10, the optional fields. The check runs before the
  // required pointers are dereferenced below, and the first missing field in record order is the
  // one reported.
  for (std::size_t required : {0, 1, 2, 3, 4, 6, 7})
    if (f[required] == nullptr) return std::unexpected(linkrill::json_missing_field(kFields[required]));
  ServiceStatusData s;
  LR_TRY_ASSIGN(s.phase, linkrill::json_string(*f[0], &doc));
  LR_TRY_ASSIGN(s.fingerprint, linkrill::json_string(*f[1], &doc));
  LR_TRY_ASSIGN(s.online, linkrill::json_bool(*f[2], &doc));
  LR_TRY_ASSIGN(s.mounts, linkrill::json_string_array(*f[3], &doc));
  LR_TRY_ASSIGN(s.demux_port, linkrill::json_u16(*f[4], &doc));
  // Null counts as absent for this field alone. The other optional fields go to their typed
  // readers whenever the key is present, so a null there fails the whole record; an absent one
  // keeps its default.
  if (f[5] != nullptr && !f[5]->is_null()) {
    LR_TRY_ASSIGN(s.error, linkrill::json_string(*f[5], &doc));
  }
  LR_TRY_ASSIGN(s.version, linkrill::json_string(*f[6], &doc));
  LR_TRY_ASSIGN(s.updated_at, linkrill::json_u64(*f[7], &doc));
  if (f[8] != nullptr) {
    LR_TRY_ASSIGN(s.network_epoch, linkrill::json_u64(*f[8], &doc));
  }
  if (f[9] != nullptr) {
    LR_TRY_ASSIGN(s.boot_id, linkrill::json_string(*f[9], &doc));
  }
  if (f[10] != nullptr) {
    LR_TRY_ASSIGN(s.process_id, linkrill::json_u32(*f[10], &doc));
  }
  return s;
}

namespace {

void write_status_at(int dirfd, const ServiceStatusData& status, const linkrill::Clock& clock) {
  // The caller's record may be the shared one, seen through a const reference, so the stamp goes
  // on a copy.
  ServiceStatusData copy = status;
  copy.updated_at = clock.unix_seconds();
  // The window reads it as an ordinary user, whatever our umask.
  (void)folder::replace_file_at(dirfd, kStatusFileName, service_status_to_json(copy), 0644, false);
}

std::optional<ServiceStatusData> read_status_at(int dirfd, const std::filesystem::path& data_dir) {
  auto text = folder::read_file_at(dirfd, kStatusFileName, kMaxStatusBytes, data_dir / kStatusFileName);
  if (!text) return std::nullopt;
  auto status = parse_service_status(*text);
  if (!status) return std::nullopt;
  return std::move(*status);
}

}  // namespace

Result<void> write_service_status(const std::filesystem::path& data_dir, const ServiceStatusData& status,
                                  const linkrill::Clock& clock) {
  // The folder handle lives until the write is done. A folder that does not open skips the write,
  // and the result is success either way, so a caller cannot learn from it whether the file
  // changed.
  if (auto dir = folder::open_data_folder(data_dir)) write_status_at(dir->get(), status, clock);
  return {};
}

std::optional<ServiceStatusData> read_service_status(const std::filesystem::path& data_dir) {
  auto dir = folder::open_data_folder(data_dir);
  if (!dir) return std::nullopt;
  return read_status_at(dir->get(), data_dir);
}

void mark_status_error(const std::filesystem::path& data_dir, std::string_view text, const linkrill::Clock& clock) {
  // Nothing goes into a folder that another user could change.
  auto dir = folder::open_data_folder(data_dir);
  if (!dir) return;
  // With no readable record the error is still published, on top of a default record whose
  // fingerprint and version are empty.
  ServiceStatusData status = read_status_at(dir->get(), data_dir).value_or(ServiceStatusData{});
  status.phase = kPhaseError;
  status.online = false;
  status.error = std::string(text);
  write_status_at(dir->get(), status, clock);
}

void mark_status_removed(const std::filesystem::path& data_dir, const linkrill::Clock& clock) {
  auto dir = folder::open_data_folder(data_dir);
  if (!dir) return;
  auto status = read_status_at(dir->get(), data_dir);
  // Unlike an error, a removal is not worth a new file: without a record there is nothing to
  // correct.
  if (!status) return;
  status->phase = kPhaseOffline;
  status->online = false;
  status->process_id = 0;
  status->demux_port = 0;
  write_status_at(dir->get(), *status, clock);
}

Task<void> status_heartbeat_task(SharedStatus status, std::filesystem::path data_dir, ShutdownWait shutdown,
                                 StatusTimings timings, std::shared_ptr<const linkrill::Clock> clock) {
  // The wait comes first, so the first beat is one period after the start and a stop writes
  // nothing more.
  while (co_await wait_period(timings.period, shutdown)) {
    // File work stays off the network threads; the lock keeps the core's
    // and the monitor's writes in order.
    co_await linkrill::spawn_blocking([&] {
      status->with([&](const ServiceStatusData& s) { (void)write_service_status(data_dir, s, *clock); });
    });
  }
}

Task<void> status_monitor_task(std::vector<std::string> mounts, std::filesystem::path data_dir,
                               std::shared_ptr<OnlineFlag> online, LocalPort local_port, SharedStatus status,
                               ShutdownWait shutdown, StatusTimings timings,
                               std::shared_ptr<const linkrill::Clock> clock) {
  // Declared outside the loop because the condition at its end uses it, out of reach of names
  // declared in the body.
  uint64_t seen = 0;
  do {
    // Read before the flag: a change after it ends the wait below at once.
    seen = online->epoch();
    const bool is_online = online->load();
    // Port 0 stands for both an empty callback and a port that is not known yet.
    const uint16_t port = local_port ? local_port().value_or(0) : 0;
    co_await linkrill::spawn_blocking([&] {
      // These five fields are overwritten in each round, so an error text set elsewhere in the
      // shared record lasts only until the next one. Fingerprint, version, epoch, boot id and
      // process id stay as the core left them. Changing and writing under one lock keeps the
      // heartbeat from publishing a half-changed record.
      status->with([&](ServiceStatusData& s) {
        s.phase = is_online ? kPhaseOnline : kPhaseOffline;
        s.online = is_online;
        s.mounts = mounts;
        s.demux_port = port;
        s.error = is_online ? std::nullopt : std::optional<std::string>(kTextOffline);
        (void)write_service_status(data_dir, s, *clock);
      });
    });
  } while (co_await wait_period_or_change(timings.period, shutdown, *online, seen));
}

}  // namespace corbel_gui::status
