/*
 * Moves a connection's advisory locks from one mode to another and reads pg_locks to tell what
 * other sessions hold. A holder's identity travels in its connection's application name:
 * holderApplicationName packs it, othersOn unpacks it with parseHolderApplicationName, and
 * findHolder and isLocked both build on othersOn. ServerLocks keeps no record of what is held, so
 * the caller must pass set() the mode it really has.
 */
#include "pg_locks.h"

#include <cstdlib>

namespace engine::detail {
namespace {

// Leaves out ':' and '%', the separator and the escape mark, so an encoded part can hold neither
// as plain text.
bool plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '-' || c == '_' || c == '@';
}

std::string encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes above 127 index the digits correctly: 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if (plain(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A cut-off escape at the end (the server truncates long names) is dropped.
std::string decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
    } else if (i + 2 < s.size()) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      break;
    }
  }
  return out;
}

// Key parts as the lock functions take them (signed) and as pg_locks shows
// them (object ids, unsigned).
std::string signedText(std::uint32_t v) { return std::to_string(static_cast<std::int32_t>(v)); }

}  // namespace

std::string holderApplicationName(const Holder& h) {
  std::string name = "dbkit:" + encode(h.user) + ":" + encode(h.host) + ":" +
                     std::to_string(h.pid) + ":" + encode(h.session);
  if (name.size() > 63) {
    name.resize(63);
    // Never leave half an escape behind.
    size_t pct = name.rfind('%');
    // An escape is three bytes, so only the last can be cut. In 63 bytes a '%' at 61 or 62 has
    // lost a digit and goes; one at 60 is whole and stays.
    if (pct != std::string::npos && pct + 2 >= name.size()) name.resize(pct);
  }
  return name;
}

bool parseHolderApplicationName(const std::string& name, Holder& out) {
  if (name.rfind("dbkit:", 0) != 0) return false;
  std::vector<std::string> parts;
  size_t start = 6;
  // User, host and pid must each end in a colon; what follows is the session, which may be cut
  // short or empty. A name cut before the third colon is refused, with `out` untouched.
  while (parts.size() < 3) {
    size_t colon = name.find(':', start);
    if (colon == std::string::npos) return false;
    parts.push_back(name.substr(start, colon - start));
    start = colon + 1;
  }
  out.user = decode(parts[0]);
  out.host = decode(parts[1]);
  out.pid = std::atoi(parts[2].c_str());
  out.session = decode(name.substr(start));
  return true;
}

bool ServerLocks::set(ServerLockKey key, Mode from, Mode to, Status& err) {
  if (from == to) return true;
  const char* sql = nullptr;
  // CASE evaluates the release only when the new lock was granted.
  if (from == Mode::Unlocked) {
    sql = to == Mode::Read ? "SELECT pg_try_advisory_lock_shared($1::int4, $2::int4)"
                           : "SELECT pg_try_advisory_lock($1::int4, $2::int4)";
  } else if (to == Mode::Unlocked) {
    sql = from == Mode::Read ? "SELECT pg_advisory_unlock_shared($1::int4, $2::int4)"
                             : "SELECT pg_advisory_unlock($1::int4, $2::int4)";
  } else if (to == Mode::Write) {
    // A session does not conflict with itself, so it can take the new lock while it still has the
    // old one. On a conflict the old lock stays, and there is no moment without either.
    sql =
        "SELECT CASE WHEN pg_try_advisory_lock($1::int4, $2::int4) "
        "THEN pg_advisory_unlock_shared($1::int4, $2::int4) ELSE false END";
  } else {
    sql =
        "SELECT CASE WHEN pg_try_advisory_lock_shared($1::int4, $2::int4) "
        "THEN pg_advisory_unlock($1::int4, $2::int4) ELSE false END";
  }
  PgResult r;
  std::string state;
  // The functions take int4, so slot 0xFFFFFFFF is sent as "-1".
  err = conn_.exec(sql, {signedText(key.table), signedText(key.slot)}, &r, &state);
  if (state == "53200") {
    err = Err(peRecLockLimit, "Record lock limit reached: " + conn_.serverName() +
                                  " has no room for more locks (its max_locks_per_transaction)");
  }
  if (!err.ok()) return false;
  // A release always succeeds for a lock that is held; a grant is "t" or "f".
  return to == Mode::Unlocked || (r.rows() == 1 && r.text(0, 0) == "t");
}

Status ServerLocks::othersOn(std::uint32_t table, std::optional<std::uint32_t> slot,
                             std::vector<ServerHeldLock>& out) {
  out.clear();
  // pg_locks covers the whole server, hence the database condition; objsubid 2 picks the
  // two-integer keys. The left join keeps a lock whose session has no visible activity row.
  const std::string sql =
      "SELECT l.objid, l.mode = 'ExclusiveLock', a.application_name "
      "FROM pg_locks l LEFT JOIN pg_stat_activity a ON a.pid = l.pid "
      "WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 2 "
      "AND l.pid <> pg_backend_pid() "
      "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
      "AND l.classid = $1::oid AND ($2::oid IS NULL OR l.objid = $2::oid) "
      "ORDER BY l.objid";
  // Compared as object ids, so these go unsigned, unlike in set().
  PgParams params{std::to_string(table), std::nullopt};
  if (slot) params[1] = std::to_string(*slot);
  for (int pass = 0; pass < 2; ++pass) {
    PgResult r;
    ENGINE_RETURN_IF_ERROR(conn_.exec(sql, params, &r));
    out.clear();
    bool unnamed = false;
    for (int i = 0; i < r.rows(); ++i) {
      ServerHeldLock h;
      h.key = {table, static_cast<std::uint32_t>(std::strtoul(r.text(i, 0).c_str(), nullptr, 10))};
      h.exclusive = r.text(i, 1) == "t";
      Holder who;
      // Only a missing name calls for the second pass; a name in another format is a stranger's
      // and leaves the holder empty.
      if (r.isNull(i, 2)) {
        unnamed = true;
      } else if (parseHolderApplicationName(r.text(i, 2), who)) {
        h.holder = who;
      }
      out.push_back(std::move(h));
    }
    // Inside a transaction the server keeps the view of its sessions it took
    // first; a holder that connected since is missing from it until cleared.
    if (!unnamed || pass == 1) break;
    ENGINE_RETURN_IF_ERROR(conn_.exec("SELECT pg_stat_clear_snapshot()"));
  }
  return Status::OK();
}

std::optional<Holder> ServerLocks::findHolder(std::initializer_list<LockKind> kinds,
                                              std::uint32_t table, std::int64_t rid,
                                              Status& err) {
  std::vector<ServerHeldLock> held;
  err = othersOn(table, std::nullopt, held);
  if (!err.ok()) return std::nullopt;
  auto matches = [&](LockKind k, const ServerHeldLock& h) {
    switch (k) {
      case LockKind::Open:
        return h.key.slot == kOpenSlot && !h.exclusive;
      case LockKind::Exclusive:
        return h.key.slot == kOpenSlot && h.exclusive;
      case LockKind::Write:
        return h.key.slot == kGateSlot && h.exclusive;
      case LockKind::Writing:
        return h.key.slot == kWriteSlot;
      case LockKind::Record:
        // Slots from kWriteSlot up are the table's own keys, not records.
        return h.key.slot < kWriteSlot && (rid < 0 || h.key.slot == static_cast<std::uint32_t>(rid));
      case LockKind::None:
      case LockKind::Writer:  // the server names no single writer
        return false;
    }
    return false;
  };
  // The order of `kinds` decides before the order of slots. Holders without a name are skipped, so
  // an empty answer does not mean the table is free.
  for (LockKind k : kinds) {
    for (const auto& h : held) {
      if (matches(k, h) && h.holder) return h.holder;
    }
  }
  return std::nullopt;
}

// Also counts locks of unnamed holders. A failed query gives false too, so check `err` before
// relying on it.
bool ServerLocks::isLocked(ServerLockKey key, Status& err) {
  std::vector<ServerHeldLock> held;
  err = othersOn(key.table, key.slot, held);
  return err.ok() && !held.empty();
}

}  // namespace engine::detail
