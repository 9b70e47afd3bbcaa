// Data-bound objects over the engine's cursors.
//
// Opening a form's bindings:
//  1. Each multi-record object or table frame bound to a table of the data
//     model opens its own cursor on that table in the default session.
//  2. Each link makes the first object bound to its detail table a detail of
//     the first object bound to its master table.
//  3. From the objects without a master down, each detail is restricted to its
//     master's current record through a filter of quoted exact values (through
//     the link's index when it names one).
#include "binding.h"

#include <algorithm>
#include <string>

#include "engine/errors.h"
#include "state.h"

namespace rt {

namespace {

std::string quoted(const Value& v) { return "\"" + v.asString() + "\""; }

// Text typed into a field becomes a value of the field's type, by the
// engine's one rule for text.
bool convert(const engine::FieldInfo& f, const Value& in, Value& out) {
  if (in.kind() != Value::Kind::Text) {
    out = in;
    return true;
  }
  std::string problem;
  if (engine::valueFromText(f.type, in.asString(), out, problem)) return true;
  return engine::fail(engine::peFieldValue,
                      "\"" + in.asString() + "\" does not fit the field " + f.name + ": " + problem);
}

// Does a stored value equal the text a user gave for it?
bool matches(const Value& v, const std::string& text) {
  if (text.empty()) return isBlank(v);
  Value typed;
  std::string problem;
  if (v.kind() == Value::Kind::Integer || v.kind() == Value::Kind::Number)
    return engine::valueFromText(engine::FieldType::Number, text, typed, problem) &&
           !typed.isBlank() && typed.asNumber() == v.asNumber();
  if (v.kind() == Value::Kind::Timestamp)
    return engine::valueFromText(engine::FieldType::Timestamp, text, typed, problem) &&
           !typed.isBlank() && v.asTimestamp() == typed.asTimestamp();
  return v.asString() == text;
}

// Runs a read that must neither throw nor leave an error behind for a later
// walk of the stack.
template <class F>
auto quietRead(F read) {
  const std::vector<engine::ErrorEntry> before = engine::errorStack();
  const bool trapping = engine::errorTrapOnWarnings(false);
  auto result = read();
  engine::errorTrapOnWarnings(trapping);
  if (!detail::sameStack(before, engine::errorStack())) detail::restoreStack(before);
  return result;
}

}  // namespace

bool DataBinding::open() {
  if (cursor_.open(table_)) {
    pin();
    return true;
  }
  // The engine's entries stay below ours, and its reason (a holder, a full or
  // read-only disk) is said in ours: the user must learn why.
  std::vector<engine::ErrorEntry> stack = engine::errorStack();  // top first
  std::string why;
  for (const auto& e : stack) {
    if (e.code != engine::peTCursorErr) {
      why = e.message;
      break;
    }
  }
  std::vector<engine::ErrorEntry> bottomFirst(stack.rbegin(), stack.rend());
  bottomFirst.push_back({engine::peForm, "The object " + object_.name() +
                                             " cannot open its table " + table_ +
                                             (why.empty() ? "" : ": " + why)});
  return engine::fail(std::move(bottomFirst));
}

void DataBinding::setMaster(DataBinding* master, const DataLink& link) {
  master_ = master;
  link_ = link;
  master->details_.push_back(this);
}

bool DataBinding::formInEdit(const char* what) {
  if (object_.form().isEdit()) return true;
  return engine::fail(engine::peNotInEditMode,
                      std::string("Cannot ") + what + ": the form is not in edit mode");
}

Value DataBinding::field(const std::string& name) const {
  if (!hasRecord()) return Value();
  // Reading shows blank for what cannot be read.
  return quietRead([&] { return cursor_.field(name); });
}

void DataBinding::pin() {
  pinned_ = quietRead([&] { return cursor_.recordId(); });
  lost_ = false;
}

bool DataBinding::isLost() const {
  // A new record is not stored yet; a changed one keeps its buffer, and its
  // post says if the record has gone.
  if (lost_ || showsNothing_ || new_ || modified_) return lost_;
  if (quietRead([&] { return cursor_.recordId(); }) != pinned_) lost_ = true;
  return lost_;
}

std::string DataBinding::lostMessage() const {
  return "The record shown in " + object_.name() + " has been deleted";
}

bool DataBinding::failNoRecord(const std::string& what) const {
  if (isLost()) return engine::fail(engine::peNoCurrentRecord, lostMessage());
  return engine::fail(engine::peNoCurrentRecord,
                      "There is no " + object_.name() + " record to " + what);
}

bool DataBinding::hasField(const std::string& name) const {
  for (const engine::FieldInfo& f : cursor_.fields())
    if (detail::equalsNoCase(f.name, name)) return true;
  return false;
}

bool DataBinding::setField(const std::string& name, const Value& v) {
  if (!formInEdit("change a field")) return false;
  if (!hasRecord()) return failNoRecord("change");
  const std::vector<engine::FieldInfo> fields = cursor_.fields();
  auto f = std::find_if(fields.begin(), fields.end(), [&](const engine::FieldInfo& fi) {
    return detail::equalsNoCase(fi.name, name);
  });
  if (f == fields.end())
    return engine::fail(engine::peNoSuchField, "The table " + table_ + " has no field " + name);
  Value typed;
  if (!convert(*f, v, typed)) return false;
  const bool lockedHere = !new_ && !cursor_.hasRecordLock();
  if (lockedHere) {
    if (!cursor_.lockRecord()) return false;
    // The record may have gone between the look and the lock.
    if (isLost()) {
      cursor_.unlockRecord();
      return failNoRecord("change");
    }
  }
  if (!cursor_.setField(f->name, typed)) {
    // A refused value changes nothing, its lock included.
    if (lockedHere && !modified_) {
      const std::vector<engine::ErrorEntry> refusal = engine::errorStack();
      cursor_.unlockRecord();
      detail::restoreStack(refusal);
    }
    return false;
  }
  modified_ = true;
  detail::redraw(object_.form(), &object_);
  return true;
}

bool DataBinding::post() {
  if (new_ || modified_) {
    if (!cursor_.postRecord()) return false;
  }
  const bool wasNew = new_;
  new_ = modified_ = false;
  if (wasNew) pin();
  if (cursor_.hasRecordLock() && !cursor_.unlockRecord()) return false;
  if (wasNew) refreshDetails();
  detail::redraw(object_.form(), &object_);
  return true;
}

bool DataBinding::cancel() {
  if (new_) {
    if (!cursor_.cancelEdit()) return false;
    new_ = modified_ = false;
    returnFromInsert();
  } else if (modified_) {
    if (!cursor_.cancelEdit()) return false;
    modified_ = false;
  }
  if (cursor_.hasRecordLock() && !cursor_.unlockRecord()) return false;
  refreshDetails();
  detail::redraw(object_.form(), &object_);
  return true;
}

bool DataBinding::remove() {
  if (new_) return cancel();
  if (!formInEdit("delete a record")) return false;
  if (!hasRecord()) return failNoRecord("delete");
  if (modified_) {
    if (!cursor_.cancelEdit()) return false;
    modified_ = false;
  }
  const engine::longInt n = cursor_.recNo();
  if (!cursor_.deleteRecord()) return false;
  moveNear(n);
  pin();
  refreshDetails();
  detail::redraw(object_.form(), nullptr);
  return true;
}

bool DataBinding::insert() {
  if (!formInEdit("insert a record")) return false;
  if (showsNothing_)
    return engine::fail(engine::peMasterMissing, "Cannot insert into " + object_.name() +
                                                     ": its master has no stored current record");
  beforeInsert_ = cursor_.recNo();
  if (!cursor_.insertRecord()) return false;
  new_ = true;
  modified_ = false;
  for (std::size_t i = 0; master_ != nullptr && i < link_.detailFields.size(); ++i)
    if (!cursor_.setField(link_.detailFields[i], master_->field(link_.masterFields[i]))) {
      cursor_.cancelEdit();
      new_ = false;
      returnFromInsert();
      return false;
    }
  refreshDetails();
  detail::redraw(object_.form(), nullptr);
  return true;
}

bool DataBinding::move(Move how) {
  if (showsNothing_)
    return engine::fail(engine::peNoCurrentRecord,
                        "The object " + object_.name() + " has no records");
  bool ok = false;
  switch (how) {
    case Move::Next:
      // The cursor found the record after the one that went: that is the next.
      ok = isLost() ? cursor_.recNo() > 0 : cursor_.nextRecord();
      break;
    case Move::Prior:
      ok = cursor_.priorRecord();
      break;
    case Move::Home:
      ok = cursor_.home();
      break;
    case Move::End:
      ok = cursor_.end();
      break;
  }
  if (!ok && engine::errorCode() == engine::peOK) {
    const char* where = how == Move::Prior ? "first" : "last";
    engine::fail(engine::peOutOfRange,
                 "The object " + object_.name() + " is at its " + where + " record");
  }
  if (ok || !lost_) pin();
  refreshDetails();
  detail::redraw(object_.form(), nullptr);
  return ok;
}

bool DataBinding::locate(const engine::Criteria& exactValues) {
  if (showsNothing_)
    return engine::fail(engine::peNoCurrentRecord,
                        "The object " + object_.name() + " has no records");
  for (const auto& [name, text] : exactValues)
    if (!hasField(name))
      return engine::fail(engine::peNoSuchField, "The table " + table_ + " has no field " + name);
  // A second cursor searches, so the object stays where it is when nothing matches.
  engine::tCursor probe;
  if (!probe.attach(cursor_)) return false;
  engine::longInt found = 0;
  probe.scan([&](engine::tCursor& tc) {
    for (const auto& [name, text] : exactValues)
      if (!matches(tc.field(name), text)) return engine::ScanStep::Loop;
    found = tc.recNo();
    return engine::ScanStep::QuitLoop;
  });
  probe.close();
  if (found == 0) {
    std::string what;
    for (const auto& [name, text] : exactValues)
      what += (what.empty() ? "" : ", ") + name + " = " + text;
    return engine::fail(engine::peNoCurrentRecord, "No " + object_.name() + " record has " + what);
  }
  if (!cursor_.moveToRecord(found)) return false;
  pin();
  refreshDetails();
  detail::redraw(object_.form(), nullptr);
  return true;
}

void DataBinding::returnFromInsert() {
  // The cursor is back on the record shown before the insert, which others'
  // inserts and deletes may have given another number; only when that record
  // has gone does the object stand where its number was.
  if (pinned_ == 0 || quietRead([&] { return cursor_.recordId(); }) != pinned_)
    moveNear(beforeInsert_);
  pin();
}

void DataBinding::moveNear(engine::longInt n) {
  const engine::longInt count = cursor_.nRecords();
  if (count <= 0) return;
  cursor_.moveToRecord(std::clamp<engine::longInt>(n, 1, count));
}

void DataBinding::restrict(bool keepPosition) {
  const engine::longInt was = cursor_.recNo();
  showsNothing_ = false;
  if (master_ != nullptr) {
    if (!master_->hasRecord() || master_->isNew()) {
      showsNothing_ = true;
    } else {
      engine::Criteria criteria;
      for (std::size_t i = 0; i < link_.detailFields.size() && i < link_.masterFields.size(); ++i) {
        const Value v = master_->field(link_.masterFields[i]);
        if (isBlank(v)) showsNothing_ = true;
        criteria[link_.detailFields[i]] = quoted(v);
      }
      if (!showsNothing_) {
        const bool ok = link_.indexName.empty() ? cursor_.setGenFilter(criteria)
                                                : cursor_.setGenFilter(link_.indexName, criteria);
        if (!ok) showsNothing_ = true;  // the error stays on the stack for the caller
      }
    }
  }
  if (!showsNothing_) {
    if (keepPosition && was > 0)
      moveNear(was);
    else
      cursor_.home();
  }
  pin();
}

void DataBinding::refreshDetails() {
  for (DataBinding* d : details_) {
    if (d->new_ || d->modified_) {
      // Nothing unposted is thrown away by a move of the master.
      d->cancel();
    }
    d->restrict(false);
    d->refreshDetails();
  }
}

void DataBinding::followDeletion() {
  if (!lost_ && !new_ && !modified_ && !showsNothing_ &&
      quietRead([&] { return cursor_.recordId(); }) != pinned_) {
    pin();
    refreshDetails();
    detail::redraw(object_.form(), nullptr);
  }
  for (DataBinding* d : details_) d->followDeletion();
}

void DataBinding::refresh() {
  if (!new_ && !modified_) restrict(true);
  for (DataBinding* d : details_) d->refresh();
}

bool DataBinding::enterEdit() { return cursor_.isEdit() || cursor_.edit(); }

bool DataBinding::leaveEdit() { return !cursor_.isEdit() || cursor_.endEdit(); }

namespace detail {

namespace {
void collectBound(UIObject& o, std::vector<DataBinding*>& out) {
  if (o.binding() != nullptr) out.push_back(o.binding());
  for (const auto& c : o.children()) collectBound(*c, out);
}

std::vector<DataBinding*> openFormsBindings() {
  std::vector<DataBinding*> all;
  for (const auto& f : state().forms) collectBound(f->page(), all);
  return all;
}
}  // namespace

void noteVanishedRecords() {
  for (DataBinding* b : openFormsBindings()) b->isLost();
}

void followDeletedRecords() {
  for (DataBinding* b : openFormsBindings())
    if (b->master() == nullptr) b->followDeletion();
}

namespace {
void collect(UIObject& o, std::vector<UIObject*>& out) {
  if ((o.kind() == ObjectKind::MultiRecord || o.kind() == ObjectKind::TableFrame) &&
      !o.boundTable().empty())
    out.push_back(&o);
  for (const auto& c : o.children()) collect(*c, out);
}
}  // namespace

bool openBindings(Form& form) {
  const std::vector<engine::ErrorEntry> errorsBefore = engine::errorStack();
  std::vector<UIObject*> objects;
  collect(form.page(), objects);
  std::vector<DataBinding*> bindings;
  for (UIObject* o : objects) {
    const auto& tables = form.tables();
    if (std::none_of(tables.begin(), tables.end(),
                     [&](const std::string& t) { return equalsNoCase(t, o->boundTable()); }))
      return engine::fail(engine::peForm, "The object " + o->name() + " shows " + o->boundTable() +
                                              ", which is not a table of the form's data model");
    auto b = std::make_unique<DataBinding>(*o, o->boundTable());
    if (!b->open()) return false;
    bindings.push_back(b.get());
    o->setBinding(std::move(b));
  }
  auto firstOn = [&](const std::string& table) -> DataBinding* {
    for (DataBinding* b : bindings)
      if (equalsNoCase(b->table(), table)) return b;
    return nullptr;
  };
  for (const DataLink& link : form.links()) {
    DataBinding* m = firstOn(link.master);
    DataBinding* d = firstOn(link.detail);
    if (m == nullptr || d == nullptr) continue;  // a link between tables no object shows
    if (link.masterFields.size() != link.detailFields.size() || link.masterFields.empty())
      return engine::fail(engine::peForm, "The link from " + link.master + " to " + link.detail +
                                              " must pair its fields one to one");
    if (d->master() != nullptr)
      return engine::fail(engine::peForm, "The table " + link.detail + " has two masters");
    d->setMaster(m, link);
  }
  for (DataBinding* b : bindings)
    if (b->master() == nullptr) b->refreshDetails();
  // A restriction that could not be placed (a bad index name) fails the open.
  return sameStack(errorsBefore, engine::errorStack());
}

}  // namespace detail
}  // namespace rt
