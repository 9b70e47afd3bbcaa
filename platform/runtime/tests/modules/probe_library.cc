// A library for the run time's tests: reports where it runs from and who calls it.
#include <string>

#include "rt/rt.h"

namespace {

void build(rt::Library& lib) {
  auto opened = std::make_shared<std::string>();
  lib.onOpen = [opened] { *opened = rt::getFileName(); };
  lib.addMethod<std::string()>("whoAmI", [opened] {
    return rt::getFileName() + "|opened " + *opened + "|self " + rt::self().name();
  });
  lib.addMethod<bool(rt::actionEvent&, bool)>("refuse", [](rt::actionEvent& ev, bool really) {
    if (really) ev.setErrorCode(rt::userError);
    return really;
  });
}

}  // namespace

DBKIT_LIBRARY_MODULE("ProbeLib", build)
