// The echo of every log text on the standard error of a service run in the
// foreground, as a terminal shows it: the service writes into a real
// pseudo-terminal here and the test reads what the terminal received. Alone
// in its program, so that the child starts with no other thread.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "common/platform/process.h"

namespace kirv {
namespace {

// What a child that echoes `text` puts on its terminal.
std::string EchoedOnATerminal(const std::string& text) {
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) return "forkpty failed";
  if (pid == 0) {
    platform::DebugOutput(text);
    _exit(0);
  }
  std::string shown;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n > 0) {
      shown.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: the child has closed its side and everything is read
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(terminal);
  return shown;
}

TEST(TerminalEcho, ControlCharactersOfALogTextAreShownEscaped) {
  // A text that would forge a second record and clear the screen; the
  // terminal itself turns the echo's own line end into CR LF.
  EXPECT_EQ(EchoedOnATerminal("ok\r\n[03-15 08:00:01.250][1][MSG]:forged\x1B[2J\xC2\x9B"
                              "1m\xE2\x80\xA8"
                              "end\ttab 张三"),
            "ok\\x0D\\x0A[03-15 08:00:01.250][1][MSG]:forged\\x1B[2J\\x9B1m\\u2028end\ttab 张三\r\n");
  EXPECT_EQ(EchoedOnATerminal("ServiceStart - True"), "ServiceStart - True\r\n");
}

}  // namespace
}  // namespace kirv
