// formrun on the desktop: a form opens in the desktop window; a script runs
// with its boxes and status line there.  The window stays until the user
// closes it.
#include <QApplication>
#include <QMainWindow>
#include <cstdlib>
#include <string>

#include "desktop/desktop.h"
#include "desktop/player.h"
#include "desktop_entry.h"
#include "rt/rt.h"

namespace host {

bool desktopAvailable() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

int playOnDesktop(int argc, char** argv, std::ostream& transcript,
                  const std::function<int(rt::PlayedFrontEnd&)>& play) {
  if (!desktopAvailable()) return -1;
  static int qtArgc;  // QApplication keeps a reference for its life
  qtArgc = argc;
  QApplication app(qtArgc, argv);
  desktop::Desktop screen;
  rt::Runtime& runtime = rt::Runtime::instance();
  runtime.setFrontEnd(&screen);
  screen.show();
  screen.window()->activateWindow();
  screen.settle();
  screen.setTranscript(&transcript);
  desktop::DesktopPlayer player(screen);
  const int code = play(player);
  // What is still open closes as the headless play closes it: boxes on the
  // way take the answer that changes nothing, and nothing more is written.
  std::ostream nowhere(nullptr);
  screen.setTranscript(&nowhere);
  runtime.closeAll();
  screen.settle();
  runtime.setFrontEnd(nullptr);
  return code;
}

int runOnDesktop(int argc, char** argv, const std::string& modulePath) {
  if (!desktopAvailable()) return -1;
  static int qtArgc;  // QApplication keeps a reference for its life
  qtArgc = argc;
  QApplication app(qtArgc, argv);
  desktop::Desktop screen;
  rt::Runtime& runtime = rt::Runtime::instance();
  runtime.setFrontEnd(&screen);
  screen.show();

  const bool isScript =
      modulePath.size() >= 7 && modulePath.compare(modulePath.size() - 7, 7, ".script") == 0;
  int code = 0;
  if (isScript) {
    if (!rt::runScript(modulePath)) {
      rt::errorShow();
      code = 1;
    }
  } else {
    rt::form fm;
    if (!fm.open(modulePath)) {
      rt::errorShow();
      code = 1;
    }
  }
  // Nothing opened that the user could work in: end here.
  if (code == 0 && !runtime.forms().empty()) code = app.exec();
  runtime.closeAll();
  runtime.setFrontEnd(nullptr);
  return code;
}

}  // namespace host
