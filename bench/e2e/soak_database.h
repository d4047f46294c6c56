// The development database as the soak uses it: statements through psql,
// the run's own database copied from the pristine template, and stopping and
// starting the clone's development server for the outage.
//
// Stopping the server is the one thing that must be undone on every way
// out: StartDatabaseAgain() is safe to call from an exit handler, a
// terminate handler and any thread, any number of times.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kirv::soak {

// The run's database on the development server.
inline constexpr const char* kSoakDatabase = "soak";

// The development server, reached through psql: every statement is its own
// short process with a connect time-out, so nothing hangs or needs
// reconnecting while the server is down. Immutable once made: safe to use
// from any number of threads at once.
class Database {
 public:
  // `env`: the KIRV_DEVDB_* settings (kirv::devdb::ReadEnv()).
  explicit Database(const std::map<std::string, std::string>& env);
  // Whether the settings name a running server and its template.
  bool Known() const { return !port_.empty() && !template_.empty(); }
  const std::string& Host() const { return host_; }
  const std::string& Port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  const std::string& Template() const { return template_; }

  // Runs `sql` in `database`; true when psql succeeded. `out` holds the
  // unaligned rows, fields split by '|'.
  bool Query(const std::string& database, const std::string& sql, std::string* out = nullptr) const;

 private:
  std::string host_, port_, user_, password_, template_, psql_;
};

// The rows of Query's output, each split into its fields.
std::vector<std::vector<std::string>> Rows(const std::string& text);

// Makes the run's database afresh from the template; false (said on
// standard error) when that failed.
bool CreateSoakDatabase(const Database& db);

// Drops the run's database when it goes out of scope, after starting the
// server again if the run left it stopped.
class SoakDatabaseDrop {
 public:
  explicit SoakDatabaseDrop(const Database& db) : db_(db) {}
  ~SoakDatabaseDrop();
  SoakDatabaseDrop(const SoakDatabaseDrop&) = delete;
  SoakDatabaseDrop& operator=(const SoakDatabaseDrop&) = delete;

 private:
  const Database& db_;
};

// Stops the development server (its tests too); true when the script did.
bool StopDatabase();
// Starts it again after StopDatabase(); true when the script did.
bool StartDatabase();
// Starts it again when StopDatabase() left it stopped, saying so on
// standard error; nothing otherwise.
void StartDatabaseAgain();
// Whether StopDatabase() left the server stopped.
bool DatabaseStopped();

// Other tests of this clone use the same server: a stop waits (up to five
// minutes) until none runs.
void WaitForQuietTests();

}  // namespace kirv::soak
