// Events that the run time delivers to the methods of forms and their objects.
//
// An event is for one object (its target).  Delivery: the form's own handler
// for that kind sees it first, with isPreFilter() true (false when the event is
// for the form's page itself); then the target's handler, then each enclosing
// object's handler up to the page, unless a handler stopped it
// (setErrorCode(non-zero) or doDefault()); then, if the error code is still 0
// and doDefault() has not run, the event's default action.
#pragma once

#include <string>

namespace rt {

class UIObject;

// Action ids.
enum ActionId : int {
  dataNone = 0,
  dataDeleteRecord = 1,
  dataPostRecord = 2,    // store the current record
  dataUnlockRecord = 3,  // store and release the current record
  dataCancelRecord = 4,  // throw away unposted changes, show the stored record
  dataRefresh = 5,       // redraw from the tables
  dataInsertRecord = 6,
  dataBeginEdit = 7,
  dataEndEdit = 8,
  dataNextRecord = 9,
  dataPriorRecord = 10,
};

// The error code that refuses an event.  Any non-zero code refuses too.
constexpr int userError = 1000;

enum class EventKind { Open, Action, PushButton, MouseEnter, MouseExit };

class Event {
 public:
  Event(EventKind kind, UIObject* target) : kind_(kind), target_(target) {}
  virtual ~Event() = default;

  EventKind kind() const { return kind_; }
  UIObject* target() const { return target_; }
  bool isPreFilter() const { return preFilter_; }
  int errorCode() const { return errorCode_; }
  void setErrorCode(int code) { errorCode_ = code; }

  // For the dispatcher.
  void setPreFilter(bool on) { preFilter_ = on; }
  bool defaultDone() const { return defaultDone_; }
  void setDefaultDone() { defaultDone_ = true; }

 private:
  EventKind kind_;
  UIObject* target_;
  bool preFilter_ = false;
  bool defaultDone_ = false;
  int errorCode_ = 0;
};

class actionEvent : public Event {
 public:
  explicit actionEvent(int id = dataNone, UIObject* target = nullptr)
      : Event(EventKind::Action, target), id_(id) {}
  int id() const { return id_; }
  void setID(int id) { id_ = id; }

 private:
  int id_;
};

std::string actionIdName(int id);  // "dataDeleteRecord", ...

}  // namespace rt
