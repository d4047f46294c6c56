// The post-processing thread of the online consumption records: it feeds the
// records waiting in the two staging tables, 300 at a time in key order, to
// the database's stage procedures (T_C_middle_Step1 to
// UP_InsertOnLineRecord_Step2, T_C_middle_Step2 to UP_InsertOnLineRecord_Step3),
// counts the records a procedure accepted ("0") and logs every other one
// with the whole record as JSON. A record whose own call keeps failing while
// the database answers is set aside so that the records behind it go on
// (see RunStage). It runs from its creation to the shut-down, independently
// of the cache and of the other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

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
    // How often the records set aside are tried again (they are also tried
    // at every start: the list lives in memory only).
    int64_t SetAsideRetryMs = 3600000;
  };

  // The most rows one poll takes from a staging table.
  static constexpr int kBatchSize = 300;
  // A record is set aside once its own call has failed on this many polls
  // in a row while the database answered.
  static constexpr int kSetAsideAfterPolls = 3;
  // At most this many records of a stage are set aside; past it the stage
  // keeps the batch rule, and the query's list of skipped keys stays short.
  static constexpr size_t kMaxSetAside = 1000;

  explicit TCnsSumThread(bool _Sub);
  TCnsSumThread(bool _Sub, const Timing& timing);
  // Stops the body before the members it uses go.
  ~TCnsSumThread() override;

  // One batch of each stage. True when the batch was read and walked (also
  // an empty one); False when the query failed, a procedure call failed (the
  // rest of the batch stays for a later poll) or the batch broke off. A
  // record whose call fails on kSetAsideAfterPolls polls in a row while the
  // database answers is set aside instead: the batch goes on past it and
  // later polls skip it until it is tried again (hourly, and at every start).
  // While it is set aside, the later records of its card and of its account
  // wait behind it (neither called nor counted); other cards go on.
  // _NeedContinue: the batch was full, so more rows are probably waiting.
  bool Step2(bool& _NeedContinue);
  bool Step3(bool& _NeedContinue);

  // Minimum gap in seconds between two polls of a staging table.
  uint16_t Step2Interval() const { return FStep2Interval; }
  uint16_t Step3Interval() const { return FStep3Interval; }

  // Records of both stages set aside now. Any thread (the status text).
  int SetAsideCount() const { return FSetAsideCount.load(std::memory_order_relaxed); }

 protected:
  void Execute() override;

 private:
  // What a stage remembers between polls about records whose calls failed.
  // Used only by the thread that runs the stage (the body, or a test).
  struct SetAside {
    // The record whose own call failed last, and on how many polls in a row.
    std::optional<int64_t> failing_key;
    int failed_polls = 0;
    // Keys skipped by the stage's polls until they are tried again.
    std::set<int64_t> keys;
    // The card and the account of each record set aside (blank ones left
    // out): later records of either wait behind it, so that a card's
    // records are booked in key order.
    std::map<int64_t, std::pair<std::string, std::string>> owners;
    // Service-clock milliseconds of the last retry (at first: creation).
    int64_t retried_at = 0;
  };

  // The batch of either stage; `second` picks Step2's table and texts.
  bool RunStage(bool second, bool& _NeedContinue);
  // After a failed call on the current row: True when the record is now set
  // aside (logged once, with its key and JSON) and the batch may go on;
  // False when the batch rule applies (the database does not answer, the
  // thread is stopping, or the record has not failed often enough yet).
  bool SetAsideFailedRecord(bool second, const TResultTable& rows, int64_t key);
  // Tries the records set aside again once their retry is due.
  void RetrySetAside(bool second);
  // Whether a record of this card or account waits behind one set aside.
  static bool Waits(const SetAside& aside, const std::string& card, const std::string& account);
  // Records of the stage now waiting behind those set aside, as text ("?"
  // when the database does not tell).
  std::string WaitingText(bool second);
  // A successful call of `key` (whatever its result) ends its run of failures.
  void CallRan(bool second, int64_t key);
  SetAside& StageSetAside(bool second) { return second ? FSetAside2 : FSetAside3; }

  const uint16_t FStep2Interval = 10;
  const uint16_t FStep3Interval = 10;
  const Timing FTiming;
  // Service-clock milliseconds of local time at which each table's last
  // poll ended (at first: creation plus the start delay). Body only.
  int64_t FStep2Mark;
  int64_t FStep3Mark;
  SetAside FSetAside2;
  SetAside FSetAside3;
  std::atomic<int> FSetAsideCount{0};
};

}  // namespace kirv
