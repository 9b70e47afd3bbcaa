// A script for the run time's tests: reports its file name and shows a box.
#include "rt/rt.h"

namespace {

void build(rt::Script& s) {
  s.run = [](rt::Event&) {
    rt::dynArray<std::string> parts;
    rt::splitFullFileName(rt::getFileName(), parts);
    rt::writeEnvironmentString("script", parts["Name"] + parts["Ext"]);
    if (rt::readEnvironmentString("scriptNests") == "yes") {
      // Runs itself, failing untrapped inside, with trapping on out here.
      rt::writeEnvironmentString("scriptNests", "");
      engine::errorTrapOnWarnings(rt::yes);
      rt::writeEnvironmentString("scriptTraps", "yes");
      rt::runScript(rt::getFileName());
      rt::writeEnvironmentString("scriptTraps", "");
      rt::writeEnvironmentString("trapAfterNested", engine::errorTrapping() ? "on" : "off");
      engine::errorTrapOnWarnings(rt::no);
      return;
    }
    if (rt::readEnvironmentString("scriptTraps") == "yes") {
      engine::errorTrapOnWarnings(rt::yes);
      engine::tCursor tc;
      tc.open("NoSuchTable");  // throws: nothing here catches it
    }
    rt::msgInfo("Ran", 42);
  };
}

}  // namespace

DBKIT_SCRIPT_MODULE("ProbeScript", build)
