// The headless front end: what the user would have seen, as a transcript, and
// box answers from a queue (or typed at a terminal).
//
// Transcript lines (texts quoted, with \n, \r, \t, \" and \\ escaped):
//   box question|yesnocancel|stop|info "TITLE" "TEXT" -> ANSWER
//   box ... -> ANSWER (default)        no answer was queued (or it did not fit)
//   error CODE "MESSAGE"               one per entry errorShow shows, top first
//   status "TEXT"                      every status-line write, "" included
//   form open|show|hide|close "TITLE"
// A box takes the next queued answer when it fits the box (Yes/No for a
// question, Yes/No/Cancel, OK for stop and info); otherwise the answer that
// changes nothing: No, Cancel or OK.  With a terminal set (setTerminal) and no
// queued answer, the box is printed there and the answer typed.
//
// Not thread-safe: one thread of control.
#pragma once

#include <deque>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "rt/frontend.h"
#include "rt/played.h"

namespace rt {

class HeadlessFrontEnd : public FrontEnd, public PlayedFrontEnd {
 public:
  // Transcript lines go to `out` (not owned; null writes none).
  void setTranscript(std::ostream* out) { transcript_ = out; }
  // Boxes without a queued answer are asked on `out` and answered from `in`.
  void setTerminal(std::istream* in, std::ostream* out) {
    termIn_ = in;
    termOut_ = out;
  }
  void queueAnswer(const std::string& answer) override { answers_.push_back(answer); }
  std::size_t queuedAnswers() const { return answers_.size(); }
  // Writes one line to the transcript as it stands, and flushes it.
  void note(const std::string& line) override;

  // "text" with \n, \r, \t, \" and \\ escaped.
  static std::string quote(const std::string& text);
  static std::string kindWord(BoxKind kind);  // "question", "yesnocancel", "stop", "info"
  static bool fits(BoxKind kind, const std::string& answer);
  static std::string safeAnswer(BoxKind kind);  // No, Cancel or OK
  // Transcript lines, for every front end that writes one.
  static std::string boxLine(BoxKind kind, const std::string& title, const std::string& text,
                             const std::string& answerAndRemark);
  static std::string errorLine(const engine::ErrorEntry& e);
  static std::string formLine(const Form& form, FormChange change);

  std::string box(BoxKind kind, const std::string& title, const std::string& text) override;
  void showErrors(const std::vector<engine::ErrorEntry>& topFirst) override;
  void status(const std::string& text) override;
  void formChanged(Form& form, FormChange change) override;

 private:
  std::string ask(BoxKind kind, const std::string& title, const std::string& text);

  std::ostream* transcript_ = nullptr;
  std::istream* termIn_ = nullptr;
  std::ostream* termOut_ = nullptr;
  std::deque<std::string> answers_;
};

}  // namespace rt
