// The window mode of brevan: runs the Qt application around one ServerWindow.
#pragma once

#include "options.h"
#include "user_table.h"

namespace brevan {

// Creates the application and the window, starts the engine and runs until the window closes.
// Returns the program's exit status: 0, or 1 when the engine could not start. With the
// environment variable BREVAN_SCREENSHOT set to a file name, saves a picture of the window there
// as soon as it is on screen and ends.
int runWindow(const ProgramOptions& options, UserTable& users);

}  // namespace brevan
