// What the page cannot do by itself besides its dialogs: the read-only
// firewall diagnosis for this program, and the product web site in the
// default browser.
#pragma once

#include "manager/app_state.hpp"
#include "net/common/task.hpp"

namespace ferrant_gui {

// The firewall report of the running executable as the page shows it, or
// the diagnosis's failure text; the query runs on the blocking pool.
linkrill::Task<CommandResult> firewall_diagnostic(App& app);

// Starts the desktop's URL opener on the web site without waiting for it;
// a failure to start it is only logged.
void open_website(App& app);

}  // namespace ferrant_gui
