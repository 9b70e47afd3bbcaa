// The referential-integrity structure of a table as the purge's walks read it: the
// constraints in which the table is the master, from enumRefIntStruct's rows.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/cursor.h"

namespace purge {

// One constraint in which a table is the master, as enumRefIntStruct lists it.
struct Link {
  std::string otherTable;
  std::vector<std::pair<std::string, std::string>> fields;  // this table's, the detail's
  std::string refName;                                      // from the group's last row
  std::string lastOthField;  // the detail field of the group's last row
};

struct RefInt {
  std::vector<Link> masterOf;
  int detailOf = 0;  // constraints in which the table is the detail
};

// Reads the constraints in which the cursor's table is the master, and counts those in which
// it is the detail.
inline bool readRefInt(engine::tCursor& tc, RefInt& out) {
  engine::tCursor tcRefInt;
  if (!tc.enumRefIntStruct(tcRefInt)) return false;
  bool inMasterGroup = false;
  return tcRefInt.scan([&](engine::tCursor& row) {
    const bool header = row.field("infoHeader").asString() == "Y";
    if (header) {
      inMasterGroup = row.field("Slave").isBlank();
      if (!inMasterGroup) ++out.detailOf;
      if (inMasterGroup) out.masterOf.push_back({row.field("OtherTable").asString(), {}, "", ""});
    }
    if (inMasterGroup) {
      Link& link = out.masterOf.back();
      link.fields.emplace_back(row.field("aiThisTabField").asString(),
                               row.field("aiOthTabField").asString());
      link.refName = row.field("RefName").asString();
      link.lastOthField = row.field("aiOthTabField").asString();
    }
    return engine::ScanStep::Loop;
  });
}

// The constraints of each table met, read once per walk; what it hands out stays valid.
class RefIntCache {
 public:
  const RefInt* of(engine::tCursor& tc) {
    const std::string name = tc.tableName();
    if (auto it = byTable_.find(name); it != byTable_.end()) return &it->second;
    RefInt ri;
    if (!readRefInt(tc, ri)) return nullptr;
    return &byTable_.emplace(name, std::move(ri)).first->second;
  }

 private:
  std::map<std::string, RefInt> byTable_;
};

}  // namespace purge
