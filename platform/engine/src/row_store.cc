/*
 * Default versions of the calls that combine a check with a delete, built from a store's own
 * exists, readAll, linked, anyLinked and remove calls. Each delete asks its probes or links in
 * order and stops at the first hit, with that index in `which`, an OK status and nothing deleted.
 * A caller must therefore test `which` as well as the status. Check and delete are separate calls
 * here, so the enclosing transaction has to hold them together.
 */
#include "row_store.h"

namespace engine::detail {

Status RowStore::removeUnlessFound(const TableRef& t, std::int64_t rid,
                                   const std::vector<Probe>& probes, int& which, bool& found) {
  which = -1;
  found = false;
  for (size_t i = 0; i < probes.size(); ++i) {
    const Probe& p = probes[i];
    bool hit = false;
    ENGINE_RETURN_IF_ERROR(exists(p.table, p.fields, p.values, p.exceptRid, hit));
    if (hit) {
      which = static_cast<int>(i);
      return Status::OK();
    }
  }
  return remove(t, rid, found);
}

Status RowStore::removeAllUnlinked(const TableRef& t, const Filter& f,
                                   const std::vector<DetailLink>& links, const Records* masters,
                                   int& which, std::int64_t& removed) {
  removed = 0;
  which = -1;
  Records read;
  // Without links there is nothing to check, so `masters` may stay null and no record is read.
  if (!links.empty() && !masters) {
    ENGINE_RETURN_IF_ERROR(readAll(t, f, false, read));
    masters = &read;
  }
  for (size_t i = 0; i < links.size(); ++i) {
    const DetailLink& link = links[i];
    for (const auto& [rid, rec] : *masters) {
      std::vector<Value> values;
      bool blank = false;
      for (int p : link.masterFields) {
        values.push_back(rec[p]);
        blank = blank || rec[p].isBlank();
      }
      if (blank) continue;  // blank link values have no details
      bool found = false;
      // The 0 excepts no record: a detail that is itself about to be deleted still blocks the
      // delete.
      ENGINE_RETURN_IF_ERROR(exists(link.detail, link.detailFields, values, 0, found));
      if (found) {
        which = static_cast<int>(i);
        return Status::OK();
      }
    }
  }
  return removeAll(t, f, removed);
}

Status RowStore::linkedLevels(const TableRef& d, const std::vector<std::int64_t>& masters,
                              const RefIntDef& ri, std::vector<std::int64_t>& rids,
                              std::vector<std::uint32_t>& ends, std::vector<bool>& keyed,
                              std::vector<std::uint32_t>& levelEnds) {
  ENGINE_RETURN_IF_ERROR(linked(d, masters, d, ri, rids, ends, &keyed));
  // One level only: groups of 2 and 3 records give ends {2, 5} and levelEnds {5}.
  levelEnds.assign(1, static_cast<std::uint32_t>(rids.size()));
  return Status::OK();
}

Status RowStore::removeIdsUnlinked(const TableRef& t, const std::vector<std::int64_t>& rids,
                                   const std::vector<IdLink>& links, int& which,
                                   std::int64_t& removed) {
  which = -1;
  removed = 0;
  static const std::vector<std::int64_t> none;
  for (std::size_t i = 0; i < links.size(); ++i) {
    bool found = false;
    // Ids 4 and 7 of t, with 7 referring to 4, do not block each other, but a record 9 referring
    // to 4 does. For another table the exception must be empty, since the same numbers name
    // different records there.
    const bool self = links[i].detail.def->tid == t.def->tid && links[i].detail.dir == t.dir;
    ENGINE_RETURN_IF_ERROR(
        anyLinked(t, rids, links[i].detail, *links[i].ri, self ? rids : none, found));
    if (found) {
      which = static_cast<int>(i);
      return Status::OK();
    }
  }
  return removeIds(t, rids, removed);
}

}  // namespace engine::detail
