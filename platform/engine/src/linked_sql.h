// The SQL of the row stores' linked-set calls (row_store.h), shared by both
// stores: only the list of master ids is spelt differently, as a source `j`
// with columns `value` (the id) and `key` (its place in the list).  Built from
// catalog identifiers only; the ids are one bound parameter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalog.h"

namespace engine::detail {

// "m.<master field> = d.<detail field> AND ..." for a constraint.
inline std::string linkCondition(const RefIntDef& ri) {
  std::string on;
  for (std::size_t i = 0; i < ri.detailFields.size(); ++i) {
    on += (i ? " AND d." : "d.") + TableDef::column(ri.detailFields[i]) + " = m." +
          TableDef::column(ri.masterFields[i]);
  }
  return on;
}

// Each master's place in the list, its detail's id and whether the detail's key is whole,
// in the masters' order and then the detail table's own.
inline std::string linkedSql(const std::string& ids, const std::string& mFrom,
                             const std::string& dFrom, const TableDef& d, const RefIntDef& ri) {
  std::string keyed, order;
  for (int i = 0; i < d.keyCount; ++i) {
    keyed += (i ? " AND d." : "d.") + TableDef::column(i) + " IS NOT NULL";
    order += ", d." + TableDef::column(i) + " NULLS FIRST";
  }
  if (keyed.empty()) keyed = "1 = 1";
  return "SELECT j.key, d.rid, (" + keyed + ") FROM " + ids + " JOIN " + mFrom +
         " m ON m.rid = j.value JOIN " + dFrom + " d ON " + linkCondition(ri) +
         " ORDER BY j.key" + order + ", d.rid";
}

// One row when a detail not among `except` (a second id source, "" for none) refers to
// one of the masters.
inline std::string anyLinkedSql(const std::string& ids, const std::string& mFrom,
                                const std::string& dFrom, const RefIntDef& ri,
                                const std::string& except) {
  std::string sql = "SELECT 1 FROM " + ids + " JOIN " + mFrom + " m ON m.rid = j.value JOIN " +
                    dFrom + " d ON " + linkCondition(ri);
  if (!except.empty()) sql += " WHERE d.rid NOT IN (SELECT x.value FROM " + except + ")";
  return sql + " LIMIT 1";
}

// The ids as one list text: "[1,2,3]" (open "[" and close "]") or "{1,2,3}".
inline std::string idList(const std::vector<std::int64_t>& ids, char open, char close) {
  std::string out(1, open);
  out.reserve(ids.size() * 8 + 2);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  out += close;
  return out;
}

}  // namespace engine::detail
