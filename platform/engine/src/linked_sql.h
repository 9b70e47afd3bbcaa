// The SQL of the row stores' linked-set calls (row_store.h), shared by both
// stores: only the list of master ids is spelt differently, as a source `j`
// with columns `value` (the id) and `key` (its place in the list).  Built from
// catalog identifiers only; the ids are one bound parameter.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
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

// Each master's place in the list and its detail's id; with `ordered` also whether the
// detail's key is whole, and the rows in the masters' order and then the detail table's own.
// Without it the rows come in any order, and the detail's own fields need not be read (the
// constraint's index alone answers).
inline std::string linkedSql(const std::string& ids, const std::string& mFrom,
                             const std::string& dFrom, const TableDef& d, const RefIntDef& ri,
                             bool ordered) {
  std::string keyed, order;
  for (int i = 0; i < d.keyCount; ++i) {
    keyed += (i ? " AND d." : "d.") + TableDef::column(i) + " IS NOT NULL";
    order += ", d." + TableDef::column(i) + " NULLS FIRST";
  }
  if (keyed.empty()) keyed = "1 = 1";
  std::string sql = "SELECT j.key, d.rid" + (ordered ? ", (" + keyed + ")" : std::string()) +
                    " FROM " + ids + " JOIN " + mFrom + " m ON m.rid = j.value JOIN " + dFrom +
                    " d ON " + linkCondition(ri);
  if (ordered) sql += " ORDER BY j.key" + order + ", d.rid";
  return sql;
}

// Groups (master place, detail id) pairs that came in any order by master place, in `ends`
// as RowStore::linked gives them; `places` counts from `base`.
inline void groupLinked(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs,
                        std::int64_t base, std::vector<std::int64_t>& rids,
                        std::vector<std::uint32_t>& ends) {
  std::vector<std::uint32_t> at(ends.size() + 1, 0);
  for (const auto& [place, rid] : pairs) {
    const auto i = static_cast<std::size_t>(place - base);
    if (i < ends.size()) ++at[i + 1];
  }
  for (std::size_t i = 1; i < at.size(); ++i) at[i] += at[i - 1];
  for (std::size_t i = 0; i < ends.size(); ++i) ends[i] = at[i + 1];
  rids.assign(at.back(), 0);
  for (const auto& [place, rid] : pairs) {
    const auto i = static_cast<std::size_t>(place - base);
    if (i < ends.size()) rids[at[i]++] = rid;
  }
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
