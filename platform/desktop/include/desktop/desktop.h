// The desktop front end: the run time's forms, boxes and status line on a real
// screen, with Qt 6 Widgets.
//
// One desktop window (a QMainWindow) holds every open form as a window of its
// own inside it, titled with the form's title; the status line runs along its
// foot.  Each object of a form is drawn at its twip position and size,
// converted with the screen's logical resolution (1440 twips to the inch).
// Input becomes calls on the run time (a field's new value, record moves, edit
// mode, insert, post, cancel, delete, button events); no behaviour lives here.
// The keys and menu commands are listed in docs/desktop.md.
//
// Forms opened hidden, and forms with nothing to work in (a wait message), are
// dialogs: panels without a title bar, shown above the other forms, centred
// over the form the user works in, without taking the focus from it.  The
// desktop window is titled with that form's title and the network user.
//
// Thread-safety: Qt's GUI thread only, which is the run time's one thread.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "rt/form.h"
#include "rt/frontend.h"

class QMainWindow;
class QWidget;

namespace desktop {

class Desktop final : public rt::FrontEnd {
 public:
  // REQUIRES: a QApplication exists and outlives this object.
  Desktop();
  ~Desktop() override;
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // The desktop window (not shown until show() or a form opens).
  QMainWindow* window() const;
  void show();

  // The widget that draws `obj`, or null when its form is not open here or the
  // object is drawn by its table frame (headings and columns).
  QWidget* widgetFor(const rt::UIObject& obj) const;
  // The window inside the desktop that holds `form`; null when not open here.
  QWidget* windowFor(const rt::Form& form) const;
  // The status line as shown.
  std::string statusText() const;

  // The least time between two repaints during a long operation (idle()),
  // 16 ms by default: the screen's rate.
  void setRepaintInterval(int milliseconds);

  // Twips to pixels at the screen's logical resolution.
  int toPixels(rt::longInt twips) const;

  // Playing a scenario (player.h).  With a transcript set, every box, error
  // list, status-line write and form change is also written there as the
  // headless front end writes it, and each box is answered by pressing the
  // button of the next queued answer that fits it, or else of the answer that
  // changes nothing (No, Cancel, OK).  Null (the default): boxes wait for the user.
  void setTranscript(std::ostream* out);
  void queueAnswer(const std::string& answer);
  void note(const std::string& line);  // a transcript line as it stands
  // Runs `call` as the widgets run the user's input: nothing else is taken
  // meanwhile; a failure is written to the status line and shown in an error box.
  void runForUser(const std::function<bool()>& call);
  // Handles what is waiting (redraws), as between two of the user's actions.
  void settle();

  // rt::FrontEnd.
  std::string box(rt::BoxKind kind, const std::string& title, const std::string& text) override;
  void showErrors(const std::vector<engine::ErrorEntry>& topFirst) override;
  void status(const std::string& text) override;
  void formChanged(rt::Form& form, rt::FormChange change) override;
  void redraw(rt::Form& form, rt::UIObject* obj) override;
  void idle() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop
