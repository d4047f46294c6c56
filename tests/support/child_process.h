// Starts a program of the project as a child process, with its own
// environment additions and its standard error captured in a file, so that
// tests can drive the real executable from outside.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/platform/spawn_attr_posix.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace kirv::testing {

class ChildProcess {
 public:
  // `env` holds "NAME=value" texts added to the test's own environment.
  // Standard output goes to `stdout_file`, by default the error file's name
  // followed by ".out"; either may name a device (a terminal, /dev/null).
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& stderr_file, const std::string& stdout_file = "")
      : stderr_file_(stderr_file), stdout_file_(stdout_file.empty() ? stderr_file + ".out" : stdout_file) {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // An addition replaces the test's own variable of that name (TZ, say):
    // the first of two equal names would win in the child.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& add : env)
        replaced =
            replaced || (add.size() > name.size() && add.compare(0, name.size(), name) == 0 && add[name.size()] == '=');
      if (!replaced) env_text.emplace_back(entry);
    }
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child must not inherit the test's blocked signals.
    const TUnblockedSpawnAttr attr;
    if (posix_spawn(&pid_, program.c_str(), &actions, attr.get(), argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) const {
    if (pid_ > 0 && !exited_) kill(pid_, sig);
  }

  // Waits up to `limit` for the child to end; its exit code, or -1 when it is
  // still running (or ended by a signal).
  int Wait(std::chrono::milliseconds limit) {
    if (exited_) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_code_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  std::string Stderr() const { return ReadAll(stderr_file_); }
  std::string Stdout() const { return ReadAll(stdout_file_); }

 private:
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string stderr_file_;
  std::string stdout_file_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exit_code_ = -1;
};

}  // namespace kirv::testing
