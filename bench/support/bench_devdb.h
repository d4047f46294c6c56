// What the benchmarks against the development database share: the database
// reached as the tests reach it (tests/support/devdb_env.h), a single value
// of a query, a shell command's output, and the small timing helpers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "db/db_config.h"
#include "db/sql_conn_pool.h"
#include "tests/support/devdb_env.h"

namespace kirv::bench {

using devdb::ConfigFrom;
using devdb::ReadEnv;

using Clock = std::chrono::steady_clock;

// The settings of database `name` on the development database that `env`
// (ReadEnv) describes; false, after saying so on standard error, when it is
// not running.
inline bool DevDbConfig(const std::map<std::string, std::string>& env, const std::string& name, TDBConfig& config) {
  if (env.find("KIRV_DEVDB_PORT") == env.end()) {
    std::fprintf(stderr, "the development database is not running: scripts/devdb start\n");
    return false;
  }
  config = ConfigFrom(env, name);
  return true;
}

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

// The first column of the first row as a number; -1 when the query fails or
// returns no row.
inline int64_t Scalar(TSQLConnPool& pool, const std::string& sql) {
  TResultTable t;
  return pool.SQLQuery(sql, t, false) && !t.IsEmpty() ? t.AsInt64(0, 0) : -1;
}

// The middle value (the upper one of an even count); 0 for none.
template <typename T>
double Median(std::vector<T> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[v.size() / 2]);
}

inline double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

}  // namespace kirv::bench
