/*
 * Gives an action id as the spelling of its constant, or as its number when the switch does not
 * list it.
 */
#include "rt/events.h"

#include <string>

namespace rt {

std::string actionIdName(int id) {
  switch (id) {
    case dataNone:
      return "dataNone";
    case dataDeleteRecord:
      return "dataDeleteRecord";
    case dataPostRecord:
      return "dataPostRecord";
    case dataUnlockRecord:
      return "dataUnlockRecord";
    case dataCancelRecord:
      return "dataCancelRecord";
    case dataRefresh:
      return "dataRefresh";
    case dataInsertRecord:
      return "dataInsertRecord";
    case dataBeginEdit:
      return "dataBeginEdit";
    case dataEndEdit:
      return "dataEndEdit";
    case dataNextRecord:
      return "dataNextRecord";
    case dataPriorRecord:
      return "dataPriorRecord";
  }
  // An unlisted id is not an error: 9999 comes back as "action 9999".
  return "action " + std::to_string(id);
}

}  // namespace rt
