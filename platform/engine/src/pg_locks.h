// Record and table locks on a PostgreSQL server: session-level advisory locks,
// always taken with the try form so that nothing ever waits inside the
// server, and freed by the server when a connection ends for any reason.
//
// Keys (the two-integer form; pg_locks shows them as classid, objid with
// objsubid 2):
//   open key    (table, 0xFFFFFFFF)   shared: the session has the table open;
//                                      exclusive: the session holds "Exclusive"
//   gate key    (table, 0xFFFFFFFE)   shared: the session holds record locks on
//                                      the table or is writing it;
//                                      exclusive: "Write"
//   write key   (table, 0xFFFFFFFD)   shared: the session is writing the table
//                                      (only ever shared: it names writers)
//   record key  (table, rid)          exclusive: the record is locked
// where `table` is the object id of the table's rows on the server (unique
// in its database, so the directories of many schemas never meet) and rid
// the record id (1 to 0xFFFFFFFC).  Shared and exclusive meet as a lock
// file's read and write locks do, so the compatibility is the lock file's.
//
// The holder: each connection's application name carries its user, host,
// process and session (holderApplicationName), so a conflict names the
// holder from pg_locks joined with pg_stat_activity, and a lock costs no
// write.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "lock_space.h"
#include "pg_conn.h"

namespace engine::detail {

struct ServerLockKey {
  std::uint32_t table = 0;
  std::uint32_t slot = 0;
  bool operator==(const ServerLockKey&) const = default;
};

inline constexpr std::uint32_t kOpenSlot = 0xFFFFFFFFu;
inline constexpr std::uint32_t kGateSlot = 0xFFFFFFFEu;
inline constexpr std::uint32_t kWriteSlot = 0xFFFFFFFDu;
inline constexpr std::int64_t kMaxLockableRid = 0xFFFFFFFCll;

inline ServerLockKey openKey(std::uint32_t table) { return {table, kOpenSlot}; }
inline ServerLockKey gateKey(std::uint32_t table) { return {table, kGateSlot}; }
inline ServerLockKey writeKey(std::uint32_t table) { return {table, kWriteSlot}; }
// REQUIRES: 1 <= rid <= kMaxLockableRid.
inline ServerLockKey recordKey(std::uint32_t table, std::int64_t rid) {
  return {table, static_cast<std::uint32_t>(rid)};
}

// "dbkit:USER:HOST:PID:SESSION", each part percent-encoded (the server keeps
// only printable ASCII, and at most 63 bytes: the session name is the part
// that a long name loses).
std::string holderApplicationName(const Holder& h);
// False for a name that is not one of ours.
bool parseHolderApplicationName(const std::string& name, Holder& out);

// A lock held by another connection of the server's database.
struct ServerHeldLock {
  ServerLockKey key;
  bool exclusive = false;
  std::optional<Holder> holder;  // none: a connection that is not ours
};

class ServerLocks {
 public:
  using Mode = LockSpace::Mode;
  explicit ServerLocks(PgConn& conn) : conn_(conn) {}

  // Moves this connection's lock on `key` from `from` to `to` in one round
  // trip, never waiting: false on a conflict, or on a failure (in `err`).
  bool set(ServerLockKey key, Mode from, Mode to, Status& err);

  // The locks that other connections hold on `table`'s keys (every key of
  // the table when `slot` is empty).
  Status othersOn(std::uint32_t table, std::optional<std::uint32_t> slot,
                  std::vector<ServerHeldLock>& out);

  // The first other session holding one of `kinds` (in that order) on the
  // table, and for Record on record rid (rid < 0: any record).
  std::optional<Holder> findHolder(std::initializer_list<LockKind> kinds, std::uint32_t table,
                                   std::int64_t rid, Status& err);

  // True when another connection holds any lock on `key`.
  bool isLocked(ServerLockKey key, Status& err);

 private:
  PgConn& conn_;
};

}  // namespace engine::detail
