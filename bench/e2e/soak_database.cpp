// The development database as the soak uses it.
#include "bench/e2e/soak_database.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "bench/support/bench_devdb.h"

namespace kirv::soak {

namespace {

using namespace std::chrono_literals;
using kirv::bench::Run;

// Set while the soak has the server stopped; read by the exit handlers.
std::atomic<bool> g_database_stopped{false};

// Closes the quote, adds an escaped one and opens it again at each single quote, as the shell
// allows none inside single quotes: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// Connects to "postgres" because a session cannot drop the database it is in. FORCE ends sessions
// still open on it, which would otherwise make the drop fail.
void DropSoakDatabase(const Database& db) {
  db.Query("postgres", std::string("DROP DATABASE IF EXISTS ") + kSoakDatabase + " WITH (FORCE)");
}

}  // namespace

Database::Database(const std::map<std::string, std::string>& env) {
  // A missing setting becomes an empty string, which Known() relies on for the port and the
  // template.
  auto get = [&](const char* name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  host_ = get("KIRV_DEVDB_HOST");
  port_ = get("KIRV_DEVDB_PORT");
  user_ = get("KIRV_DEVDB_USER");
  password_ = get("KIRV_DEVDB_PASSWORD");
  template_ = get("KIRV_DEVDB_TEMPLATE");
  psql_ = std::filesystem::exists("/usr/lib/postgresql/15/bin/psql") ? "/usr/lib/postgresql/15/bin/psql" : "psql";
}

bool Database::Query(const std::string& database, const std::string& sql, std::string* out) const {
  // -X keeps a user's psqlrc from changing the output, and -At leaves bare rows for Rows() to
  // split. Error text is discarded, so a caller learns of a failure only from the result.
  const std::string command = "PGPASSWORD=" + ShellQuote(password_) + " PGCONNECT_TIMEOUT=3 " + psql_ +
                              " -X -q -At -v ON_ERROR_STOP=1 -h " + host_ + " -p " + port_ + " -U " + user_ + " -d " +
                              database + " -c " + ShellQuote(sql) + " 2>/dev/null";
  bool ok = false;
  std::string text = Run(command, &ok);
  // Overwritten on failure too, so check the result before using the text.
  if (out != nullptr) *out = std::move(text);
  return ok;
}

// Empty fields are kept, so "a||b" gives three, but a row whose only column is empty prints as an
// empty line and is skipped.
std::vector<std::vector<std::string>> Rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
      fields.push_back(line.substr(start, bar - start));
    fields.push_back(line.substr(start));
    rows.push_back(std::move(fields));
  }
  return rows;
}

bool CreateSoakDatabase(const Database& db) {
  // A database left by a killed run would make the CREATE below fail.
  DropSoakDatabase(db);
  if (!db.Query("postgres", std::string("CREATE DATABASE ") + kSoakDatabase + " TEMPLATE " + db.Template())) {
    std::fprintf(stderr, "service_soak: CREATE DATABASE %s failed\n", kSoakDatabase);
    return false;
  }
  return true;
}

SoakDatabaseDrop::~SoakDatabaseDrop() {
  // The drop needs a running server, so this comes first.
  StartDatabaseAgain();
  DropSoakDatabase(db_);
}

bool StopDatabase() {
  // Set before the script runs, so that an exit during the stop, or a stop that failed half-way,
  // still leads to a start.
  g_database_stopped = true;
  return std::system("'" KIRV_DEVDB_SCRIPT "' stop >/dev/null 2>&1") == 0;
}

bool StartDatabase() {
  const bool ok = std::system("'" KIRV_DEVDB_SCRIPT "' start >/dev/null 2>&1") == 0;
  // After a failed start the flag stays set, and StartDatabaseAgain() tries once more.
  if (ok) g_database_stopped = false;
  return ok;
}

void StartDatabaseAgain() {
  // The exchange lets one caller through when several ways out overlap.
  if (g_database_stopped.exchange(false)) {
    std::fprintf(stderr, "service_soak: starting the development database again\n");
    Run("'" KIRV_DEVDB_SCRIPT "' start >/dev/null 2>&1");
  }
}

bool DatabaseStopped() { return g_database_stopped; }

namespace {

// The clone's folder: the development database script's, two levels up.
std::string CloneRoot() {
  const std::string script = KIRV_DEVDB_SCRIPT;
  // For example, /x/clone/scripts/devdb gives /x/clone.
  return script.substr(0, script.rfind("/scripts/"));
}

}  // namespace

void WaitForQuietTests() {
  // 20 polls of 15 s make the five minutes.
  for (int poll = 0; poll < 20; ++poll) {
    std::string running;
    // The shell running this command can match its own pattern, hence the "pgrep" filter below.
    std::istringstream in(Run("pgrep -fa 'ctest|_test' 2>/dev/null"));
    // Only this clone's tests use its development server; other clones on
    // the machine run servers of their own.
    for (std::string line; std::getline(in, line);)
      if (line.find("pgrep") == std::string::npos && line.find(CloneRoot()) != std::string::npos)
        running += "  " + line + "\n";
    if (running.empty()) return;
    std::printf("waiting for running tests to end before stopping the database:\n%s", running.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(15s);
  }
  std::printf("tests still running after 5 minutes: going on\n");
}

}  // namespace kirv::soak
