// The run time's state of one data-bound object (internal).
//
// A multi-record object or table frame bound to a table of its form's data
// model shows that table through a cursor of its own in the form's (default)
// session.  A detail is restricted by the form's links to its master's current
// record; while the master has no stored current record, or any of its link
// values is blank, the detail shows nothing.
//
// The object's current record is pinned by its identity (the engine's record
// id): reads, changes, locks, posts, deletes and cursors attached to the
// object all act on the record the user sees, or on none.  When that record
// vanishes under the user (another user, or another cursor, deleted it), the
// object stands on no record: it shows nothing, refuses changes and attaches
// no cursor, until the user moves it or the form is refreshed.
//
// The operations here are the defaults of the data actions: they do the work
// and report failures on the error stack.  Raising the events, and leaving a
// changed record before moving, is UIObject's part (form.cc).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/cursor.h"
#include "rt/form.h"

namespace rt {

class DataBinding {
 public:
  DataBinding(UIObject& object, std::string table) : object_(object), table_(std::move(table)) {}

  UIObject& object() const { return object_; }
  const std::string& table() const { return table_; }
  engine::tCursor& cursor() { return cursor_; }
  DataBinding* master() const { return master_; }
  const std::vector<DataBinding*>& details() const { return details_; }

  bool open();
  void setMaster(DataBinding* master, const DataLink& link);

  bool isNew() const { return new_; }
  bool isModified() const { return modified_; }
  bool isLocked() const { return cursor_.hasRecordLock(); }
  // True when the object shows nothing because its master has no record to
  // link to (no current record, an unposted one, or a blank link value).
  bool showsNothing() const { return showsNothing_; }
  bool hasRecord() const { return !showsNothing_ && (new_ || (cursor_.recNo() > 0 && !isLost())); }
  // True when the record the object showed has gone: it now stands on none.
  bool isLost() const;
  std::string lostMessage() const;  // what the user is told when the record is lost
  // Fails with the reason the object has no record (lost, or none to show).
  bool failNoRecord(const std::string& what) const;

  // The field's value in the current record; blank when there is none.
  Value field(const std::string& name) const;
  // Changes a field of the current record in edit mode; the first change
  // locks the record.  Text is converted to the field's type.
  bool setField(const std::string& name, const Value& v);
  bool hasField(const std::string& name) const;

  bool post();    // stores the record's changes and releases its lock
  bool cancel();  // throws the changes away (a new record: discards it)
  bool remove();  // deletes the stored record, or discards a new one
  bool insert();  // a new blank record, its link fields taken from the master
  enum class Move { Next, Prior, Home, End };
  bool move(Move how);
  bool locate(const engine::Criteria& exactValues);
  // Reads the table again, keeping the position where the record still is.
  void refresh();

  bool enterEdit();
  bool leaveEdit();

  // Restricts the details to this object's current record, all the way down.
  void refreshDetails();
  // When the record went (and was not lost to the user before), stands on the
  // record the cursor found instead, and restricts the details to it; then
  // does the same for the details.
  void followDeletion();

 private:
  void restrict(bool keepPosition);
  void pin();  // the record the cursor stands on is the one the object shows
  void moveNear(engine::longInt n);
  void returnFromInsert();  // after a new record is dropped
  bool formInEdit(const char* what);

  UIObject& object_;
  std::string table_;
  engine::tCursor cursor_;
  DataBinding* master_ = nullptr;
  DataLink link_;
  std::vector<DataBinding*> details_;
  bool showsNothing_ = false;
  bool new_ = false;                  // standing on an inserted, unposted record
  bool modified_ = false;             // the current record has unposted changes
  engine::longInt beforeInsert_ = 0;  // where the cursor stood before an insert
  std::int64_t pinned_ = 0;           // id of the stored record the object shows (0: none)
  mutable bool lost_ = false;         // that record vanished under the user
};

}  // namespace rt
