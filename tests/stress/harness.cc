/*
 * Runs tablectl as a child process and turns its printed text into values that tests can compare.
 * Each tablectl call goes through one runner that returns the exit code with the merged output,
 * and the helpers here that need its result throw on a nonzero code. A snapshot dumps each linked
 * table, parses the CSV and cuts each row down to its leading key fields; the prefix test on those
 * keys then tells which records lie under a master.
 */
#include "harness.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "testsupport/server.h"

namespace stress {

// Built during static initialization, so initializers in other source files must not rely on these
// two strings.
const std::string kRunDir = DBKIT_RUN_DIR;
const std::string kSourceDir = DBKIT_SOURCE_DIR;

const std::vector<std::string>& linkedTables() {
  static const std::vector<std::string> tables = {"Farm", "Animal", "Feed", "Portion", "FeedTime"};
  return tables;
}

int keySize(const std::string& table) {
  static const std::map<std::string, int> sizes = {
      {"Farm", 1}, {"Animal", 2}, {"Feed", 4}, {"Portion", 5}, {"FeedTime", 5}};
  // A table name outside the map makes at() throw std::out_of_range.
  return sizes.at(table);
}

int level(const std::string& table) {
  static const std::map<std::string, int> levels = {
      {"Farm", 0}, {"Animal", 1}, {"Feed", 2}, {"Portion", 3}, {"FeedTime", 3}};
  return levels.at(table);
}

void makeDemoTables(const std::string& dir) {
  testsupport::useTestBackend(dir);
  const Output made = tablectl(dir, {"create", kSourceDir + "/demo/farm.tables"});
  if (made.exitCode != 0) throw std::runtime_error("tablectl create: " + made.text);
  const Output loaded =
      run({"/bin/bash", kSourceDir + "/demo/reload.sh", kRunDir + "/bin/tablectl", dir});
  if (loaded.exitCode != 0) throw std::runtime_error("reload.sh: " + loaded.text);
}

Output run(const std::vector<std::string>& argv) {
  testsupport::RunOptions together;
  together.stderrToStdout = true;
  const testsupport::RunResult r = testsupport::run(argv, together);
  return {r.exitCode, r.out};
}

Output tablectl(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kRunDir + "/bin/tablectl", "--dir", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // A doubled quote inside a quoted field stands for one quote: "a ""b""" gives a "b". The
      // extra ++i skips the second quote so that it doesn't end the field.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = any = true;
    } else if (c == ',') {
      row.push_back(field);
      field.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      // A blank line adds no row, but a line holding only "" does: the quote set `any` although
      // the field is empty.
      if (any || !field.empty()) {
        row.push_back(field);
        rows.push_back(row);
      }
      row.clear();
      field.clear();
      any = false;
    } else {
      field += c;
      any = true;
    }
  }
  // Keeps a last row that has no line end after it.
  if (any || !field.empty()) {
    row.push_back(field);
    rows.push_back(row);
  }
  return rows;
}

std::string describe(const RecordKey& r) {
  std::string out = r.table + "(";
  for (std::size_t i = 0; i < r.key.size(); ++i) out += (i ? ", " : "") + r.key[i];
  return out + ")";
}

Snapshot snapshot(const std::string& dir) {
  Snapshot out;
  for (const auto& table : linkedTables()) {
    const Output dump = tablectl(dir, {"dump", table});
    if (dump.exitCode != 0) throw std::runtime_error("tablectl dump " + table + ": " + dump.text);
    const auto rows = parseCsv(dump.text);
    // Row 0 is the header; an empty dump has no rows, so the loop doesn't run.
    for (std::size_t i = 1; i < rows.size(); ++i) {
      RecordKey r{table, {}};
      const auto n = static_cast<std::size_t>(keySize(table));
      r.key.assign(rows[i].begin(),
                   rows[i].begin() + static_cast<long>(std::min(n, rows[i].size())));
      out.insert(r);
    }
  }
  return out;
}

bool covers(const RecordKey& master, const RecordKey& r) {
  if (level(master.table) > level(r.table)) return false;
  // Portion and FeedTime share level 3, so neither can cover the other even when their key values
  // match.
  if (level(master.table) == level(r.table) && master.table != r.table) return false;
  // Also keeps the loop below inside r.key. Animal(F, A) covers Feed(F, A, Weekly, 3): level 1 is
  // above 2, and both master fields match.
  if (master.key.size() > r.key.size()) return false;
  for (std::size_t i = 0; i < master.key.size(); ++i)
    if (master.key[i] != r.key[i]) return false;
  return true;
}

std::vector<std::string> lockRows(const std::string& dir) {
  const Output out = tablectl(dir, {"locks"});
  if (out.exitCode != 0) throw std::runtime_error("tablectl locks: " + out.text);
  std::vector<std::string> rows;
  std::istringstream in(out.text);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line))
    if (!line.empty()) rows.push_back(line);
  return rows;
}

}  // namespace stress
