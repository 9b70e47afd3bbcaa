// A form that records what reaches its handlers, for the run time's tests.
// Each handler appends "WHO:EVENT" to the environment string "trail".
#include <functional>
#include <string>

#include "rt/rt.h"

namespace {

// Reads the whole trail, adds one entry and writes it back, so entries pile up in call order until
// a test writes "" to "trail". The ";" goes after each entry, the last one included, and the tests
// compare it literally.
void note(const std::string& what) {
  rt::writeEnvironmentString("trail", rt::readEnvironmentString("trail") + what + ";");
}

std::string kind(const rt::Event& ev) {
  switch (ev.kind()) {
    case rt::EventKind::Open:
      return "open";
    case rt::EventKind::Action:
      // The cast is unchecked: it relies on an event of kind Action being an rt::actionEvent.
      return rt::actionIdName(static_cast<const rt::actionEvent&>(ev).id());
    case rt::EventKind::PushButton:
      return "push";
    case rt::EventKind::MouseEnter:
      return "enter";
    case rt::EventKind::MouseExit:
      return "exit";
  }
  return "?";
}

void build(rt::Form& f) {
  f.setTitle("Probe");
  f.setPageSize(4000, 2000);
  rt::UIObject& page = f.page();
  rt::UIObject& grp = f.add(page, rt::ObjectKind::Group, "grpOuter", {10, 10, 3000, 1000});
  rt::UIObject& btn = f.add(grp, rt::ObjectKind::Button, "btnGo", {20, 20, 900, 400});
  btn.label = "Go\r\nNow";
  rt::UIObject& txt = f.add(page, rt::ObjectKind::Text, "txtInfo", {10, 1200, 2000, 300});
  txt.setText("start");

  // The form's handler also meets the opens of its objects; keeping to txtInfo leaves one entry
  // however many objects the form has.
  f.onOpen = [](rt::Event& ev) {
    if (ev.target()->name() == "txtInfo")
      note(std::string("form:open:") + (ev.isPreFilter() ? "pre" : "own"));
  };
  f.onAction = [](rt::actionEvent& ev) { note("form:" + kind(ev)); };
  page.onAction = [](rt::actionEvent& ev) { note("page:" + kind(ev)); };
  grp.onAction = [](rt::actionEvent& ev) {
    note("grp:" + kind(ev));
    // The note comes before the refusal, so a refused action still shows "grp:" in the trail,
    // while "page:" is missing.
    if (rt::readEnvironmentString("refuse") == "grp") ev.setErrorCode(rt::userError);
  };
  btn.onAction = [](rt::actionEvent& ev) { note("btn:" + kind(ev)); };
  // txt is itself a reference, so the capture binds to the form's object and not to a local of
  // build, which has returned by the time the button is pressed.
  btn.onPushButton = [&txt](rt::Event&) {
    note("btn:push:self=" + rt::self().name() + ":active=" + rt::active().name());
    rt::message("pushed " + txt.text());
  };
  btn.onMouseEnter = [](rt::Event&) { rt::message("Go now"); };
  btn.onMouseExit = [](rt::Event&) { rt::message(""); };

  f.addMethod<std::string()>("fileName", [] { return rt::getFileName(); });
  f.addMethod<int(int)>("twice", [](int n) { return 2 * n; });
  // Calls the library beside this form from inside the form's own method.
  f.addMethod<std::string()>("askLibrary", [] {
    std::string drive, path, file, ext;
    rt::splitFullFileName(rt::getFileName(), drive, path, file, ext);
    rt::library lb;
    if (!lb.open(drive + path + "ProbeLib")) return std::string("no library");
    return lb.call<std::string()>("whoAmI") + "|" + rt::getFileName();
  });
}

}  // namespace

DBKIT_FORM_MODULE("Probe", build)
