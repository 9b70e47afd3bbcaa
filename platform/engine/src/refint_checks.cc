/*
 * Keeps referential integrity between tables by turning the catalog's constraints into store
 * lookups. Before a record is stored, its non-blank link fields are looked up in the master
 * tables; before master values change or a record goes, the detail tables are searched for those
 * values. The deletes hand their probes or links to the store together with the delete itself, and
 * turn the index it gives back into an error naming the constraint. The key helpers at the end
 * look for duplicate keys and write keys as text.
 */
#include "refint_checks.h"

namespace engine::detail {
namespace {

std::string describeValues(const TableDef& t, const std::vector<int>& pos, const Row& rec) {
  std::string out;
  for (size_t i = 0; i < pos.size(); ++i) {
    out += (i ? ", " : "") + t.fields[pos[i]].name + " = " + rec[pos[i]].asString();
  }
  return out;
}

// One blank among the listed fields is enough to make the link refer to nothing.
bool complete(const std::vector<int>& pos, const Row& rec) {
  for (int p : pos) {
    if (rec[p].isBlank()) return false;
  }
  return true;
}

// Values come out in the order of pos, so master and detail field lists pair up by position.
std::vector<Value> pick(const std::vector<int>& pos, const Row& rec) {
  std::vector<Value> out;
  for (int p : pos) out.push_back(rec[p]);
  return out;
}

Status detailsExist(const TableDef& t, const Catalog::Reference& ref, const char* action) {
  return Err(peDetailRecordsExist, std::string("Cannot ") + action + " the " + t.file +
                                       " record: detail records exist in " + ref.detail->file +
                                       " (" + ref.refint->name + ")");
}

}  // namespace

// A stored record of t must have its masters: every constraint whose link
// fields are all non-blank names an existing master record.
Status checkMasters(DirLink& d, const TableDef& t, const Row& rec) {
  for (const auto& ri : t.refints) {
    if (!complete(ri.detailFields, rec)) continue;  // a blank link field refers to no master
    auto master = d.catalog->find(ri.masterTable);
    // A constraint whose master table is not in the catalog is a storage error, not a missing
    // master record.
    if (!master) return Err(peStorage, "Constraint " + ri.name + " names a missing table");
    bool found = false;
    ENGINE_RETURN_IF_ERROR(
        d.rows->exists(d.table(*master), ri.masterFields, pick(ri.detailFields, rec), 0, found));
    if (!found) {
      return Err(peMasterMissing, "No master record in " + master->file + " for this " + t.file +
                                      " record (" + ri.name + ": " +
                                      describeValues(t, ri.detailFields, rec) + ")");
    }
  }
  return Status::OK();
}

// No record may still refer to the master values that `rec` had in t.
Status checkNoDetails(DirLink& d, const TableDef& t, const Row& rec, const Row* replacement,
                      const char* action, std::int64_t exceptRid) {
  for (const auto& ref : d.catalog->referencing(t)) {
    const auto& ri = *ref.refint;
    if (!complete(ri.masterFields, rec)) continue;  // blank link values have no details
    // A change that leaves the linked values as they were cannot orphan a detail; without a
    // replacement the search is made regardless.
    if (replacement && pick(ri.masterFields, *replacement) == pick(ri.masterFields, rec)) continue;
    bool found = false;
    // exceptRid counts only when the table refers to itself, because a row id means nothing in
    // another table.
    ENGINE_RETURN_IF_ERROR(d.rows->exists(d.table(*ref.detail), ri.detailFields,
                                          pick(ri.masterFields, rec),
                                          ref.detail->tid == t.tid ? exceptRid : 0, found));
    if (found) return detailsExist(t, ref, action);
  }
  return Status::OK();
}

Status removeWithoutDetails(DirLink& d, const TableDef& t, std::int64_t rid, const Row& rec,
                            bool& found) {
  const auto refs = d.catalog->referencing(t);
  std::vector<RowStore::Probe> probes;
  // Skipped constraints get no probe, so probe and constraint numbers can differ: if refs[0] has a
  // blank link value, probe 0 stands for refs[1] and refOf[0] is 1.
  std::vector<size_t> refOf;  // the constraint each probe looks along
  for (size_t i = 0; i < refs.size(); ++i) {
    const auto& ri = *refs[i].refint;
    if (!complete(ri.masterFields, rec)) continue;  // blank link values have no details
    // In a table that refers to itself, a record that is its own master must not block its own
    // delete.
    probes.push_back({d.table(*refs[i].detail), ri.detailFields, pick(ri.masterFields, rec),
                      refs[i].detail->tid == t.tid ? rid : 0});
    refOf.push_back(i);
  }
  int which = -1;
  ENGINE_RETURN_IF_ERROR(d.rows->removeUnlessFound(d.table(t), rid, probes, which, found));
  // A negative index means no probe found a detail; whether the record was there is told by found.
  return which < 0 ? Status::OK() : detailsExist(t, refs[refOf[which]], "delete");
}

Status removeAllWithoutDetails(DirLink& d, const TableDef& t, const Filter& f,
                               const RowStore::Records* masters, std::int64_t& removed) {
  const auto refs = d.catalog->referencing(t);
  std::vector<DetailLink> links;
  for (const auto& ref : refs) {
    // No constraint is skipped here, so the index the store returns fits refs directly.
    links.push_back({d.table(*ref.detail), ref.refint->masterFields, ref.refint->detailFields});
  }
  int which = -1;
  ENGINE_RETURN_IF_ERROR(d.rows->removeAllUnlinked(d.table(t), f, links, masters, which, removed));
  return which < 0 ? Status::OK() : detailsExist(t, refs[which], "delete");
}

// Unkeyed tables: a record equal in every field counts as the same record.
Status keyTaken(DirLink& d, const TableDef& t, const Row& rec, std::int64_t exceptRid,
                bool& taken) {
  // The key is the leading fields: keyCount 2 compares positions 0 and 1, while keyCount 0 with
  // five fields compares 0 to 4.
  const int n = t.keyCount > 0 ? t.keyCount : static_cast<int>(t.fields.size());
  std::vector<int> pos(n);
  for (int i = 0; i < n; ++i) pos[i] = i;
  return d.rows->exists(d.table(t), pos, std::vector<Value>(rec.begin(), rec.begin() + n),
                        exceptRid, taken);
}

// Joins the key values with commas; an unkeyed table gives an empty text.
std::string keyText(const TableDef& t, const Row& rec) {
  std::string out;
  for (int i = 0; i < t.keyCount; ++i) out += (i ? ", " : "") + rec[i].asString();
  return out;
}

}  // namespace engine::detail
