// Tests of the server connection, the tables.server file, the advisory-lock
// scheme and the server row store, against the throw-away cluster that CTest
// starts.  Another process is this binary run again: a lock holder (--hold
// URL TABLE SLOT USER HOST) or another user (--peer, peer.h).
#include "testsupport/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include "engine/admin.h"
#include "engine/engine.h"
#include "engine/settings.h"
#include "lock_space_cases.h"
#include "peer.h"
#include "pg_conn.h"
#include "pg_lock_space.h"
#include "pg_locks.h"
#include "pg_row_store.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

using namespace engine;
using namespace engine::detail;
using Mode = LockSpace::Mode;

namespace {

std::unique_ptr<PgConn> connectAs(const std::string& user, const std::string& host,
                                  bool tcp = false, const std::string& session = "default") {
  std::unique_ptr<PgConn> c;
  Holder h{user, session, host, static_cast<int>(getpid())};
  Status st = PgConn::connect(testsupport::testServerUrl(tcp), holderApplicationName(h), c);
  EXPECT_TRUE(st.ok()) << st.message;
  return c;
}

// A table number of its own for each test, so tests that run at once never meet.
std::uint32_t freshTable() {
  static std::uint32_t n = 0;
  return 0x40000000u + static_cast<std::uint32_t>(getpid()) * 64 + ++n;
}

TEST(ServerConfigTest, ReadsUrlAndSchema) {
  ServerConfig cfg;
  Status st = parseServerConfig(
      "# the office server\n\n  url = postgresql://db.example/farm?sslmode=require \n"
      "schema = north\n",
      "tables.server", cfg);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(cfg.url, "postgresql://db.example/farm?sslmode=require");
  EXPECT_EQ(cfg.schema, "north");

  ASSERT_TRUE(parseServerConfig("url = host=h dbname=d\n", "f", cfg).ok());
  EXPECT_EQ(cfg.url, "host=h dbname=d");  // a value may hold '='
  EXPECT_EQ(cfg.schema, "public");

  ServerConfig back;
  ASSERT_TRUE(parseServerConfig(serverConfigText(cfg), "f", back).ok());
  EXPECT_EQ(back.url, cfg.url);
  EXPECT_EQ(back.schema, cfg.schema);
}

TEST(ServerConfigTest, BadFilesSayWhereAndNeverShowThePassword) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"schema = x\n", "f: no url = CONNECTION-STRING"},
      {"url = host=h\nport = 5\n", "f:2: unknown setting 'port' (url, schema)"},
      {"url\n", "f:1: expected NAME = VALUE"},
      {"url host=h\n", "f:1: unknown setting 'url host' (url, schema)"},
      {"url = host=h\nschema =\n", "f:2: a schema name has 1 to 63 characters"},
      {"url = host=h\nurl = host=i\n", "f:2: url given twice"},
      {"url = host=h password='s3cret\n", "f:1: url is not a connection string"},
  };
  for (const auto& c : cases) {
    ServerConfig cfg;
    Status st = parseServerConfig(c.text, "f", cfg);
    EXPECT_EQ(st.code, peBadDefinition) << c.text;
    EXPECT_EQ(st.message, c.message);
  }
}

TEST(ServerConnTest, TheServerIsNamedWithoutItsCredentials) {
  EXPECT_EQ(serverDisplayName("postgresql://ann:s3cret@db.example:5433/farm"),
            "server db.example:5433/farm");
  EXPECT_EQ(serverDisplayName("host=10.0.0.7 dbname=farm password=s3cret"),
            "server 10.0.0.7/farm");

  // A refused password, and a port where nothing listens: clear errors that
  // name the server and never the password.
  std::string tcp = testsupport::testServerUrl(true);
  std::string wrong = tcp.substr(0, tcp.find(" passfile=")) + " password=n0tThePassword";
  std::unique_ptr<PgConn> c;
  Status st = PgConn::connect(wrong, "dbkit:test", c);
  EXPECT_EQ(st.code, peStorage);
  EXPECT_NE(st.message.find("Cannot connect to server 127.0.0.1:"), std::string::npos)
      << st.message;
  EXPECT_EQ(st.message.find("n0tThePassword"), std::string::npos) << st.message;

  // TLS is the client library's: asked for, against a server without it, it is refused.
  st = PgConn::connect(tcp + " sslmode=require", "dbkit:test", c);
  EXPECT_EQ(st.code, peStorage);
  EXPECT_NE(st.message.find("SSL"), std::string::npos) << st.message;

  st = PgConn::connect("host=127.0.0.1 port=1 dbname=x password=n0tThePassword", "dbkit:test", c);
  EXPECT_EQ(st.code, peStorage);
  EXPECT_NE(st.message.find("Cannot connect to server 127.0.0.1:1/x"), std::string::npos)
      << st.message;
  EXPECT_EQ(st.message.find("n0tThePassword"), std::string::npos) << st.message;
}

TEST(ServerConnTest, ValuesAreBoundAndIdentifiersQuoted) {
  auto c = connectAs("alice", "desk1");
  ASSERT_TRUE(c);
  const std::string evil = "x'); DROP TABLE y; --\"";
  PgResult r;
  ASSERT_TRUE(c->exec("SELECT $1::text, " + quoteIdent(evil) + " FROM (SELECT 1 AS " +
                          quoteIdent(evil) + ") s",
                      {evil}, &r)
                  .ok());
  EXPECT_EQ(r.text(0, 0), evil);
  EXPECT_EQ(r.text(0, 1), "1");
}

// Arrays of ids in binary form reach the server as they were, the ends of each type's range
// and an empty array included, beside a text parameter of the same statement.
TEST(ServerConnTest, BinaryArraysArriveWhole) {
  auto c = connectAs("alice", "desk1");
  ASSERT_TRUE(c);
  const std::vector<std::int64_t> int8s = {INT64_MIN, INT64_MIN + 1, -1, 0, 1, 4294967296,
                                           INT64_MAX};
  const std::vector<std::int32_t> int4s = {INT32_MIN, -1, 0, 1, 65536, INT32_MAX};
  struct Case {
    const char* what;
    std::string sql, array;
    std::string expected;
  };
  const Case cases[] = {
      {"bigint", "SELECT $1::text || array_to_string($2::bigint[], ',')", binaryInt8Array(int8s),
       "ids:-9223372036854775808,-9223372036854775807,-1,0,1,4294967296,9223372036854775807"},
      {"int4", "SELECT $1::text || array_to_string($2::int4[], ',')", binaryInt4Array(int4s),
       "ids:-2147483648,-1,0,1,65536,2147483647"},
      {"empty bigint", "SELECT $1::text || cardinality($2::bigint[])", binaryInt8Array({}), "ids:0"},
      {"empty int4", "SELECT $1::text || cardinality($2::int4[])", binaryInt4Array({}), "ids:0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (int run = 0; run < 2; ++run) {  // prepared with its first run, then run prepared
      PgResult r;
      ASSERT_TRUE(c->exec(k.sql, {"ids:", k.array}, &r, nullptr, 1 << 1).ok());
      EXPECT_EQ(r.text(0, 0), k.expected);
    }
  }
  // Pipelined, as the lock statements send them.
  const std::string sql = "SELECT count(*), min(v), max(v) FROM unnest($1::bigint[]) v";
  const PgParams params{binaryInt8Array(int8s)};
  std::vector<PgResult> results;
  int ran = 0;
  ASSERT_TRUE(c->execPipelined({{sql, params, 1}, {sql, params, 1}}, results, ran).ok());
  ASSERT_EQ(ran, 2);
  EXPECT_EQ(results[1].text(0, 0) + " " + results[1].text(0, 1) + " " + results[1].text(0, 2),
            "7 -9223372036854775808 9223372036854775807");
  // A parameter sent as text still may not hold a NUL.
  EXPECT_EQ(c->exec("SELECT $1::text", {std::string("a\0b", 3)}).code, peFieldValue);
}

TEST(ServerLockTest, ApplicationNameCarriesTheHolder) {
  const Holder cases[] = {
      {"alice", "default", "desk1", 42},
      {"J\xc3\xa9r\xc3\xb4me: x%y", "s/1", "h:2", 7},  // non-ASCII and separators
  };
  for (const auto& h : cases) {
    Holder back;
    ASSERT_TRUE(parseHolderApplicationName(holderApplicationName(h), back));
    EXPECT_EQ(back.user, h.user);
    EXPECT_EQ(back.session, h.session);
    EXPECT_EQ(back.host, h.host);
    EXPECT_EQ(back.pid, h.pid);
  }
  // A name the server cuts at 63 bytes keeps the user and loses session text.
  Holder longOne{"bob", std::string(80, '\xe2'), "desk2", 9};
  std::string name = holderApplicationName(longOne);
  EXPECT_LE(name.size(), 63u);
  Holder back;
  ASSERT_TRUE(parseHolderApplicationName(name, back));
  EXPECT_EQ(back.user, "bob");
  EXPECT_EQ(back.host, "desk2");
  EXPECT_FALSE(parseHolderApplicationName("psql", back));
}

// Two connections meet as two lock-file sessions do: shared with shared,
// nothing else; a connection never meets itself.
TEST(ServerLockTest, SharedAndExclusiveMeetAsReadAndWrite) {
  auto a = connectAs("alice", "desk1");
  auto b = connectAs("bob", "desk2");
  ASSERT_TRUE(a && b);
  ServerLocks la(*a), lb(*b);
  struct Case {
    Mode held, wanted;
    bool granted;
  };
  const Case cases[] = {
      {Mode::Read, Mode::Read, true},
      {Mode::Read, Mode::Write, false},
      {Mode::Write, Mode::Read, false},
      {Mode::Write, Mode::Write, false},
  };
  for (const auto& c : cases) {
    ServerLockKey k = gateKey(freshTable());
    Status err;
    ASSERT_TRUE(la.set(k, Mode::Unlocked, c.held, err)) << err.message;
    EXPECT_EQ(lb.set(k, Mode::Unlocked, c.wanted, err), c.granted);
    EXPECT_TRUE(err.ok()) << err.message;
    if (c.granted) {
      ASSERT_TRUE(lb.set(k, c.wanted, Mode::Unlocked, err));
    }
    // Alice moves her own lock both ways; once she lets go, bob gets it.
    Mode other = c.held == Mode::Read ? Mode::Write : Mode::Read;
    EXPECT_TRUE(la.set(k, c.held, other, err)) << err.message;
    EXPECT_TRUE(la.set(k, other, Mode::Unlocked, err)) << err.message;
    EXPECT_TRUE(lb.set(k, Mode::Unlocked, Mode::Write, err));
    EXPECT_TRUE(lb.set(k, Mode::Write, Mode::Unlocked, err));
  }
  // An upgrade that meets another's shared lock fails and keeps the shared one.
  ServerLockKey k = openKey(freshTable());
  Status err;
  ASSERT_TRUE(la.set(k, Mode::Unlocked, Mode::Read, err));
  ASSERT_TRUE(lb.set(k, Mode::Unlocked, Mode::Read, err));
  EXPECT_FALSE(la.set(k, Mode::Read, Mode::Write, err));
  EXPECT_TRUE(lb.isLocked(k, err));
  ASSERT_TRUE(lb.set(k, Mode::Read, Mode::Unlocked, err));
  EXPECT_TRUE(la.set(k, Mode::Read, Mode::Write, err));
  EXPECT_TRUE(lb.isLocked(k, err));
  EXPECT_FALSE(la.isLocked(k, err));  // its own lock is no one else's
}

// Users on several machines: over TCP, each connection reports its own host,
// and the holder found for each kind of lock is the one that holds it.
TEST(ServerLockTest, AConflictNamesItsHolderWithItsHost) {
  auto alice = connectAs("alice", "desk-north", true);
  auto bob = connectAs("bob", "desk-south", true, "second");
  auto carol = connectAs("carol", "laptop", true);
  ASSERT_TRUE(alice && bob && carol);
  ServerLocks la(*alice), lb(*bob), lc(*carol);
  const std::uint32_t t = freshTable();
  Status err;
  ASSERT_TRUE(la.set(recordKey(t, 7), Mode::Unlocked, Mode::Write, err));
  ASSERT_TRUE(la.set(gateKey(t), Mode::Unlocked, Mode::Read, err));
  ASSERT_TRUE(lb.set(openKey(t), Mode::Unlocked, Mode::Read, err));

  EXPECT_FALSE(lc.set(recordKey(t, 7), Mode::Unlocked, Mode::Write, err));
  auto h = lc.findHolder({LockKind::Record}, t, 7, err);
  ASSERT_TRUE(h) << err.message;
  EXPECT_EQ(h->user, "alice");
  EXPECT_EQ(h->host, "desk-north");
  EXPECT_EQ(h->pid, getpid());

  EXPECT_FALSE(lc.set(openKey(t), Mode::Unlocked, Mode::Write, err));
  h = lc.findHolder({LockKind::Exclusive, LockKind::Open}, t, -1, err);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->user, "bob");
  EXPECT_EQ(h->session, "second");
  EXPECT_EQ(h->host, "desk-south");

  EXPECT_FALSE(lc.findHolder({LockKind::Write, LockKind::Exclusive}, t, -1, err));
  EXPECT_FALSE(lc.findHolder({LockKind::Record}, t, 8, err));
  EXPECT_TRUE(lc.set(recordKey(t, 8), Mode::Unlocked, Mode::Write, err));
}

TEST(ServerLockTest, AKilledHoldersLocksAreGone) {
  const std::uint32_t t = freshTable();
  testsupport::Child holder({testsupport::selfPath(), "--hold", testsupport::testServerUrl(),
                             std::to_string(t), std::to_string(kGateSlot), "bob", "desk2"});
  ASSERT_EQ(holder.readLine(), "held");
  auto a = connectAs("alice", "desk1");
  ServerLocks la(*a);
  Status err;
  EXPECT_FALSE(la.set(gateKey(t), Mode::Unlocked, Mode::Read, err));
  auto h = la.findHolder({LockKind::Write}, t, -1, err);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->user, "bob");
  holder.kill(SIGKILL);
  holder.wait();
  // The server frees the locks as soon as it sees the connection gone; the
  // bound only keeps a broken server from hanging the suite.
  bool granted = false;
  for (int i = 0; i < 3000 && !granted; ++i) {
    granted = la.set(gateKey(t), Mode::Unlocked, Mode::Read, err);
    if (!granted) usleep(10000);
  }
  EXPECT_TRUE(granted);
}


// --- The server row store ------------------------------------------------------

const char* kFarmTables = R"(
table Farm
  field Name alpha 25
  field Acres long
  key Name
table Animal
  field Farm alpha 25
  field Name alpha 25
  field Weight number
  field Born timestamp
  field Sold logical
  key Farm, Name
  refint FarmAnimal (Farm) references Farm (Name)
)";

// A directory whose tables live in a schema of their own on the test server.
class ServerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.url = serverUrl();
    cfg_.schema = "st_" + std::to_string(getpid()) + "_" + std::to_string(++n_);
    std::ofstream(dir_ / "tables.server") << serverConfigText(cfg_);
    ASSERT_TRUE(PgRowStore::open(cfg_, "default", store_).ok());
    Status st = store_->defineTables(dir_.path(), self_, makeAll);
    ASSERT_TRUE(st.ok()) << st.message;
    ASSERT_TRUE(store_->attach(dir_.path(), d_).ok());
    ASSERT_TRUE(store_->catalog(*d_, cat_).ok());
    farm_ = {d_, cat_->find("Farm").get()};
    animal_ = {d_, cat_->find("Animal").get()};
  }

  static Status makeAll(const std::vector<StoredTable>& stored,
                        const std::function<Status(LockSpace*&)>&, CatalogPlan& plan) {
    std::vector<std::shared_ptr<TableDef>> defs;
    ENGINE_RETURN_IF_ERROR(parseDefinitions(kFarmTables, "tables", defs));
    ENGINE_RETURN_IF_ERROR(validateCatalog(defs, "tables"));
    int tid = 1;
    for (auto& s : stored) {
      plan.drop.push_back(s.def->tid);
      tid = std::max(tid, s.def->tid + 1);
    }
    for (auto& d : defs) d->tid = tid++;
    plan.make = defs;
    return Status::OK();
  }

  std::int64_t add(const TableRef& t, const Row& r) {
    std::int64_t rid = 0;
    Status st = store_->insert(t, r, rid);
    EXPECT_TRUE(st.ok()) << st.message;
    return rid;
  }
  std::string names(const TableRef& t, const Filter& f = {}) {
    std::vector<std::int64_t> rids;
    std::vector<Row> keys;
    EXPECT_TRUE(store_->window(t, f, 0, 100, rids, &keys).ok());
    std::string out;
    for (auto& k : keys) out += "[" + k.back().asString() + "]";
    return out;
  }

  // Another user's store and lock space on the fixture's directory.
  Status openBob(std::unique_ptr<RowStore>& store, std::unique_ptr<LockSpace>& locks) {
    ENGINE_RETURN_IF_ERROR(PgRowStore::open(cfg_, "default", store));
    StoreDir* d = nullptr;
    ENGINE_RETURN_IF_ERROR(store->attach(dir_.path(), d));
    return store->openLocks(*d, {"bob", "default", "desk2", 1234}, locks);
  }

  virtual std::string serverUrl() { return testsupport::testServerUrl(); }

  static inline int n_ = 0;
  testsupport::TempDir dir_{"server_store"};
  ServerConfig cfg_;
  Holder self_{"alice", "default", "desk1", static_cast<int>(getpid())};
  std::unique_ptr<RowStore> store_;
  StoreDir* d_ = nullptr;
  std::shared_ptr<const Catalog> cat_;
  TableRef farm_, animal_;
};

TEST_F(ServerStoreTest, RecordsKeepTheirValuesIdsAndKeyOrder) {
  Timestamp born{2024, 2, 29, 6, 30, 0};
  std::int64_t a = add(farm_, {Value("b"), Value(10)});
  std::int64_t b = add(farm_, {Value("B"), Value()});
  std::int64_t c = add(farm_, {Value(), Value(3)});
  add(animal_, {Value("b"), Value("Daisy"), Value(412.25), Value(born), Value(true)});
  EXPECT_LT(a, b);
  // Blank first, then texts by their bytes (capitals before small letters).
  EXPECT_EQ(names(farm_), "[][B][b]");
  Row r;
  bool found = false;
  ASSERT_TRUE(store_->read(animal_, 1, r, found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(r[2], Value(412.25));
  EXPECT_EQ(r[3], Value(born));
  EXPECT_EQ(r[4], Value(true));
  ASSERT_TRUE(store_->read(farm_, b, r, found).ok());
  EXPECT_TRUE(r[1].isBlank());

  // A key change keeps the record's id; a deleted id is never given again.
  ASSERT_TRUE(store_->update(farm_, c, {Value("a"), Value(3)}, found).ok());
  EXPECT_TRUE(found);
  EXPECT_EQ(names(farm_), "[B][a][b]");
  ASSERT_TRUE(store_->remove(farm_, c, found).ok());
  EXPECT_TRUE(found);
  ASSERT_TRUE(store_->remove(farm_, c, found).ok());
  EXPECT_FALSE(found);
  EXPECT_GT(add(farm_, {Value("c"), Value(1)}), c);

  // Filters: equal values exactly, and blank.
  Filter tenAcres{{Condition{1, false, Value(10)}}};
  EXPECT_EQ(names(farm_, tenAcres), "[b]");
  std::int64_t n = 0;
  ASSERT_TRUE(store_->count(farm_, Filter{{Condition{1, true, {}}}}, -1, n).ok());
  EXPECT_EQ(n, 1);
  ASSERT_TRUE(store_->count(farm_, {}, 1, n).ok());
  EXPECT_EQ(n, 2);  // non-blank Acres
  ASSERT_TRUE(store_->exists(farm_, {0}, {Value("B")}, 0, found).ok());
  EXPECT_TRUE(found);
  ASSERT_TRUE(store_->exists(farm_, {0}, {Value("B")}, b, found).ok());
  EXPECT_FALSE(found);
  ASSERT_TRUE(store_->removeAll(farm_, tenAcres, n).ok());
  EXPECT_EQ(n, 1);
  EXPECT_EQ(names(farm_), "[B][c]");

  // The server's unique key is the backstop for a duplicate; a text the
  // server could not take whole is refused, not cut short.
  std::int64_t rid = 0;
  EXPECT_EQ(store_->insert(farm_, {Value("B"), Value(1)}, rid).code, peKeyViol);
  EXPECT_EQ(store_->insert(farm_, {Value(std::string("x\0y", 3)), Value(1)}, rid).code,
            peFieldValue);
  EXPECT_EQ(store_->insert(farm_, {Value("\xff"), Value(1)}, rid).code, peFieldValue);
  EXPECT_EQ(names(farm_), "[B][c]");
}

// In a write transaction a window keeps the records it read; every write of the session
// drops what it changes, so a read after it gives the stored record or none.
TEST_F(ServerStoreTest, RecordsAWindowKeptAreDroppedByTheWritesThatChangeThem) {
  const Filter byName{{{0, false, Value("a")}}, 0};
  const std::vector<std::pair<const char*, std::function<Status(std::int64_t)>>> writes = {
      {"update", [&](std::int64_t rid) {
         bool found = false;
         return store_->update(farm_, rid, {Value("a"), Value(99)}, found);
       }},
      {"remove", [&](std::int64_t rid) {
         bool found = false;
         return store_->remove(farm_, rid, found);
       }},
      {"removeAll", [&](std::int64_t) {
         std::int64_t n = 0;
         return store_->removeAll(farm_, byName, n);
       }},
      {"removeIds", [&](std::int64_t rid) {
         std::int64_t n = 0;
         return store_->removeIds(farm_, {rid}, n);
       }},
      {"rollback to a savepoint", [&](std::int64_t rid) {
         ENGINE_RETURN_IF_ERROR(store_->savepoint());
         bool found = false;
         ENGINE_RETURN_IF_ERROR(store_->update(farm_, rid, {Value("a"), Value(7)}, found));
         std::vector<std::int64_t> rids;
         ENGINE_RETURN_IF_ERROR(store_->window(farm_, {}, 0, 10, rids, nullptr));  // keeps 7
         ENGINE_RETURN_IF_ERROR(store_->rollbackToSavepoint());
         return store_->releaseSavepoint();
       }},
  };
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(store_->begin(true).ok());
    const std::int64_t rid = add(farm_, {Value("a"), Value(1)});
    std::vector<std::int64_t> rids;
    ASSERT_TRUE(store_->window(farm_, {}, 0, 10, rids, nullptr).ok());
    Status st = write(rid);
    ASSERT_TRUE(st.ok()) << st.message;
    Row r;
    bool found = false;
    ASSERT_TRUE(store_->read(farm_, rid, r, found).ok());
    PgResult stored;
    ASSERT_TRUE(static_cast<PgRowStore&>(*store_)
                    .conn()
                    ->exec("SELECT c2 FROM " + quoteIdent(cfg_.schema) + ".t" +
                               std::to_string(farm_.def->tid) + " WHERE rid = $1",
                           {std::to_string(rid)}, &stored)
                    .ok());
    EXPECT_EQ(found, stored.rows() == 1);
    if (found && stored.rows() == 1) EXPECT_EQ(r[1].asString(), stored.text(0, 0));
    ASSERT_TRUE(store_->rollback().ok());
  }
}

TEST_F(ServerStoreTest, TransactionsAndSavepointsAreAllOrNothing) {
  add(farm_, {Value("keep"), Value(1)});
  ASSERT_TRUE(store_->begin(true).ok());
  add(farm_, {Value("gone"), Value(1)});
  ASSERT_TRUE(store_->savepoint().ok());
  std::int64_t rid = 0;
  EXPECT_EQ(store_->insert(farm_, {Value("keep"), Value(2)}, rid).code, peKeyViol);
  ASSERT_TRUE(store_->rollbackToSavepoint().ok());
  ASSERT_TRUE(store_->releaseSavepoint().ok());
  EXPECT_EQ(names(farm_), "[gone][keep]");
  ASSERT_TRUE(store_->rollback().ok());
  EXPECT_EQ(names(farm_), "[keep]");
}

TEST_F(ServerStoreTest, AnotherSessionsCommitMovesTheDataVersionFromTheNextRead) {
  std::unique_ptr<RowStore> other;
  ASSERT_TRUE(PgRowStore::open(cfg_, "second", other).ok());
  StoreDir* od = nullptr;
  ASSERT_TRUE(other->attach(dir_.path(), od).ok());
  std::shared_ptr<const Catalog> oc;
  ASSERT_TRUE(other->catalog(*od, oc).ok());
  const std::int64_t before = store_->dataVersion(*d_);
  EXPECT_EQ(store_->dataVersion(*d_), before);
  std::int64_t rid = 0;
  ASSERT_TRUE(other->begin(true).ok());
  ASSERT_TRUE(other->insert({od, oc->find("Farm").get()}, {Value("x"), Value(1)}, rid).ok());
  EXPECT_EQ(names(farm_), "");  // not committed yet
  EXPECT_EQ(store_->dataVersion(*d_), before);
  ASSERT_TRUE(other->commit().ok());
  // The commit shows from this store's next read on, with no round trip of its own.
  EXPECT_EQ(names(farm_), "[x]");
  EXPECT_NE(store_->dataVersion(*d_), before);
}

// A write transaction holds its directory from its first read on, so the
// engine's checks stand until its commit: another writer waits (here past its
// busy timeout); a reader outside a transaction does not.
TEST_F(ServerStoreTest, AWriteTransactionKeepsOtherWritersOutOfItsDirectory) {
  add(farm_, {Value("Green"), Value(1)});
  const int busy = settings::busyTimeoutMs();
  settings::setBusyTimeoutMs(200);
  std::unique_ptr<RowStore> other;
  ASSERT_TRUE(PgRowStore::open(cfg_, "second", other).ok());
  settings::setBusyTimeoutMs(busy);
  StoreDir* od = nullptr;
  ASSERT_TRUE(other->attach(dir_.path(), od).ok());
  std::shared_ptr<const Catalog> oc;
  ASSERT_TRUE(other->catalog(*od, oc).ok());
  TableRef otherFarm{od, oc->find("Farm").get()};

  bool found = false;
  ASSERT_TRUE(store_->begin(true).ok());
  ASSERT_TRUE(store_->exists(farm_, {0}, {Value("Green")}, 0, found).ok());
  EXPECT_TRUE(found);
  std::int64_t n = 0;
  EXPECT_TRUE(other->count(otherFarm, {}, -1, n).ok());
  EXPECT_EQ(n, 1);
  ASSERT_TRUE(other->begin(true).ok());
  bool gone = false;
  EXPECT_EQ(other->remove(otherFarm, 1, gone).code, peLockTimeout);
  ASSERT_TRUE(other->rollback().ok());
  ASSERT_TRUE(store_->commit().ok());
  ASSERT_TRUE(other->begin(true).ok());
  ASSERT_TRUE(other->remove(otherFarm, 1, gone).ok());
  EXPECT_TRUE(gone);
  ASSERT_TRUE(other->commit().ok());
}

TEST_F(ServerStoreTest, AnUnknownSchemaHasNoTablesAndAFailedCreateLeavesNothing) {
  testsupport::TempDir empty("server_store_empty");
  ServerConfig cfg = cfg_;
  cfg.schema = cfg_.schema + "_none";
  std::ofstream(empty / "tables.server") << serverConfigText(cfg);
  StoreDir* d = nullptr;
  EXPECT_EQ(store_->attach(empty.path(), d).code, peNoSuchTable);
  auto refuse = [](const std::vector<StoredTable>&, const std::function<Status(LockSpace*&)>&,
                   CatalogPlan&) { return Err(peBadDefinition, "no"); };
  EXPECT_EQ(store_->defineTables(empty.path(), self_, refuse).code, peBadDefinition);
  EXPECT_EQ(store_->attach(empty.path(), d).code, peNoSuchTable);
}

TEST_F(ServerStoreTest, LockSpacesConflictNameTheHolderAndList) {
  std::unique_ptr<RowStore> bobStore;
  std::unique_ptr<LockSpace> mine, bobs;
  ASSERT_TRUE(store_->openLocks(*d_, self_, mine).ok());
  ASSERT_TRUE(openBob(bobStore, bobs).ok());
  const int tid = farm_.def->tid;
  bool granted = false;
  ASSERT_TRUE(bobs->trySet(LockPoint::record(tid, 5), LockSpace::Mode::Write, granted).ok());
  ASSERT_TRUE(granted);
  ASSERT_TRUE(bobs->trySet(LockPoint::gate(tid), LockSpace::Mode::Read, granted).ok());
  ASSERT_TRUE(mine->trySet(LockPoint::record(tid, 5), LockSpace::Mode::Write, granted).ok());
  EXPECT_FALSE(granted);
  ASSERT_TRUE(mine->trySet(LockPoint::gate(tid), LockSpace::Mode::Write, granted).ok());
  EXPECT_FALSE(granted);
  std::optional<Holder> h;
  ASSERT_TRUE(mine->findHolder({LockKind::Record}, tid, 5, h).ok());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->user, "bob");
  EXPECT_EQ(h->host, "desk2");
  EXPECT_EQ(h->pid, 1234);
  ASSERT_TRUE(mine->trySet(LockPoint::open(tid), LockSpace::Mode::Read, granted).ok());

  std::vector<HeldLock> locks;
  ASSERT_TRUE(mine->list(locks).ok());
  std::string listed;
  for (const auto& l : locks) {
    listed += std::string(lockKindName(l.kind)) + " " + std::to_string(l.rid) + " " +
              l.holder.user + ";";
  }
  EXPECT_EQ(listed, "record 5 bob;open 0 alice;");

  // Bob's store going away frees his locks on the server.
  bobs.reset();
  bobStore.reset();
  ASSERT_TRUE(mine->trySet(LockPoint::gate(tid), LockSpace::Mode::Write, granted).ok());
  EXPECT_TRUE(granted);
}

// Lists of moves tried in turn, on the server: all of them in one statement.
TEST_F(ServerStoreTest, TheFirstListOfMovesGrantedIsTaken) {
  std::unique_ptr<RowStore> bobStore;
  std::unique_ptr<LockSpace> mine, bobs;
  ASSERT_TRUE(store_->openLocks(*d_, self_, mine).ok());
  ASSERT_TRUE(openBob(bobStore, bobs).ok());
  enginetest::expectFirstListGrantedTaken(*mine, *bobs, farm_.def->tid);
}

// A write's claim, withdrawn, is let go of with the moves the session makes next (none
// but the claim's own change, or the table's points), and never seen by others after them.
TEST_F(ServerStoreTest, AWithdrawnWriteClaimGoesWithTheNextMoves) {
  std::unique_ptr<RowStore> bobStore;
  std::unique_ptr<LockSpace> mine, bobs;
  ASSERT_TRUE(store_->openLocks(*d_, self_, mine).ok());
  ASSERT_TRUE(openBob(bobStore, bobs).ok());
  const int tid = farm_.def->tid;
  auto othersSee = [&] {
    std::vector<HeldLock> locks;
    EXPECT_TRUE(mine->list(locks).ok());
    std::string listed;
    for (const auto& l : locks) {
      if (l.holder.user == "bob") listed += std::string(lockKindName(l.kind)) + ";";
    }
    return listed;
  };
  bool granted = false;
  std::size_t refused = 0;
  using Move = LockSpace::Move;
  const Move gateUp{LockPoint::gate(tid), LockSpace::Mode::Unlocked, LockSpace::Mode::Read};
  const Move gateDown{LockPoint::gate(tid), LockSpace::Mode::Read, LockSpace::Mode::Unlocked};
  const Move record{LockPoint::record(tid, 5), LockSpace::Mode::Unlocked, LockSpace::Mode::Write};
  for (const bool keepGate : {true, false}) {
    int claim = -1;
    ASSERT_TRUE(bobs->publish(LockKind::Writing, tid, 0, claim).ok());
    const Move up[] = {gateUp, record};
    ASSERT_TRUE(bobs->trySetAll(up, granted, refused).ok() && granted);
    EXPECT_EQ(othersSee(), "record;writing;") << keepGate;
    ASSERT_TRUE(bobs->withdraw(claim).ok());
    const Move down[] = {{record.point, record.to, record.from}, gateDown};
    ASSERT_TRUE(bobs->trySetAll(keepGate ? std::span<const Move>() : std::span<const Move>(down),
                                granted, refused)
                    .ok());
    EXPECT_EQ(othersSee(), keepGate ? "record;" : "") << keepGate;
    if (keepGate) ASSERT_TRUE(bobs->trySetAll(down, granted, refused).ok());
  }
}

// Releases held back stay held on the server (longer, never shorter) until the
// next move up takes them along or they are sent; a downgrade keeps its shared
// hold; and a connection that ends with releases held back leaves no lock.
TEST_F(ServerStoreTest, ReleasesHeldBackGoWithTheNextMoveUpOrWhenSent) {
  std::unique_ptr<LockSpace> mine;
  ASSERT_TRUE(store_->openLocks(*d_, self_, mine).ok());
  auto other = connectAs("bob", "desk2");
  ServerLocks bob(*other);
  const int tid = farm_.def->tid, next = animal_.def->tid;
  std::uint32_t oid = 0;
  {
    PgResult r;
    ASSERT_TRUE(other->exec("SELECT to_regclass(format('%I.%I', $1::text, $2::text))::oid",
                            {cfg_.schema, "t" + std::to_string(tid)}, &r).ok());
    oid = static_cast<std::uint32_t>(std::stoul(r.text(0, 0)));
  }
  // What bob can take of the table's open key and of record 7, each taken and let go again.
  auto bobCan = [&](ServerLockKey k, Mode m) {
    Status err;
    const bool got = bob.set(k, Mode::Unlocked, m, err);
    EXPECT_TRUE(err.ok()) << err.message;
    if (got) bob.set(k, m, Mode::Unlocked, err);
    return got;
  };
  bool granted = false;
  std::size_t refused = 0;
  using Move = LockSpace::Move;
  const Move openUp{LockPoint::open(tid), Mode::Unlocked, Mode::Write};
  const Move recordUp{LockPoint::record(tid, 7), Mode::Unlocked, Mode::Write};
  const Move up[] = {openUp, recordUp};
  const Move down[] = {{recordUp.point, Mode::Write, Mode::Unlocked},
                       {openUp.point, Mode::Write, Mode::Read}};

  // Sent on their own.
  ASSERT_TRUE(mine->trySetAll(up, granted, refused).ok() && granted);
  mine->holdReleases(true);
  ASSERT_TRUE(mine->trySetAll(down, granted, refused).ok() && granted);
  EXPECT_FALSE(bobCan(recordKey(oid, 7), Mode::Write));
  EXPECT_FALSE(bobCan(openKey(oid), Mode::Read));
  ASSERT_TRUE(mine->flushReleases().ok());
  EXPECT_TRUE(bobCan(recordKey(oid, 7), Mode::Write));
  EXPECT_TRUE(bobCan(openKey(oid), Mode::Read));
  EXPECT_FALSE(bobCan(openKey(oid), Mode::Write));  // the downgrade kept its shared hold
  ASSERT_TRUE(mine->trySet(LockPoint::open(tid), Mode::Unlocked, granted).ok());
  ASSERT_TRUE(mine->flushReleases().ok());
  EXPECT_TRUE(bobCan(openKey(oid), Mode::Write));

  // Taken along by the next move up, in its round trip; the point taken again at once is
  // held once.
  const Move upAgain[] = {{LockPoint::open(tid), Mode::Read, Mode::Write}};
  ASSERT_TRUE(mine->trySetAll(up, granted, refused).ok() && granted);
  ASSERT_TRUE(mine->trySetAll(down, granted, refused).ok() && granted);
  const auto trips = engine::admin::serverRoundTrips();
  ASSERT_TRUE(mine->trySetAll(upAgain, granted, refused).ok() && granted);
  ASSERT_TRUE(mine->trySet(LockPoint::open(next), Mode::Read, granted).ok() && granted);
  EXPECT_EQ(engine::admin::serverRoundTrips() - trips, 3u);  // and the next table's number
  EXPECT_TRUE(bobCan(recordKey(oid, 7), Mode::Write));
  EXPECT_FALSE(bobCan(openKey(oid), Mode::Read));
  ASSERT_TRUE(mine->trySet(LockPoint::open(tid), Mode::Unlocked, granted).ok());
  ASSERT_TRUE(mine->flushReleases().ok());
  EXPECT_TRUE(bobCan(openKey(oid), Mode::Write));

  // The connection ends with releases held back: the server let go of everything.
  ASSERT_TRUE(mine->trySetAll(up, granted, refused).ok() && granted);
  ASSERT_TRUE(mine->trySetAll(down, granted, refused).ok() && granted);
  auto admin = connectAs("admin", "desk0");
  PgConn* c = static_cast<PgRowStore&>(*store_).conn();
  ASSERT_TRUE(
      admin->exec("SELECT pg_terminate_backend($1::int)", {std::to_string(c->backendPid())}).ok());
  for (int i = 0; i < 100 && !bobCan(openKey(oid), Mode::Write); ++i) usleep(10000);
  EXPECT_TRUE(mine->flushReleases().ok());
  EXPECT_TRUE(bobCan(recordKey(oid, 7), Mode::Write));
  EXPECT_TRUE(bobCan(openKey(oid), Mode::Write));
  mine->holdReleases(false);
}

// Record locks let go of by the set while releases are held back stay held until they are
// sent, and then go in one round trip with the other releases, whatever their tables.
TEST_F(ServerStoreTest, RecordReleasesHeldBackGoInOneRoundTrip) {
  std::unique_ptr<LockSpace> mine;
  ASSERT_TRUE(store_->openLocks(*d_, self_, mine).ok());
  auto other = connectAs("bob", "desk2");
  ServerLocks bob(*other);
  const int tids[] = {farm_.def->tid, animal_.def->tid};
  std::vector<std::uint32_t> oids;
  for (const int tid : tids) {
    PgResult r;
    ASSERT_TRUE(other->exec("SELECT to_regclass(format('%I.%I', $1::text, $2::text))::oid",
                            {cfg_.schema, "t" + std::to_string(tid)}, &r).ok());
    oids.push_back(static_cast<std::uint32_t>(std::stoul(r.text(0, 0))));
  }
  const std::vector<std::int64_t> rids{3, 5, 8};
  // How many of the records' keys and tables' open keys bob can take now, each let go again.
  auto bobCan = [&] {
    int got = 0;
    for (const std::uint32_t oid : oids) {
      std::vector<ServerLockKey> keys{openKey(oid)};
      for (const std::int64_t rid : rids) keys.push_back(recordKey(oid, rid));
      for (const ServerLockKey& k : keys) {
        Status err;
        if (bob.set(k, Mode::Unlocked, Mode::Write, err)) {
          ++got;
          bob.set(k, Mode::Write, Mode::Unlocked, err);
        }
        EXPECT_TRUE(err.ok()) << err.message;
      }
    }
    return got;
  };
  bool granted = false;
  std::size_t refused = 0;
  for (const int tid : tids) {
    ASSERT_TRUE(mine->trySet(LockPoint::open(tid), Mode::Read, granted).ok() && granted);
    ASSERT_TRUE(mine->tryRecords(tid, rids, false, granted, refused, nullptr).ok() && granted);
  }
  EXPECT_EQ(bobCan(), 0);
  mine->holdReleases(true);
  for (const int tid : tids) {
    ASSERT_TRUE(mine->releaseRecords(tid, rids).ok());
    ASSERT_TRUE(mine->trySet(LockPoint::open(tid), Mode::Unlocked, granted).ok());
  }
  EXPECT_EQ(bobCan(), 0);
  const auto trips = engine::admin::serverRoundTrips();
  ASSERT_TRUE(mine->flushReleases().ok());
  EXPECT_EQ(engine::admin::serverRoundTrips() - trips, 1u);
  EXPECT_EQ(bobCan(), 8);
  mine->holdReleases(false);
}

// Under the session's own "Exclusive", a write's claim and the table's gate
// cannot be refused: they cost no round trip of their own and reach the server
// ahead of the next statement, also one that fails; letting go afterwards
// leaves nothing held.
TEST_F(ServerStoreTest, MovesNoOneCanRefuseGoAheadOfTheNextStatement) {
  std::unique_ptr<LockSpace> mine;
  ASSERT_TRUE(store_->openLocks(*d_, self_, mine).ok());
  auto other = connectAs("bob", "desk2");
  ServerLocks bob(*other);
  const int tid = farm_.def->tid;
  bool granted = false;
  std::size_t refused = 0;
  ASSERT_TRUE(mine->trySet(LockPoint::open(tid), Mode::Write, granted).ok() && granted);
  std::uint32_t oid = 0;
  {
    PgResult r;
    ASSERT_TRUE(other->exec("SELECT to_regclass(format('%I.%I', $1::text, $2::text))::oid",
                            {cfg_.schema, "t" + std::to_string(tid)}, &r).ok());
    oid = static_cast<std::uint32_t>(std::stoul(r.text(0, 0)));
  }
  auto bobCan = [&](ServerLockKey k, Mode m) {
    Status err;
    const bool got = bob.set(k, Mode::Unlocked, m, err);
    if (got) bob.set(k, m, Mode::Unlocked, err);
    return got;
  };
  using Move = LockSpace::Move;
  const Move gateUp{LockPoint::gate(tid), Mode::Unlocked, Mode::Read};
  const Move gateDown{LockPoint::gate(tid), Mode::Read, Mode::Unlocked};
  for (const bool fails : {false, true}) {
    if (fails) add(farm_, {Value("Green"), Value(1.0)});  // the insert below meets its key
    int claim = -1;
    ASSERT_TRUE(mine->publish(LockKind::Writing, tid, 0, claim).ok());
    const auto trips = engine::admin::serverRoundTrips();
    ASSERT_TRUE(mine->trySetAll({&gateUp, 1}, granted, refused).ok() && granted);
    EXPECT_EQ(engine::admin::serverRoundTrips(), trips) << fails;
    std::int64_t rid = 0;
    const Status st = store_->insert(farm_, {Value("Green"), Value(1.0)}, rid);
    EXPECT_EQ(st.ok(), !fails) << st.message;
    if (!fails) {
      EXPECT_FALSE(bobCan(gateKey(oid), Mode::Write));  // sent with the insert
      EXPECT_FALSE(bobCan(writeKey(oid), Mode::Write));
    }
    ASSERT_TRUE(mine->withdraw(claim).ok());
    ASSERT_TRUE(mine->trySetAll({&gateDown, 1}, granted, refused).ok());
    std::vector<HeldLock> locks;
    ASSERT_TRUE(mine->list(locks).ok());
    for (const auto& l : locks) {
      EXPECT_EQ(l.kind, LockKind::Exclusive) << lockKindName(l.kind) << " " << fails;
    }
    EXPECT_TRUE(bobCan(gateKey(oid), Mode::Write)) << fails;
    EXPECT_TRUE(bobCan(writeKey(oid), Mode::Write)) << fails;
    std::int64_t gone = 0;
    ASSERT_TRUE(store_->removeAll(farm_, {}, gone).ok());
  }
}

// A cluster of the test's own whose lock table holds a few hundred locks, so that another
// connection can take nearly all of them and leave a statement of many locks short of room.
class SmallLockTableTest : public ServerStoreTest {
 protected:
  void SetUp() override {
    testsupport::RunOptions options;
    options.environment = {
        "PGTEST_SERVER_OPTIONS=-c max_connections=10 -c max_locks_per_transaction=10 "
        "-c max_worker_processes=0 -c max_wal_senders=0 -c autovacuum=off"};
    const auto started = testsupport::run({script_, "start", cluster_.path()}, options);
    ASSERT_EQ(started.exitCode, 0) << started.err;
    std::getline(std::ifstream(cluster_ / "conninfo"), url_);
    ServerStoreTest::SetUp();
  }
  void TearDown() override {
    store_.reset();
    testsupport::run({script_, "stop", cluster_.path()});
  }
  std::string serverUrl() override { return url_; }

  const std::string script_ = std::string(DBKIT_SOURCE_DIR) + "/scripts/pgtest.sh";
  testsupport::TempDir cluster_{"small_locks"};
  std::string url_;
};

// A lock statement that the server cannot finish for want of room in its lock table lets go
// of what it took before the error, inside a transaction or not: the session holds nothing
// it did not hold before, says that the server had no room, and takes the same locks once
// there is room.
TEST_F(SmallLockTableTest, AStatementOutOfLockRoomLetsGoOfWhatItTookFirst) {
  std::unique_ptr<LockSpace> mine;
  ASSERT_TRUE(store_->openLocks(*d_, self_, mine).ok());
  std::unique_ptr<PgConn> filler;
  ASSERT_TRUE(PgConn::connect(url_, "filler", filler).ok());
  const int tid = farm_.def->tid;
  std::vector<std::int64_t> rids;
  std::vector<LockSpace::Move> moves;
  for (std::int64_t rid = 1; rid <= 100; ++rid) {
    rids.push_back(rid);
    moves.push_back({LockPoint::record(tid, rid), Mode::Unlocked, Mode::Write});
  }
  auto mineHeld = [&] {
    std::vector<HeldLock> locks;
    Status ls = mine->list(locks);
    EXPECT_TRUE(ls.ok()) << ls.message;
    return locks.size();
  };
  struct Case {
    const char* name;
    std::function<Status(bool&)> lock;
  };
  std::size_t refused = 0;
  const Case cases[] = {
      {"moves", [&](bool& granted) { return mine->trySetAll(moves, granted, refused); }},
      {"records",
       [&](bool& granted) {
         return mine->tryRecords(tid, rids, false, granted, refused, nullptr);
       }},
  };
  // Outside a transaction; in one, which the failure ends; in one gone back to a savepoint.
  struct Where {
    const char* name;
    bool inTransaction, savepoint;
  };
  for (const Where& w : {Where{"alone", false, false}, Where{"in a transaction", true, false},
                         Where{"after a savepoint", true, true}}) {
    const bool inTransaction = w.inTransaction, savepoint = w.savepoint;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + w.name);
      // Every lock but a few dozen: the filler's statement takes them until the server
      // refuses one, then lets go of forty.
      EXPECT_FALSE(filler->exec("SELECT count(*) FROM generate_series(1, 100000) g "
                                "WHERE pg_try_advisory_lock(7, g)")
                       .ok());
      ASSERT_TRUE(filler->exec("SELECT count(pg_advisory_unlock(7, g)) FROM "
                               "generate_series(1, 40) g")
                      .ok());
      if (inTransaction) {
        ASSERT_TRUE(store_->begin(true).ok());
        std::int64_t n = 0;
        ASSERT_TRUE(store_->count(farm_, {}, -1, n).ok());  // the transaction is on the server
        if (savepoint) {
          ASSERT_TRUE(store_->savepoint().ok());
          ASSERT_TRUE(store_->count(farm_, {}, -1, n).ok());  // and so is the savepoint
        }
      }
      bool granted = true;
      Status st = c.lock(granted);
      EXPECT_EQ(st.code, peRecLockLimit) << st.message;
      EXPECT_FALSE(granted);
      if (savepoint) {
        EXPECT_TRUE(store_->rollbackToSavepoint().ok());
        EXPECT_EQ(mineHeld(), 0u);
      }
      if (inTransaction) EXPECT_TRUE(store_->rollback().ok());
      EXPECT_EQ(mineHeld(), 0u);
      ASSERT_TRUE(filler->exec("SELECT pg_advisory_unlock_all()").ok());
      st = c.lock(granted);
      EXPECT_TRUE(st.ok() && granted) << st.message;
      EXPECT_EQ(mineHeld(), rids.size());
      ASSERT_TRUE(mine->releaseRecords(tid, rids).ok());
      EXPECT_EQ(mineHeld(), 0u);
    }
  }
}

// A table replaced under the same number is a new table on the server: a
// session that had the old one open meets the new one's locks, not the old's.
TEST_F(ServerStoreTest, AReplacedTableIsLockedAsTheNewOne) {
  std::unique_ptr<RowStore> bobStore;
  std::unique_ptr<LockSpace> mine, bobs;
  ASSERT_TRUE(store_->openLocks(*d_, self_, mine).ok());
  ASSERT_TRUE(openBob(bobStore, bobs).ok());
  const int tid = farm_.def->tid;
  bool granted = false;
  ASSERT_TRUE(mine->trySet(LockPoint::open(tid), Mode::Read, granted).ok());
  ASSERT_TRUE(mine->trySet(LockPoint::open(tid), Mode::Unlocked, granted).ok());

  auto admin = connectAs("admin", "desk0");
  const std::string t = quoteIdent(cfg_.schema) + "." + quoteIdent("t" + std::to_string(tid));
  ASSERT_TRUE(admin->exec("DROP TABLE " + t + " CASCADE").ok());
  ASSERT_TRUE(admin->exec("CREATE TABLE " + t + " (rid bigint)").ok());

  ASSERT_TRUE(bobs->trySet(LockPoint::open(tid), Mode::Write, granted).ok());
  ASSERT_TRUE(granted);
  ASSERT_TRUE(mine->trySet(LockPoint::open(tid), Mode::Read, granted).ok());
  EXPECT_FALSE(granted);
  ASSERT_TRUE(bobs->trySet(LockPoint::record(tid, 7), Mode::Write, granted).ok());
  ASSERT_TRUE(mine->trySet(LockPoint::record(tid, 7), Mode::Write, granted).ok());
  EXPECT_FALSE(granted);
}

// Replacing a table keeps it locked as in use until the new one is in place:
// a session that opened it in between would hold the old table's locks.
TEST_F(ServerStoreTest, AReplacedTableStaysInUseUntilTheNewOneIsCommitted) {
  const int tid = farm_.def->tid;
  const std::string t = quoteIdent(cfg_.schema) + "." + quoteIdent("t" + std::to_string(tid));
  // A reader of the old table holds the replacement back at its DROP.
  auto reader = connectAs("carol", "desk3");
  ASSERT_TRUE(reader->exec("BEGIN").ok());
  ASSERT_TRUE(reader->exec("SELECT 1 FROM " + t).ok());

  auto replaceFarm = [&](const std::vector<StoredTable>&,
                         const std::function<Status(LockSpace*&)>& probe, CatalogPlan& plan) {
    LockSpace* locks = nullptr;
    ENGINE_RETURN_IF_ERROR(probe(locks));
    bool granted = false;
    ENGINE_RETURN_IF_ERROR(locks->trySet(LockPoint::open(tid), Mode::Write, granted));
    if (!granted) return Err(peFileLocked, "in use");
    plan.drop = {tid};
    plan.make = {std::make_shared<TableDef>(*farm_.def)};
    return Status::OK();
  };
  Status replaced;
  std::atomic<bool> done{false};
  std::thread creator([&] {
    replaced = store_->defineTables(dir_.path(), self_, replaceFarm);
    done = true;
  });
  auto admin = connectAs("admin", "desk0");
  for (bool waiting = false; !waiting && !done;) {
    PgResult r;
    waiting = admin->exec("SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = "
                          "to_regclass($1)",
                          {t}, &r).ok() &&
              r.int64(0, 0) > 0;
  }
  // Bob opens the table while the replacement waits.
  std::unique_ptr<RowStore> bobStore;
  std::unique_ptr<LockSpace> bobs;
  Status st = openBob(bobStore, bobs);
  bool granted = true;
  if (st.ok()) st = bobs->trySet(LockPoint::open(tid), Mode::Read, granted);
  EXPECT_TRUE(reader->exec("ROLLBACK").ok());
  creator.join();
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_FALSE(granted);
  EXPECT_TRUE(replaced.ok()) << replaced.message;
}

// A connection that the server ends fails the call that meets it with a clear
// error.  The next call connects again and takes the session's locks anew,
// and fails once all the same (what they kept safe may have changed); when
// another session took one meanwhile, it says so instead.
TEST_F(ServerStoreTest, AConnectionEndedByTheServer) {
  std::unique_ptr<LockSpace> mine;
  ASSERT_TRUE(store_->openLocks(*d_, self_, mine).ok());
  const int tid = farm_.def->tid;
  auto admin = connectAs("admin", "desk0");
  std::uint32_t oid = 0;
  {
    PgResult r;
    ASSERT_TRUE(admin->exec("SELECT to_regclass(format('%I.%I', $1::text, $2::text))::oid",
                            {cfg_.schema, "t" + std::to_string(tid)}, &r).ok());
    oid = static_cast<std::uint32_t>(std::stoul(r.text(0, 0)));
  }
  auto endOurConnection = [&] {
    PgConn* c = static_cast<PgRowStore&>(*store_).conn();
    ASSERT_TRUE(admin->exec("SELECT pg_terminate_backend($1::int)", {std::to_string(c->backendPid())}).ok());
  };
  auto b = connectAs("bob", "desk2");
  ServerLocks bob(*b);
  Status err;
  bool granted = false;

  ASSERT_TRUE(mine->trySet(LockPoint::record(tid, 1), LockSpace::Mode::Write, granted).ok());
  ASSERT_TRUE(mine->trySet(LockPoint::record(tid, 3), LockSpace::Mode::Write, granted).ok());
  endOurConnection();
  Status st = mine->trySet(LockPoint::record(tid, 2), LockSpace::Mode::Write, granted);
  EXPECT_EQ(st.code, peStorage);
  EXPECT_NE(st.message.find("connection to server"), std::string::npos) << st.message;
  EXPECT_EQ(st.message.find("passfile"), std::string::npos) << st.message;
  // Letting go needs no server; the lock went with the connection.
  ASSERT_TRUE(mine->trySet(LockPoint::record(tid, 1), LockSpace::Mode::Unlocked, granted).ok());
  EXPECT_TRUE(granted);
  EXPECT_TRUE(bob.set(recordKey(oid, 1), Mode::Unlocked, Mode::Write, err));
  // The next call connects again, holds record 3 once more, and says what happened.
  std::vector<std::int64_t> rids;
  st = store_->window(farm_, {}, 0, 10, rids, nullptr);
  EXPECT_EQ(st.code, peStorage);
  EXPECT_NE(st.message.find("what they kept safe may have changed"), std::string::npos)
      << st.message;
  EXPECT_FALSE(bob.set(recordKey(oid, 3), Mode::Unlocked, Mode::Write, err));
  EXPECT_EQ(names(farm_), "");

  // Now bob takes record 3 while our connection is gone: we cannot have it back.
  endOurConnection();
  std::int64_t n = 0;
  EXPECT_EQ(store_->count(farm_, {}, -1, n).code, peStorage);
  ASSERT_TRUE(bob.set(recordKey(oid, 3), Mode::Unlocked, Mode::Write, err));
  st = mine->trySet(LockPoint::record(tid, 4), LockSpace::Mode::Write, granted);
  EXPECT_EQ(st.code, peStorage);
  EXPECT_NE(st.message.find("another session has since locked"), std::string::npos) << st.message;
  ASSERT_TRUE(mine->trySet(LockPoint::record(tid, 3), LockSpace::Mode::Unlocked, granted).ok());
  ASSERT_TRUE(mine->trySet(LockPoint::record(tid, 4), LockSpace::Mode::Write, granted).ok());
  EXPECT_TRUE(granted);
}

// A table replaced while the connection was gone is not taken again as if it
// were the one the session had open.
TEST_F(ServerStoreTest, ATableReplacedWhileTheConnectionWasGoneIsNotRetaken) {
  std::unique_ptr<LockSpace> mine;
  ASSERT_TRUE(store_->openLocks(*d_, self_, mine).ok());
  const int tid = farm_.def->tid;
  bool granted = false;
  ASSERT_TRUE(mine->trySet(LockPoint::open(tid), Mode::Read, granted).ok());
  auto admin = connectAs("admin", "desk0");
  PgConn* c = static_cast<PgRowStore&>(*store_).conn();
  ASSERT_TRUE(admin->exec("SELECT pg_terminate_backend($1::int)", {std::to_string(c->backendPid())}).ok());
  std::int64_t n = 0;
  EXPECT_EQ(store_->count(farm_, {}, -1, n).code, peStorage);
  const std::string t = quoteIdent(cfg_.schema) + "." + quoteIdent("t" + std::to_string(tid));
  ASSERT_TRUE(admin->exec("DROP TABLE " + t + " CASCADE").ok());
  ASSERT_TRUE(admin->exec("CREATE TABLE " + t + " (rid bigint)").ok());

  Status st = mine->trySet(LockPoint::open(tid + 1), Mode::Read, granted);
  EXPECT_EQ(st.code, peStorage);
  EXPECT_NE(st.message.find("replaced table t" + std::to_string(tid)), std::string::npos)
      << st.message;
}

// tablectl server: checks the server, writes the file in the form it is read
// back in, readable by its owner alone when it holds a password, and never
// prints the password.
TEST(ServerFileTest, TablectlPointsADirectoryAtAServer) {
  testsupport::TempDir dir("server_file");
  const std::string tablectl = std::string(DBKIT_RUN_DIR) + "/bin/tablectl";
  std::string pgpass;
  {
    std::ifstream in(std::string(std::getenv("DBKIT_TEST_PG_DIR")) + "/pgpass");
    std::getline(in, pgpass);
  }
  const std::string password = pgpass.substr(pgpass.rfind(':') + 1);
  std::string tcp = testsupport::testServerUrl(true);
  std::string withPassword = tcp.substr(0, tcp.find(" passfile=")) + " password=" + password;

  auto r = testsupport::run({tablectl, "--dir", dir.path(), "server"});
  EXPECT_EQ(r.out, "embedded store (no tables.server)\n");
  r = testsupport::run({tablectl, "--dir", dir.path(), "server", withPassword, "north"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find(password), std::string::npos);
  EXPECT_NE(r.out.find("server 127.0.0.1:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", schema north"), std::string::npos) << r.out;
  struct stat sb;
  ASSERT_EQ(::stat((dir / "tables.server").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ServerConfig cfg;
  bool found = false;
  ASSERT_TRUE(readServerConfig(dir.path(), cfg, found).ok());
  EXPECT_EQ(cfg.url, withPassword);
  EXPECT_EQ(cfg.schema, "north");

  // A server that refuses changes nothing, and its error hides the password.
  r = testsupport::run({tablectl, "--dir", dir.path(), "server",
                        tcp.substr(0, tcp.find(" passfile=")) + " password=wrongPw1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("tablectl: Cannot connect to server 127.0.0.1:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("wrongPw1"), std::string::npos) << r.err;
  ASSERT_TRUE(readServerConfig(dir.path(), cfg, found).ok());
  EXPECT_EQ(cfg.schema, "north");

  r = testsupport::run({tablectl, "--dir", dir.path(), "server", testsupport::testServerUrl()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(::stat((dir / "tables.server").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  EXPECT_NE(r.out.find(", schema public"), std::string::npos) << r.out;
}

// A server that takes the connection but never answers: the attempt ends
// with a clear error naming the server once the timeout has passed.
TEST(ServerConnTest, AServerThatNeverAnswersTimesOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);  // the kernel completes the handshake; nobody replies
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  std::unique_ptr<PgConn> c;
  Status st = PgConn::connect("host=127.0.0.1 port=" + port + " dbname=farm connect_timeout=2",
                              "dbkit:test", c);
  ::close(fd);
  EXPECT_EQ(st.code, peStorage);
  EXPECT_NE(st.message.find("Cannot connect to server 127.0.0.1:" + port + "/farm: "),
            std::string::npos) << st.message;
  EXPECT_NE(st.message.find("timeout"), std::string::npos) << st.message;
}

// Users on several machines: sessions over TCP, each reporting its own host.  A
// conflict names the other user; the same user at another desk is named by
// session, process and host; the lock list shows every holder's host.
TEST(SeveralMachinesTest, ConflictsNameTheHolderAndItsHost) {
  testsupport::TempDir dir("machines");
  std::ofstream(dir / "tables.server") << "url = " << testsupport::testServerUrl(true)
                                       << "\nschema = machines_" << getpid() << "\n";
  ASSERT_TRUE(admin::createTablesFromText(
      dir.path(), "table Farm\n  field Name alpha 20\n  key Name\n", "farm.tables", false))
      << errorMessage();
  settings::setWorkingDirectory(dir.path());
  settings::setNetworkUserName("alice");
  setRetryPeriod(0);
  tCursor tc;
  ASSERT_TRUE(tc.open("Farm"));
  for (const char* name : {"Blue", "Green"}) {
    ASSERT_TRUE(tc.insertRecord() && tc.setField("Name", Value(name)) && tc.postRecord());
  }
  auto peer = [&](const std::string& user, const std::string& host) {
    testsupport::ChildOptions o;
    o.environment = {"DBKIT_HOST=" + host};
    return std::make_unique<testsupport::Child>(
        std::vector<std::string>{testsupport::selfPath(), "--peer", dir.path(), user}, o);
  };
  auto bob = peer("bob", "desk-south");
  auto aliceWest = peer("alice", "desk-west");
  for (auto& [who, farm] : {std::pair{bob.get(), "Green"}, std::pair{aliceWest.get(), "Blue"}}) {
    for (const std::string& cmd :
         std::vector<std::string>{"open Farm", std::string("find Name ") + farm, "lock"}) {
      who->sendLine(cmd);
      ASSERT_EQ(who->readLine(), "ok") << cmd;
    }
  }
  auto tryLock = [&](const char* farm) {
    errorClear();
    EXPECT_TRUE(tc.setGenFilter({{"Name", std::string("\"") + farm + "\""}}) && tc.home());
    EXPECT_FALSE(tc.edit() && tc.lockRecord());
    auto s = errorStack();
    return s.size() > 1 ? s[1] : s.at(0);
  };
  ErrorEntry green = tryLock("Green");
  EXPECT_EQ(green.code, peLocked);
  EXPECT_EQ(green.message, "Record locked by bob");
  ErrorEntry blue = tryLock("Blue");
  EXPECT_EQ(blue.code, peRecordAlreadyLocked);
  EXPECT_NE(blue.message.find("another session of this user"), std::string::npos) << blue.message;
  EXPECT_NE(blue.message.find(" on desk-west)"), std::string::npos) << blue.message;

  std::vector<admin::LockInfo> locks;
  ASSERT_TRUE(admin::listLocks(dir.path(), locks)) << errorMessage();
  std::set<std::string> records;
  for (const auto& l : locks) {
    if (l.kind == "record") records.insert(l.user + "@" + l.host);
  }
  EXPECT_EQ(records, (std::set<std::string>{"alice@desk-west", "bob@desk-south"}));
  tc.close();
}

// The test cluster's script: a start over a cluster that a killed run left
// running, or whose server was killed, stops and wipes it and starts afresh;
// stop leaves no server behind.
TEST(TestClusterTest, AClusterLeftByAKilledRunNeverBreaksTheNext) {
  testsupport::TempDir state("cluster");
  const std::string script = std::string(DBKIT_SOURCE_DIR) + "/scripts/pgtest.sh";
  auto answers = [&] {
    std::string url;
    std::getline(std::ifstream(state / "conninfo"), url);
    std::unique_ptr<PgConn> c;
    return PgConn::connect(url, "dbkit:test", c).ok();
  };
  auto serverPid = [&] {
    std::string home = state.path(), pid;
    std::getline(std::ifstream(state / "home"), home);
    std::getline(std::ifstream(home + "/data/postmaster.pid"), pid);
    return pid.empty() ? 0 : std::stoi(pid);
  };
  // Alive, and not a zombie that nobody has reaped yet.
  auto running = [](int pid) {
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
  };
  ASSERT_EQ(testsupport::run({script, "start", state.path()}).exitCode, 0);
  ASSERT_TRUE(answers());
  const int first = serverPid();
  ASSERT_EQ(testsupport::run({script, "start", state.path()}).exitCode, 0);  // left running
  ASSERT_TRUE(answers());
  EXPECT_FALSE(running(first)) << "the old server still runs";
  const int second = serverPid();
  ASSERT_EQ(::kill(second, SIGKILL), 0);  // a server that died with its run
  ASSERT_EQ(testsupport::run({script, "start", state.path()}).exitCode, 0);
  ASSERT_TRUE(answers());
  const int third = serverPid();
  ASSERT_EQ(testsupport::run({script, "stop", state.path()}).exitCode, 0);
  EXPECT_FALSE(running(third)) << "stop left the server running";
  EXPECT_FALSE(std::ifstream(state / "conninfo").good());
}

// --hold URL TABLE SLOT USER HOST: holds the exclusive lock until its input ends.
bool runHolderIfAsked(int argc, char** argv) {
  if (argc != 7 || std::string(argv[1]) != "--hold") return false;
  std::unique_ptr<PgConn> c;
  Holder self{argv[5], "default", argv[6], static_cast<int>(getpid())};
  if (!PgConn::connect(argv[2], holderApplicationName(self), c).ok()) return true;
  ServerLocks locks(*c);
  Status err;
  ServerLockKey k{static_cast<std::uint32_t>(std::stoul(argv[3])),
                  static_cast<std::uint32_t>(std::stoul(argv[4]))};
  if (!locks.set(k, Mode::Unlocked, Mode::Write, err)) return true;
  std::cout << "held" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (runHolderIfAsked(argc, argv)) return 0;
  int code = 0;
  if (enginetest::runPeerIfAsked(argc, argv, code)) return code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
