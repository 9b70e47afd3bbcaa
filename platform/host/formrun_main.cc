// formrun: opens a form or runs a script, on the desktop or headless, and plays
// scenarios of user actions.  Options and formats: docs/formrun.md.
//
//  1. Read the options; settle the module's path and kind, and the working
//     directory (default: the module's directory).
//  2. Set the engine's settings (working directory, user, record-lock limit)
//     before anything opens a table.
//  3. With --desktop, or with a desktop, no --headless and no --play: hand
//     over to the desktop (playing the scenario through its widgets when
//     --desktop and --play are both given).
//  4. Otherwise play the scenario (--play FILE, else standard input) through
//     the headless front end; the form opens, or the script runs, just before
//     the first verb that is not `answer`.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "desktop_entry.h"
#include "engine/engine.h"
#include "rt/headless.h"
#include "rt/rt.h"
#include "rt/scenario.h"
#include "rt/version.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitModule = 1;  // the form or script could not be opened
constexpr int kExitUsage = 2;   // bad options, or a scenario that stopped
constexpr int kExitTranscript = 4;  // the transcript could not be written

const char* const kUsage =
    "usage: formrun [--headless|--desktop] [--workdir DIR] [--user NAME] [--record-lock-limit N]\n"
    "               [--play SCENARIO] [--transcript FILE|-] PATH\n"
    "       formrun --version\n";

int usage(const std::string& why) {
  std::cerr << "formrun: " << why << "\n" << kUsage;
  return kExitUsage;
}

struct Options {
  bool headless = false;
  bool desktop = false;
  std::string workdir, user, play, transcript, path;
  int recordLockLimit = 0;  // 0: the engine's setting
};

int parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (a == "--version") {
      // The version modules are checked against (its major and minor).
      std::cout << "formrun (dbkit) " DBKIT_VERSION "\n";
      std::exit(0);
    } else if (a == "--headless") {
      o.headless = true;
    } else if (a == "--desktop") {
      o.desktop = true;
    } else if (a == "--workdir" || a == "--user" || a == "--play" || a == "--transcript" ||
               a == "--record-lock-limit") {
      std::string v;
      if (!value(v)) return usage(a + " needs a value");
      if (a == "--workdir") o.workdir = v;
      if (a == "--user") {
        if (std::string why = engine::settings::userNameProblem(v); !why.empty()) return usage(why);
        o.user = v;
      }
      if (a == "--play") o.play = v;
      if (a == "--transcript") o.transcript = v;
      if (a == "--record-lock-limit") {
        char* end = nullptr;
        const long n = std::strtol(v.c_str(), &end, 10);
        if (end == v.c_str() || *end != '\0' || n < 1 || n > 1000000)
          return usage("--record-lock-limit takes a whole number from 1, not " + v);
        o.recordLockLimit = static_cast<int>(n);
      }
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return usage("unknown option " + a);
    } else if (o.path.empty()) {
      o.path = a;
    } else {
      return usage("only one form or script at a time (" + o.path + ", " + a + ")");
    }
  }
  if (o.path.empty()) return usage("no form or script given");
  if (o.headless && o.desktop) return usage("--headless and --desktop exclude each other");
  return 0;
}

// The module's full path with its extension: a path without one is the form
// if there is one, else the script.
std::string resolveModule(const std::string& path) {
  fs::path p = fs::absolute(path).lexically_normal();
  std::string ext = p.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".script" || ext == ".form") return p.string();
  std::error_code ec;
  const bool isScript =
      !fs::exists(p.string() + ".form", ec) && fs::exists(p.string() + ".script", ec);
  return p.string() + (isScript ? ".script" : ".form");
}

// Plays the scenario (--play, else standard input) through `fe`, opening the
// module first; the exit code.
int play(const Options& o, const std::string& module, rt::PlayedFrontEnd& fe, bool interactive) {
  rt::ScenarioPlayer player(fe);
  if (interactive) player.setPrompt(&std::cout);
  bool opened = true;
  player.setStart([&](rt::ScenarioPlayer& p) {
    const bool ok = p.open(module);
    if (!ok) {
      rt::errorShow();
      opened = false;
    }
    return ok;
  });
  player.setHoldInput(&std::cin);
  const bool played =
      o.play.empty() ? player.play(std::cin, "standard input") : player.playFile(o.play);
  if (played) return 0;
  std::cerr << "formrun: " << player.error() << "\n";
  return opened ? kExitUsage : kExitModule;
}

// The transcript's stream: the file --transcript names, else standard output.
std::ostream* openTranscript(const Options& o, std::ofstream& file) {
  if (o.transcript.empty() || o.transcript == "-") return &std::cout;
  file.open(o.transcript, std::ios::trunc);
  return file ? &file : nullptr;
}

int transcriptWritten(const Options& o, std::ofstream& file, int code);

// A transcript file that cannot be opened is no bad option: the play has
// nowhere to write, as when the disk fills up.
int cannotOpen(const std::string& transcript) {
  std::cerr << "formrun: cannot write the transcript " << transcript << ": "
            << std::strerror(errno) << "\n";
  return kExitTranscript;
}

int runHeadless(const Options& o, const std::string& module) {
  rt::HeadlessFrontEnd fe;
  std::ofstream file;
  std::ostream* out = openTranscript(o, file);
  if (out == nullptr) return cannotOpen(o.transcript);
  fe.setTranscript(out);
  const bool interactive = o.play.empty() && ::isatty(STDIN_FILENO) == 1;
  if (interactive) fe.setTerminal(&std::cin, &std::cout);
  rt::Runtime::instance().setFrontEnd(&fe);
  const int code = play(o, module, fe, interactive);
  // What is still open closes without writing after "end".
  rt::Runtime::instance().setFrontEnd(nullptr);
  rt::Runtime::instance().closeAll();
  return transcriptWritten(o, file, code);
}

// A transcript that did not reach its file (a full disk, a device that takes
// nothing) is a failure, whatever the play did: else the play's exit code.
int transcriptWritten(const Options& o, std::ofstream& file, int code) {
  bool written;
  if (file.is_open()) {
    file.close();
    written = !file.fail();
  } else {
    std::cout.flush();
    written = static_cast<bool>(std::cout);
  }
  if (!written) {
    std::cerr << "formrun: cannot write the transcript "
              << (o.transcript.empty() || o.transcript == "-" ? "to standard output" : o.transcript)
              << "\n";
    return kExitTranscript;
  }
  return code;
}

int runDesktop(int argc, char** argv, const Options& o, const std::string& module) {
  if (!host::desktopAvailable())
    return usage(
        "--desktop: no display to draw on (none in DISPLAY or WAYLAND_DISPLAY, no "
        "QT_QPA_PLATFORM), or this formrun was built without the desktop front end");
  if (o.play.empty()) return host::runOnDesktop(argc, argv, module);
  std::ofstream file;
  std::ostream* out = openTranscript(o, file);
  if (out == nullptr) return cannotOpen(o.transcript);
  const int code = host::playOnDesktop(argc, argv, *out, [&](rt::PlayedFrontEnd& fe) {
    return play(o, module, fe, false);
  });
  return transcriptWritten(o, file, code);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (int bad = parse(argc, argv, o)) return bad;
  // Any file that reads is a scenario: a pipe (`--play <(...)`, /dev/stdin) as well.
  if (!o.play.empty() && (fs::is_directory(o.play) || ::access(o.play.c_str(), R_OK) != 0))
    return usage("cannot read the scenario " + o.play);
  try {
    const std::string module = resolveModule(o.path);
    const std::string workdir = o.workdir.empty() ? fs::path(module).parent_path().string()
                                                  : fs::absolute(o.workdir).string();
    if (!fs::is_directory(workdir))
      return usage("the working directory " + workdir + " does not exist");
    engine::settings::setWorkingDirectory(fs::path(workdir).lexically_normal().string());
    if (!o.user.empty()) engine::settings::setNetworkUserName(o.user);
    if (o.recordLockLimit > 0) engine::settings::setRecordLockLimit(o.recordLockLimit);

    if (o.desktop) return runDesktop(argc, argv, o, module);
    if (!o.headless && o.play.empty() && host::desktopAvailable()) {
      const int code = host::runOnDesktop(argc, argv, module);
      if (code >= 0) return code;
    }
    return runHeadless(o, module);
  } catch (const std::exception& e) {
    std::cerr << "formrun: " << e.what() << "\n";
    return 3;
  }
}
