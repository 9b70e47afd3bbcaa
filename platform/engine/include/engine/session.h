// Sessions and databases.
//
// A session is one user's connection to the engine: it owns table locks, the
// count of record locks (limited by settings::recordLockLimit()), and a
// transaction.  Every process has a default session; `session::open(name)`
// makes another, which meets the default session through locks exactly as
// another user's session would (except that its holder is the same user).
//
// A database is a handle through which cursors are opened in a session:
// `tCursor::open(name, db)` opens the cursor in db's session.  Handles are
// cheap references; copies refer to the same session or database.  A session
// stays alive while a handle or an open cursor refers to it.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace engine {

namespace detail {
class SessionImpl;
}

class session {
 public:
  session();  // unassigned
  // Opens a new session named `name` beside the default session.
  bool open(const std::string& name);
  // Closes the session: its cursors are closed and its locks released.
  bool close();
  bool isAssigned() const;
  std::string name() const;

  // All-or-nothing changes: everything this session changes between begin and
  // commit is applied at once or not at all, also across a crash; other
  // sessions never see half of it.  Nested begins are counted.
  bool beginTransaction();
  bool commitTransaction();
  bool rollbackTransaction();
  bool inTransaction() const;
  // Inside a transaction, a point to come back to: rollbackToSavepoint()
  // undoes what the session stored since (locks are not part of it) and
  // keeps the transaction; releaseSavepoint() keeps it all.  Either ends the
  // savepoint.  Savepoints nest.  A failed step leaves the transaction to be
  // rolled back whole.
  bool savepoint();
  bool rollbackToSavepoint();
  bool releaseSavepoint();

  // Letting go of many locks in one step: after holdReleases(), a server may hold back
  // what only lets go of this session's locks (unlocks, closes, the end of a
  // transaction's writes) and send it with the session's next lock that must reach it,
  // or at the matching sendReleases(), which sends everything held back (nested pairs:
  // the outermost).  Nothing else changes: a lock held back is held longer, never
  // shorter, and goes with the session.
  void holdReleases();
  bool sendReleases();

  static session defaultSession();

  // For the engine's own use.
  explicit session(std::shared_ptr<detail::SessionImpl> impl);
  const std::shared_ptr<detail::SessionImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<detail::SessionImpl> impl_;
};

class database {
 public:
  database();  // unassigned
  bool open(session& s);
  bool close();
  bool isAssigned() const;
  session owner() const;  // unassigned when not open

  // The database on the default session, through which tCursor::open(name) opens.
  static database defaultDatabase();

 private:
  std::shared_ptr<detail::SessionImpl> session_;
};

// The retry period for lock conflicts, in seconds: a conflicting lock attempt
// is retried for up to this long, then fails; 0 fails at once.  Process-wide.
int retryPeriod();
bool setRetryPeriod(int seconds);

// Told when an operation starts to wait for another user (a lock within the
// retry period, another session's write within the busy timeout), with what it
// waits for, and with "" when that wait is over.  The run time shows it on the
// status line.  One for the process; none by default.
void setWaitNotifier(std::function<void(const std::string& waitingFor)> notify);

}  // namespace engine
