/*
 * Spawns one coroutine that sleeps, runs the supplied check once, and emits a single event if a
 * release came back.
 */
#include "manager/update_notifier.hpp"

#include <nlohmann/json.hpp>

namespace ferrant_gui {

void setup_update_notifier(linkrill::Executor executor, linkrill::platform::Shell& shell, UpdateCheck check,
                           NotifierTimings timings) {
  if (!check) return;
  // The lambda captures nothing: its parameters live in the coroutine frame, while captures would
  // die with the closure when this function returns. The Shell is held by pointer and must outlive
  // the task.
  auto body = [](linkrill::platform::Shell* shell, UpdateCheck check, NotifierTimings t) -> linkrill::Task<void> {
    if (!co_await linkrill::sleep_for(t.delay)) co_return;
    auto found = co_await check();
    if (!found || !*found) co_return;
    const UpdateNotes& notes = **found;
    shell->emit("update-available", nlohmann::json{{"version", notes.version},
                                                   {"notes", notes.notes ? nlohmann::json(*notes.notes) : nullptr}});
  };
  linkrill::spawn(std::move(executor), body(&shell, std::move(check), timings));
}

}  // namespace ferrant_gui
