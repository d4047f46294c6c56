// The post-processing thread of the online consumption records: it feeds the
// records waiting in the two staging tables, 300 at a time in key order, to
// the database's stage procedures (T_C_middle_Step1 to
// UP_InsertOnLineRecord_Step2, T_C_middle_Step2 to UP_InsertOnLineRecord_Step3),
// counts the records a procedure accepted ("0") and logs every other one
// with the whole record as JSON. It runs from its creation to the shut-down,
// independently of the cache and of the other threads.
#pragma once

#include <cstdint>

#include "threads/base_thread.h"

namespace kirv {

class TResultTable;

class TCnsSumThread : public TBaseThread, public TPauseFlag {
 public:
  // The thread's waits. The service uses the defaults; tests shorten them
  // (and move the service clock) so that nothing waits for real seconds.
  struct Timing {
    int64_t FirstPollDelayMs = 30000;  // added to both marks at start
    int64_t PassDelayMs = 1000;        // sleep after every active pass
    int64_t PausedSleepMs = kPausedSleepMs;
  };

  // The most rows one poll takes from a staging table.
  static constexpr int kBatchSize = 300;

  explicit TCnsSumThread(bool _Sub);
  TCnsSumThread(bool _Sub, const Timing& timing);
  // Stops the body before the members it uses go.
  ~TCnsSumThread() override;

  // One batch of each stage. True when the batch was read and walked (also
  // an empty one); False when the query failed, a procedure call failed (the
  // rest of the batch stays for a later poll) or the batch broke off.
  // _NeedContinue: the batch was full, so more rows are probably waiting.
  bool Step2(bool& _NeedContinue);
  bool Step3(bool& _NeedContinue);

  // Minimum gap in seconds between two polls of a staging table.
  uint16_t Step2Interval() const { return FStep2Interval; }
  uint16_t Step3Interval() const { return FStep3Interval; }

 protected:
  void Execute() override;

 private:
  // The batch of either stage; `second` picks Step2's table and texts.
  bool RunStage(bool second, bool& _NeedContinue);

  const uint16_t FStep2Interval = 10;
  const uint16_t FStep3Interval = 10;
  const Timing FTiming;
  // Service-clock milliseconds of local time at which each table's last
  // poll ended (at first: creation plus the start delay). Body only.
  int64_t FStep2Mark;
  int64_t FStep3Mark;
};

// The failure JSON of one staging row, in the compact form the log line
// carries: the row's columns under their own names, Step2 rows with the two
// trailing flags, Step3 rows without. A column that cannot be read ends the
// object early; `error` then holds the reason and the members so far stay.
std::string StagingRowJson(const TResultTable& rows, bool with_step2_flags, std::string* error);

}  // namespace kirv
