// Forms, their objects, and the default actions of events.
#include "rt/form.h"

#include <algorithm>
#include <string>

#include "binding.h"
#include "engine/errors.h"
#include "rt/runtime.h"
#include "state.h"

namespace rt {

using detail::equalsNoCase;

std::string kindName(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Page:
      return "page";
    case ObjectKind::Group:
      return "group";
    case ObjectKind::Box:
      return "box";
    case ObjectKind::Text:
      return "text";
    case ObjectKind::Bitmap:
      return "bitmap";
    case ObjectKind::Button:
      return "button";
    case ObjectKind::MultiRecord:
      return "multi-record object";
    case ObjectKind::TableFrame:
      return "table frame";
    case ObjectKind::Record:
      return "record";
    case ObjectKind::Field:
      return "field";
  }
  return "object";
}

// Constructing an object with a parent does not put it among that parent's children; addChild does
// that.
UIObject::UIObject(Form& form, UIObject* parent, ObjectKind kind, std::string name, Geometry g)
    : form_(form), parent_(parent), kind_(kind), name_(std::move(name)), geometry_(g) {}

UIObject::~UIObject() = default;

// Looks at direct children only, ignoring case. The first match wins, and the parent keeps
// ownership of what is returned.
UIObject* UIObject::child(const std::string& name) const {
  for (const auto& c : children_)
    if (equalsNoCase(c->name(), name)) return c.get();
  return nullptr;
}

// Takes ownership. The returned reference is to the object itself and not to the vector's slot, so
// it stays good when children_ grows.
UIObject& UIObject::addChild(std::unique_ptr<UIObject> child) {
  children_.push_back(std::move(child));
  return *children_.back();
}

// Replaces any earlier binding, so a DataBinding pointer must not be kept across this call.
void UIObject::setBinding(std::unique_ptr<DataBinding> b) { binding_ = std::move(b); }

namespace {

// The table field a field object shows: its bound field, else its own name.
std::string fieldOf(const UIObject& o) {
  return o.boundField().empty() ? o.name() : o.boundField();
}

// The binding an object works with may belong to an ancestor: a field without one uses that of the
// nearest enclosing object that has one. Null when there is none up to the page.
DataBinding* bindingOf(UIObject* o) {
  UIObject* d = o->dataObject();
  return d != nullptr ? d->binding() : nullptr;
}

// Records the error and hands back engine::fail's result, so that callers can report and return in
// one statement.
bool noBinding(const UIObject& o) {
  return engine::fail(engine::peForm, "The object " + o.name() + " is not a data-bound object");
}

// Before moving off a record: an untouched new record is dropped, a changed
// one is stored (dataUnlockRecord, which handlers may refuse), details first.
bool leaveRecord(DataBinding& b) {
  // The first refusal stops the walk, but details that were left before it stay stored or dropped.
  for (DataBinding* d : b.details())
    if (!leaveRecord(*d)) return false;
  // Must come before the next test, which would post a new record that nobody has filled in.
  if (b.isNew() && !b.isModified()) return b.cancel();
  // Goes through action() and not straight to post(), so that the event is dispatched before the
  // default action stores the record.
  if (b.isNew() || b.isModified()) return b.object().action(dataUnlockRecord);
  // Locked but unchanged: post() is called directly, without raising an event.
  if (b.isLocked()) return b.post();
  return true;
}

// Appends an object's binding before those of its children. Form::setEdit walks the list backwards
// and depends on this order.
void collectBindings(UIObject& o, std::vector<DataBinding*>& out) {
  if (o.binding() != nullptr) out.push_back(o.binding());
  for (const auto& c : o.children()) collectBindings(*c, out);
}

}  // namespace

Value UIObject::value() const {
  if (kind_ == ObjectKind::Field) {
    // The cast is needed because dataObject() is not const; the lookup itself changes nothing.
    if (DataBinding* b = bindingOf(const_cast<UIObject*>(this))) return b->field(fieldOf(*this));
  }
  return Value(text_);
}

// A field with a binding writes to the record and leaves text_ alone. Anything else keeps just the
// text, so a number set here reads back from value() as a string.
void UIObject::setValue(const Value& v) {
  if (kind_ == ObjectKind::Field) {
    if (DataBinding* b = bindingOf(this)) {
      b->setField(fieldOf(*this), v);
      return;
    }
  }
  text_ = v.asString();
  detail::redraw(form_, this);
}

std::string UIObject::text() const { return value().asString(); }
void UIObject::setText(const std::string& t) { setValue(Value(t)); }

void UIObject::setVisible(bool v) {
  visible_ = v;
  detail::redraw(form_, this);
}

void UIObject::getposition(longInt& x, longInt& y, longInt& w, longInt& h) const {
  x = geometry_.x;
  y = geometry_.y;
  w = geometry_.w;
  h = geometry_.h;
}

void UIObject::setposition(longInt x, longInt y, longInt w, longInt h) {
  geometry_ = {x, y, w, h};
  detail::redraw(form_, this);
}

void UIObject::bindTable(const std::string& dataModelTable) { boundTable_ = dataModelTable; }
void UIObject::bindField(const std::string& fieldName) { boundField_ = fieldName; }

bool UIObject::isDataBound() const { return const_cast<UIObject*>(this)->dataObject() != nullptr; }

// The search starts with the object itself, so a bound object is its own data object, and the
// nearest binding wins where bound objects are nested.
UIObject* UIObject::dataObject() {
  for (UIObject* o = this; o != nullptr; o = o->parent())
    if (o->binding() != nullptr) return o;
  return nullptr;
}

// An unbound object gives an empty name and leaves an error on record.
std::string UIObject::tableName() {
  DataBinding* b = bindingOf(this);
  if (b == nullptr) {
    noBinding(*this);
    return "";
  }
  return b->cursor().tableName();
}

// Status names are matched without regard to case. False can also mean that the object is unbound
// or the name unknown; those two cases record an error.
bool UIObject::recordStatus(const std::string& which) {
  DataBinding* b = bindingOf(this);
  if (b == nullptr) return noBinding(*this);
  if (equalsNoCase(which, "New")) return b->isNew();
  if (equalsNoCase(which, "Modified")) return b->isModified();
  if (equalsNoCase(which, "Locked")) return b->isLocked();
  return engine::fail(engine::peArgument,
                      "recordStatus: unknown status \"" + which + "\" (New, Modified or Locked)");
}

// Unlike recordStatus, this and touched() treat an unbound object as a plain false and record no
// error.
bool UIObject::inserting() {
  DataBinding* b = bindingOf(this);
  return b != nullptr && b->isNew();
}

bool UIObject::touched() {
  DataBinding* b = bindingOf(this);
  return b != nullptr && b->isModified();
}

bool UIObject::isEdit() { return form_.isEdit(); }
bool UIObject::edit() { return form_.setEdit(true); }
bool UIObject::endEdit() { return form_.setEdit(false); }

// These four dispatch an event instead of calling the binding. In defaultAction, unlocking and
// posting both end in post().
bool UIObject::unlockRecord() { return action(dataUnlockRecord); }
bool UIObject::postRecord() { return action(dataPostRecord); }
bool UIObject::cancelRecord() { return action(dataCancelRecord); }
bool UIObject::deleteRecord() { return action(dataDeleteRecord); }

bool UIObject::insertRecord() {
  DataBinding* b = bindingOf(this);
  if (b == nullptr) return noBinding(*this);
  // The current record is left before dataInsertRecord is raised, so a refusal here means that no
  // insert event is seen.
  if (!leaveRecord(*b)) return false;
  return action(dataInsertRecord);
}

namespace {
// Moves the binding directly, so nextRecord() and priorRecord() raise no dataNextRecord or
// dataPriorRecord. Leaving a changed record still raises dataUnlockRecord, and a refusal keeps the
// object where it is.
bool moveObject(UIObject& o, DataBinding::Move how) {
  UIObject* d = o.dataObject();
  if (d == nullptr) return noBinding(o);
  if (!leaveRecord(*d->binding())) return false;
  return d->binding()->move(how);
}
}  // namespace

bool UIObject::nextRecord() { return moveObject(*this, DataBinding::Move::Next); }
bool UIObject::priorRecord() { return moveObject(*this, DataBinding::Move::Prior); }
bool UIObject::home() { return moveObject(*this, DataBinding::Move::Home); }
bool UIObject::end() { return moveObject(*this, DataBinding::Move::End); }

bool UIObject::locate(const engine::Criteria& exactValues) {
  UIObject* d = dataObject();
  if (d == nullptr) return noBinding(*this);
  // The record is left before the search starts, so it has been stored or dropped even when
  // nothing is found.
  if (!leaveRecord(*d->binding())) return false;
  return d->binding()->locate(exactValues);
}

// The event lives on the stack for the length of the dispatch. Success is read from its error
// code, where zero means that the action went through.
bool UIObject::action(int id) {
  actionEvent ev(id, this);
  Runtime::instance().dispatch(*this, ev);
  return ev.errorCode() == 0;
}

engine::tCursor* UIObject::boundCursor() {
  DataBinding* b = bindingOf(this);
  // A detail whose master has no record to link to shows nothing; a cursor
  // on its table would show everything, so there is none to attach to.
  // An object whose record vanished stands on none: a cursor attached to it
  // would stand on some other record.
  if (b == nullptr || b->showsNothing() || b->isLost()) return nullptr;
  return &b->cursor();
}

// Explains a null from boundCursor() and tests the same conditions. A lost record comes before the
// general message because it has a text of its own.
engine::ErrorEntry UIObject::whyNoCursor() {
  DataBinding* b = bindingOf(this);
  if (b == nullptr) return engine::Attachable::whyNoCursor();
  if (b->isLost()) return {engine::peNoCurrentRecord, b->lostMessage()};
  return {engine::peNoCurrentRecord, "The object " + b->object().name() + " has no record to attach to"};
}

// The page has no parent, which is what ends the upward search in dataObject(). It gets a
// reference to a form still under construction, and its constructor just stores that.
Form::Form(std::string filePath)
    : filePath_(std::move(filePath)),
      page_(std::make_unique<UIObject>(*this, nullptr, ObjectKind::Page, "Page", Geometry{})) {}

Form::~Form() = default;

void Form::setPageSize(longInt w, longInt h) { page_->setposition(0, 0, w, h); }

// The same parent is used for the back pointer and for ownership; the two must agree for upward
// and downward searches to match.
UIObject& Form::add(UIObject& parent, ObjectKind kind, const std::string& name, Geometry g) {
  return parent.addChild(std::make_unique<UIObject>(*this, &parent, kind, name, g));
}

void Form::addTable(const std::string& table) { tables_.push_back(table); }
void Form::addLink(DataLink link) { links_.push_back(std::move(link)); }

// Method names are compared exactly, unlike object names, which ignore case.
const std::any* Form::method(const std::string& name) const {
  for (const auto& [n, m] : methods_)
    if (n == name) return &m;
  return nullptr;
}

bool Form::setEdit(bool on) {
  std::vector<DataBinding*> bindings;
  collectBindings(*page_, bindings);
  if (on) {
    // Set before the bindings are told, and left on even if one of them fails to enter edit mode.
    edit_ = true;
    bool ok = true;
    // enterEdit() stands on the left of && so that it runs for the remaining bindings after one
    // has failed.
    for (DataBinding* b : bindings) ok = b->enterEdit() && ok;
    detail::redraw(*this, nullptr);
    return ok;
  }
  // Ending an edit that was never begun succeeds without touching a record.
  if (!edit_) return true;
  // Details before their masters, so that a master's move cannot drop them.
  for (auto it = bindings.rbegin(); it != bindings.rend(); ++it)
    if (!leaveRecord(**it)) return false;
  // Reached when no record refused to be left; a refusal returns above with edit_ still true. From
  // here edit mode ends in any case, and a failing leaveEdit() shows just in the result.
  bool ok = true;
  for (DataBinding* b : bindings) ok = b->leaveEdit() && ok;
  edit_ = false;
  detail::redraw(*this, nullptr);
  return ok;
}

namespace {
// Depth first, with the object itself before its children. When names repeat, a match deep in an
// earlier branch is found before a shallow one in a later branch.
UIObject* findIn(UIObject& o, const std::string& name) {
  if (equalsNoCase(o.name(), name)) return &o;
  for (const auto& c : o.children())
    if (UIObject* f = findIn(*c, name)) return f;
  return nullptr;
}
}  // namespace

UIObject* Form::find(const std::string& name) { return findIn(*page_, name); }

namespace detail {

// The first switch deals with actions on the whole form, which need no bound target. Record
// actions break out of it to the binding lookup below. Other kinds of event and unlisted ids count
// as success.
bool defaultAction(UIObject& target, Event& ev) {
  if (ev.kind() != EventKind::Action) return true;
  const int id = static_cast<actionEvent&>(ev).id();
  Form& form = target.form();
  switch (id) {
    case dataRefresh: {
      std::vector<DataBinding*> bindings;
      collectBindings(form.page(), bindings);
      // Bindings that have a master are skipped here.
      for (DataBinding* b : bindings)
        if (b->master() == nullptr) b->refresh();
      redraw(form, nullptr);
      return true;
    }
    case dataBeginEdit:
      return form.setEdit(true);
    case dataEndEdit:
      return form.setEdit(false);
    case dataDeleteRecord:
    case dataPostRecord:
    case dataUnlockRecord:
    case dataCancelRecord:
    case dataInsertRecord:
    case dataNextRecord:
    case dataPriorRecord:
      break;
    default:
      return true;  // no default
  }
  DataBinding* b = bindingOf(&target);
  if (b == nullptr) return noBinding(target);
  switch (id) {
    case dataDeleteRecord:
      return b->remove();
    case dataPostRecord:
    case dataUnlockRecord:
      return b->post();
    case dataCancelRecord:
      return b->cancel();
    // A module may raise these itself: the record it stands on is left as a
    // user's move leaves it, or the engine would store it unasked and the
    // object would go on calling it new or changed.
    case dataInsertRecord:
      // The && keeps the insert from running when the record may not be left. The two moves below
      // work the same way: from an untouched new record, dataNextRecord first cancels it and then
      // moves.
      return leaveRecord(*b) && b->insert();
    case dataNextRecord:
      return leaveRecord(*b) && b->move(DataBinding::Move::Next);
    case dataPriorRecord:
      return leaveRecord(*b) && b->move(DataBinding::Move::Prior);
  }
  return true;
}

}  // namespace detail
}  // namespace rt
