// The one way tests, benchmarks and the soak reach the development card
// database: the settings `scripts/devdb env` prints for this clone, and the
// [DB1] configuration built from them. KIRV_DEVDB_SCRIPT is the script's
// path, set by the CMake library kirv_devdb_env.
#pragma once

#include <map>
#include <string>

#include "db/db_config.h"

namespace kirv::devdb {

// Runs scripts/devdb with arguments and extra environment ("A=b "), its
// standard error with its output. Returns its exit status (-1 when it could
// not run); its output goes to `output` when given. The Windows build
// answers only "env", from the file KIRV_DEVDB_ENV_FILE that its test
// wiring writes.
int RunScript(const std::string& args, const std::string& env_prefix = "", std::string* output = nullptr);

// The KIRV_DEVDB_* settings of `scripts/devdb env`; empty when the script
// fails (the database was never set up).
std::map<std::string, std::string> ReadEnv();

// The [DB1] settings that reach `database` on the development server
// (empty: the shared database the settings name).
TDBConfig ConfigFrom(const std::map<std::string, std::string>& env, const std::string& database = "");

}  // namespace kirv::devdb
