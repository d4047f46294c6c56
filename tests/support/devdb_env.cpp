#include "tests/support/devdb_env.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace kirv::devdb {

int RunScript(const std::string& args, const std::string& env_prefix, std::string* output) {
  const std::string command = env_prefix + "'" KIRV_DEVDB_SCRIPT "' " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  if (output != nullptr) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, std::string> ReadEnv() {
  std::map<std::string, std::string> env;
  std::string out;
  if (RunScript("env", "", &out) != 0) return env;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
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
  config.Port = std::atoi(get("KIRV_DEVDB_PORT").c_str());
  config.Database = database.empty() ? get("KIRV_DEVDB_NAME") : database;
  config.User_Name = get("KIRV_DEVDB_USER");
  config.Password = get("KIRV_DEVDB_PASSWORD");
  return config;
}

}  // namespace kirv::devdb
