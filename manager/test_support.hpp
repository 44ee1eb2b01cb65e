// The manager's tests: a shell whose dialogs stay open until the test closes
// them and which records events, and a page call dispatched and waited for.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/commands.hpp"
#include "platform/webview/shell.hpp"

namespace ferrant_gui::testing {

struct FakeShell : linkrill::platform::Shell {
  std::mutex mutex;
  std::vector<std::pair<linkrill::platform::DialogRequest, linkrill::platform::DialogDone>> dialogs;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::condition_variable emitted;
  std::promise<void> dialog_opened;

  void emit(std::string_view event, const nlohmann::json& payload) override {
    {
      std::lock_guard g(mutex);
      events.emplace_back(std::string(event), payload);
    }
    emitted.notify_all();
  }
  // Waits until `done` holds for the events so far; false past `limit`.
  template <class Pred>
  bool wait_events(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock g(mutex);
    return emitted.wait_for(g, limit, [&] { return done(events); });
  }
  void file_dialog(linkrill::platform::DialogRequest request, linkrill::platform::DialogDone done) override {
    std::lock_guard g(mutex);
    dialogs.emplace_back(std::move(request), std::move(done));
    if (dialogs.size() == 1) dialog_opened.set_value();
  }
};

// The answer of one dispatched call, still to come.
using PendingAnswer = std::future<linkrill::platform::Answer>;

// Dispatches the call; nullopt when no command has the name.
inline std::optional<PendingAnswer> start_call(App& app, linkrill::platform::Shell& shell, const std::string& command,
                                               const nlohmann::json& args) {
  auto answered = std::make_shared<std::promise<linkrill::platform::Answer>>();
  auto future = answered->get_future();
  linkrill::platform::PageCall c{command, std::make_shared<const nlohmann::json>(args),
                                 [answered](linkrill::platform::Answer a) { answered->set_value(std::move(a)); }};
  if (!dispatch_command(app, shell, c)) return std::nullopt;
  return future;
}

// The answer, or a failure "no answer" past `limit`.
inline linkrill::platform::Answer await_answer(PendingAnswer& pending,
                                               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  if (pending.wait_for(limit) != std::future_status::ready) return linkrill::platform::Answer::failure("no answer");
  return pending.get();
}

}  // namespace ferrant_gui::testing
