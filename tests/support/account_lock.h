// A session of its own that holds the account table locked, so that
// whatever of the service reads the accounts waits for it; and whether a
// local TCP port accepts connections.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "tests/support/child_process.h"
#include "tests/support/clone_db.h"
#include "tests/support/devdb.h"

namespace kirv::testing {

// Holds an exclusive lock on T_B_Employee of `db` for `seconds`; returns
// once the lock is granted. psql's standard error goes to `stderr_file`.
inline std::unique_ptr<ChildProcess> LockAccountTable(ClonedDatabase& db, int seconds, const std::string& stderr_file) {
  const auto& env = DevDb::Env();
  auto psql = std::make_unique<ChildProcess>(
      "/usr/bin/psql",
      std::vector<std::string>{"-X", "-q", "-h", env.at("KIRV_DEVDB_HOST"), "-p", env.at("KIRV_DEVDB_PORT"), "-U",
                               env.at("KIRV_DEVDB_USER"), "-d", db.Name(), "-c",
                               StrFmt("BEGIN; LOCK TABLE T_B_Employee IN ACCESS EXCLUSIVE MODE; SELECT "
                                      "pg_sleep(%d); COMMIT;",
                                      seconds)},
      std::vector<std::string>{"PGPASSWORD=" + env.at("KIRV_DEVDB_PASSWORD")}, stderr_file);
  EXPECT_TRUE(WaitUntil([&] {
    return db.Count(
               "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
               "WHERE c.relname = 't_b_employee' AND l.mode = 'AccessExclusiveLock' AND l.granted") == 1;
  })) << psql->Stderr();
  return psql;
}

inline bool PortAccepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace kirv::testing
