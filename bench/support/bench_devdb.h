// What the benchmarks against the development database share: reaching the
// database through `scripts/devdb env`, a single value of a query, and the
// small timing helpers.
// KIRV_DEVDB_SCRIPT is the script's path, set by the benchmark's CMake.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "db/db_config.h"
#include "db/sql_conn_pool.h"

namespace kirv::bench {

using Clock = std::chrono::steady_clock;

// Standard output of a shell command; `ok`, when given, tells whether the
// command ran and exited with status 0.
inline std::string Run(const std::string& command, bool* ok = nullptr) {
  std::string out;
  if (ok != nullptr) *ok = false;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  if (ok != nullptr) *ok = status == 0;
  return out;
}

// The KIRV_DEVDB_* settings `scripts/devdb env` prints for this clone.
inline std::map<std::string, std::string> DevDbEnv() {
  std::map<std::string, std::string> env;
  std::istringstream in(Run("'" KIRV_DEVDB_SCRIPT "' env 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (line.rfind("KIRV_DEVDB_", 0) == 0 && eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// The [DB1] settings that reach `database` on the development server.
inline TDBConfig DevDbConfig(const std::map<std::string, std::string>& env, const std::string& database) {
  auto get = [&](const char* name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  TDBConfig config;
  config.DriverID = "PG";
  config.Server = get("KIRV_DEVDB_HOST");
  config.Port = std::atoi(get("KIRV_DEVDB_PORT").c_str());
  config.User_Name = get("KIRV_DEVDB_USER");
  config.Password = get("KIRV_DEVDB_PASSWORD");
  config.Database = database;
  return config;
}

// The first column of the first row as a number; -1 when the query fails or
// returns no row.
inline int64_t Scalar(TSQLConnPool& pool, const std::string& sql) {
  TResultTable t;
  return pool.SQLQuery(sql, t, false) && !t.IsEmpty() ? t.AsInt64(0, 0) : -1;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace kirv::bench
