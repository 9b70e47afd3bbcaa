// A build without the desktop front end: formrun always plays headless.
#include "desktop_entry.h"

namespace host {
bool desktopAvailable() { return false; }
int runOnDesktop(int, char**, const std::string&) { return -1; }
int playOnDesktop(int, char**, std::ostream&, const std::function<int(rt::PlayedFrontEnd&)>&) {
  return -1;
}
}  // namespace host
