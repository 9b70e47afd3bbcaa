// The SQL of the row stores' linked-set calls (row_store.h), shared by both
// stores: only the list of master ids is spelt differently, as a source `j`
// with columns `value` (the id) and `key` (its place in the list).  Built from
// catalog identifiers only; the ids are one bound parameter.  Also the column
// list and the checks of verify() that both stores spell alike.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "catalog.h"

namespace engine::detail {

// "c1, c2, ..." for all of a table's columns.
inline std::string columnList(const TableDef& t) {
  std::string cols;
  for (std::size_t i = 0; i < t.fields.size(); ++i) {
    cols += (i ? ", " : "") + TableDef::column(static_cast<int>(i));
  }
  return cols;
}

// "m.<master field> = d.<detail field> AND ..." for a constraint (the master as `m`).
inline std::string linkCondition(const RefIntDef& ri, const std::string& m = "m") {
  std::string on;
  for (std::size_t i = 0; i < ri.detailFields.size(); ++i) {
    on += (i ? " AND d." : "d.") + TableDef::column(ri.detailFields[i]) + " = " + m + "." +
          TableDef::column(ri.masterFields[i]);
  }
  return on;
}

// The key fields of a detail d that order its records within a group (before d.rid): a key
// field the constraint links on holds its master's value, the same in every row of a group
// and never blank, so it neither orders the group nor leaves the key unset.
inline std::vector<int> groupOrderFields(const TableDef& d, const RefIntDef& ri) {
  std::vector<int> out;
  for (int i = 0; i < d.keyCount; ++i) {
    if (std::find(ri.detailFields.begin(), ri.detailFields.end(), i) == ri.detailFields.end())
      out.push_back(i);
  }
  return out;
}

// Whether a detail d's key is whole, and the order of d's records within a group.
inline std::pair<std::string, std::string> keyedAndOrder(const TableDef& d, const RefIntDef& ri) {
  std::string keyed, order;
  for (int i : groupOrderFields(d, ri)) {
    keyed += (keyed.empty() ? "d." : " AND d.") + TableDef::column(i) + " IS NOT NULL";
    order += ", d." + TableDef::column(i) + " NULLS FIRST";
  }
  if (keyed.empty()) keyed = "1 = 1";
  return {keyed, order};
}

// Each master's place in the list and its detail's id; with `ordered` also whether the
// detail's key is whole, and the rows in the masters' order and then the detail table's own.
// Without it the rows come in any order, and the detail's own fields need not be read (the
// constraint's index alone answers).  With `probe` (the server's spelling only) each master's
// details are looked up through the constraint's index, master by master, in place of a join
// the planner, without statistics on fresh tables, makes a hash of both whole tables: a cost in
// proportion to the ids rather than to the tables, for ids that are a small part of them.
inline std::string linkedSql(const std::string& ids, const std::string& mFrom,
                             const std::string& dFrom, const TableDef& d, const RefIntDef& ri,
                             bool ordered, bool probe = false) {
  const auto [keyed, order] = keyedAndOrder(d, ri);
  std::string sql = "SELECT j.key, d.rid" + (ordered ? ", (" + keyed + ")" : std::string()) +
                    " FROM ";
  // OFFSET 0 keeps each side whole: the masters from the list first, then a lookup per master.
  if (probe) {
    sql += "(SELECT j.key, m.* FROM " + ids + " JOIN " + mFrom +
           " m ON m.rid = j.value OFFSET 0) j CROSS JOIN LATERAL (SELECT d.* FROM " + dFrom +
           " d WHERE " + linkCondition(ri, "j") + " OFFSET 0) d";
  } else {
    sql += ids + " JOIN " + mFrom + " m ON m.rid = j.value JOIN " + dFrom + " d ON " +
           linkCondition(ri);
  }
  if (ordered) sql += " ORDER BY j.key" + order + ", d.rid";
  return sql;
}

// Groups the rows of an unordered linkedSql by master place into RowStore::linked's `rids`
// and `ends` (places count from `base`).  Rows that come in place order, as a plan that
// walks the masters' list outermost gives them, go straight in; the first one out of order
// turns the rest into pairs sorted at the end.
class LinkedGroups {
 public:
  LinkedGroups(std::vector<std::int64_t>& rids, std::vector<std::uint32_t>& ends,
               std::int64_t base)
      : rids_(rids), ends_(ends), base_(base) {}
  void add(std::int64_t place, std::int64_t rid) {
    const auto i = static_cast<std::size_t>(place - base_);
    if (i >= ends_.size()) return;
    if (pairs_.empty() && i >= last_) {
      last_ = i;
      ++ends_[i];
      rids_.push_back(rid);
      return;
    }
    if (pairs_.empty()) {  // out of order: what came so far, as pairs
      std::size_t at = 0;
      for (std::size_t m = 0; m < ends_.size(); ++m) {
        for (std::uint32_t k = 0; k < ends_[m]; ++k) pairs_.emplace_back(m, rids_[at++]);
      }
    }
    pairs_.emplace_back(i, rid);
  }
  void finish() {
    if (!pairs_.empty()) {
      std::stable_sort(pairs_.begin(), pairs_.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::fill(ends_.begin(), ends_.end(), 0);
      rids_.clear();
      for (const auto& [i, rid] : pairs_) {
        ++ends_[i];
        rids_.push_back(rid);
      }
    }
    std::uint32_t end = 0;
    for (auto& e : ends_) e = end += e;
  }

 private:
  std::vector<std::int64_t>& rids_;
  std::vector<std::uint32_t>& ends_;  // counts until finish()
  std::int64_t base_;
  std::size_t last_ = 0;
  std::vector<std::pair<std::size_t, std::int64_t>> pairs_;
};

// A row for each detail not among `except` (a second id source, "" for none) that refers to
// one of the masters.
inline std::string linkedRowsSql(const std::string& ids, const std::string& mFrom,
                                 const std::string& dFrom, const RefIntDef& ri,
                                 const std::string& except) {
  std::string sql = "SELECT 1 FROM " + ids + " JOIN " + mFrom + " m ON m.rid = j.value JOIN " +
                    dFrom + " d ON " + linkCondition(ri);
  if (!except.empty()) sql += " WHERE d.rid NOT IN (SELECT x.value FROM " + except + ")";
  return sql;
}

// The count of the `masters` (a source of master rows) that a detail not among `except`
// refers to, for the server's checks of several constraints at once: each constraint's
// details are then tested against the masters read once, rather than in a join of its own of
// the master table with the list.
inline std::string mastersLinkedSql(const std::string& masters, const std::string& dFrom,
                                    const RefIntDef& ri, const std::string& except) {
  std::string sql = "SELECT count(*) FROM " + masters + " m WHERE EXISTS (SELECT 1 FROM " +
                    dFrom + " d WHERE " + linkCondition(ri);
  if (!except.empty()) sql += " AND d.rid NOT IN (SELECT x.value FROM " + except + ")";
  return sql + ")";
}

// One row when such a detail exists.
inline std::string anyLinkedSql(const std::string& ids, const std::string& mFrom,
                                const std::string& dFrom, const RefIntDef& ri,
                                const std::string& except) {
  return linkedRowsSql(ids, mFrom, dFrom, ri, except) + " LIMIT 1";
}

// verify()'s count of the keys more than one row of `from` holds.
inline std::string duplicateKeysSql(const std::string& from, int keyCount) {
  std::string cols;
  for (int i = 0; i < keyCount; ++i) cols += (i ? ", " : "") + TableDef::column(i);
  return "SELECT count(*) FROM (SELECT 1 FROM " + from + " GROUP BY " + cols +
         " HAVING count(*) > 1) k";
}

// verify()'s count of the details in `dFrom` with a whole reference but no master in
// `mFrom`.  The master stays on the left: SQLite compares with the left column's collation.
inline std::string missingMasterSql(const std::string& dFrom, const std::string& mFrom,
                                    const RefIntDef& ri) {
  std::string cond, link;
  for (std::size_t i = 0; i < ri.detailFields.size(); ++i) {
    const std::string dc = "d." + TableDef::column(ri.detailFields[i]);
    cond += (i ? " AND " : "") + dc + " IS NOT NULL";
    link += (i ? " AND m." : "m.") + TableDef::column(ri.masterFields[i]) + " = " + dc;
  }
  return "SELECT count(*) FROM " + dFrom + " d WHERE " + cond +
         " AND NOT EXISTS (SELECT 1 FROM " + mFrom + " m WHERE " + link + ")";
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
