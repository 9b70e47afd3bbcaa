// The Progrelle form's methods, as its callers name them through a form handle:
//
//   rt::form fm;
//   if (!fm.attach("Progrelle")) fm.open(strLibPath + "Progrelle", rt::winStyleHidden);
//   fm.call<dialogs::GrowSig>("grow", CstrTitle, CstrNoun, CstrVerb, 1, liofTotal, liTotal);
//
// grow shows liofTotal of liTotal: a bar 0 (empty) to 4000 (full) twips wide, a percent
// label and "N of M NOUNs VERB" on the status line.  The first call of the form's life sets
// the title and the update interval; later calls keep both.
// growTC does the same with liofTotal = tc.recNo() and liTotal = tc.nRecords().
//
// REQUIRES: liResizeFreq >= 1, 0 <= liofTotal <= liTotal, and (growTC) an open cursor.
// Otherwise the call pushes peArgument on the error stack and changes nothing.
#pragma once

#include <string>

#include "engine/cursor.h"
#include "rt/values.h"

namespace dialogs {

using GrowSig = void(const std::string& CstrTitle, const std::string& CstrNoun,
                     const std::string& CstrVerb, rt::longInt liResizeFreq, rt::longInt liofTotal,
                     rt::longInt liTotal);
using GrowTCSig = void(const std::string& CstrTitle, const std::string& CstrNoun,
                       const std::string& CstrVerb, rt::longInt liResizeFreq, engine::tCursor& tc);

}  // namespace dialogs
