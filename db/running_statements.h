// The statements executing now on the pool's connections, so that a stop can
// cancel them from another thread, and the pool's closing state: once
// closing, no statement is let in. Thread-safe.
#pragma once

#include <mutex>
#include <vector>

namespace kirv::odbc {

class TRunningStatements {
 public:
  // Cancels every statement registered now (SQLCancel, the one ODBC call
  // meant to come from another thread while a statement runs) and closes:
  // later registrations are refused.
  void CloseAndCancel();
  // Cancels the statements registered now once more (a statement that
  // reached the server just after the first cancel).
  void CancelAgain();
  bool Closing() const;

 private:
  friend class RunningStatement;
  struct Entry {
    void* stmt;
  };
  mutable std::mutex mutex_;
  bool closing_ = false;
  std::vector<Entry> running_;
};

// Keeps a statement registered for as long as it runs; registers nothing once
// the statements are closing. The handle stays alive while registered: it is
// unregistered under the same lock CloseAndCancel takes.
class RunningStatement {
 public:
  RunningStatement(TRunningStatements& all, void* stmt);
  ~RunningStatement();
  RunningStatement(const RunningStatement&) = delete;
  RunningStatement& operator=(const RunningStatement&) = delete;
  bool Registered() const { return stmt_ != nullptr; }

 private:
  TRunningStatements& all_;
  void* stmt_;
};

}  // namespace kirv::odbc
