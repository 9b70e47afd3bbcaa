// Tests of the server connection, the tables.server file and the advisory-lock
// scheme, against the throw-away cluster that CTest starts.  A holder in
// another process is this binary run again (--hold URL TABLE SLOT USER HOST).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "pg_conn.h"
#include "pg_locks.h"
#include "testsupport/process.h"
#include "testsupport/server.h"

using namespace engine;
using namespace engine::detail;
using Mode = LockFile::Mode;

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
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
