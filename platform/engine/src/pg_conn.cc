#include "pg_conn.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/admin.h"
#include "engine/settings.h"

namespace engine::detail {
namespace {

// Carriage return counts as blank, so files with CRLF line ends parse the same. Text of blanks
// alone gives an empty string.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// libpq ends its messages with a newline, and some span lines.
std::string oneLine(const char* msg) {
  std::string s = msg ? msg : "";
  for (auto& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return trim(s);
}

}  // namespace

Status parseServerConfig(const std::string& text, const std::string& source, ServerConfig& out) {
  // Filled apart from `out`, which is assigned only when the whole text is valid; on an error the
  // caller's config is unchanged.
  ServerConfig cfg;
  cfg.source = source;
  bool haveUrl = false, haveSchema = false;
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    const std::string where = source + ":" + std::to_string(n) + ": ";
    // Splits at the first '=' only, because a connection string holds more of them: "url = host=db
    // port=5433" gives the key "url" and the value "host=db port=5433".
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      return Err(peBadDefinition, where + "expected NAME = VALUE");
    }
    std::string key = trim(t.substr(0, eq));
    std::string value = trim(t.substr(eq + 1));
    if (key == "url") {
      if (haveUrl) return Err(peBadDefinition, where + "url given twice");
      if (value.empty()) return Err(peBadDefinition, where + "url is empty");
      char* err = nullptr;
      PQconninfoOption* opts = PQconninfoParse(value.c_str(), &err);
      if (!opts) {
        // libpq's message quotes the faulty part, which may be the password.
        PQfreemem(err);
        return Err(peBadDefinition, where + "url is not a connection string");
      }
      PQconninfoFree(opts);
      cfg.url = value;
      haveUrl = true;
    } else if (key == "schema") {
      if (haveSchema) return Err(peBadDefinition, where + "schema given twice");
      if (value.empty() || value.size() > 63) {
        return Err(peBadDefinition, where + "a schema name has 1 to 63 characters");
      }
      cfg.schema = value;
      haveSchema = true;
    } else {
      return Err(peBadDefinition, where + "unknown setting '" + key + "' (url, schema)");
    }
  }
  if (!haveUrl) return Err(peBadDefinition, source + ": no url = CONNECTION-STRING");
  out = std::move(cfg);
  return Status::OK();
}

Status readServerConfig(const std::string& dir, ServerConfig& out, bool& found) {
  const std::string path = dir + "/" + serverFileName();
  std::ifstream in(path, std::ios::binary);
  found = false;
  if (!in) {
    if (errno == ENOENT) return Status::OK();
    return Err(peStorage, "Cannot read " + path + " (" + std::strerror(errno) + ")");
  }
  // Set before parsing, so a file that exists but is malformed gives an error with `found` true,
  // distinct from a directory without one.
  found = true;
  std::ostringstream text;
  text << in.rdbuf();
  return parseServerConfig(text.str(), path, out);
}

std::string serverConfigText(const ServerConfig& cfg) {
  return "url = " + cfg.url + "\nschema = " + cfg.schema + "\n";
}

std::string serverDisplayName(const std::string& url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (!opts) {
    PQfreemem(err);
    return "server (unreadable connection string)";
  }
  std::string host, hostaddr, port, dbname;
  // The array ends at an entry with a null keyword. Only these four values are copied, so a
  // password never reaches the name: "host=db port=5433 dbname=farm password=x" gives "server
  // db:5433/farm".
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    std::string k = o->keyword;
    if (k == "host") host = o->val;
    if (k == "hostaddr") hostaddr = o->val;
    if (k == "port") port = o->val;
    if (k == "dbname") dbname = o->val;
  }
  PQconninfoFree(opts);
  if (host.empty()) host = hostaddr;
  // PQconninfoParse reports only what the string itself sets, so the environment's host has to be
  // looked up here.
  if (host.empty()) host = std::getenv("PGHOST") ? std::getenv("PGHOST") : "localhost";
  std::string name = "server " + host;
  if (!port.empty()) name += ":" + port;
  if (!dbname.empty()) name += "/" + dbname;
  return name;
}

// Doubling an inner quote keeps it part of the name: a"b becomes "a""b".
std::string quoteIdent(const std::string& name) {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

PgResult& PgResult::operator=(PgResult&& o) noexcept {
  // Without this check a self-move would clear the result it is meant to keep. PQclear accepts
  // null, so an empty target needs no test.
  if (this != &o) {
    PQclear(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}

// PQgetvalue gives an empty string for SQL NULL, which reads as 0 here; callers that must tell the
// two apart ask isNull first.
std::int64_t PgResult::int64(int row, int col) const {
  return std::strtoll(PQgetvalue(r_, row, col), nullptr, 10);
}

// PQcmdTuples gives an empty string for commands that have no row count, and those return 0.
int PgResult::affected() const {
  const char* n = r_ ? PQcmdTuples(r_) : "";
  return *n ? std::atoi(n) : 0;
}

Status PgConn::connect(const std::string& url, const std::string& applicationName,
                       std::unique_ptr<PgConn>& out) {
  const std::string server = serverDisplayName(url);
  const int seconds = settings::serverTimeoutSeconds();
  const std::string timeout = std::to_string(seconds);
  const std::string userTimeout = std::to_string(seconds * 1000);
  const std::string probe = std::to_string(std::max(1, seconds / 3));
  // Later keywords override what the expanded connection string sets, earlier
  // ones are overridden by it: the string's own timeouts win over ours, our
  // application name (the lock holder's identity) over the string's.  The
  // keepalives end a connection whose server has gone from the network
  // instead of leaving a call waiting for it forever.
  const char* keys[] = {"connect_timeout", "keepalives_idle",  "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "dbname",
                        "application_name", nullptr};
  const char* values[] = {timeout.c_str(), timeout.c_str(), probe.c_str(), "3",
                          userTimeout.c_str(), url.c_str(), applicationName.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 1);
  if (!c) return Err(peStorage, "Cannot connect to " + server + ": out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    Status st = Err(peStorage, "Cannot connect to " + server + ": " + oneLine(PQerrorMessage(c)));
    PQfinish(c);
    return st;
  }
  // Multiranges (a set of ids sent as its ranges) came with PostgreSQL 14: an older server is
  // refused here rather than by the first statement that needs one.
  if (const int version = PQserverVersion(c); version < 140000) {
    Status st = Err(peStorage, "Cannot use " + server + ": it runs PostgreSQL " +
                                   std::to_string(version / 10000) +
                                   ", and PostgreSQL 14 or later is needed");
    PQfinish(c);
    return st;
  }
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  out.reset(new PgConn(c, server));
  return Status::OK();
}

PgConn::~PgConn() { PQfinish(c_); }

Status PgConn::paramValues(const PgParams& params, std::uint64_t binary, Values& out) const {
  out.values.clear();
  out.values.reserve(params.size());
  out.lengths.assign(binary ? params.size() : 0, 0);
  out.formats.assign(binary ? params.size() : 0, 0);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& p = params[i];
    if (i < 64 && (binary >> i & 1)) {
      out.formats[i] = 1;
      out.lengths[i] = p ? static_cast<int>(p->size()) : 0;
    } else if (p && p->find('\0') != std::string::npos) {
      // A text travels as a C string: a NUL inside would cut it short unseen.
      return Err(peFieldValue, "A text that holds a NUL character cannot be sent to " + server_);
    }
    out.values.push_back(p ? p->c_str() : nullptr);
  }
  return Status::OK();
}

namespace {

// Writes v's low `bytes` bytes at p, most significant first; returns the end.
char* putBigEndian(char* p, std::uint64_t v, int bytes) {
  for (int b = bytes - 1; b >= 0; --b) *p++ = static_cast<char>(v >> (8 * b) & 0xFF);
  return p;
}

// An array's binary form: its dimensions (one, or none when empty), no nulls, the element
// type, then each element's length and bytes, all integers big-endian.
template <typename T>
std::string binaryArray(std::span<const T> values, std::uint32_t elementType) {
  std::string out(values.empty() ? 12 : 20 + values.size() * (4 + sizeof(T)), '\0');
  char* p = out.data();
  p = putBigEndian(p, values.empty() ? 0 : 1, 4);
  p = putBigEndian(p, 0, 4);
  p = putBigEndian(p, elementType, 4);
  if (values.empty()) return out;
  p = putBigEndian(p, values.size(), 4);
  p = putBigEndian(p, 1, 4);  // the lower bound
  for (const T v : values) {
    p = putBigEndian(p, sizeof(T), 4);
    p = putBigEndian(p, static_cast<std::uint64_t>(v), sizeof(T));
  }
  return out;
}

}  // namespace

std::string binaryInt4Array(std::span<const std::int32_t> values) {
  return binaryArray(values, 23);  // int4's type
}

std::string binaryInt8Array(std::span<const std::int64_t> values) {
  return binaryArray(values, 20);  // int8's
}

namespace {
std::atomic<unsigned long long> roundTrips{0};

// DBKIT_TRACE_TRIPS=1 writes every round trip to stderr: its time and its statements.  For
// profiling; off, it costs one test of a flag per round trip.
bool traceTrips() {
  static const bool on = [] {
    const char* v = std::getenv("DBKIT_TRACE_TRIPS");
    return v != nullptr && *v != '\0' && *v != '0';
  }();
  return on;
}

class TripTrace {
 public:
  TripTrace() : on_(traceTrips()) {
    if (on_) start_ = std::chrono::steady_clock::now();
  }
  void add(const std::string& sql) {
    if (!on_) return;
    if (!text_.empty()) text_ += " | ";
    text_ += sql.substr(0, 160);
  }
  ~TripTrace() {
    if (!on_) return;
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start_)
            .count();
    std::fprintf(stderr, "trip %8.1f us  %s\n", us, text_.c_str());
  }

 private:
  bool on_;
  std::chrono::steady_clock::time_point start_;
  std::string text_;
};
}  // namespace

Status PgConn::exec(const std::string& sql, const PgParams& params, PgResult* out,
                    std::string* sqlState, std::uint64_t binary) {
  Values values;
  ENGINE_RETURN_IF_ERROR(paramValues(params, binary, values));
  const int n = static_cast<int>(values.values.size());
  const bool query = sql.rfind("SELECT", 0) == 0 || sql.rfind("INSERT", 0) == 0 ||
                     sql.rfind("UPDATE", 0) == 0 || sql.rfind("DELETE", 0) == 0 ||
                     sql.rfind("WITH", 0) == 0;
  PgResult r;
  if (query) {
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
      // Prepared and run in one round trip.
      std::vector<PgResult> results;
      int ran = 0;
      ENGINE_RETURN_IF_ERROR(execPipelined({{sql, params, binary}}, results, ran, sqlState));
      if (out) *out = std::move(results[0]);
      return Status::OK();
    }
    roundTrips.fetch_add(1, std::memory_order_relaxed);
    TripTrace trace;
    trace.add(sql);
    r = PgResult(PQexecPrepared(c_, it->second.c_str(), n, values.values.data(),
                                values.lengthsOrNull(), values.formatsOrNull(), 0));
  } else {
    roundTrips.fetch_add(1, std::memory_order_relaxed);
    TripTrace trace;
    trace.add(sql);
    r = PgResult(PQexecParams(c_, sql.c_str(), n, nullptr, values.values.data(),
                              values.lengthsOrNull(), values.formatsOrNull(), 0));
  }
  ExecStatusType s = r.get() ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) {
    if (out) *out = std::move(r);
    return Status::OK();
  }
  return failure(r, sqlState);
}

Status PgConn::execPipelined(const std::vector<Query>& queries, std::vector<PgResult>& out,
                             int& ran, std::string* sqlState) {
  out.clear();
  ran = -1;  // until something is sent
  std::vector<Values> values(queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    ENGINE_RETURN_IF_ERROR(paramValues(queries[i].params, queries[i].binary, values[i]));
  }
  TripTrace trace;
  for (const Query& q : queries) trace.add(q.sql);
  if (PQenterPipelineMode(c_) != 1) {
    return Err(peStorage, server_ + ": " + oneLine(PQerrorMessage(c_)));
  }
  ran = 0;
  // Each command sent, in order: a query's preparation (whose name is kept
  // only once the server has accepted it) or the query itself.
  struct Sent {
    int query;
    bool prepare;
    std::string name;
  };
  std::vector<Sent> sent;
  bool sendFailed = false;
  for (size_t i = 0; i < queries.size() && !sendFailed; ++i) {
    const int n = static_cast<int>(values[i].values.size());
    std::string name;
    if (auto it = prepared_.find(queries[i].sql); it != prepared_.end()) {
      name = it->second;
    } else {
      name = "q" + std::to_string(++preparedCount_);
      sendFailed = PQsendPrepare(c_, name.c_str(), queries[i].sql.c_str(), n, nullptr) != 1;
      sent.push_back({static_cast<int>(i), true, name});
    }
    sendFailed = sendFailed ||
                 PQsendQueryPrepared(c_, name.c_str(), n, values[i].values.data(),
                                     values[i].lengthsOrNull(), values[i].formatsOrNull(), 0) != 1;
    sent.push_back({static_cast<int>(i), false, name});
  }
  if (!sendFailed) sendFailed = PQpipelineSync(c_) != 1;
  roundTrips.fetch_add(1, std::memory_order_relaxed);
  if (sendFailed) {
    // Nothing reached the server in a usable form: the connection is gone.
    Status st = Err(peStorage,
                    "The connection to " + server_ + " was lost: " + oneLine(PQerrorMessage(c_)));
    PQexitPipelineMode(c_);
    return st;
  }
  out.resize(queries.size());
  // The first failure is told once everything is read: by then libpq knows
  // whether the connection ended with it.
  PgResult failed;
  bool bad = false;
  // Every command's results end with a null; the run ends with the sync.
  for (const Sent& cmd : sent) {
    PgResult r(PQgetResult(c_));
    if (!r.get()) {
      bad = true;  // the connection ended
      break;
    }
    for (PGresult* rest; (rest = PQgetResult(c_));) PQclear(rest);
    const ExecStatusType s = PQresultStatus(r.get());
    if (s == PGRES_PIPELINE_ABORTED) continue;
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
      if (!bad) failed = std::move(r);
      bad = true;
    } else if (cmd.prepare) {
      prepared_.emplace(queries[cmd.query].sql, cmd.name);
    } else if (!bad) {
      out[cmd.query] = std::move(r);
      ++ran;
    }
  }
  for (PGresult* r; (r = PQgetResult(c_));) {
    const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
    PQclear(r);
    if (sync) break;
  }
  PQexitPipelineMode(c_);
  if (bad || lost()) return failure(failed, sqlState);
  return Status::OK();
}

void PgConn::forgetPrepared() {
  if (prepared_.empty()) return;
  prepared_.clear();
  roundTrips.fetch_add(1, std::memory_order_relaxed);
  TripTrace trace;
  trace.add("DEALLOCATE ALL");
  PgResult r(PQexec(c_, "DEALLOCATE ALL"));
}

// `r` may be empty, as after a lost connection; then `sqlState` is set to an empty string and the
// text comes from the connection.
Status PgConn::failure(const PgResult& r, std::string* sqlState) {
  const char* state = r.get() ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
  if (sqlState) *sqlState = state ? state : "";
  if (lost()) {
    return Err(peStorage, "The connection to " + server_ + " was lost: " +
                              oneLine(PQerrorMessage(c_)));
  }
  // The primary message leaves out the detail and hint lines that the connection's full message
  // can add.
  const char* primary = r.get() ? PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  return Err(peStorage, server_ + ": " + oneLine(primary ? primary : PQerrorMessage(c_)));
}

}  // namespace engine::detail

namespace engine::admin {
unsigned long long serverRoundTrips() { return detail::roundTrips.load(std::memory_order_relaxed); }
}  // namespace engine::admin
