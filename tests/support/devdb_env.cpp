/*
 * Fetches the database settings as text, parses them into a map and builds a connection
 * configuration from that map. ReadEnv gets its text through RunScript, and ConfigFrom works only
 * on the map it is handed. Nothing is cached here, so a second ReadEnv fetches the text again.
 */
#include "tests/support/devdb_env.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kirv::devdb {

#ifdef _WIN32
// A Windows program under Wine cannot run the script: the test wiring runs
// `scripts/devdb env` once and leaves its output in KIRV_DEVDB_ENV_FILE.
int RunScript(const std::string& args, const std::string&, std::string* output) {
  if (args != "env") return -1;
  std::ifstream in(KIRV_DEVDB_ENV_FILE, std::ios::binary);
  if (!in) return -1;
  std::stringstream text;
  text << in.rdbuf();
  if (output != nullptr) *output = text.str();
  return 0;
}
#else
int RunScript(const std::string& args, const std::string& env_prefix, std::string* output) {
  // The shell splits args into words and takes env_prefix as assignments, which is why the prefix
  // must end in a space.
  const std::string command = env_prefix + "'" KIRV_DEVDB_SCRIPT "' " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // Reading to end of file first keeps the script from blocking on a full pipe or writing to a
  // closed one.
  const int status = pclose(pipe);
  if (output != nullptr) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

std::map<std::string, std::string> ReadEnv() {
  std::map<std::string, std::string> env;
  std::string out;
  if (RunScript("env", "", &out) != 0) return env;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    // Splits at the first '=', so "KIRV_DEVDB_PASSWORD=a=b" yields "a=b"; stray standard error
    // lines fail the prefix test.
    if (line.rfind("KIRV_DEVDB_", 0) == 0 && eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

TDBConfig ConfigFrom(const std::map<std::string, std::string>& env, const std::string& database) {
  auto get = [&](const char* name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  TDBConfig config;
  config.DriverID = "PG";
  config.Server = get("KIRV_DEVDB_HOST");
  // A missing port becomes 0, since atoi gets an empty string.
  config.Port = std::atoi(get("KIRV_DEVDB_PORT").c_str());
  config.Database = database.empty() ? get("KIRV_DEVDB_NAME") : database;
  config.User_Name = get("KIRV_DEVDB_USER");
  config.Password = get("KIRV_DEVDB_PASSWORD");
  return config;
}

}  // namespace kirv::devdb
