// The scenario player: user actions, one a line, played on forms through the
// run time, as formrun --play does.  The verbs and their arguments are listed
// in docs/formrun.md.
//
// Verbs act on the form the player opened last that is still open.  An
// unknown verb, object or field, or a malformed line, stops the play: play()
// returns false and error() names the line.  What the user would have seen
// goes to the front end (boxes, errors, status line, forms).  An operation
// that fails as it would for a user (a refused delete, a lock held by someone
// else) does not stop the play: its message goes to the status line.
//
// Not thread-safe: one thread of control.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "rt/form.h"
#include "rt/headless.h"
#include "rt/played.h"

namespace rt {

class ScenarioPlayer {
 public:
  explicit ScenarioPlayer(PlayedFrontEnd& frontEnd) : fe_(frontEnd) {}

  // Relative paths of `open` are taken from here (default: the current directory).
  void setBaseDirectory(std::string dir) { baseDir_ = std::move(dir); }
  // `hold` waits until this stream ends (default: standard input).
  void setHoldInput(std::istream* in) { holdInput_ = in; }
  // Runs before the first verb other than `answer` (or at the end when there
  // is none), so that queued answers can meet the boxes it raises.  formrun
  // opens its form or runs its script here.  Returning false stops the play.
  void setStart(std::function<bool(ScenarioPlayer&)> start) { start_ = std::move(start); }
  // Printed before each line read when the input is a terminal.
  void setPrompt(std::ostream* out) { prompt_ = out; }

  // Plays every line of `in` (named `name` in messages); writes "end" to the
  // transcript when the play finishes.
  bool play(std::istream& in, const std::string& name);
  bool playFile(const std::string& path);
  const std::string& error() const { return error_; }

  // Opens a form (or runs a script) as the verb `open` does, and makes the
  // form the one later verbs act on.
  bool open(const std::string& path);
  Form* current() const;

  // Splits a line into words: blanks separate, double quotes group (also in
  // the middle of a word: Name="Hill Top"), \" and \\ escape inside quotes.
  static bool splitWords(const std::string& line, std::vector<std::string>& words,
                         std::string& error);

 private:
  bool playWords(const std::vector<std::string>& words);
  bool stop(const std::string& message);
  UIObject* object(const std::string& name);
  UIObject* dataObject(const std::string& name);
  UIObject* button(const std::string& nameOrLabel);
  bool fieldName(UIObject& data, const std::string& name, std::string& tableField,
                 UIObject*& fieldObject);
  void showFailure();

  PlayedFrontEnd& fe_;
  std::string baseDir_;
  std::istream* holdInput_ = nullptr;
  std::ostream* prompt_ = nullptr;
  std::function<bool(ScenarioPlayer&)> start_;
  bool started_ = false;
  std::vector<std::weak_ptr<Form>> opened_;
  std::string name_;
  int line_ = 0;
  std::string error_;
};

}  // namespace rt
