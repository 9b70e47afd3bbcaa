// Notelle: a one-line wait message with a lightning-bolt picture.
//
// The opener writes the message into the environment string "msg"; the page's
// open reads it once.  Hidden and shown again, the form keeps that first text.
// The picture, Notelle.bmp, is drawn at build time beside the form's file.
#include <memory>

#include "rt/rt.h"

namespace {

using rt::ObjectKind;

void build(rt::Form& f) {
  const rt::Font arial14Bold{"Arial", 14, true};  // the form's one font
  const rt::Color lightGray = rt::Color::rgb(192, 192, 192);

  f.setTitle("Notelle");
  f.setPageSize(7335, 1005);
  rt::UIObject& page = f.page();
  page.font = arial14Bold;

  rt::UIObject& msg = f.add(page, ObjectKind::Text, "txtMsg", {210, 225, 6990, 555});
  msg.fill = lightGray;
  msg.font = arial14Bold;
  msg.setText("Please wait ... processing query");
  // Placed after the text, over the right end of the box, on the same gray.
  rt::UIObject& bolt = f.add(page, ObjectKind::Bitmap, "bmpBolt", {6825, 360, 270, 270});
  bolt.imagePath = "Notelle.bmp";

  // The page's own open only; the objects' opens may pass through on their way up.
  page.onOpen = [&page, &msg](rt::Event& ev) {
    if (ev.isPreFilter() || ev.target() != &page) return;
    msg.setText(rt::readEnvironmentString("msg"));
  };
}

}  // namespace

DBKIT_FORM_MODULE("Notelle", build)
