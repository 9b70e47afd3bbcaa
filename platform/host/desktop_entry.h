// How formrun reaches the desktop front end, when the build has one.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "rt/played.h"

namespace host {

// True when a desktop can be shown here (a display to draw on).
bool desktopAvailable();

// Opens the form at `modulePath` (or runs the script there) on the desktop and
// runs the event loop until the user closes the desktop window.  The engine's
// settings (working directory, user) are already set.  Returns the process
// exit code; -1 when no desktop can be had.
int runOnDesktop(int argc, char** argv, const std::string& modulePath);

// Plays a scenario through the desktop front end: sets up the desktop, with
// its transcript going to `transcript`, and hands `play` the front end to play
// through; returns what `play` returns.  Forms still open afterwards close
// without writing to the transcript.  -1 when no desktop can be had.
int playOnDesktop(int argc, char** argv, std::ostream& transcript,
                  const std::function<int(rt::PlayedFrontEnd&)>& play);

}  // namespace host
