// Tests only: a shell that records the events sent to the page and
// cancels every dialog.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/webview/shell.hpp"

namespace corbel_gui::testing {

struct RecordingShell : linkrill::platform::Shell {
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
  }
  void file_dialog(linkrill::platform::DialogRequest, linkrill::platform::DialogDone done) override {
    done(std::nullopt);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

}  // namespace corbel_gui::testing
