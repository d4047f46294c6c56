// One ODBC connection of the pool, with what it keeps between operations:
// the server process behind it and the parameter lists of the procedures it
// has called. A connection is used by one operation at a time (the pool
// lends it whole); nothing here is shared between threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/platform/odbc_api.h"
#include "common/text.h"
#include "db/db_config.h"
#include "db/odbc_fetch.h"

namespace kirv::odbc {

// Why an operation failed: the first diagnostic's SQLSTATE and all the
// diagnostics in one line; `lost` once the connection is known to be dead.
struct Error {
  std::string state;
  std::string message;
  bool lost = false;
};

// True for the SQLSTATEs that mean the server or the link went away.
bool IsLostState(const std::string& state);

// A procedure's parameters as the database declares them, in their order.
struct ProcParamList {
  struct Param {
    std::string name;  // without "@"
    SQLSMALLINT direction = SQL_PARAM_INPUT;
    SQLSMALLINT sql_type = SQL_VARCHAR;
    SQLULEN size = 0;
    SQLSMALLINT scale = 0;
    bool operator==(const Param&) const = default;
  };
  std::vector<Param> params;
  std::chrono::steady_clock::time_point read_at;
  // The call statement, prepared on first use with this list and used again
  // by later calls; dropped with the list when a call fails.
  std::unique_ptr<StatementHandle> stmt;
  bool prepared = false;
};

struct Connection {
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  SQLHDBC dbc = SQL_NULL_HDBC;
  bool connected = false;
  std::chrono::steady_clock::time_point last_used;
  // Parameter lists of the procedures this connection has called, by the
  // name the caller gave (case ignored). Only procedures found are kept, so
  // a missing one is looked up again on every call; the lists go with the
  // connection.
  std::unordered_map<std::string, ProcParamList, CaseInsensitiveHash, CaseInsensitiveEqual> procs;
};

// Opens `conn` for `config` in environment `env` unless it is open already,
// waiting at most the configuration's ConnTimeOut for the login. False with
// `error` filled when the server cannot be reached or refuses.
bool Connect(SQLHENV env, const TDBConfig& config, Connection& conn, Error& error);

// True when the driver reports the connection dead.
bool ReportsDead(const Connection& conn);

}  // namespace kirv::odbc
