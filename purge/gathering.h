// What a purge run for a caller without a form (the command line) learns while it gathers:
// every record it will delete, once each, by table, with the records' rows in the dump form
// when an archive is wanted, and why the purge stopped when it did.
//
// The walk reports each record it meets to the gathering; a record met again through another
// path, or the master met among its own details, is counted once.  So the counts are those of
// the records that the delete phase removes.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/cursor.h"
#include "rt/values.h"

namespace purge {

struct GatheredTable {
  std::string table;   // full name
  std::string parent;  // full name of the table it was first reached from; "" for the master's
  rt::longInt records = 0;
  std::string rows;  // with keepRows: the header and each record's row, masters first
};

struct Gathering {
  bool keepRows = false;
  std::function<void(rt::longInt)> onMet;  // every thousand records met, with the count so far
  std::vector<GatheredTable> tables;       // in the order first met: the master's table first
  std::string reason;                      // the first refusal met, in the system's own words
  std::string holder;                      // who holds what refused it, when a lock did

  // The record under `rec`, known by `id` (its table, values and place among records alike).
  void note(const engine::tCursor& rec, const std::string& id, const std::string& parent);
  // How far the notes have come, and taking back every note made since (a record that left
  // its set before its lock, with the details gathered under it, is not deleted).
  struct Mark {
    std::size_t notes = 0, tables = 0;
  };
  Mark mark() const { return {notes_.size(), tables.size()}; }
  void forgetSince(const Mark& m);
  // Keeps the first refusal only: later ones follow from it.
  void refuse(const std::string& why, const std::string& who = "");
  rt::longInt total() const;

 private:
  struct Note {
    std::set<std::string>::iterator id;
    std::size_t table, rowsBefore;
  };
  std::vector<Note> notes_;  // in the order made
  std::set<std::string> ids_;
  std::map<std::string, std::size_t> index_;  // full name -> position in tables
};

}  // namespace purge
