// lockRec: a record lock on the record under a cursor, and the box that says who is in the
// way when the engine refuses it.
//
//   1. Enter edit mode; fill the master's names if no purge has set them yet.
//   2. Lock the record with trapping on; success is the end.
//   3. On failure walk the error stack: for each specific code take its name and message,
//      leave the master cursor's batch mode, find the holder (from the engine's holder
//      record, else in the message), and show the
//      box for that kind of conflict (too many locks, a locked record, a locked table, any
//      other error).
#include <functional>
#include <optional>
#include <string>

#include "engine/errors.h"
#include "gathering.h"
#include "library.h"
#include "rt/runtime.h"

namespace purge {
namespace {

const std::string kSeparators = " :\n\r.";
const std::string kAborted = "\n\n                     Delete aborted.";  // 21 blanks

bool isSeparator(char c) { return kSeparators.find(c) != std::string::npos; }

// Position of the first whole word `word` in `text`, or npos.
std::size_t findWord(const std::string& text, const std::string& word) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool startsWord = at == 0 || isSeparator(text[at - 1]);
    const std::size_t end = at + word.size();
    const bool endsWord = end == text.size() || isSeparator(text[end]);
    if (startsWord && endsWord) return at;
  }
  return std::string::npos;
}

std::string trimBlanks(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool isRecordConflict(int code) {
  return code == engine::peLocked || code == engine::peRecordAlreadyLocked ||
         code == engine::peAlreadyLocked || code == engine::peRecAlreadyLocked ||
         code == engine::peRecordGroupConflict;
}

}  // namespace

std::string lockHolder(const std::string& strError) {
  rt::array<std::string> aryError;
  rt::breakApart(strError, aryError, kSeparators);
  if (aryError.contains("session")) return "You!";
  // The holder is everything after "by" on its line, so that a name with blanks, dots or
  // colons in it is named whole.
  if (const std::size_t by = findWord(strError, "by"); by != std::string::npos) {
    std::string rest = strError.substr(by + 2);
    rest = rest.substr(0, rest.find_first_of("\r\n"));
    rest = trimBlanks(rest);
    while (!rest.empty() && isSeparator(rest.front())) rest = trimBlanks(rest.substr(1));
    return rest.empty() ? "<Unknown>" : rest;
  }
  if (const rt::longInt user = aryError.indexOf("User"); user != 0 && user < aryError.size()) {
    return aryError[user + 1];
  }
  return "<Unknown>";
}

namespace {

// Steps 2 and 3 of lockRec: `lock` places the lock on a record of `tcToLock`'s table;
// `batchOff` leaves the master cursor's batch mode, when there is one to leave.
bool placeAndReport(State& st, engine::tCursor& tcToLock, const std::function<bool()>& lock,
                    bool batchOff, bool lUI) {
  const bool trapping = engine::errorTrapOnWarnings(true);
  try {
    if (lock()) {
      engine::errorTrapOnWarnings(trapping);
      return true;
    }
  } catch (const engine::Trap&) {
  }
  engine::errorTrapOnWarnings(false);

  const bool lMasterTable = tcToLock.tableName() == st.strFullMaster;
  const std::string strMaster = st.strMaster.value_or("");
  // A purge without a form shows no box but still learns what refused it and who holds it.
  const bool lExplain = lUI || st.gathering != nullptr;
  std::string strError;
  std::string strErrorUser;
  while (engine::errorCode() != engine::peOK) {
    // The code, its name and its message come first: anything else done with the cursor
    // replaces its error state.
    const int liError = engine::errorCode();
    if (lExplain) {
      engine::constantValuetoName("Errors", liError, strError);
      strError += " - " + engine::errorMessage();
    }
    if (liError == engine::peTCursorErr) {
      if (!lExplain) break;
      engine::errorPop();
      continue;
    }
    if (lMasterTable && batchOff) quietly([&] { tcToLock.setBatchOff(); });
    if (lExplain) {
      // The holder's own record says who it is; the words of the message only
      // where the engine could not name one (a user may be called "session").
      const std::optional<engine::LockHolder> holder = engine::errorHolder();
      strErrorUser = !holder ? lockHolder(strError) : holder->sameUser ? "You!" : holder->user;
      rt::splitFullFileName(tcToLock.tableName(), st.dyTable);
      st.dyTable["Name"] = rt::format("cc", rt::lower(st.dyTable["Name"]));
    }
    const std::string strTable = st.dyTable["Name"];
    const bool lYou = strErrorUser == "You!";

    // The box: its title, its text, and what follows the text.
    std::string strTitle = "Error";
    std::string strText = strError;
    std::string strAfter;
    bool lLock = false;
    if (liError == engine::peRecLockLimit) {
      strTitle = "Record Delete Limit";
      strText = "Cannot delete your " + strMaster + " record.  There are too many records to " +
                "delete in the " + strTable + " table." +
                "\n\nTry again with all other users out of the system.";
    } else if (isRecordConflict(liError)) {
      lLock = true;
      strTitle = std::string(lMasterTable ? "Master" : "Detail") + " Record Locked!";
      strText = (lYou ? "You!" : "Network user " + strErrorUser) + (lYou ? " have " : " has ") +
                (lMasterTable ? "this master" : "a detail") + " record locked in the " + strTable +
                " table.  " +
                (lMasterTable ? ""
                              : "This prohibits deleting all of the details for this " +
                                    rt::lower(strMaster) + " record.  ") +
                "Try again after the record is unlocked.";
      strAfter = kAborted;
    } else if (liError == engine::peFileLocked) {
      lLock = true;
      strTitle = strTable + " is Locked!";
      strText = "The " + std::string(lMasterTable ? "master" : "detail") + " table, " + strTable +
                ", is locked by network user " + strErrorUser + ".  Try again after " +
                strErrorUser + " unlocks it.";
      strAfter = kAborted;
    }
    // Without lUI no box is shown: the caller asked for none, and the result says it failed.
    if (lUI) {
      endGatherTransaction(st);
      rt::msgStop(strTitle, strText + strAfter);
    }
    if (st.gathering != nullptr) st.gathering->refuse(strText, lLock ? strErrorUser : "");
    engine::errorPop();
  }
  engine::errorTrapOnWarnings(trapping);
  return false;
}

}  // namespace

bool lockRec(State& st, engine::tCursor& tcToLock, bool lUI) {
  if (!tcToLock.isEdit()) tcToLock.edit();
  if (!st.strMaster) setMasterNames(st, tcToLock);
  return placeAndReport(st, tcToLock, [&] { return tcToLock.lockRecord(); }, true, lUI);
}

bool lockRecRefused(State& st, engine::tCursor& at, bool lUI) {
  if (!st.strMaster) setMasterNames(st, at);
  return placeAndReport(st, at, [] { return false; }, false, lUI);
}

bool lockRec(State& st, engine::recordLocks& held, engine::tCursor& at, std::int64_t& rid,
             bool lUI) {
  if (!st.strMaster) setMasterNames(st, at);
  // `at` is the walk's own cursor, in no batch mode: the record's lock is the holder's.
  return placeAndReport(st, at, [&] { return held.lock(at, rid); }, false, lUI);
}

}  // namespace purge
