// The catalog: what a directory's tables are (fields, key, indexes,
// referential-integrity constraints), and the definition-file language that
// describes them.  The store keeps each table's definition as the canonical
// text of that language, so one parser serves tablectl and the engine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/cursor.h"
#include "status.h"

namespace engine::detail {

// Table numbers (tids) run from 1 to kMaxTables - 1 in each directory; the
// lock file's byte map and the server's lock keys are laid out for that many.
constexpr int kMaxTables = 2048;

struct FieldDef {
  std::string name;
  FieldType type = FieldType::Alpha;
  int size = 0;                          // Alpha: maximum characters
  std::vector<std::string> validValues;  // non-empty: the only values accepted
};

struct IndexDef {
  std::string name;
  std::vector<int> fields;  // positions from 0
  bool nocase = false;
};

struct RefIntDef {
  std::string name;
  std::vector<int> detailFields;  // positions in the detail (this) table
  std::string masterTable;        // the master's table name, in the same directory
  std::vector<std::string> masterFieldNames;
  std::vector<int> masterFields;  // resolved when the catalog is built
};

struct TableDef {
  int tid = 0;       // the store's number for the table; names its SQL objects
  std::string name;  // "Farm"
  std::string file;  // "FARM.DB"
  std::vector<FieldDef> fields;
  int keyCount = 0;  // the first keyCount fields are the key
  std::vector<IndexDef> indexes;
  std::vector<RefIntDef> refints;
  int line = 0;  // where a parsed definition started

  int fieldIndex(const std::string& name) const;  // -1 when there is none
  std::string sqlTable() const { return "t" + std::to_string(tid); }
  static std::string column(int pos) { return "\"c" + std::to_string(pos + 1) + "\""; }
  // Canonical definition text (parsed back by parseDefinitions).
  std::string toText() const;
};

std::string typeText(const FieldDef& f);  // "alpha 25", "long", ...

// A set of table definitions with resolved constraints.
class Catalog {
 public:
  explicit Catalog(std::vector<std::shared_ptr<TableDef>> tables);
  const std::vector<std::shared_ptr<TableDef>>& tables() const { return tables_; }
  // By table name or file name, with or without ".DB", case-insensitive.
  std::shared_ptr<const TableDef> find(const std::string& name) const;
  std::shared_ptr<const TableDef> byTid(int tid) const;

  struct Reference {
    std::shared_ptr<const TableDef> detail;
    const RefIntDef* refint;
  };
  // Constraints in which `master` is the master, in catalog order.
  std::vector<Reference> referencing(const TableDef& master) const;

 private:
  std::vector<std::shared_ptr<TableDef>> tables_;
};

// Parses definition text.  Errors are "SOURCE:LINE: reason" (peBadDefinition).
Status parseDefinitions(const std::string& text, const std::string& source,
                        std::vector<std::shared_ptr<TableDef>>& out);

// Checks a whole catalog (tables plus the constraints between them) and
// resolves each constraint's master fields.  `source` names the file for errors.
Status validateCatalog(std::vector<std::shared_ptr<TableDef>>& tables, const std::string& source);

bool iequals(const std::string& a, const std::string& b);
std::string upperCase(std::string s);

}  // namespace engine::detail
