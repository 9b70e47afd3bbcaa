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

namespace {

// Qt's application and the desktop, the run time's front end while it lives.
struct OnScreen {
  OnScreen(int& argc, char** argv) : app(argc, argv) {
    rt::Runtime::instance().setFrontEnd(&screen);
    screen.show();
  }
  ~OnScreen() {
    rt::Runtime::instance().closeAll();
    rt::Runtime::instance().setFrontEnd(nullptr);
  }
  QApplication app;
  desktop::Desktop screen;
};

int qtArgc;  // QApplication keeps a reference for its life

}  // namespace

int playOnDesktop(int argc, char** argv, std::ostream& transcript,
                  const std::function<int(rt::PlayedFrontEnd&)>& play) {
  if (!desktopAvailable()) return -1;
  qtArgc = argc;
  OnScreen on(qtArgc, argv);
  on.screen.window()->activateWindow();
  on.screen.settle();
  on.screen.setTranscript(&transcript);
  desktop::DesktopPlayer player(on.screen);
  const int code = play(player);
  // What is still open closes as the headless play closes it: boxes on the
  // way take the answer that changes nothing, and nothing more is written.
  std::ostream nowhere(nullptr);
  on.screen.setTranscript(&nowhere);
  rt::Runtime::instance().closeAll();
  on.screen.settle();
  on.screen.setTranscript(nullptr);
  return code;
}

int runOnDesktop(int argc, char** argv, const std::string& modulePath) {
  if (!desktopAvailable()) return -1;
  qtArgc = argc;
  OnScreen on(qtArgc, argv);
  rt::Runtime& runtime = rt::Runtime::instance();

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
  if (code == 0 && !runtime.forms().empty()) code = on.app.exec();
  return code;
}

}  // namespace host
