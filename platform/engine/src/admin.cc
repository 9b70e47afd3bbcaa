// Administration: creating tables from definitions, describing, CSV dump and
// load, the lock list and the integrity check.  Storage is reached only
// through a row store (row_store.h) and locks through a lock space.
//
// create, all or nothing (RowStore::defineTables does the storing):
//   1. parse the definition file;
//   2. from the stored catalog, find the tables to be replaced (refused
//      while another session has one of them open);
//   3. give each new table a number, and check the resulting catalog as a
//      whole (constraints between old and new tables included);
//   4. the store drops the replaced tables and makes the new ones.
#include "engine/admin.h"

#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "catalog.h"
#include "csv.h"
#include "cursor_impl.h"
#include "engine/errors.h"
#include "engine/session.h"
#include "engine/settings.h"
#include "lock_space.h"
#include "names.h"
#include "row_store.h"
#include "session_impl.h"
#include "sqlite_row_store.h"

namespace engine::admin {
namespace {

using detail::Err;
using detail::Status;

bool report(const Status& st) { return st.ok() ? true : fail(st.code, st.message); }

Status readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(peArgument, path + ": cannot read the file");
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return Status::OK();
}

Status create(const std::string& dirIn, const std::string& text, const std::string& source,
              bool replace) {
  std::vector<std::shared_ptr<detail::TableDef>> defs;
  ENGINE_RETURN_IF_ERROR(detail::parseDefinitions(text, source, defs));
  if (defs.empty()) return Err(peBadDefinition, source + ":1: the file defines no table");
  std::string dir;
  ENGINE_RETURN_IF_ERROR(detail::canonicalDirectory(dirIn, dir));
  std::unique_ptr<detail::RowStore> rows;
  ENGINE_RETURN_IF_ERROR(detail::openRowStoreFor(dir, "tablectl", rows));
  detail::Holder me{settings::networkUserName(), "tablectl", settings::hostName(),
                    static_cast<int>(getpid())};
  auto plan = [&](const std::vector<detail::StoredTable>& stored,
                  const std::function<Status(detail::LockSpace*&)>& probe,
                  detail::CatalogPlan& out) -> Status {
    std::vector<std::shared_ptr<detail::TableDef>> all;
    std::vector<int> dropped;
    detail::Catalog newOnes(defs);
    for (const auto& s : stored) {
      auto clash = newOnes.find(s.def->name);
      if (!clash) clash = newOnes.find(s.def->file);
      if (!clash) {
        all.push_back(s.def);
        continue;
      }
      if (!replace) {
        return Err(peTableExists, source + ":" + std::to_string(clash->line) + ": table " +
                                      s.def->name + " already exists in " + dir +
                                      " (use create --replace)");
      }
      dropped.push_back(s.def->tid);
    }
    // A replaced table must not be in use: take its open point for writing.
    for (int tid : dropped) {
      detail::LockSpace* locks = nullptr;
      ENGINE_RETURN_IF_ERROR(probe(locks));
      bool granted = false;
      ENGINE_RETURN_IF_ERROR(
          locks->trySet(detail::LockPoint::open(tid), detail::LockSpace::Mode::Write, granted));
      if (!granted) {
        std::optional<detail::Holder> h;
        // Without a name the message leaves the holder out, which is all we know.
        if (!locks->findHolder({detail::LockKind::Open, detail::LockKind::Exclusive}, tid, -1, h)
                 .ok())
          h.reset();
        std::string who = h ? " by " + h->user : "";
        return Err(peFileLocked, "Cannot replace table number " + std::to_string(tid) + " in " +
                                     dir + ": it is in use" + who);
      }
    }
    std::set<int> used;
    for (const auto& t : all) used.insert(t->tid);
    // Numbered on a copy: the planner may run more than once (a check before
    // a store exists, then for real).
    std::vector<std::shared_ptr<detail::TableDef>> made;
    for (const auto& d : defs) {
      auto t = std::make_shared<detail::TableDef>(*d);
      int tid = 1;
      while (used.count(tid)) ++tid;
      if (tid >= detail::kMaxTables) {
        return Err(peBadDefinition, source + ": too many tables in " + dir);
      }
      t->tid = tid;
      used.insert(tid);
      all.push_back(t);
      made.push_back(t);
    }
    ENGINE_RETURN_IF_ERROR(detail::validateCatalog(all, source));
    out.drop = std::move(dropped);
    out.make = std::move(made);
    return Status::OK();
  };
  return rows->defineTables(dir, me, plan);
}

std::shared_ptr<detail::SessionImpl> defaultImpl(Status& st) {
  return detail::defaultSessionImpl(st);
}

Status dirLink(const std::string& dirIn, detail::DirLink*& d,
               std::shared_ptr<detail::SessionImpl>& s) {
  std::string dir;
  ENGINE_RETURN_IF_ERROR(detail::canonicalDirectory(dirIn, dir));
  Status st;
  s = defaultImpl(st);
  ENGINE_RETURN_IF_ERROR(st);
  return s->dir(dir, d);
}

}  // namespace

bool createTables(const std::string& dir, const std::string& definitionFile, bool replace) {
  std::string text;
  Status st = readFile(definitionFile, text);
  if (st.ok()) st = create(dir, text, definitionFile, replace);
  return report(st);
}

bool createTablesFromText(const std::string& dir, const std::string& text,
                          const std::string& sourceName, bool replace) {
  return report(create(dir, text, sourceName, replace));
}

bool listTables(const std::string& dir, std::vector<TableSummary>& out) {
  out.clear();
  detail::DirLink* d = nullptr;
  std::shared_ptr<detail::SessionImpl> s;
  Status st = dirLink(dir, d, s);
  if (!st.ok()) return report(st);
  for (const auto& t : d->catalog->tables()) out.push_back({t->name, t->file});
  return true;
}

namespace {
// The definition of a table named as for tCursor::open, through the default session.
Status resolveTable(const std::string& table, detail::DirLink*& d,
                    std::shared_ptr<const detail::TableDef>& def) {
  Status st;
  auto s = defaultImpl(st);
  if (st.ok()) st = s->resolve(table, d, def);
  return st;
}
}  // namespace

bool describeTable(const std::string& table, std::string& out) {
  detail::DirLink* d = nullptr;
  std::shared_ptr<const detail::TableDef> def;
  if (Status st = resolveTable(table, d, def); !st.ok()) return report(st);
  out = def->toText();
  for (const auto& ref : d->catalog->referencing(*def)) {
    std::string pairs;
    for (size_t i = 0; i < ref.refint->detailFields.size(); ++i) {
      pairs += (i ? ", " : "") + ref.detail->fields[ref.refint->detailFields[i]].name;
    }
    out += "  # master of " + ref.refint->name + ": " + ref.detail->name + " (" + pairs + ")\n";
  }
  return true;
}

bool keyFields(const std::string& table, std::vector<std::string>& out) {
  detail::DirLink* d = nullptr;
  std::shared_ptr<const detail::TableDef> def;
  if (Status st = resolveTable(table, d, def); !st.ok()) return report(st);
  out.clear();
  for (int i = 0; i < def->keyCount; ++i) out.push_back(def->fields[i].name);
  return true;
}

std::string csvHeader(const tCursor& c) {
  std::vector<std::string> row;
  for (const auto& f : c.fields()) row.push_back(f.name);
  return detail::csvRow(row);
}

std::string csvRecord(const tCursor& c) {
  const size_t n = c.fields().size();
  std::vector<std::string> row;
  for (size_t i = 0; i < n; ++i) row.push_back(c.field(static_cast<int>(i + 1)).asString());
  // A lone blank field would make an empty line, which a reader skips.
  return row.size() == 1 && row[0].empty() ? "\"\"\r\n" : detail::csvRow(row);
}

bool dumpCursor(tCursor& c, std::ostream& out) {
  out << csvHeader(c);
  return c.scan([&](tCursor& cur) {
    out << csvRecord(cur);
    return ScanStep::Loop;
  });
}

bool dumpTable(const std::string& table, std::ostream& out) {
  tCursor c;
  if (!c.open(table)) return false;
  return dumpCursor(c, out);
}

bool loadTable(const std::string& table, const std::string& csvFile, longInt& loaded) {
  loaded = 0;
  std::string text;
  Status st = readFile(csvFile, text);
  std::vector<detail::CsvRecord> records;
  if (st.ok()) st = detail::parseCsv(text, csvFile, records);
  if (!st.ok()) return report(st);
  auto s = defaultImpl(st);
  if (!st.ok()) return report(st);
  detail::CursorImpl c;
  st = c.open(s, table);
  if (!st.ok()) return report(st);
  const auto& def = *c.def();
  if (records.empty()) return report(Err(peArgument, csvFile + ":1: no header row"));
  std::vector<int> columnField;
  std::set<int> seen;
  for (const auto& name : records[0].fields) {
    int pos = def.fieldIndex(name);
    if (pos < 0)
      return report(
          Err(peNoSuchField, csvFile + ":1: table " + def.name + " has no field \"" + name + "\""));
    if (!seen.insert(pos).second)
      return report(Err(peArgument, csvFile + ":1: field " + name + " appears twice"));
    columnField.push_back(pos);
  }
  st = s->begin();
  if (!st.ok()) return report(st);
  for (size_t r = 1; r < records.size(); ++r) {
    const auto& rec = records[r];
    const std::string where = csvFile + ":" + std::to_string(rec.line) + ": ";
    if (rec.fields.size() != columnField.size()) {
      st = Err(peArgument, where + "expected " + std::to_string(columnField.size()) +
                               " fields, found " + std::to_string(rec.fields.size()));
      break;
    }
    std::vector<Value> values(def.fields.size());
    for (size_t i = 0; i < columnField.size(); ++i) {
      if (!rec.fields[i].empty()) values[columnField[i]] = Value(rec.fields[i]);
    }
    st = c.insertValues(values);
    if (!st.ok()) {
      st.message = where + st.message;
      break;
    }
    ++loaded;
  }
  if (!st.ok()) {
    s->rollback();
    loaded = 0;
    return report(st);
  }
  st = s->commit();
  if (!st.ok()) loaded = 0;
  return report(st);
}

bool listLocks(const std::string& dir, std::vector<LockInfo>& out) {
  out.clear();
  detail::DirLink* d = nullptr;
  std::shared_ptr<detail::SessionImpl> s;
  Status st = dirLink(dir, d, s);
  if (!st.ok()) return report(st);
  std::vector<detail::HeldLock> held;
  st = d->locks->list(held);
  if (!st.ok()) return report(st);
  for (const auto& h : held) {
    LockInfo li;
    auto def = d->catalog->byTid(h.tid);
    // The write transaction covers the whole store, not one table.
    li.table = h.kind == detail::LockKind::Writer ? "*" : def ? def->file : "#" + std::to_string(h.tid);
    li.kind = detail::lockKindName(h.kind);
    if (h.kind == detail::LockKind::Record) {
      li.record = "rid " + std::to_string(h.rid);
      detail::Row rec;
      bool found = false;
      // The key is a help to the reader; without it the record id still names the record.
      if (def && def->keyCount > 0 && d->rows->read(d->table(*def), h.rid, rec, found).ok() &&
          found) {
        std::string key;
        for (int i = 0; i < def->keyCount; ++i) {
          key += (i ? ", " : "") + def->fields[i].name + "=" + rec[i].asString();
        }
        li.record += " (" + key + ")";
      }
    }
    li.user = h.holder.user;
    li.session = h.holder.session;
    li.host = h.holder.host;
    li.pid = h.holder.pid;
    out.push_back(std::move(li));
  }
  return true;
}

bool checkTables(const std::string& dir, std::vector<std::string>& faults) {
  faults.clear();
  // The files the sessions share first: a lock file or log they cannot use
  // is a fault to report, not a reason to give up the check.
  std::string canonical;
  Status st = detail::canonicalDirectory(dir, canonical);
  if (!st.ok()) return report(st);
  detail::checkEmbeddedFiles(canonical, faults);
  detail::DirLink* d = nullptr;
  std::shared_ptr<detail::SessionImpl> s;
  st = dirLink(dir, d, s);
  if (!st.ok() && !faults.empty()) {
    if (faults.back() != st.message) faults.push_back(st.message);
    return true;
  }
  if (st.ok()) st = d->rows->verify(*d->store, faults);
  return report(st);
}

}  // namespace engine::admin
