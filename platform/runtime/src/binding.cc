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
#include <cerrno>
#include <cstdlib>
#include <string>

#include "engine/errors.h"
#include "state.h"

namespace rt {

namespace {

std::string quoted(const Value& v) { return "\"" + v.asString() + "\""; }

// Text typed into a field becomes a value of the field's type.
bool convert(const engine::FieldInfo& f, const Value& in, Value& out) {
  if (in.kind() != Value::Kind::Text) {
    out = in;
    return true;
  }
  const std::string t = in.asString();
  if (t.empty()) {
    out = Value();
    return true;
  }
  const std::string bad = "\"" + t + "\" is not a valid value for the field " + f.name;
  switch (f.type) {
    case engine::FieldType::Alpha:
      out = in;
      return true;
    case engine::FieldType::LongInt:
    case engine::FieldType::ShortInt: {
      errno = 0;
      char* end = nullptr;
      const long long n = std::strtoll(t.c_str(), &end, 10);
      if (errno != 0 || end == t.c_str() || *end != '\0')
        return engine::fail(engine::peFieldValue, bad);
      out = Value(static_cast<std::int64_t>(n));
      return true;
    }
    case engine::FieldType::Number: {
      errno = 0;
      char* end = nullptr;
      const double n = std::strtod(t.c_str(), &end);
      if (errno != 0 || end == t.c_str() || *end != '\0')
        return engine::fail(engine::peFieldValue, bad);
      out = Value(n);
      return true;
    }
    case engine::FieldType::Timestamp: {
      auto ts = engine::Timestamp::parse(t);
      if (!ts) return engine::fail(engine::peFieldValue, bad);
      out = Value(*ts);
      return true;
    }
    case engine::FieldType::Logical: {
      const std::string l = lower(t);
      if (l == "true" || l == "yes")
        out = Value(true);
      else if (l == "false" || l == "no")
        out = Value(false);
      else
        return engine::fail(engine::peFieldValue, bad);
      return true;
    }
  }
  out = in;
  return true;
}

// Does a stored value equal the text a user gave for it?
bool matches(const Value& v, const std::string& text) {
  if (text.empty()) return isBlank(v);
  if (v.kind() == Value::Kind::Integer || v.kind() == Value::Kind::Number) {
    char* end = nullptr;
    const double n = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0' && n == v.asNumber();
  }
  if (v.kind() == Value::Kind::Timestamp) {
    auto ts = engine::Timestamp::parse(text);
    return ts && v.asTimestamp() == ts;
  }
  return v.asString() == text;
}

}  // namespace

bool DataBinding::open() {
  if (cursor_.open(table_)) return true;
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
  // Reading shows blank for what cannot be read; it neither throws nor leaves
  // an error behind for a later walk of the stack.
  const std::vector<engine::ErrorEntry> before = engine::errorStack();
  const bool trapping = engine::errorTrapOnWarnings(false);
  Value v = cursor_.field(name);
  engine::errorTrapOnWarnings(trapping);
  if (!detail::sameStack(before, engine::errorStack())) detail::restoreStack(before);
  return v;
}

bool DataBinding::hasField(const std::string& name) const {
  for (const engine::FieldInfo& f : cursor_.fields())
    if (detail::equalsNoCase(f.name, name)) return true;
  return false;
}

bool DataBinding::setField(const std::string& name, const Value& v) {
  if (!formInEdit("change a field")) return false;
  if (!hasRecord())
    return engine::fail(engine::peNoCurrentRecord,
                        "There is no " + object_.name() + " record to change");
  const std::vector<engine::FieldInfo> fields = cursor_.fields();
  auto f = std::find_if(fields.begin(), fields.end(), [&](const engine::FieldInfo& fi) {
    return detail::equalsNoCase(fi.name, name);
  });
  if (f == fields.end())
    return engine::fail(engine::peNoSuchField, "The table " + table_ + " has no field " + name);
  Value typed;
  if (!convert(*f, v, typed)) return false;
  if (!new_ && !cursor_.hasRecordLock() && !cursor_.lockRecord()) return false;
  if (!cursor_.setField(f->name, typed)) return false;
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
  if (cursor_.hasRecordLock() && !cursor_.unlockRecord()) return false;
  if (wasNew) refreshDetails();
  detail::redraw(object_.form(), &object_);
  return true;
}

bool DataBinding::cancel() {
  if (new_) {
    if (!cursor_.cancelEdit()) return false;
    new_ = modified_ = false;
    moveNear(beforeInsert_);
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
  if (!hasRecord())
    return engine::fail(engine::peNoCurrentRecord,
                        "There is no " + object_.name() + " record to delete");
  if (modified_) {
    if (!cursor_.cancelEdit()) return false;
    modified_ = false;
  }
  const engine::longInt n = cursor_.recNo();
  if (!cursor_.deleteRecord()) return false;
  moveNear(n);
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
      moveNear(beforeInsert_);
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
      ok = cursor_.nextRecord();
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
  refreshDetails();
  detail::redraw(object_.form(), nullptr);
  return true;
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
  if (showsNothing_) return;
  if (keepPosition && was > 0)
    moveNear(was);
  else
    cursor_.home();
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

void DataBinding::refresh() {
  if (!new_ && !modified_) restrict(true);
  for (DataBinding* d : details_) d->refresh();
}

bool DataBinding::enterEdit() { return cursor_.isEdit() || cursor_.edit(); }

bool DataBinding::leaveEdit() { return !cursor_.isEdit() || cursor_.endEdit(); }

namespace detail {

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
