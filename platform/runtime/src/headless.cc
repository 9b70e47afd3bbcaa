/*
 * Stands in for a screen by answering message boxes itself and writing boxes, errors, status texts
 * and form changes as lines of text. box() takes its answer from the queue first, then from the
 * terminal, and otherwise uses a fixed default. Queued and typed answers must pass fits() for the
 * kind of box. The lines go through note() to the transcript, while ask() writes its prompts
 * straight to the terminal.
 */
#include "rt/headless.h"

#include <string>

#include "engine/errors.h"
#include "rt/form.h"

namespace rt {

// Escaping line breaks keeps a text on one output line: a"b followed by a newline becomes
// "a\"b\n". Backslashes are doubled so that a literal \n in the text stays distinct.
std::string HeadlessFrontEnd::quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string HeadlessFrontEnd::kindWord(BoxKind kind) {
  switch (kind) {
    case BoxKind::Question:
      return "question";
    case BoxKind::YesNoCancel:
      return "yesnocancel";
    case BoxKind::Stop:
      return "stop";
    case BoxKind::Info:
      return "info";
  }
  return "box";
}

// The comparison is exact, so a queued "yes" does not fit a Question; ask() adjusts the case of
// typed answers before calling this.
bool HeadlessFrontEnd::fits(BoxKind kind, const std::string& a) {
  switch (kind) {
    case BoxKind::Question:
      return a == "Yes" || a == "No";
    case BoxKind::YesNoCancel:
      return a == "Yes" || a == "No" || a == "Cancel";
    case BoxKind::Stop:
    case BoxKind::Info:
      return a == "OK";
  }
  return false;
}

std::string HeadlessFrontEnd::safeAnswer(BoxKind kind) {
  switch (kind) {
    case BoxKind::Question:
      return "No";
    case BoxKind::YesNoCancel:
      return "Cancel";
    default:
      return "OK";
  }
}

std::string HeadlessFrontEnd::boxLine(BoxKind kind, const std::string& title,
                                      const std::string& text, const std::string& answerAndRemark) {
  return "box " + kindWord(kind) + ' ' + quote(title) + ' ' + quote(text) + " -> " + answerAndRemark;
}

std::string HeadlessFrontEnd::errorLine(const engine::ErrorEntry& e) {
  std::string name;
  // A code without a name in the "Errors" group is written as its number.
  if (!engine::constantValuetoName("Errors", e.code, name)) name = std::to_string(e.code);
  return "error " + name + ' ' + quote(e.message);
}

std::string HeadlessFrontEnd::formLine(const Form& form, FormChange change) {
  const char* word = change == FormChange::Open   ? "open"
                     : change == FormChange::Show ? "show"
                     : change == FormChange::Hide ? "hide"
                                                  : "close";
  return std::string("form ") + word + ' ' + quote(form.title());
}

void HeadlessFrontEnd::note(const std::string& line) {
  if (transcript_ == nullptr) return;
  *transcript_ << line << '\n';
  // Flushed line by line, so that lines already noted are not left in the buffer if the process
  // ends abruptly.
  transcript_->flush();
}

std::string HeadlessFrontEnd::ask(BoxKind kind, const std::string& title, const std::string& text) {
  const std::string choices = kind == BoxKind::Question      ? "Yes/No"
                              : kind == BoxKind::YesNoCancel ? "Yes/No/Cancel"
                                                             : "OK";
  *termOut_ << "box " << kindWord(kind) << ' ' << quote(title) << ' ' << quote(text) << '\n';
  for (;;) {
    *termOut_ << '[' << choices << "] ? " << std::flush;
    std::string line;
    // End of input must end the loop, or the prompt would repeat forever.
    if (!std::getline(*termIn_, line)) return safeAnswer(kind);
    // Enter alone accepts a box whose one answer is OK; for a question it matches nothing and the
    // prompt is repeated.
    if (line.empty() && (kind == BoxKind::Stop || kind == BoxKind::Info)) return "OK";
    std::string a = line;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF. "yES" becomes "Yes" after the next line, and "OK" becomes "Ok", which is then put
    // back.
    for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!a.empty()) a[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(a[0])));
    if (a == "Ok") a = "OK";
    if (fits(kind, a)) return a;
  }
}

std::string HeadlessFrontEnd::box(BoxKind kind, const std::string& title, const std::string& text) {
  std::string answer, note;
  if (!answers_.empty()) {
    // Copied because pop_front destroys the element. An answer that does not fit is used up as
    // well, and the transcript names it.
    const std::string queued = answers_.front();
    answers_.pop_front();
    if (fits(kind, queued)) {
      answer = queued;
    } else {
      answer = safeAnswer(kind);
      note = " (default, queued " + queued + " does not fit)";
    }
  } else if (termIn_ != nullptr && termOut_ != nullptr) {
    answer = ask(kind, title, text);
    if (transcript_ == termOut_) return answer;  // the terminal has shown it already
  } else {
    answer = safeAnswer(kind);
    note = " (default)";
  }
  // this-> is needed because the local string note hides the method.
  this->note(boxLine(kind, title, text, answer + note));
  return answer;
}

void HeadlessFrontEnd::showErrors(const std::vector<engine::ErrorEntry>& topFirst) {
  for (const engine::ErrorEntry& e : topFirst) note(errorLine(e));
}

void HeadlessFrontEnd::status(const std::string& text) { note("status " + quote(text)); }

void HeadlessFrontEnd::formChanged(Form& form, FormChange change) { note(formLine(form, change)); }

}  // namespace rt
