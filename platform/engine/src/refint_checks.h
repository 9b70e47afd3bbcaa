// The engine's own checks of a write, made through the row store inside the
// write's transaction, so a failed check undoes the write:
//   1. the key (or, in an unkeyed table, the whole record) is not taken by
//      another record;
//   2. every master that a stored record refers to exists;
//   3. no detail still refers to the master values a record had, when it is
//      deleted or its link fields change.
// A blank link field refers to no master, and blank master values have no
// details.
#pragma once

#include <cstdint>
#include <string>

#include "row_store.h"
#include "session_impl.h"
#include "status.h"

namespace engine::detail {

// True when another record of t (not exceptRid) has rec's key.
Status keyTaken(DirLink& d, const TableDef& t, const Row& rec, std::int64_t exceptRid,
                bool& taken);
std::string keyText(const TableDef& t, const Row& rec);  // "v1, v2"

// Every constraint of t whose link fields in rec are all non-blank names an
// existing master record (peMasterMissing).
Status checkMasters(DirLink& d, const TableDef& t, const Row& rec);

// No record still refers to the master values that rec had in t, unless
// `replacement` keeps them (peDetailRecordsExist; `action` words the message:
// "delete", "change the link fields of").  Record exceptRid of t itself does
// not count: a record about to be deleted may refer to itself.
Status checkNoDetails(DirLink& d, const TableDef& t, const Row& rec, const Row* replacement,
                      const char* action, std::int64_t exceptRid = 0);
// Deletes record rid of t, whose stored fields are rec, unless a detail
// still refers to them: checkNoDetails(..., "delete", rid) and the delete in
// one step of the store.  found as RowStore::remove.
Status removeWithoutDetails(DirLink& d, const TableDef& t, std::int64_t rid, const Row& rec,
                            bool& found);
// Deletes every record of t that f lets through, unless one of them has a
// detail (the same refusal), when none can be among t's own records.
// `masters`: those records, when the caller has read them (else null).
Status removeAllWithoutDetails(DirLink& d, const TableDef& t, const Filter& f,
                               const RowStore::Records* masters, std::int64_t& removed);

}  // namespace engine::detail
