// The manager's log: one line per event on standard output, filtered by the
// VANTREL_LOG directives ("info" when unset or unparsable), with colour
// codes unless NO_COLOR is set to a non-empty value. Nothing goes to a file.
// Lines are written by a thread of the log's own; a full queue drops them.
#pragma once

#include <cstdio>

namespace ferrant_gui {

// Colours are on when NO_COLOR is unset or empty.
bool colours_wanted();

// Sends every logger's lines to `out` (standard output in the program).
void init_manager_logging(std::FILE* out = stdout);

}  // namespace ferrant_gui
