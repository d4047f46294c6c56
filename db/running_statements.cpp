/*
 * One mutex guards the closing flag and the list of handles together, so a registration either
 * lands before CloseAndCancel walks the list and is cancelled by it, or finds the flag set and is
 * refused.
 */
#include "db/running_statements.h"

#include <algorithm>

#include "common/figures.h"
#include "common/platform/odbc_api.h"

namespace kirv::odbc {

void TRunningStatements::CloseAndCancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  closing_ = true;
  for (const Entry& r : running_) {
    SQLCancel(static_cast<SQLHSTMT>(r.stmt));
    FigureAdd(TFigure::DbStatementsCancelled);
  }
}

void TRunningStatements::CancelAgain() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& r : running_) SQLCancel(static_cast<SQLHSTMT>(r.stmt));
}

bool TRunningStatements::Closing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closing_;
}

RunningStatement::RunningStatement(TRunningStatements& all, void* stmt) : all_(all), stmt_(stmt) {
  std::lock_guard<std::mutex> lock(all_.mutex_);
  if (all_.closing_) {
    stmt_ = nullptr;
    return;
  }
  all_.running_.push_back({stmt_});
}

RunningStatement::~RunningStatement() {
  if (stmt_ == nullptr) return;
  std::lock_guard<std::mutex> lock(all_.mutex_);
  auto& running = all_.running_;
  // Erases every entry with this handle, so a handle must not be registered twice at once: the
  // first guard to end would remove both.
  running.erase(std::remove_if(running.begin(), running.end(),
                               [this](const TRunningStatements::Entry& r) { return r.stmt == stmt_; }),
                running.end());
}

}  // namespace kirv::odbc
