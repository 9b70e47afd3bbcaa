/*
 * Turns definition text into table definitions and back, and answers lookups on the result. The
 * parser takes the text line by line: a tokenizer splits the line, a small cursor walks the
 * tokens, and each statement adds to the table opened last. The parser checks what one table can
 * show by itself; the catalog check must follow over the whole set, because only it resolves the
 * master side of the constraints. Writing out goes the other way, turning stored positions into
 * names so that the text can be parsed again.
 */
#include "catalog.h"

#include <strings.h>

#include <cctype>
#include <set>

namespace engine::detail {

// strcasecmp stops at a NUL byte; the size test before it keeps strings of different length
// unequal whatever they hold.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// toupper is undefined for negative values, hence the cast of each char to unsigned char first.
std::string upperCase(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Returns the first match in table order, ignoring case. The parser refuses a second field whose
// name differs only in case, so a parsed table has one match at most.
int TableDef::fieldIndex(const std::string& n) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (iequals(fields[i].name, n)) return static_cast<int>(i);
  }
  return -1;
}

// The words must stay in step with parseType, which reads them back: an Alpha field of size 40
// gives "alpha 40", and the other types carry no size.
std::string typeText(const FieldDef& f) {
  switch (f.type) {
    case FieldType::Alpha:
      return "alpha " + std::to_string(f.size);
    case FieldType::LongInt:
      return "long";
    case FieldType::ShortInt:
      return "short";
    case FieldType::Number:
      return "number";
    case FieldType::Timestamp:
      return "timestamp";
    case FieldType::Logical:
      return "logical";
  }
  // tokenize refuses this character, so text with an unknown type cannot be read back as something
  // else.
  return "?";
}

namespace {

// Doubles a quote inside the value, which tokenize undoes: 5" pipe is written as "5"" pipe".
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The positions index t.fields directly without a range check, so they must come from
// resolveFields or an equal source.
std::string fieldList(const TableDef& t, const std::vector<int>& positions) {
  std::string out;
  for (size_t i = 0; i < positions.size(); ++i) {
    if (i) out += ", ";
    out += t.fields[positions[i]].name;
  }
  return out;
}

// --- Tokenizer: words, quoted strings, and the punctuation ( ) , -----------

struct Token {
  // String is kept apart from Word so that a quoted value can never pass for a keyword or a name.
  enum Kind { Word, String, Punct } kind;
  std::string text;
};

// Wider than what a name may hold: the dot lets FARM.DB stand as one word, and the minus sign lets
// a negative size reach the range check with its own message. Names are tested again by validName.
bool isWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' ||
         c == '$';
}

// Appends the tokens of one line to out. A quoted value has to close on the same line, since the
// caller passes no more than that.
Status tokenize(const std::string& line, const std::string& where, std::vector<Token>& out) {
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    // Starts a comment that runs to the end of the line. A # within quotes does not get here,
    // because the branch for quoted values consumes it.
    if (c == '#') break;
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '(' || c == ')' || c == ',') {
      out.push_back({Token::Punct, std::string(1, c)});
      ++i;
    } else if (c == '"') {
      std::string s;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        if (line[i] == '"') {
          // Two quotes inside the value stand for one: "a""b" gives a"b. The test must come before
          // the one that closes the value.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            s += '"';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        s += line[i++];
      }
      if (!closed) return Err(peBadDefinition, where + ": unterminated quoted value");
      // An empty pair of quotes still makes a token; refusing it as a valid value is left to
      // parseDefinitions.
      out.push_back({Token::String, s});
    } else if (isWordChar(c)) {
      size_t j = i;
      while (j < line.size() && isWordChar(line[j])) ++j;
      out.push_back({Token::Word, line.substr(i, j - i)});
      i = j;
    } else {
      return Err(peBadDefinition, where + ": unexpected character '" + std::string(1, c) + "'");
    }
  }
  return Status::OK();
}

// Accepts 1 to 64 characters: a letter or underscore, then letters, digits and underscores. The
// dots, minus signs and dollar signs that tokenize lets into a word are refused here.
bool validName(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  if (!std::isalpha(static_cast<unsigned char>(s[0])) && s[0] != '_') return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// A cursor over one line's tokens with helpers that produce located errors.
class Line {
 public:
  Line(std::vector<Token> toks, std::string where)
      : t_(std::move(toks)), where_(std::move(where)) {}
  bool done() const { return i_ >= t_.size(); }
  // Only an unquoted word matches, so a valid value spelled like a keyword is not mistaken for
  // one.
  bool peekWord(const char* w) const {
    return !done() && t_[i_].kind == Token::Word && iequals(t_[i_].text, w);
  }
  bool peekPunct(char p) const {
    return !done() && t_[i_].kind == Token::Punct && t_[i_].text[0] == p;
  }
  Status error(const std::string& what) const { return Err(peBadDefinition, where_ + ": " + what); }
  // Leaves the cursor in place on failure, so the message can show the token that did not fit.
  Status name(const char* what, std::string& out) {
    if (done() || t_[i_].kind != Token::Word || !validName(t_[i_].text)) {
      return error(std::string("expected ") + what +
                   (done() ? "" : ", found '" + t_[i_].text + "'"));
    }
    out = t_[i_++].text;
    return Status::OK();
  }
  // Takes a word without the validName test, because sizes such as 25 and file names such as
  // FARM.DB are not names.
  Status word(std::string& out, const char* what) {
    if (done() || t_[i_].kind != Token::Word) return error(std::string("expected ") + what);
    out = t_[i_++].text;
    return Status::OK();
  }
  Status str(std::string& out) {
    if (done() || t_[i_].kind != Token::String) return error("expected a quoted value");
    out = t_[i_++].text;
    return Status::OK();
  }
  Status punct(char p) {
    if (!peekPunct(p)) return error(std::string("expected '") + p + "'");
    ++i_;
    return Status::OK();
  }
  // Does not look for the end of the line; call it only after a peek has matched.
  void skip() { ++i_; }
  // The last check of a statement: a leftover token is an error, not something to pass over.
  Status end() const { return done() ? Status::OK() : error("unexpected '" + t_[i_].text + "'"); }
  // NAME [, NAME ...]
  Status names(const char* what, std::vector<std::string>& out) {
    // The list ends at the first token that is not a comma, which leaves a closing parenthesis or
    // nocase for the caller. A trailing comma fails, because name() then finds nothing to take.
    do {
      std::string n;
      ENGINE_RETURN_IF_ERROR(name(what, n));
      out.push_back(n);
      if (!peekPunct(',')) break;
      skip();
    } while (true);
    return Status::OK();
  }
  const std::string& where() const { return where_; }

 private:
  std::vector<Token> t_;
  size_t i_ = 0;
  std::string where_;
};

// Appends the positions in the order the names were written, which callers rely on to pair or
// compare them. Stops at the first unknown name, with out partly filled.
Status resolveFields(const TableDef& t, const std::vector<std::string>& names, const Line& l,
                     std::vector<int>& out) {
  for (const auto& n : names) {
    int pos = t.fieldIndex(n);
    if (pos < 0) return l.error("table " + t.name + " has no field " + n);
    out.push_back(pos);
  }
  return Status::OK();
}

// Sets the type, and for alpha also the size; the other types leave f.size at its default of 0.
Status parseType(Line& l, FieldDef& f) {
  std::string type;
  ENGINE_RETURN_IF_ERROR(l.word(type, "a field type"));
  if (iequals(type, "alpha")) {
    std::string n;
    ENGINE_RETURN_IF_ERROR(l.word(n, "the alpha field's size"));
    char* end = nullptr;
    // The end pointer shows text after the digits, so 25x is refused. A number too big for long
    // becomes LONG_MAX and a minus sign gives a value below 1; both then fail the range test.
    long size = std::strtol(n.c_str(), &end, 10);
    if (*end != '\0' || size < 1 || size > 255) {
      return l.error("alpha size must be a number from 1 to 255, not '" + n + "'");
    }
    f.type = FieldType::Alpha;
    f.size = static_cast<int>(size);
  } else if (iequals(type, "long")) {
    f.type = FieldType::LongInt;
  } else if (iequals(type, "short")) {
    f.type = FieldType::ShortInt;
  } else if (iequals(type, "number")) {
    f.type = FieldType::Number;
  } else if (iequals(type, "timestamp")) {
    f.type = FieldType::Timestamp;
  } else if (iequals(type, "logical")) {
    f.type = FieldType::Logical;
  } else {
    return l.error("unknown field type '" + type + "'");
  }
  return Status::OK();
}

}  // namespace

// The order of the statements matters, since parseDefinitions takes no field after the key and
// resolves names against the fields read so far. The table number is not part of the text.
std::string TableDef::toText() const {
  std::string out = "table " + name + " file " + file + "\n";
  for (const auto& f : fields) {
    out += "  field " + f.name + " " + typeText(f);
    if (!f.validValues.empty()) {
      out += " in ";
      for (size_t i = 0; i < f.validValues.size(); ++i) {
        if (i) out += ", ";
        out += quoted(f.validValues[i]);
      }
    }
    out += "\n";
  }
  // The key is always the leading fields, so its positions are just counted off: keyCount 2 gives
  // positions 0 and 1. A table without a key gets no key line.
  if (keyCount > 0) {
    std::vector<int> key;
    for (int i = 0; i < keyCount; ++i) key.push_back(i);
    out += "  key " + fieldList(*this, key) + "\n";
  }
  for (const auto& ix : indexes) {
    out += "  index " + ix.name + " on " + fieldList(*this, ix.fields) +
           (ix.nocase ? " nocase" : "") + "\n";
  }
  for (const auto& ri : refints) {
    // Detail fields are stored as positions and must be looked up; master fields are also kept as
    // names in matching order, so the text can be written before masterFields is resolved.
    out += "  refint " + ri.name + " (" + fieldList(*this, ri.detailFields) + ") references " +
           ri.masterTable + " (";
    for (size_t i = 0; i < ri.masterFieldNames.size(); ++i) {
      if (i) out += ", ";
      out += ri.masterFieldNames[i];
    }
    out += ")\n";
  }
  return out;
}

// Appends to out, and tables already there count as defined. After an error out can hold the
// tables read so far, the last one incomplete, so it must not be used then.
Status parseDefinitions(const std::string& text, const std::string& source,
                        std::vector<std::shared_ptr<TableDef>>& out) {
  std::shared_ptr<TableDef> cur;
  bool keySeen = false;
  size_t start = 0;
  int lineNo = 0;
  // The bound is inclusive so that the end of the text counts as a line: for "a" plus a newline
  // the second pass reads an empty line, finds nl at text.size() and stops.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string raw = text.substr(start, nl - start);
    start = nl + 1;
    ++lineNo;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string where = source + ":" + std::to_string(lineNo);
    std::vector<Token> toks;
    ENGINE_RETURN_IF_ERROR(tokenize(raw, where, toks));
    if (toks.empty()) {
      if (nl == text.size()) break;
      continue;
    }
    Line l(std::move(toks), where);
    std::string stmt;
    ENGINE_RETURN_IF_ERROR(l.word(stmt, "a statement"));
    if (iequals(stmt, "table")) {
      cur = std::make_shared<TableDef>();
      cur->line = lineNo;
      keySeen = false;
      ENGINE_RETURN_IF_ERROR(l.name("a table name", cur->name));
      // Without a file clause, table Farm gets the file FARM.DB.
      cur->file = upperCase(cur->name) + ".DB";
      if (l.peekWord("file")) {
        l.skip();
        ENGINE_RETURN_IF_ERROR(l.word(cur->file, "a file name"));
        // Only the part before the extension must be a valid name. The stored name always ends in
        // .DB in some case: "file farm" is kept as farm.DB, "file Farm.db" as written.
        // Catalog::find cuts off three characters on the strength of this.
        std::string stem = cur->file;
        if (stem.size() > 3 && iequals(stem.substr(stem.size() - 3), ".DB")) {
          stem.resize(stem.size() - 3);
        }
        if (!validName(stem)) return l.error("bad file name '" + cur->file + "'");
        if (stem.size() == cur->file.size()) cur->file += ".DB";
      }
      ENGINE_RETURN_IF_ERROR(l.end());
      // Searched before cur is added, or the table would find itself. Only table names are
      // compared here; file names wait for validateCatalog.
      for (const auto& t : out) {
        if (iequals(t->name, cur->name)) return l.error("table " + cur->name + " is defined twice");
      }
      out.push_back(cur);
      // Also right for a table statement on a last line without a newline: start is then past
      // text.size() and the loop ends.
      continue;
    }
    if (!cur) return l.error("'" + stmt + "' outside a table (start with 'table NAME')");
    if (iequals(stmt, "field")) {
      if (keySeen) return l.error("fields must come before the key");
      FieldDef f;
      ENGINE_RETURN_IF_ERROR(l.name("a field name", f.name));
      if (cur->fieldIndex(f.name) >= 0) return l.error("field " + f.name + " is defined twice");
      ENGINE_RETURN_IF_ERROR(parseType(l, f));
      if (l.peekWord("in")) {
        l.skip();
        do {
          std::string v;
          ENGINE_RETURN_IF_ERROR(l.str(v));
          if (v.empty())
            return l.error("a valid value may not be empty (blank is always accepted)");
          f.validValues.push_back(v);
          if (!l.peekPunct(',')) break;
          l.skip();
        } while (true);
      }
      ENGINE_RETURN_IF_ERROR(l.end());
      cur->fields.push_back(std::move(f));
    } else if (iequals(stmt, "key")) {
      if (keySeen) return l.error("table " + cur->name + " has two keys");
      keySeen = true;
      std::vector<std::string> names;
      ENGINE_RETURN_IF_ERROR(l.names("a key field", names));
      ENGINE_RETURN_IF_ERROR(l.end());
      std::vector<int> pos;
      ENGINE_RETURN_IF_ERROR(resolveFields(*cur, names, l, pos));
      // Positions must run 0, 1, 2 and so on, which also refuses a field named twice. In a table
      // with fields A and B, "key B" finds position 1 where 0 is due, and the message says B is
      // field 2.
      for (size_t i = 0; i < pos.size(); ++i) {
        if (pos[i] != static_cast<int>(i)) {
          return l.error("key fields must be the table's first fields, in key order (" + names[i] +
                         " is field " + std::to_string(pos[i] + 1) + ")");
        }
      }
      cur->keyCount = static_cast<int>(pos.size());
    } else if (iequals(stmt, "index")) {
      IndexDef ix;
      ENGINE_RETURN_IF_ERROR(l.name("an index name", ix.name));
      std::string on;
      if (!l.peekWord("on")) return l.error("expected 'on' after the index name");
      l.skip();
      std::vector<std::string> names;
      ENGINE_RETURN_IF_ERROR(l.names("an index field", names));
      if (l.peekWord("nocase")) {
        l.skip();
        ix.nocase = true;
      }
      ENGINE_RETURN_IF_ERROR(l.end());
      // Names are looked up among the fields read so far, so an index has to stand below the
      // fields it uses.
      ENGINE_RETURN_IF_ERROR(resolveFields(*cur, names, l, ix.fields));
      cur->indexes.push_back(std::move(ix));
    } else if (iequals(stmt, "refint")) {
      RefIntDef ri;
      ENGINE_RETURN_IF_ERROR(l.name("a constraint name", ri.name));
      ENGINE_RETURN_IF_ERROR(l.punct('('));
      std::vector<std::string> names;
      ENGINE_RETURN_IF_ERROR(l.names("a detail field", names));
      ENGINE_RETURN_IF_ERROR(l.punct(')'));
      if (!l.peekWord("references")) return l.error("expected 'references'");
      l.skip();
      ENGINE_RETURN_IF_ERROR(l.name("the master table", ri.masterTable));
      ENGINE_RETURN_IF_ERROR(l.punct('('));
      ENGINE_RETURN_IF_ERROR(l.names("a master field", ri.masterFieldNames));
      ENGINE_RETURN_IF_ERROR(l.punct(')'));
      ENGINE_RETURN_IF_ERROR(l.end());
      // Only the detail side can be resolved here, since the master may be defined further down.
      // validateCatalog does the other side.
      ENGINE_RETURN_IF_ERROR(resolveFields(*cur, names, l, ri.detailFields));
      // Both lists are later walked with one subscript, so their lengths must agree.
      if (ri.detailFields.size() != ri.masterFieldNames.size()) {
        return l.error("constraint " + ri.name + " pairs " + std::to_string(names.size()) +
                       " detail fields with " + std::to_string(ri.masterFieldNames.size()) +
                       " master fields");
      }
      cur->refints.push_back(std::move(ri));
    } else {
      return l.error("unknown statement '" + stmt + "'");
    }
    if (nl == text.size()) break;
  }
  return Status::OK();
}

// Changes the tables as it checks them, and stops at the first error, when some constraints may be
// resolved and others not. It can run again on the same tables, because masterFields is emptied
// before it is filled.
Status validateCatalog(std::vector<std::shared_ptr<TableDef>>& tables, const std::string& source) {
  auto at = [&](const TableDef& t) { return source + ":" + std::to_string(t.line); };
  std::set<std::string> files;
  for (const auto& t : tables) {
    if (t->fields.empty())
      return Err(peBadDefinition, at(*t) + ": table " + t->name + " has no fields");
    // Compared in upper case, so farm.DB and FARM.DB are one file name.
    if (!files.insert(upperCase(t->file)).second) {
      return Err(peBadDefinition, at(*t) + ": file name " + t->file + " is used twice");
    }
    // Indexes and constraints of a table share one set of names; the cursor's setFilter looks a
    // name up among both.
    std::set<std::string> indexNames;
    for (const auto& ix : t->indexes) {
      if (!indexNames.insert(upperCase(ix.name)).second) {
        return Err(peBadDefinition, at(*t) + ": index " + ix.name + " is defined twice");
      }
    }
    for (const auto& ri : t->refints) {
      if (!indexNames.insert(upperCase(ri.name)).second) {
        return Err(peBadDefinition, at(*t) + ": constraint " + ri.name +
                                        " has the name of another index or constraint of " +
                                        t->name);
      }
    }
  }
  // Copies the shared pointers, not the tables, so what is changed through t below is the same
  // object that probe finds.
  Catalog probe(tables);
  for (auto& t : tables) {
    for (auto& ri : t->refints) {
      auto master = probe.find(ri.masterTable);
      if (!master) {
        return Err(peBadDefinition, at(*t) + ": constraint " + ri.name +
                                        " refers to unknown table " + ri.masterTable);
      }
      // Replaced by the table's own name, because find also accepts a file name or another case,
      // while Catalog::referencing compares table names only.
      ri.masterTable = master->name;
      ri.masterFields.clear();
      // Holds each master position once, so a field named twice shows up as a smaller size than
      // masterFields.
      std::set<int> used;
      for (size_t i = 0; i < ri.masterFieldNames.size(); ++i) {
        int pos = master->fieldIndex(ri.masterFieldNames[i]);
        if (pos < 0) {
          return Err(peBadDefinition, at(*t) + ": table " + master->name + " has no field " +
                                          ri.masterFieldNames[i]);
        }
        ri.masterFieldNames[i] = master->fields[pos].name;
        ri.masterFields.push_back(pos);
        used.insert(pos);
        const FieldDef& df = t->fields[ri.detailFields[i]];
        const FieldDef& mf = master->fields[pos];
        // Only the types must agree; two alpha fields of different sizes may be paired.
        if (df.type != mf.type) {
          return Err(peBadDefinition, at(*t) + ": constraint " + ri.name + " pairs " + df.name +
                                          " (" + typeText(df) + ") with " + mf.name + " (" +
                                          typeText(mf) + ")");
        }
      }
      // A master is found by its key: the master fields must be its key fields.
      bool isKey = master->keyCount == static_cast<int>(used.size()) &&
                   used.size() == ri.masterFields.size();
      // With a two-field key, positions 1 and 0 pass: two different ones, both below 2. Positions
      // 0 and 2 fail here, and 0 twice has failed already because used then holds one entry.
      for (int p : used) isKey = isKey && p < master->keyCount;
      if (!isKey) {
        return Err(peBadDefinition, at(*t) + ": constraint " + ri.name +
                                        " must refer to the key of " + master->name +
                                        " (its key fields, in any order)");
      }
    }
  }
  return Status::OK();
}

Catalog::Catalog(std::vector<std::shared_ptr<TableDef>> tables) : tables_(std::move(tables)) {}

// Returns the first table in catalog order whose name or file stem matches, or null. The extension
// is cut from the name asked for, so Farm, farm.db and FARM.DB lead to the same table.
std::shared_ptr<const TableDef> Catalog::find(const std::string& name) const {
  std::string stem = name;
  if (stem.size() > 3 && iequals(stem.substr(stem.size() - 3), ".DB")) stem.resize(stem.size() - 3);
  for (const auto& t : tables_) {
    // Counts on the three-character extension that the parser puts on each file name; a shorter
    // file name would break the subtraction.
    std::string fileStem = t->file.substr(0, t->file.size() - 3);
    if (iequals(t->name, stem) || iequals(fileStem, stem)) return t;
  }
  return nullptr;
}

// A freshly parsed table still has number 0, so this finds a table by its number only after one
// has been assigned.
std::shared_ptr<const TableDef> Catalog::byTid(int tid) const {
  for (const auto& t : tables_) {
    if (t->tid == tid) return t;
  }
  return nullptr;
}

// A table that refers to itself is listed too. Each refint points into the vector of the detail
// table held beside it, which keeps it alive; that table's refints must not be changed while the
// result is in use.
std::vector<Catalog::Reference> Catalog::referencing(const TableDef& master) const {
  std::vector<Reference> out;
  for (const auto& t : tables_) {
    for (const auto& ri : t->refints) {
      if (iequals(ri.masterTable, master.name)) out.push_back({t, &ri});
    }
  }
  return out;
}

}  // namespace engine::detail
