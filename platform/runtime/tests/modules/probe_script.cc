// A script for the run time's tests: reports its file name and shows a box.
#include "rt/rt.h"

namespace {

void build(rt::Script& s) {
  s.run = [](rt::Event&) {
    rt::dynArray<std::string> parts;
    rt::splitFullFileName(rt::getFileName(), parts);
    rt::writeEnvironmentString("script", parts["Name"] + parts["Ext"]);
    rt::msgInfo("Ran", 42);
  };
}

}  // namespace

DBKIT_SCRIPT_MODULE("ProbeScript", build)
