// Test access to the development card database and to decoded log files.
#include "tests/support/devdb.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/app_paths.h"
#include "common/date_time.h"
#include "common/pub_func.h"
#include "common/text.h"
#include "db/sql_conn_pool.h"
#include "tests/support/devdb_env.h"
#include "tests/support/log_lines.h"
#ifndef _WIN32
#include "tests/support/child_process.h"
#endif

namespace kirv::testing {
namespace fs = std::filesystem;

namespace {

// The caller owns the new folder and must remove it; the classes below do so in their destructors.
// A folder that cannot be made ends in an exception, so no caller sees an empty path.
std::string MakeTempFolder(const std::string& prefix) {
#ifdef _WIN32
  // No mkdtemp on Windows: a random name that did not exist yet.
  std::random_device random;
  for (int tries = 0; tries < 100; ++tries) {
    const std::string path = (fs::temp_directory_path() / (prefix + std::to_string(random()))).generic_string();
    // create_directory returns false when the folder already exists, so a name that is taken leads
    // to another random one and never to a shared folder.
    if (fs::create_directory(path)) return path;
  }
  throw std::runtime_error("no temporary folder");
#else
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp writes the chosen name over the six X characters in place, which is why it gets the
  // string's own buffer and why pattern is the finished path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
#endif
}

}  // namespace

int DevDb::RunScript(const std::string& args, const std::string& env_prefix, std::string* output) {
  return devdb::RunScript(args, env_prefix, output);
}

const std::map<std::string, std::string>& DevDb::Env() {
  // A mutex rather than call_once: the reader may throw, and an exception
  // leaving call_once is not safe with this standard library.
  static std::mutex mutex;
  static std::map<std::string, std::string> env;
  std::lock_guard<std::mutex> lock(mutex);
  // An empty map means "not read yet". A failed read leaves it empty, so a later call runs the
  // script again instead of keeping the failure.
  if (env.empty()) {
    env = devdb::ReadEnv();
    if (env.empty()) throw std::runtime_error("scripts/devdb env failed (is the devdb fixture running?)");
  }
  // The reference is used after the mutex is released. That works because a filled map is not
  // written again.
  return env;
}

namespace {
// The data day's days since 1970-01-01 (KIRV_DEVDB_DATA_DAY: the build reads
// scripts/devdb.d/data-day, as scripts/devdb does).
int64_t DataDayNumber() {
  int year = 0, month = 0, day = 0;
  if (std::sscanf(KIRV_DEVDB_DATA_DAY, "%d-%d-%d", &year, &month, &day) != 3)
    throw std::runtime_error("scripts/devdb.d/data-day holds no yyyy-mm-dd");
  return DaysFromCivil(year, month, day);
}
}  // namespace

SysTime DevDb::DataDayAt(int hour, int minute) {
  int year = 0, month = 0, day = 0;
  CivilFromDays(DataDayNumber(), year, month, day);
  return FromLocalTime(LocalTime{year, month, day, hour, minute, 0, 0, 0});
}

std::string DevDb::DataDayText(int days) {
  int year = 0, month = 0, day = 0;
  // The shift is made on the day number, so month and year ends carry over: from 2026-03-01, -1
  // gives 2026-02-28.
  CivilFromDays(DataDayNumber() + days, year, month, day);
  return StrFmt("%04d-%02d-%02d", year, month, day);
}

TDBConfig DevDb::Config(const std::string& database) { return devdb::ConfigFrom(Env(), database); }

// Applying this to its own result changes nothing, since that is already lower case and at most 63
// bytes. So DropDatabase and HeldLock accept both a test's name and a clone's real name.
std::string DevDb::DatabaseName(const std::string& name) {
  std::string lower = LowerAscii(name);
  constexpr size_t kMax = 63;
  if (lower.size() <= kMax) return lower;
  uint32_t hash = 2166136261u;  // FNV-1a
  // The unsigned char keeps bytes above 0x7F from being sign-extended, and the product wraps at 32
  // bits as the hash intends.
  for (unsigned char ch : lower) hash = (hash ^ ch) * 16777619u;
  // 54 bytes of the name, an underscore and eight hex digits make exactly 63.
  return lower.substr(0, kMax - 9) + StrFmt("_%08x", hash);
}

TDBConfig DevDb::CloneDatabase(const std::string& name) {
  const std::string lower = DatabaseName(name);
  // The session sits in "postgres" because PostgreSQL refuses to drop the database a session is
  // connected to.
  TSQLConnPool admin(Config("postgres"), TSQLConnPool::Timing{});
  const std::string drop = "DROP DATABASE IF EXISTS \"" + lower + "\" WITH (FORCE)";
  const std::string create = "CREATE DATABASE \"" + lower + "\" TEMPLATE \"" + Env().at("KIRV_DEVDB_TEMPLATE") + "\"";
  // CREATE DATABASE may meet another clone being made from the template at
  // the same moment; a short wait settles that.
  for (int attempt = 0;; ++attempt) {
    // Two separate calls, because PostgreSQL runs neither statement inside a transaction block,
    // which several statements sent as one text would form. A retry repeats the drop too, which
    // does no harm when the database is absent.
    if (admin.SQLExec(drop, false) && admin.SQLExec(create, false)) break;
    // Attempts 0 to 20 make 21 tries with 20 pauses of 250 ms, so about 5 s of waiting before the
    // exception.
    if (attempt == 20) throw std::runtime_error("cannot clone the development database as " + lower);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return Config(lower);
}

void DevDb::DropDatabase(const std::string& name) {
  TSQLConnPool admin(Config("postgres"), TSQLConnPool::Timing{});
  // The result is ignored: a clone left behind is dropped by the next CloneDatabase of the same
  // name.
  admin.SQLExec("DROP DATABASE IF EXISTS \"" + DatabaseName(name) + "\" WITH (FORCE)", false);
}

std::string DevDb::Db1Section(const TDBConfig& c) {
  return StrFmt("[DB1]\nsType=%s\nsServer=%s\niPort=%d\nsDataName=%s\nsLoginName=%s\nsLoginPW=%s\n", c.DriverID.c_str(),
                c.Server.c_str(), c.Port, c.Database.c_str(), c.User_Name.c_str(), c.Password.c_str());
}

ScopedDevDbAppPath::ScopedDevDbAppPath() : ScopedDevDbAppPath(DevDb::Db1Section(DevDb::Config())) {}

ScopedDevDbAppPath::ScopedDevDbAppPath(const std::string& ini_text) : folder_(MakeTempFolder("kirv-app-")) {
  // The unnamed stream is closed at the end of this statement, so the text is in the file before
  // AppPath points at the folder.
  std::ofstream(folder_ + "/SYSTEM.INI") << ini_text;
  TAppPara::SetAppPathForTests(folder_);
}

ScopedDevDbAppPath::~ScopedDevDbAppPath() {
  TAppPara::SetAppPathForTests("");
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

TestLog::TestLog(const std::string& name, bool as_sql_log) : folder_(MakeTempFolder("kirv-log-")) {
  THSLog::Options options;
  options.folder = folder_;
  log_ = std::make_unique<THSLog>(name + ".log", false, true, options);
  // With as_sql_log false no global is touched; ClonedDatabase uses that for its SYS log, which it
  // installs as GSysLog itself.
  if (as_sql_log) installed_.Install(GSqlLog, log_.get());
}

TestLog::~TestLog() {
  // The global must stop pointing at the log before the log is destroyed, and the log must be gone
  // before its folder is removed.
  installed_.Restore();
  log_.reset();
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

std::vector<std::string> TestLog::Lines() {
  log_->Flush();
  // Every day file: a run that crosses midnight writes into two.
  std::string bytes;
  for (const std::string& file : DayLogFiles(LogFolderOf(log_->CurrentFileName()), LogKindOf(log_->CurrentFileName())))
    bytes += ReadLogFileBytes(file);
  std::string units;
  // Every open writes a byte order mark; drop them all.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Stepping by two keeps to whole UTF-16 units, so FF FE is matched only as a unit: FF FE 41 00
    // leaves 41 00, the letter A.
    if (static_cast<unsigned char>(bytes[i]) == 0xFF && static_cast<unsigned char>(bytes[i + 1]) == 0xFE) continue;
    units.append(bytes, i, 2);
  }
  const std::string text = Utf16LEToUtf8(units);
  std::vector<std::string> lines;
  std::string line;
  std::istringstream lin(text);
  while (std::getline(lin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Empty lines are left out as well, so a count of lines covers only those with text.
    if (!line.empty() && !IsDayMark(line)) lines.push_back(line);  // not the day files' marks
  }
  return lines;
}

int TestLog::CountEndingWith(const std::string& text) {
  int n = 0;
  for (const std::string& l : Lines()) {
    // The length is checked first, since the subtraction would wrap for a shorter line and compare
    // would throw.
    if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0) ++n;
  }
  return n;
}

bool TestLog::HasLineContaining(const std::string& text) {
  for (const std::string& l : Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

#ifndef _WIN32
// The lock's session is a psql process, which the Windows build cannot start.
HeldLock::HeldLock(const std::string& database, const std::string& table, bool superuser)
    : database_(DevDb::DatabaseName(database)),
      superuser_(superuser),
      monitor_(std::make_unique<TSQLConnPool>(DevDb::Config("postgres"), TSQLConnPool::Timing{})) {
  static std::atomic<int> serial{0};
  // The process id separates tests running side by side, the serial separates locks within one
  // process. The tag is how the session is found again in pg_stat_activity.
  tag_ = StrFmt("kirv-lock-%d-%d", static_cast<int>(getpid()), ++serial);
  err_file_ = MakeTempFolder("kirv-lock-") + "/psql.err";
  // pg_sleep keeps the transaction, and so the lock, open; the destructor
  // ends the session long before.
  const std::string sql =
      StrFmt("BEGIN; LOCK TABLE %s IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(600); COMMIT;", table.c_str());
  // psql takes a -d value of this form as a connection string, which lets the session carry the
  // tag as its application name.
  const std::string conninfo = "dbname=" + database_ + " application_name=" + tag_;
  const auto& env = DevDb::Env();
  if (superuser) {
    psql_ = std::make_unique<ChildProcess>(KIRV_DEVDB_SCRIPT, std::vector<std::string>{"admin", conninfo, "-c", sql},
                                           std::vector<std::string>{}, err_file_);
  } else {
    psql_ = std::make_unique<ChildProcess>(
        "/usr/bin/psql",
        std::vector<std::string>{"-X", "-q", "-h", env.at("KIRV_DEVDB_HOST"), "-p", env.at("KIRV_DEVDB_PORT"), "-U",
                                 env.at("KIRV_DEVDB_USER"), "-d", conninfo, "-c", sql},
        std::vector<std::string>{"PGPASSWORD=" + env.at("KIRV_DEVDB_PASSWORD")}, err_file_);
  }
  // The statements run in order: once the session sleeps, the lock is held.
  held_ = WaitUntil(
      [&] {
        // A failed query gives -1, which counts as "not yet". If the time runs out, held_ stays
        // false and nothing is thrown.
        return SessionCount("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + tag_ +
                            "' AND wait_event = 'PgSleep'") == 1;
      },
      std::chrono::milliseconds(30000));
}

HeldLock::~HeldLock() {
  const std::string end_session =
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = '" + tag_ + "'";
  // Ending the session on the server rolls its transaction back and frees the lock; psql then
  // exits by itself. Should it not do so within 10 s, destroying the ChildProcess kills it.
  SessionCount(end_session);
  psql_->Wait(std::chrono::milliseconds(10000));
  psql_.reset();
  std::error_code ignored;
  fs::remove_all(fs::path(err_file_).parent_path(), ignored);
}

std::string HeldLock::Stderr() const { return psql_ != nullptr ? psql_->Stderr() : std::string(); }

int64_t HeldLock::Waiting() {
  // This counts sessions waiting for any heavyweight lock in the database, not only for this
  // table; -1 means the query failed.
  return Count("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + database_ +
               "' AND wait_event_type = 'Lock'");
}

int64_t HeldLock::SessionCount(const std::string& sql) {
  if (!superuser_) return Count(sql);
  // Only a superuser sees what a superuser's session does, or may end it.
  std::string out;
  // The statement is placed between double quotes, so it must contain none itself. The -At options
  // reduce psql's output to the bare number.
  if (DevDb::RunScript("admin postgres -At -c \"" + sql + "\"", "", &out) != 0) return -1;
  try {
    // stoll stops at the trailing line break; output that does not start with a number throws and
    // becomes -1.
    return std::stoll(out);
  } catch (const std::exception&) {
    return -1;
  }
}

int64_t HeldLock::Count(const std::string& sql) {
  TResultTable t;
  if (!monitor_->SQLQuery(sql, t, false) || t.RecordCount() == 0) return -1;
  return t.AsInt64(0, 0);
}

#endif

}  // namespace kirv::testing
