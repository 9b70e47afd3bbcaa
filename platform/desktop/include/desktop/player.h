// Playing a scenario through the desktop's own widgets (formrun --desktop
// --play): each user action of the scenario player becomes what a user would
// do on the screen.  Focus goes to the object's widget, typing is key presses
// in the field's edit (or a table frame's cell editor) ended with Return,
// record commands are their keys (Page Down, Page Up, Insert, Ctrl+S, Esc,
// Ctrl+Delete; F9 for edit mode), buttons are clicked and the pointer enters
// and leaves them, and every box is answered by pressing one of its buttons.
// The desktop writes the same transcript lines as the headless front end.
// While the player lives, the scenario is the only pointer: crossings of the
// real pointer reach no button.
//
// What a user cannot do with the widgets (a typed value in view mode, a field
// no widget shows) goes to the run time directly, so that the play reports it
// as the headless play does.  `locate` has no widget of its own: the object's
// widget takes the focus and the run time finds the record.
//
// Thread-safety: Qt's GUI thread only.
#pragma once

#include <memory>
#include <string>

#include "desktop/desktop.h"
#include "rt/played.h"

namespace desktop {

class PlayedCrossingsOnly;

class DesktopPlayer final : public rt::PlayedFrontEnd {
 public:
  // REQUIRES: `desktop` is the run time's front end and outlives the player.
  explicit DesktopPlayer(Desktop& desktop);
  ~DesktopPlayer() override;

  void queueAnswer(const std::string& answer) override { desktop_.queueAnswer(answer); }
  void note(const std::string& line) override { desktop_.note(line); }
  void focus(rt::UIObject& object) override;
  bool setEdit(rt::Form& form, bool on) override;
  bool button(rt::UIObject& button, rt::EventKind kind) override;
  bool type(rt::UIObject& object, rt::UIObject* fieldObject, const std::string& tableField,
            const std::string& text) override;
  bool command(rt::UIObject& object, const std::string& verb) override;
  bool locate(rt::UIObject& object, const engine::Criteria& exactValues) override;
  bool closeForm(rt::Form& form) override;
  void settle() override { desktop_.settle(); }

 private:
  void bringToFront(rt::Form& form);
  Desktop& desktop_;
  std::unique_ptr<PlayedCrossingsOnly> crossings_;
};

}  // namespace desktop
