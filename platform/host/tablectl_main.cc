// tablectl: administration of a directory's tables.
//
//   tablectl [--dir DIR] create [--replace] DEFINITION
//   tablectl [--dir DIR] list | describe TABLE | dump TABLE | count TABLE
//   tablectl [--dir DIR] load TABLE FILE.csv | add SOURCE DEST | empty TABLE
//   tablectl [--dir DIR] refint TABLE | locks | check
//   tablectl [--dir DIR] [--user NAME] purge [OPTIONS] TABLE FIELD=VALUE ... | restore DIR
//   tablectl [--dir DIR] server [URL [SCHEMA]]
//
// Errors are one line on stderr, "tablectl: FILE:LINE: reason" where input was
// at fault, with a non-zero exit; a failed command changes nothing.
#include <iostream>
#include <string>
#include <vector>

#include "engine/admin.h"
#include "engine/engine.h"
#include "tablectl_purge.h"

namespace {

constexpr const char* kUsage =
    "usage: tablectl [--dir DIR] [--user NAME] COMMAND ...\n"
    "  create [--replace] DEFINITION   make the tables a definition file describes\n"
    "  list                            the tables, one a line: name and file\n"
    "  describe TABLE                  fields, key, indexes, constraints\n"
    "  dump TABLE                      the records as CSV\n"
    "  count TABLE                     the number of records\n"
    "  load TABLE FILE.csv             add the records of a CSV file\n"
    "  add SOURCE DEST                 add SOURCE's records to DEST (keys present are "
    "skipped)\n"
    "  empty TABLE                     delete every record\n"
    "  refint TABLE                    the table's referential-integrity rows as CSV\n"
    "  locks                           every lock held on the directory's tables\n"
    "  check                           storage, keys and constraints; exit 1 on a fault\n"
    "  purge [--preview] [--yes] [--archive DIR] [--quiet] [--json] TABLE FIELD=VALUE ...\n"
    "                                  delete a record and everything under it\n"
    "  restore DIR                     load a purge's archive back, masters first\n"
    "  server [URL [SCHEMA]]           keep the directory's tables on a database server\n"
    "                                  (writes tables.server); alone: where they are\n";

// A usage error: the reason, when there is one, then the usage, on stderr; exit 2.
int usage(const std::string& why = "") {
  if (!why.empty()) std::cerr << "tablectl: " << why << "\n";
  std::cerr << kUsage;
  return 2;
}

// One field of a tab-separated line: a tab, a line break or any other control
// character in a name or a key value is written escaped, so no value can
// forge a field or a line.
std::string cell(const std::string& s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int failed() {
  std::string msg = engine::errorStack().empty() ? "failed" : "";
  // The specific code's message is the most useful line: the one below peTCursorErr.
  for (const auto& e : engine::errorStack()) {
    if (e.code != engine::peTCursorErr) {
      msg = e.message;
      break;
    }
  }
  for (char& c : msg) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::cerr << "tablectl: " << msg << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dir = ".";
  size_t i = 0;
  // The options before the command: --dir DIR and --user NAME, also as --dir=DIR.
  while (i < args.size() && args[i].rfind("-", 0) == 0) {
    std::string name = args[i++], value;
    if (name == "--help" || name == "-h") {
      std::cout << kUsage;
      return 0;
    }
    const auto eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "--dir" && name != "--user") return usage("unknown option " + name);
    if (eq == std::string::npos) {
      if (i >= args.size()) return usage(name + " needs a value");
      value = args[i++];
    }
    if (name == "--dir") {
      dir = value;
    } else if (std::string why = engine::settings::userNameProblem(value); !why.empty()) {
      return usage(why);
    } else {
      engine::settings::setNetworkUserName(value);
    }
  }
  if (i >= args.size()) return usage("no command given");
  const std::string cmd = args[i++];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
  engine::settings::setWorkingDirectory(dir);
  const std::string workDir = engine::settings::workingDirectory();
  auto need = [&](size_t n) { return rest.size() == n; };

  if (cmd == "purge") return tablectl::purge(rest);
  if (cmd == "restore") return tablectl::restore(rest);

  if (cmd == "create") {
    bool replace = false;
    if (!rest.empty() && rest[0] == "--replace") {
      replace = true;
      rest.erase(rest.begin());
    }
    if (!need(1)) return usage();
    return engine::admin::createTables(workDir, rest[0], replace) ? 0 : failed();
  }
  if (cmd == "list") {
    if (!need(0)) return usage();
    std::vector<engine::admin::TableSummary> tables;
    if (!engine::admin::listTables(workDir, tables)) return failed();
    for (const auto& t : tables) std::cout << t.name << "\t" << t.file << "\n";
    return 0;
  }
  if (cmd == "describe") {
    if (!need(1)) return usage();
    std::string text;
    if (!engine::admin::describeTable(rest[0], text)) return failed();
    std::cout << text;
    return 0;
  }
  if (cmd == "dump") {
    if (!need(1)) return usage();
    return engine::admin::dumpTable(rest[0], std::cout) ? 0 : failed();
  }
  if (cmd == "count") {
    if (!need(1)) return usage();
    engine::tCursor c;
    if (!c.open(rest[0])) return failed();
    engine::longInt n = c.nRecords();
    if (engine::errorCode() != engine::peOK) return failed();
    std::cout << n << "\n";
    return 0;
  }
  if (cmd == "load") {
    if (!need(2)) return usage();
    engine::longInt loaded = 0;
    if (!engine::admin::loadTable(rest[0], rest[1], loaded)) return failed();
    std::cout << "loaded " << loaded << " record" << (loaded == 1 ? "" : "s") << "\n";
    return 0;
  }
  if (cmd == "add") {
    if (!need(2)) return usage();
    engine::table tb;
    engine::longInt added = 0, present = 0;
    if (!tb.attach(rest[0]) || !tb.add(rest[1], added, present)) return failed();
    std::cout << "added " << added << " record" << (added == 1 ? "" : "s") << ", " << present
              << " already present\n";
    return 0;
  }
  if (cmd == "empty") {
    if (!need(1)) return usage();
    engine::tCursor c;
    return c.open(rest[0]) && c.empty() ? 0 : failed();
  }
  if (cmd == "refint") {
    if (!need(1)) return usage();
    engine::tCursor c, rows;
    if (!c.open(rest[0]) || !c.enumRefIntStruct(rows)) return failed();
    return engine::admin::dumpCursor(rows, std::cout) ? 0 : failed();
  }
  if (cmd == "locks") {
    if (!need(0)) return usage();
    std::vector<engine::admin::LockInfo> locks;
    if (!engine::admin::listLocks(workDir, locks)) return failed();
    std::cout << "table\tkind\trecord\tuser\tsession\tprocess\thost\n";
    for (const auto& l : locks) {
      std::cout << cell(l.table) << "\t" << l.kind << "\t" << cell(l.record) << "\t"
                << cell(l.user) << "\t" << cell(l.session) << "\t" << l.pid << "\t"
                << cell(l.host) << "\n";
    }
    return 0;
  }
  if (cmd == "check") {
    if (!need(0)) return usage();
    std::vector<std::string> faults;
    if (!engine::admin::checkTables(workDir, faults)) return failed();
    for (const auto& f : faults) std::cout << f << "\n";
    if (faults.empty()) std::cout << "ok\n";
    return faults.empty() ? 0 : 1;
  }
  if (cmd == "server") {
    if (rest.size() > 2) return usage();
    if (!rest.empty() && !engine::admin::useServer(workDir, rest[0], rest.size() > 1 ? rest[1] : ""))
      return failed();
    std::string where;
    if (!engine::admin::serverOf(workDir, where)) return failed();
    std::cout << (where.empty() ? "embedded store (no tables.server)" : where) << "\n";
    return 0;
  }
  return usage("unknown command \"" + cmd + "\"");
}
