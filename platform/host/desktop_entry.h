// How formrun reaches the desktop front end, when the build has one.
#pragma once

#include <string>

namespace host {

// True when a desktop can be shown here (a display to draw on).
bool desktopAvailable();

// Opens the form at `modulePath` (or runs the script there) on the desktop and
// runs the event loop until the user closes the desktop window.  The engine's
// settings (working directory, user) are already set.  Returns the process
// exit code; -1 when no desktop can be had.
int runOnDesktop(int argc, char** argv, const std::string& modulePath);

}  // namespace host
