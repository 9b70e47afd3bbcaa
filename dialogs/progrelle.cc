// Progrelle: the dialog that shows how much of a long job is left.
//
// Opening: the page's open makes the group visible and starts the bar empty
// (width 1); the title takes "pcMsg" and the label "0%".
//
// grow(title, noun, verb, liResizeFreq, liofTotal, liTotal):
//  1. Refuse liResizeFreq below 1, or counts outside 0 <= liofTotal <= liTotal,
//     with peArgument; nothing changes.
//  2. First call of the form's life: show the caller's title, fix the interval nPower.
//  3. Equal counts: "100%" and w = 4000.  Otherwise w = 4000 * liofTotal / liTotal
//     and the label w / 40, both with the fraction dropped.
//  4. When liofTotal is a multiple of nPower, or the counts are equal, show the
//     status line "N of M NOUNs VERB", the label, and the bar w twips wide.
// growTC is grow with the counts taken from a cursor; it keeps its own first-call
// state beside grow's, as the two methods always have.
#include "dialogs/progrelle.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rt/rt.h"

namespace {

using rt::longInt;
using rt::ObjectKind;

constexpr longInt kFullBar = 4000;  // w of a full bar; w / 40 is the percentage

// What one of the two methods keeps between calls for the life of the open form.
struct Kept {
  std::optional<std::int64_t> nPower;  // update interval; unset until the first call
  rt::number nDivisor = 0;             // the fraction last computed
  std::string strPercent;              // the label last computed
};

// The form's variables, fresh for every open.
struct Vars {
  longInt x = 0, y = 0, w = 0, h = 0;  // the bar's position and size as last set
  Kept grow, growTC;
  rt::UIObject* group = nullptr;
  rt::UIObject* title = nullptr;
  rt::UIObject* bar = nullptr;
  rt::UIObject* percent = nullptr;
};

int decimalDigits(std::int64_t v) {
  int d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

// The interval grows with the first count's magnitude, so long jobs redraw less
// often: P = liResizeFreq ^ D, D the digits of liofTotal / 4000; P / liResizeFreq
// when liofTotal has as many digits as P, else P.  P is held in 64 bits and capped
// at 10^10: a longInt count never has 11 digits, so the cap changes no answer,
// where a 16-bit interval could overflow to 0 and divide by zero.
std::int64_t updateInterval(longInt liResizeFreq, longInt liofTotal) {
  constexpr std::int64_t kCap = 10'000'000'000;
  const int D = decimalDigits(liofTotal / kFullBar);
  std::int64_t P = 1;
  for (int i = 0; i < D; ++i) P = (P > kCap / liResizeFreq) ? kCap : P * liResizeFreq;
  return decimalDigits(liofTotal) == decimalDigits(P) ? P / liResizeFreq : P;
}

// Step 1; true when the call may go ahead.
bool argumentsValid(const char* method, longInt liResizeFreq, longInt liofTotal, longInt liTotal) {
  const std::string m = method;
  if (liResizeFreq < 1)
    return engine::fail(engine::peArgument, m + ": liResizeFreq must be at least 1, not " +
                                                std::to_string(liResizeFreq));
  if (liofTotal < 0 || liTotal < 0 || liofTotal > liTotal)
    return engine::fail(engine::peArgument, m + ": liofTotal must lie between 0 and liTotal, not " +
                                                std::to_string(liofTotal) + " of " +
                                                std::to_string(liTotal));
  return true;
}

// Steps 2 to 4.
void grow(Vars& v, Kept& k, const std::string& CstrTitle, const std::string& CstrNoun,
          const std::string& CstrVerb, longInt liResizeFreq, longInt liofTotal, longInt liTotal) {
  if (!k.nPower) {
    v.title->setValue(CstrTitle);
    v.title->setVisible(true);
    k.nPower = updateInterval(liResizeFreq, liofTotal);
  }
  const bool done = liofTotal == liTotal;
  k.nDivisor = liTotal == 0 ? 1.0 : static_cast<rt::number>(liofTotal) / liTotal;
  if (done) {
    k.strPercent = "100%";
    v.w = kFullBar;
  } else {
    // In integers, so that 7 of 10 is exactly 70% and not 69% by a rounding error.
    v.w = static_cast<longInt>(std::int64_t{kFullBar} * liofTotal / liTotal);
    k.strPercent = std::to_string(v.w / 40) + "%";
  }
  if (liofTotal % *k.nPower == 0 || done) {
    rt::message(rt::strVal(liofTotal) + " of " + rt::strVal(liTotal) + " " + CstrNoun +
                (liofTotal == 1 ? "" : "s") + " " + CstrVerb);
    v.percent->setValue(k.strPercent);
    v.bar->setposition(v.x, v.y, v.w, v.h);
  }
}

void build(rt::Form& f) {
  auto v = std::make_shared<Vars>();
  f.setTitle("Progrelle");
  f.setPageSize(6135, 1065);
  rt::UIObject& page = f.page();

  rt::UIObject& grp = f.add(page, ObjectKind::Group, "grpProgress", {150, 150, 5835, 885});
  rt::UIObject& title = f.add(grp, ObjectKind::Text, "txtTitle", {15, 450, 5805, 420});
  title.fill = rt::Color::none();
  title.font = {"Arial", 14, true};
  title.setText("");
  rt::UIObject& box = f.add(grp, ObjectKind::Box, "bxContainer", {900, 0, 4030, 405});
  box.fill = rt::Color::rgb(255, 255, 255);
  rt::UIObject& bar = f.add(box, ObjectKind::Box, "bxProgress", {15, 15, 1, 375});
  bar.fill = rt::Color::rgb(255, 0, 0);
  // Added after the bar, so it is drawn over it.
  rt::UIObject& pct = f.add(box, ObjectKind::Text, "txPercent", {1710, 60, 375, 285});
  pct.fill = rt::Color::none();
  pct.font = {"Arial", 12, true};
  pct.setText("0%");
  v->group = &grp;
  v->title = &title;
  v->bar = &bar;
  v->percent = &pct;

  // The page's own open only; its objects' opens may pass through on their way up.
  page.onOpen = [v, &page](rt::Event& ev) {
    if (ev.isPreFilter() || ev.target() != &page) return;
    v->group->setVisible(true);
    v->bar->getposition(v->x, v->y, v->w, v->h);
    v->w = 1;
    v->bar->setposition(v->x, v->y, v->w, v->h);
  };
  title.onOpen = [v](rt::Event&) { v->title->setValue(rt::readEnvironmentString("pcMsg")); };
  pct.onOpen = [v](rt::Event&) { v->percent->setValue("0%"); };

  f.addMethod<dialogs::GrowSig>(
      "grow",
      [v](const std::string& CstrTitle, const std::string& CstrNoun, const std::string& CstrVerb,
          longInt liResizeFreq, longInt liofTotal, longInt liTotal) {
        if (!argumentsValid("grow", liResizeFreq, liofTotal, liTotal)) return;
        grow(*v, v->grow, CstrTitle, CstrNoun, CstrVerb, liResizeFreq, liofTotal, liTotal);
      });
  f.addMethod<dialogs::GrowTCSig>(
      "growTC", [v](const std::string& CstrTitle, const std::string& CstrNoun,
                    const std::string& CstrVerb, longInt liResizeFreq, engine::tCursor& tc) {
        if (!tc.isAssigned()) {
          engine::fail(engine::peArgument, "growTC: the cursor tc is not open");
          return;
        }
        if (!argumentsValid("growTC", liResizeFreq, tc.recNo(), tc.nRecords())) return;
        grow(*v, v->growTC, CstrTitle, CstrNoun, CstrVerb, liResizeFreq, tc.recNo(), tc.nRecords());
      });
}

}  // namespace

DBKIT_FORM_MODULE("Progrelle", build)
