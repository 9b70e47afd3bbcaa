// Census: how many hives each apiary keeps, in one box, and the total on the
// status line.  The tables lie beside the script's own file.
#include <string>

#include "rt/rt.h"

namespace {

void run() {
  std::string strDrive, strPath, strFile, strExt;
  rt::splitFullFileName(rt::getFileName(), strDrive, strPath, strFile, strExt);
  engine::tCursor tcApiary, tcHive;
  if (!tcApiary.open(strDrive + strPath + "Apiary") || !tcHive.open(strDrive + strPath + "Hive")) {
    rt::errorShow();
    return;
  }
  std::string strText;
  rt::longInt liHives = 0;
  tcApiary.scan([&](engine::tCursor& tc) {
    const std::string strName = tc.field("Name").asString();
    // Quoted, the name matches exactly, whatever characters it holds.
    tcHive.setGenFilter({{"Apiary", "\"" + strName + "\""}});
    strText += strName + ": " + rt::string(tcHive.nRecords()) + "\n";
    liHives += tcHive.nRecords();
    return engine::ScanStep::Loop;
  });
  rt::msgInfo("Census", strText);
  rt::message(rt::string(liHives) + " hives in " + rt::string(tcApiary.nRecords()) + " apiaries");
}

void build(rt::Script& s) {
  s.run = [](rt::Event&) { run(); };
}

}  // namespace

DBKIT_SCRIPT_MODULE("Census", build)
