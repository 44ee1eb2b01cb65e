/*
 * Builds the payloads for update events and runs one delayed release check in the background.
 */
#include "platform/updater/notifier.hpp"

#include <nlohmann/json.hpp>

#include "net/common/tasks.hpp"

namespace linkrill::platform::updater {

nlohmann::ordered_json notes_json(const UpdateNotes& notes) {
  nlohmann::ordered_json j;
  j["version"] = notes.version;
  // An explicit null keeps the key present when there are no notes.
  j["notes"] = notes.notes ? nlohmann::ordered_json(*notes.notes) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json progress_json(uint64_t downloaded, std::optional<uint64_t> total) {
  nlohmann::ordered_json j;
  j["downloaded"] = downloaded;
  j["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
  return j;
}

void spawn_update_notifier(Executor executor, Shell& shell, UpdateCheck check, NotifierTimings timings) {
  if (!check) return;
  // The lambda captures nothing: its arguments are copied into the coroutine's frame and so
  // outlive this call, while captures would die with the lambda. The shell goes in as a pointer
  // and must outlive the task.
  auto body = [](Shell* shell, UpdateCheck check, NotifierTimings t) -> Task<void> {
    if (!co_await sleep_for(t.delay)) co_return;
    auto found = co_await check();
    if (!found || !*found) co_return;
    shell->emit("update-available", notes_json(**found));
  };
  spawn(std::move(executor), body(&shell, std::move(check), timings));
}

}  // namespace linkrill::platform::updater
