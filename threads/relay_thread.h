// TZeroMQThread, the station message relay: it takes each message a station
// pushes to GPullServer, drops stale ones, records the sender in GStations,
// hands a station's account change to the job pool so the service's own
// cache follows it, and publishes through GPubServer what the stations are
// to receive (the account change under topic "00", a heartbeat's echo under
// its sender's identifier, a reload notice in answer to a manual request).
// Logged copies of messages have their secrets masked (secret_mask.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/line_throttle.h"
#include "messaging/secret_mask.h"
#include "threads/base_thread.h"

namespace kirv {

class THSLog;

class TZeroMQThread : public TBaseThread, public TPauseFlag {
 public:
  // Sleep of a pass while an endpoint object is missing.
  static constexpr int64_t kNoEndpointSleepMs = 2000;
  // Sleep of a pass whose receive found no socket.
  static constexpr int64_t kNoSocketSleepMs = 200;
  // Sleep of a pass whose receive timed out with nothing.
  static constexpr int64_t kIdleSleepMs = 20;
  // Junk identifiers must not grow the station list without bound: only
  // identifiers up to this length are recorded, and only while the list holds
  // fewer than kMaxStations. A message from a station that is not recorded is
  // handled all the same; the list only reports who was heard from.
  static constexpr size_t kMaxStationIDLength = 32;
  static constexpr int kMaxStations = 1024;
  // Most texts a pass leaves queued while further messages wait.
  static constexpr size_t kPublishBatch = 64;
  // At most one "queue full" line per this span, with the count since the last.
  static constexpr std::chrono::milliseconds kRefusedLogSpan{1000};
  // A peer can send frames that are dropped as fast as it likes: each kind
  // of drop line is written at most once per kDropLogSpan, saying how many
  // were left out, and shows at most kDroppedTextLimit bytes of the frame
  // (with its length).
  static constexpr std::chrono::milliseconds kDropLogSpan{1000};
  static constexpr size_t kDroppedTextLimit = 4096;

  // `_Sub` is the initial pause state (the composition root creates the
  // relay paused). The body runs once StartThread has built the object.
  explicit TZeroMQThread(bool _Sub);
  // Pauses, stops the body; texts still queued are dropped with the queue.
  ~TZeroMQThread() override;

  // Texts queued for publication since creation. Any thread.
  int64_t ForwardCount() const { return FForwardCount.load(std::memory_order_relaxed); }
  // Account messages whose cache application the pool refused because too
  // many were waiting already. Any thread.
  int64_t RefusedJobs() const { return FRefusedJobs.load(std::memory_order_relaxed); }

  // The span of the drop lines (kDropLogSpan until set); 0 writes every
  // line, as tests that count the lines of single drops want. Any thread.
  void SetDropLogSpan(std::chrono::milliseconds span) { FDropLogSpanMs.store(span.count(), std::memory_order_relaxed); }

  // Handles one received text (already trimmed): True when it was accepted,
  // with AOut the frame to publish, empty when nothing is to be published.
  // A message that repeats one of kSingleStationMembers is not accepted; the
  // ZeroMQ log says so.
  // Called by the body only; public so that the tests and the fuzz target
  // drive it without sockets.
  bool RelayMessage(const std::string& AMsg, std::string& AOut);

 protected:
  void Execute() override;

 private:
  // One active pass: publish the queue (unless more messages wait and the
  // queue is short), receive and handle one message.
  // False when the pass ends without counting (an accepted message with
  // nothing to publish).
  bool RelayPass();
  void PublishQueue();
  // The way of nearly all the traffic: a station's account message, read
  // and written in one pass without a document. False, having done nothing,
  // for anything that is not a relayed account message; RelayMessage then
  // takes the general way.
  bool RelayAccountMessage(const std::string& AMsg, int64_t now, std::string& AOut);
  // "ZMQ Relay : " and the relayed frame, its secrets masked (FSecretSpans).
  void LogRelayed(const std::string& frame);
  // `head` and the dropped message `msg` (masked, then cut) on `log`, when
  // `throttle` lets a line through.
  void LogDropped(THSLog* log, TLineThrottle& throttle, const std::string& head, const std::string& msg);
  // Lists the sender when new and counts its frame (and heartbeat) with the
  // address of the frame just received.
  void RecordStation(const std::string& station_id, bool heartbeat);
  // The cache's job of an account message: posted at once, or, while the
  // body handles a message (FHoldJobs), held with its frame until the frame
  // has left, so nothing the job publishes overtakes it.
  void PostAccountJob(const std::string& AMsg, std::string_view account_id);
  void PostHeldJob(const std::string& AMsg, bool relayed);

  std::atomic<int64_t> FForwardCount{0};
  std::atomic<int64_t> FRefusedJobs{0};
  std::atomic<int64_t> FDropLogSpanMs{kDropLogSpan.count()};
  // Touched by the body alone: no lock.
  std::deque<std::string> FQueue;
  TLineThrottle FRefusedLog{kRefusedLogSpan};
  TLineThrottle FDuplicateLog{kDropLogSpan};
  TLineThrottle FExpiredLog{kDropLogSpan};
  TLineThrottle FMissingStampLog{kDropLogSpan};
  TLineThrottle FSendFailedLog{kDropLogSpan};
  // Beside each text of FQueue: the account message whose cache job waits
  // for the text to leave (empty message: none), and its account.
  struct THeldJob {
    std::string message;
    std::string account_id;
  };
  std::deque<THeldJob> FQueueJobs;
  bool FHoldJobs = false;
  THeldJob FHeld;
  // Reused from message to message: where the secrets lie in the frame
  // being relayed, and its log line (freed above this size).
  static constexpr size_t kKeptLineCapacity = 64 * 1024;
  std::vector<TSecretSpan> FSecretSpans;
  std::string FLogLine;
  // The received message, and buffers of published frames for the next ones.
  std::string FReceived;
  std::string FPeerAddress;  // the sender of FReceived
  std::vector<std::string> FSpareFrames;
  // The message being handled is parsed in place in FParseText, into
  // memory of FJsonPool (its first block is FJsonBlock); both are reused, so
  // a message costs no allocation for its document.
  static constexpr size_t kJsonBlockSize = 32 * 1024;
  static constexpr size_t kJsonStackCapacity = 16 * 1024;
  std::string FParseText;
  std::unique_ptr<char[]> FJsonBlock = std::make_unique<char[]>(kJsonBlockSize);
  rapidjson::MemoryPoolAllocator<> FJsonPool{FJsonBlock.get(), kJsonBlockSize};
};

}  // namespace kirv
