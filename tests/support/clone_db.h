// A test's own copy of the development card database, reached through the
// process-wide pool as the service reaches it: the clone is made from the
// pristine template, GSQLPool points at it, GSysLog and GSqlLog write into
// temporary folders whose lines the test reads back. Dropped afterwards, the
// globals restored to what they were before.
//
//   ClonedDatabase db("postproc_empty");
//   db.Exec("DELETE FROM T_C_middle_Step1");
//   ... code under test ...
//   EXPECT_EQ(db.Count("SELECT count(*) FROM T_C_middle_Step1"), 0);
//   EXPECT_EQ(db.SysTexts(), (std::vector<std::string>{...}));
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "db/sql_conn_pool.h"
#include "tests/support/devdb.h"
#include "tests/support/log_lines.h"
#include "tests/support/process_objects.h"

namespace kirv::testing {

class ClonedDatabase {
 public:
  explicit ClonedDatabase(const std::string& name)
      : name_(DevDb::DatabaseName(name)),
        config_(DevDb::CloneDatabase(name)),
        pool_(std::make_unique<TSQLConnPool>(config_, TSQLConnPool::Timing{})) {
    objects_.Install(GSQLPool, pool_.get()).Install(GSysLog, &sys_.Log());
  }
  ~ClonedDatabase() {
    objects_.Restore();
    pool_.reset();
    DevDb::DropDatabase(name_);
  }
  ClonedDatabase(const ClonedDatabase&) = delete;
  ClonedDatabase& operator=(const ClonedDatabase&) = delete;

  const TDBConfig& Config() const { return config_; }
  // The clone's name as the server knows it (lower case).
  const std::string& Name() const { return name_; }
  TSQLConnPool& Pool() { return *pool_; }

  // For a service that runs on the real clock (a child process): the daily
  // summaries stored as done up to the database server's yesterday, as on a
  // site that runs every day, so that its first pass rebuilds a day or two
  // and not every day since the generated data's day.
  void SummariesDoneUpToYesterday() {
    Exec(
        "UPDATE T_B_SysParam SET fParamValue = to_char(current_date - 1, 'YYYY-MM-DD') "
        "WHERE fParamName IN ('SUM_EMP_DAY', 'SUM_SYS_DAY')");
  }

  // Runs SQL on the clone; a failure fails the test.
  void Exec(const std::string& sql) { ASSERT_TRUE(pool_->SQLExec(sql, false)) << sql; }
  // The first column of the first row as an integer; -1 without a row.
  int64_t Count(const std::string& sql) {
    TResultTable t;
    EXPECT_TRUE(pool_->SQLQuery(sql, t, false)) << sql;
    return t.RecordCount() > 0 ? t.AsInt64(0, 0) : -1;
  }
  std::string Text(const std::string& sql) {
    TResultTable t;
    EXPECT_TRUE(pool_->SQLQuery(sql, t, false)) << sql;
    return t.RecordCount() > 0 ? t.AsString(0, 0) : std::string();
  }

  // The SYS log so far, as (level tag, text) pairs: ("[EMG]", "Step2 ...").
  std::vector<std::pair<std::string, std::string>> SysLines() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& line : sys_.Lines()) {
      const size_t colon = line.find("]:");
      const size_t open = colon == std::string::npos ? std::string::npos : line.rfind('[', colon);
      if (open == std::string::npos) {
        out.emplace_back("", line);
      } else {
        out.emplace_back(line.substr(open, colon + 1 - open), line.substr(colon + 2));
      }
    }
    return out;
  }
  // Only the texts of the SYS log.
  std::vector<std::string> SysTexts() {
    std::vector<std::string> out;
    for (auto& line : SysLines()) out.push_back(std::move(line.second));
    return out;
  }
  int CountSys(const std::string& prefix) {
    int n = 0;
    for (const std::string& t : SysTexts()) n += t.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  TestLog& SqlLog() { return sql_; }

 private:
  std::string name_;
  TestLog sql_{"SQL"};
  TestLog sys_{"SYS", false};
  TDBConfig config_;
  std::unique_ptr<TSQLConnPool> pool_;
  TestProcessObjects objects_;
};

}  // namespace kirv::testing
