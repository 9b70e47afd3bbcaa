// Playing a scenario: each line is split into words, the first names the verb,
// and the verb acts on the form opened last, as a user at that form would.
#include "rt/scenario.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "binding.h"
#include "engine/errors.h"
#include "rt/handles.h"
#include "rt/runtime.h"
#include "state.h"

namespace fs = std::filesystem;

namespace rt {

using detail::equalsNoCase;

void PlayedFrontEnd::focus(UIObject& object) { object.form().setFocus(&object); }

bool PlayedFrontEnd::setEdit(Form& form, bool on) { return form.setEdit(on); }

// The result is true in every case because dispatch returns nothing: an error code left on ev is
// dropped here, and dispatch itself puts a failed default action on the status line.
bool PlayedFrontEnd::button(UIObject& button, EventKind kind) {
  Event ev(kind, &button);
  Runtime::instance().dispatch(button, ev);
  return true;
}

// Neither write has its result looked at, so failure is read off the error stack: the write counts
// as good only if the stack is the same afterwards. Without a fieldObject the text goes straight
// through the binding, so object must then have a data object with a binding.
bool PlayedFrontEnd::type(UIObject& object, UIObject* fieldObject, const std::string& tableField,
                          const std::string& text) {
  const std::vector<engine::ErrorEntry> before = engine::errorStack();
  if (fieldObject != nullptr) {
    focus(*fieldObject);
    fieldObject->setValue(Value(text));
  } else {
    focus(object);
    object.dataObject()->binding()->setField(tableField, Value(text));
  }
  return detail::sameStack(before, engine::errorStack());
}

bool PlayedFrontEnd::command(UIObject& o, const std::string& verb) {
  focus(o);
  if (verb == "next") return o.nextRecord();
  if (verb == "prior") return o.priorRecord();
  if (verb == "insert") return o.insertRecord();
  if (verb == "post") return o.postRecord();
  if (verb == "cancel") return o.cancelRecord();
  if (verb == "delete") return o.deleteRecord();
  return engine::fail(engine::peArgument, "unknown record command " + verb);
}

bool PlayedFrontEnd::locate(UIObject& object, const engine::Criteria& exactValues) {
  focus(object);
  return object.locate(exactValues);
}

bool PlayedFrontEnd::closeForm(Form& form) {
  // Runtime::closeForm ignores what setEdit(false) returns and still closes the form with a true
  // result, so its own result is not enough. An error left on the stack by that step makes this
  // return false.
  Runtime::instance().closeForm(form);
  return engine::errorCode() == engine::peOK;
}

// Blanks, tabs and carriage returns separate words. A quote may open anywhere in a word, so
// NAME="Ann Lee" is the single word NAME=Ann Lee, and "" alone gives an empty word, which is kept.
bool ScenarioPlayer::splitWords(const std::string& line, std::vector<std::string>& words,
                                std::string& error) {
  words.clear();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size()) break;
    std::string word;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
      if (line[i] != '"') {
        word += line[i++];
        continue;
      }
      ++i;  // opening quote
      bool closed = false;
      while (i < line.size()) {
        const char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // Inside quotes a backslash escapes only a quote or another backslash. Before anything
        // else it stays, so "C:\data" keeps its backslash, while "a\\b" becomes a\b.
        if (c == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) {
          word += line[i++];
          continue;
        }
        word += c;
      }
      if (!closed) {
        error = "a quoted text is not closed";
        return false;
      }
    }
    words.push_back(word);
  }
  return true;
}

// Returns false in every case, so a caller can record the error and fail in one return statement.
// The text reads like demo:12: no form is open.
bool ScenarioPlayer::stop(const std::string& message) {
  error_ = name_ + ":" + std::to_string(line_) + ": " + message;
  return false;
}

// Walks the player's own forms from the newest back, passing over those freed or closed since. The
// raw pointer holds because the run time's list owns a form while it is open; do not keep it
// across a step that may close the form.
Form* ScenarioPlayer::current() const {
  for (auto it = opened_.rbegin(); it != opened_.rend(); ++it)
    if (auto f = it->lock(); f && detail::isOpen(*f)) return f.get();
  const auto& forms = Runtime::instance().forms();
  // The run time's list is consulted only while this player has opened no form itself. After that,
  // when all its own forms are closed there is no current form, even if others are open.
  return opened_.empty() && !forms.empty() ? forms.back().get() : nullptr;
}

bool ScenarioPlayer::open(const std::string& path) {
  fs::path p(path);
  if (p.is_relative()) p = fs::path(baseDir_.empty() ? fs::current_path() : fs::path(baseDir_)) / p;
  const std::string full = p.lexically_normal().string();
  const std::string ext = lower(p.extension().string());
  bool script = ext == ".script";
  if (ext != ".script" && ext != ".form" && ext != ".library") {
    std::error_code ec;
    // Without a known extension the disk decides, and a form wins over a script: for orders,
    // orders.form is looked for first, and orders.script counts only if that is absent.
    script = !fs::exists(full + ".form", ec) && fs::exists(full + ".script", ec);
  }
  // A script that ran into an untrapped error has had it shown, and did run.
  if (script) return runScript(full) || engine::errorCode() == engine::peOK;
  std::shared_ptr<Form> f = Runtime::instance().openForm(full, winStyleDefault);
  if (!f) return false;
  opened_.push_back(f);
  return true;
}

UIObject* ScenarioPlayer::object(const std::string& name) {
  Form* f = current();
  if (f == nullptr) {
    stop("no form is open");
    return nullptr;
  }
  UIObject* o = f->find(name);
  if (o == nullptr)
    stop("the form " + HeadlessFrontEnd::quote(f->title()) + " has no object " + name);
  return o;
}

UIObject* ScenarioPlayer::dataObject(const std::string& name) {
  UIObject* o = object(name);
  if (o == nullptr) return nullptr;
  if (o->dataObject() == nullptr) {
    stop("the object " + name + " is not a data-bound object");
    return nullptr;
  }
  return o;
}

namespace {
// A carriage return with its line feed counts as one break and becomes one space, so a label
// broken between Close and form matches the scenario word "Close form".
std::string labelAsWords(std::string label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '\r' && i + 1 < label.size() && label[i + 1] == '\n') ++i;
    out += (label[i] == '\r' || label[i] == '\n') ? ' ' : label[i];
  }
  return out;
}

// Parents are tried before children, so of several buttons with one label the first in tree order
// is taken. Case must match.
UIObject* buttonByLabel(UIObject& o, const std::string& label) {
  if (o.kind() == ObjectKind::Button && labelAsWords(o.label) == label) return &o;
  for (const auto& c : o.children())
    if (UIObject* b = buttonByLabel(*c, label)) return b;
  return nullptr;
}

void fieldObjects(UIObject& o, std::vector<UIObject*>& out) {
  if (o.kind() == ObjectKind::Field) out.push_back(&o);
  for (const auto& c : o.children()) fieldObjects(*c, out);
}
}  // namespace

UIObject* ScenarioPlayer::button(const std::string& nameOrLabel) {
  Form* f = current();
  if (f == nullptr) {
    stop("no form is open");
    return nullptr;
  }
  if (UIObject* o = f->find(nameOrLabel)) {
    if (o->kind() == ObjectKind::Button) return o;
  }
  if (UIObject* b = buttonByLabel(f->page(), nameOrLabel)) return b;
  stop("the form " + HeadlessFrontEnd::quote(f->title()) + " has no button " +
       HeadlessFrontEnd::quote(nameOrLabel));
  return nullptr;
}

// Table field names come before object names. If the table has CITY, that name is taken and
// fieldObject is the last object showing it, or null when none does. Otherwise an object called
// Town and bound to CITY turns town into tableField CITY. The data object must have a binding.
bool ScenarioPlayer::fieldName(UIObject& data, const std::string& name, std::string& tableField,
                               UIObject*& fieldObject) {
  DataBinding* b = data.binding();
  std::vector<UIObject*> fields;
  fieldObjects(data, fields);
  fieldObject = nullptr;
  auto shows = [](UIObject* f) { return f->boundField().empty() ? f->name() : f->boundField(); };
  if (b->hasField(name)) {
    tableField = name;
    for (UIObject* f : fields)
      if (equalsNoCase(shows(f), name)) fieldObject = f;
    return true;
  }
  for (UIObject* f : fields)
    if (equalsNoCase(f->name(), name)) {
      tableField = shows(f);
      fieldObject = f;
      return true;
    }
  return stop("the object " + data.name() + " shows no field " + name);
}

// Clearing the stack matters to later steps: closeForm, for one, takes any error code still
// standing as its own failure.
void ScenarioPlayer::showFailure() {
  if (engine::errorCode() == engine::peOK) return;
  const engine::ErrorEntry e = detail::specificError();
  engine::errorClear();
  message(e.message);
}

// A false result ends the play: the line cannot be carried out as written, or a module does not
// open. A step the engine refuses is different, since showFailure reports it and the result is
// true, so the scenario goes on. There must be at least one word in w.
bool ScenarioPlayer::playWords(const std::vector<std::string>& w) {
  const std::string verb = w[0];
  auto args = [&](std::size_t n) {
    if (w.size() - 1 == n) return true;
    return stop("the verb " + verb + " takes " + std::to_string(n) + " argument" +
                (n == 1 ? "" : "s") + ", not " + std::to_string(w.size() - 1));
  };
  auto needForm = [&]() -> Form* {
    Form* f = current();
    if (f == nullptr) stop("no form is open");
    return f;
  };

  if (verb == "answer") {
    if (!args(1)) return false;
    // Any letter case is accepted: YES becomes Yes, and ok becomes first Ok and then OK.
    std::string a = lower(w[1]);
    if (!a.empty()) a[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(a[0])));
    if (a == "Ok") a = "OK";
    if (a != "Yes" && a != "No" && a != "Cancel" && a != "OK")
      return stop("an answer is Yes, No, Cancel or OK, not " + w[1]);
    fe_.queueAnswer(a);
    return true;
  }
  if (verb == "open") {
    if (!args(1)) return false;
    if (open(w[1])) return true;
    errorShow();
    return stop("cannot open " + w[1]);
  }
  if (verb == "edit" || verb == "view") {
    if (!args(0)) return false;
    Form* f = needForm();
    if (f == nullptr) return false;
    if (!fe_.setEdit(*f, verb == "edit")) showFailure();
    return true;
  }
  if (verb == "close") {
    if (!args(0)) return false;
    Form* f = needForm();
    if (f == nullptr) return false;
    if (!fe_.closeForm(*f)) showFailure();
    return true;
  }
  if (verb == "focus") {
    if (!args(1)) return false;
    UIObject* o = object(w[1]);
    if (o == nullptr) return false;
    fe_.focus(*o);
    return true;
  }
  if (verb == "press" || verb == "hover" || verb == "leave") {
    if (!args(1)) return false;
    UIObject* b = button(w[1]);
    if (b == nullptr) return false;
    const EventKind kind = verb == "press"   ? EventKind::PushButton
                           : verb == "hover" ? EventKind::MouseEnter
                                             : EventKind::MouseExit;
    if (!fe_.button(*b, kind)) showFailure();  // a press does not move the focus
    return true;
  }
  if (verb == "locate") {
    if (w.size() < 3) return stop("locate takes an object and at least one FIELD=VALUE");
    UIObject* o = dataObject(w[1]);
    if (o == nullptr) return false;
    engine::Criteria criteria;
    for (std::size_t i = 2; i < w.size(); ++i) {
      // Only the first equals sign divides, so NOTE=a=b looks for a=b in NOTE, and NOTE= looks for
      // an empty value.
      const std::size_t eq = w[i].find('=');
      if (eq == std::string::npos || eq == 0) return stop("expected FIELD=VALUE, not " + w[i]);
      std::string field;
      UIObject* fieldObject = nullptr;
      if (!fieldName(*o->dataObject(), w[i].substr(0, eq), field, fieldObject)) return false;
      criteria[field] = w[i].substr(eq + 1);
    }
    if (!fe_.locate(*o, criteria)) showFailure();
    return true;
  }
  if (verb == "set") {
    if (!args(3)) return false;
    UIObject* o = dataObject(w[1]);
    if (o == nullptr) return false;
    UIObject* data = o->dataObject();
    std::string field;
    UIObject* fieldObject = nullptr;
    if (!fieldName(*data, w[2], field, fieldObject)) return false;
    if (!fe_.type(*o, fieldObject, field, w[3])) showFailure();
    return true;
  }
  if (verb == "next" || verb == "prior" || verb == "insert" || verb == "post" || verb == "cancel" ||
      verb == "delete") {
    if (!args(1)) return false;
    UIObject* o = dataObject(w[1]);
    if (o == nullptr) return false;
    if (!fe_.command(*o, verb)) showFailure();
    return true;
  }
  if (verb == "wait") {
    if (!args(1)) return false;
    char* end = nullptr;
    const double s = std::strtod(w[1].c_str(), &end);
    // The whole word must be a number, so 5s is refused. The form !(s >= 0) also turns away NaN,
    // which s < 0 would let through.
    if (end == w[1].c_str() || *end != '\0' || !(s >= 0) || s > 86400)
      return stop("wait takes a number of seconds, not " + w[1]);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
    // Sleeps in short slices so that the front end's idle() keeps being called during the wait.
    while (std::chrono::steady_clock::now() < until) {
      Runtime::instance().frontEnd().idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  if (verb == "hold") {
    if (!args(0)) return false;
    // The note goes out before the blocking read, then lines are discarded until the input ends.
    // If the scenario comes from this same stream, its remaining lines are swallowed too.
    fe_.note("hold");
    std::istream& in = holdInput_ != nullptr ? *holdInput_ : std::cin;
    std::string ignored;
    while (std::getline(in, ignored)) {
    }
    return true;
  }
  return stop("unknown verb " + verb);
}

// The start_ callback runs before the first verb other than answer, and at most once per player,
// since a later play does not reset started_.
bool ScenarioPlayer::play(std::istream& in, const std::string& name) {
  name_ = name;
  line_ = 0;
  error_.clear();
  std::string text;
  auto start = [&] {
    if (started_) return true;
    started_ = true;
    if (!start_ || start_(*this)) {
      fe_.settle();
      return true;
    }
    if (error_.empty()) error_ = name_ + ": the module could not be opened";
    return false;
  };
  for (;;) {
    if (prompt_ != nullptr) *prompt_ << "> " << std::flush;
    if (!std::getline(in, text)) break;
    ++line_;
    std::vector<std::string> words;
    std::string why;
    if (!splitWords(text, words, why)) return stop(why);
    if (words.empty() || words[0][0] == '#') continue;
    // An answer does not start the module, so answers can be queued for boxes shown while it
    // opens.
    if (words[0] != "answer" && !start()) return false;
    if (!playWords(words)) return false;
    fe_.settle();
  }
  // A scenario that is empty or holds only answers still opens the module.
  if (!start()) return false;
  fe_.note("end");
  return true;
}

bool ScenarioPlayer::playFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    error_ = path + ": cannot read the scenario";
    return false;
  }
  // The first file played fixes the base for relative paths; a base already set is kept.
  if (baseDir_.empty()) baseDir_ = fs::absolute(path).parent_path().string();
  return play(in, path);
}

}  // namespace rt
