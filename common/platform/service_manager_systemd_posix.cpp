// sd_notify's datagram protocol: one AF_UNIX datagram to $NOTIFY_SOCKET;
// the system state from systemctl.
#include "common/platform/service_manager_systemd_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/platform/spawn_attr_posix.h"

namespace kirv {

// Passes the host's reports to systemd as single datagrams and asks systemctl whether the machine
// is going down. Ready, Status and Stopping each build one line and hand it to SystemdNotify,
// which opens and closes a socket per call, so no connection is kept; they ignore its result.
// SystemIsStopping works apart from this, through a child process.
bool SystemdNotify(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return false;
  const size_t len = std::strlen(path);
  sockaddr_un addr{};
  // The length must stay below the size of sun_path, so a file path keeps its closing zero from
  // the cleared structure.
  if (len >= sizeof addr.sun_path || (path[0] != '/' && path[0] != '@')) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, len);
  // A leading "@" names an abstract socket.
  if (path[0] == '@') addr.sun_path[0] = '\0';
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // An abstract name is as long as the address length says, so trailing zeros would count as part
  // of it: "@kirv" gives the offset of sun_path plus 5.
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  const ssize_t sent =
      sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), addr_len);
  close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

void SystemdManagerLink::Ready() { SystemdNotify("READY=1"); }
void SystemdManagerLink::Status(const std::string& text) { SystemdNotify("STATUS=" + text); }
void SystemdManagerLink::Stopping() { SystemdNotify("STOPPING=1"); }

ServiceManagerLink& PlatformServiceManagerLink() {
  static SystemdManagerLink link;
  return link;
}

bool SystemdRuns() {
  // sd_booted's test: systemd makes this folder when it starts as the
  // system's manager.
  struct stat st {};
  return stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs systemctl with its output on a pipe and reads the answer itself; a failure to make the pipe
// or start the program gives false.
bool SystemIsStopping(const std::string& systemctl) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = SpawnUnblocked({systemctl, "is-system-running"}, &actions, pid);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, read reports the end of the output once the child has
  // gone.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return false;
  }
  // One short word is all it prints; read it within the time limit.
  std::string answer;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (answer.size() < 64) {
    // The time left is worked out anew on each pass, so an answer arriving in pieces still shares
    // the one limit of two seconds.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[64];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  kill(pid, SIGKILL);  // harmless once it has ended; ends one that hangs
  int status = 0;
  // Collects the child so that it does not stay a zombie; until then its id cannot pass to another
  // process, which keeps the kill above on target.
  waitpid(pid, &status, 0);
  // Only the beginning is compared, as the answer ends with a newline.
  return answer.rfind("stopping", 0) == 0;
}

}  // namespace kirv
