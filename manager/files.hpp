// The page's commands on the connected server's file tree: one control
// request each, through the slot's failover; `list` answers the listing,
// the others null, and every failure is one text.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "manager/app_state.hpp"
#include "net/common/task.hpp"
#include "net/proto/records.hpp"

namespace ferrant_gui {

// A listing for the page, in the server's order, as columns: {names: [...],
// kinds: one letter per entry ("D" a folder, "F" a file), sizes: [...],
// modified_ms: [...]}. Less than half the text of an object per entry, which
// a big folder's listing spends most of its way to the page on.
nlohmann::ordered_json listing_json(const std::vector<linkrill::proto::EntryMeta>& entries);

linkrill::Task<CommandResult> list_command(App& app, std::string path);
linkrill::Task<CommandResult> mkdir_command(App& app, std::string path);
linkrill::Task<CommandResult> remove_command(App& app, std::string path, bool recursive);
linkrill::Task<CommandResult> move_command(App& app, std::string from, std::string to);
linkrill::Task<CommandResult> copy_command(App& app, std::string from, std::string to);

}  // namespace ferrant_gui
