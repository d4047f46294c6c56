// How a test reaches the development card database that the CTest fixture
// "devdb" starts (scripts/devdb start before, scripts/devdb stop after the
// tests that name it in FIXTURES_REQUIRED).
//
//   kirv::testing::DevDb::Config()            [DB1] settings of the shared database
//   kirv::testing::DevDb::CloneDatabase("x")  a fresh private copy of the generated
//                                             data, for a test that changes rows
//   kirv::testing::ScopedDevDbAppPath app;    a temporary AppPath with a SYSTEM.INI
//                                             whose [DB1] points at the database, so
//                                             TSQLConnPool(iDBChlServer) and
//                                             InitSQLPool() reach it
//   kirv::testing::TestLog log("SQL");        a THSLog in a temporary folder whose
//                                             decoded lines a test can read
//   kirv::testing::HeldLock lock(db, "T_B_PurseCode");
//                                             a table locked by a session of its
//                                             own until the object goes
//
// Tests that change data work on their own clone (the name of the test is a
// good name), so ctest -j2 runs them side by side without interference.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "db/db_config.h"
#include "db/sql_conn_pool.h"
#include "tests/support/process_objects.h"

namespace kirv::testing {

class DevDb {
 public:
  // KIRV_DEVDB_* variables of `scripts/devdb env` (read once per process).
  static const std::map<std::string, std::string>& Env();
  // The generated data's "today" (scripts/devdb.d/data-day), at `hour`:`minute` local
  // time. The data is the same on any date the tests run; a test whose
  // result depends on the day sets the service clock here, never on the
  // machine's date.
  static SysTime DataDayAt(int hour, int minute = 0);
  // The data's day moved by `days`, as "yyyy-mm-dd".
  static std::string DataDayText(int days = 0);
  // The settings for database `database` (empty: the shared one, "mensora").
  static TDBConfig Config(const std::string& database = "");
  // Drops `name` if it exists and creates it as a copy of the pristine
  // generated database. Returns the settings that reach it.
  static TDBConfig CloneDatabase(const std::string& name);
  static void DropDatabase(const std::string& name);
  // The database a test's name stands for: lower case, and within the
  // server's 63 bytes. A longer name keeps its start and ends in a hash of
  // the whole, so that two tests whose names differ only at the end (the
  // cases of one table) never share a database.
  static std::string DatabaseName(const std::string& name);
  // The [DB1] section for a configuration, as SYSTEM.INI holds it.
  static std::string Db1Section(const TDBConfig& config);
  // Runs scripts/devdb with arguments and extra environment ("A=b ").
  // Returns its exit status; its output goes to `output` when given.
  static int RunScript(const std::string& args, const std::string& env_prefix = "", std::string* output = nullptr);
};

// A temporary folder used as AppPath, holding a SYSTEM.INI with the given
// text (by default the [DB1] section of the shared database). Removed, and
// AppPath restored, on destruction.
class ScopedDevDbAppPath {
 public:
  ScopedDevDbAppPath();
  explicit ScopedDevDbAppPath(const std::string& ini_text);
  ~ScopedDevDbAppPath();
  ScopedDevDbAppPath(const ScopedDevDbAppPath&) = delete;
  ScopedDevDbAppPath& operator=(const ScopedDevDbAppPath&) = delete;
  const std::string& Folder() const { return folder_; }

 private:
  std::string folder_;
};

// A THSLog writing into a temporary folder, optionally installed as GSqlLog
// (the previous GSqlLog is back once the object goes).
class TestLog {
 public:
  explicit TestLog(const std::string& name, bool as_sql_log = true);
  ~TestLog();
  THSLog& Log() { return *log_; }
  // The texts of the lines written so far, in every file of the log, without
  // the writer's day marks (time, thread and level prefixes stay in front:
  // compare with EndsWith or Contains).
  std::vector<std::string> Lines();
  // Lines that end with `text`.
  int CountEndingWith(const std::string& text);
  bool HasLineContaining(const std::string& text);

 private:
  std::string folder_;
  std::unique_ptr<THSLog> log_;
  TestProcessObjects installed_;  // GSqlLog, when the log stands for it
};

// A table locked in ACCESS EXCLUSIVE mode by a psql session of its own,
// from construction (which returns once the lock is granted) until
// destruction (which ends the session): whatever needs the table waits, as
// behind a database that stopped answering. `superuser` takes the lock as
// the server's superuser (scripts/devdb admin), which a system catalog
// (pg_catalog.pg_proc) needs. The session is watched and ended through a
// connection to the database "postgres", which the lock cannot hold up.
// Linux only: the Windows build cannot start psql.
class HeldLock {
 public:
  HeldLock(const std::string& database, const std::string& table, bool superuser = false);
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  // False when the lock was not granted within 30 s; Stderr() tells why.
  bool Held() const { return held_; }
  std::string Stderr() const;
  // Statements of `database` that wait for a lock now.
  int64_t Waiting();

 private:
  int64_t Count(const std::string& sql);
  // Count for a statement about the lock's own session.
  int64_t SessionCount(const std::string& sql);

  std::string database_;
  bool superuser_;
  std::string tag_;
  std::string err_file_;
  std::unique_ptr<class ChildProcess> psql_;
  std::unique_ptr<TSQLConnPool> monitor_;
  bool held_ = false;
};

}  // namespace kirv::testing
