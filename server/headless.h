// Headless mode: the server without a window. Every log line goes to standard output; SIGINT
// and SIGTERM end the program cleanly.
#pragma once

#include "options.h"
#include "user_table.h"

namespace brevan {

// Runs until SIGINT or SIGTERM; returns the exit status (0 after a signal, 1 when the control
// port cannot be opened, 2 for an unknown code page).
int runHeadless(const ProgramOptions& options, const UserTable& users);

}  // namespace brevan
