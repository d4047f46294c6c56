// The relay thread's body and its message routine.
#include "threads/relay_thread.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <utility>

#include "cache/business.h"
#include "common/figures.h"
#include "common/job_pool.h"
#include "common/log.h"
#include "common/platform/process.h"
#include "common/pub_func.h"
#include "common/text.h"
#include "messaging/message_json.h"
#include "messaging/message_json_writer.h"
#include "messaging/relay_rewrite.h"
#include "messaging/messaging_globals.h"
#include "messaging/secret_mask.h"
#include "messaging/station_messages.h"
#include "threads/background_jobs.h"

namespace kirv {
namespace {

bool IsAccountCommand(std::string_view cmd) { return cmd == "ACC_UPDATE" || cmd == "ACC_ADD" || cmd == "ACC_ADDFK"; }

// Length in the UTF-16 code units the stations count in: one per character,
// two for a character outside the basic plane.
size_t StationIDLength(std::string_view id) {
  size_t units = 0;
  for (unsigned char c : id) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// A buffer kept from message to message is let go of on leaving the scope
// once a rare large message has grown it past `limit`.
struct TKeptBufferRelease {
  std::string& text;
  size_t limit;
  ~TKeptBufferRelease() {
    if (text.capacity() > limit) std::string().swap(text);
  }
};

// Whether a line at llMessage reaches `log`: a 1.5 KB line is not built for
// a log that would drop it.
bool Records(const THSLog* log) { return log != nullptr && log->Level() >= llMessage; }

}  // namespace

TZeroMQThread::TZeroMQThread(bool _Sub) : TBaseThread(_Sub), TPauseFlag(_Sub) { WatchAs(TWatchedThread::Relay); }

TZeroMQThread::~TZeroMQThread() {
  Pause();
  // The body uses the queue: it must have ended before the members go.
  StopBody();
}

void TZeroMQThread::Execute() {
  platform::SetCurrentThreadName("zmq-relay");
  while (!Terminated()) {
    NotePaused(Paused());
    if (Paused()) {
      Sleep(kPausedSleepMs);
      continue;
    }
    if (GPullServer == nullptr || GPubServer == nullptr) {
      Sleep(kNoEndpointSleepMs);
      continue;
    }
    bool counts = false;
    // A pass that raised is not stamped: the next one starts at once.
    if (!RunTask("TZeroMQThread.Execute", [&] { counts = RelayPass(); })) continue;
    if (counts) {
      PassDone();
    } else {
      NoteProgress();
    }
  }
}

bool TZeroMQThread::RelayPass() {
  // What the previous messages produced leaves before the next receive, so
  // relayed messages keep their order of arrival. While more messages wait
  // already, up to kPublishBatch texts gather first and leave together:
  // the socket's I/O thread then wakes once for them instead of once each.
  if (FQueue.size() >= kPublishBatch || !GPullServer->HasWaiting()) PublishQueue();

  // The receive buffer is kept from message to message.
  const TKeptBufferRelease received_release{FReceived, kKeptLineCapacity};
  if (!GPullServer->ReceiveString(FReceived, FPeerAddress)) {
    Sleep(kNoSocketSleepMs);
    return true;
  }
  // A receive that timed out returns nothing: that is no frame.
  if (!FReceived.empty()) FigureAdd(TFigure::FramesReceived);
  // A station's message has nothing to trim: it is taken as it is, not copied.
  const bool trimmed = !FReceived.empty() && static_cast<unsigned char>(FReceived.front()) > ' ' &&
                       static_cast<unsigned char>(FReceived.back()) > ' ';
  std::string untrimmed;
  if (!trimmed) untrimmed = Trim(FReceived);
  const std::string& msg = trimmed ? FReceived : untrimmed;
  if (msg.empty()) {
    Sleep(kIdleSleepMs);
    return true;
  }
  // The frame is written into a buffer a published frame left behind.
  std::string out;
  if (!FSpareFrames.empty()) {
    out = std::move(FSpareFrames.back());
    FSpareFrames.pop_back();
  }
  // The cache's job of the message waits until its frame has left.
  FHoldJobs = true;
  FHeld = {};
  const bool relayed = RelayMessage(msg, out);
  FHoldJobs = false;
  THeldJob held = std::move(FHeld);
  FHeld = {};
  if (relayed && !out.empty()) {
    FForwardCount.fetch_add(1, std::memory_order_relaxed);
    FigureAdd(TFigure::FramesRelayed);
    FQueue.push_back(std::move(out));
    FQueueJobs.push_back(std::move(held));
    return true;
  }
  // Nothing to publish before it.
  if (!held.message.empty()) PostHeldJob(held.message, false);
  return !relayed || !out.empty();
}

void TZeroMQThread::PublishQueue() {
  while (!FQueue.empty()) {
    std::string text = std::move(FQueue.front());
    FQueue.pop_front();
    THeldJob job;
    if (!FQueueJobs.empty()) {
      job = std::move(FQueueJobs.front());
      FQueueJobs.pop_front();
    }
    // A text that could not be sent is not queued again.
    const auto send = [&] {
      if (!GPubServer->SendString(text) && Records(GZmqLog))
        LogDropped(GZmqLog, FSendFailedLog, "ZMQ Relay Err : ", text);
    };
    if (job.message.empty()) {
      send();
    } else {
      // The cache applies the message before anything of its own it
      // publishes for the account after this frame; its job is posted only
      // now that the frame has left.
      TBusiness* business = GBusiness;
      const bool queued = business != nullptr && !job.account_id.empty();
      if (queued) {
        business->RelayStationMessage(job.account_id, job.message, send);
      } else {
        send();
      }
      PostHeldJob(job.message, queued);
    }
    if (FSpareFrames.size() < kPublishBatch && text.capacity() <= kKeptLineCapacity) {
      text.clear();
      FSpareFrames.push_back(std::move(text));
    }
  }
}

bool TZeroMQThread::RelayMessage(const std::string& AMsg, std::string& AOut) {
  AOut.clear();
  if (AMsg.empty()) return false;
  const int64_t now = GetTimestampMs();
  // Only a text that names an account command can be one; others (the
  // heartbeats) go the general way at once, parsed once. (The mark starts
  // with a letter the message has few of: the search skips from one to the
  // next.)
  static constexpr std::string_view kAccountCommandMark = "ACC_";
  if (std::string_view(AMsg).find(kAccountCommandMark) != std::string_view::npos &&
      RelayAccountMessage(AMsg, now, AOut)) {
    return true;
  }

  // The document lives in FJsonPool, whose memory is given back for the
  // next message once the document is gone.
  struct PoolReset {
    rapidjson::MemoryPoolAllocator<>& pool;
    ~PoolReset() { pool.Clear(); }
  } pool_reset{FJsonPool};
  const TKeptBufferRelease text_release{FParseText, kKeptLineCapacity};
  JsonDocument doc(&FJsonPool, kJsonStackCapacity);
  FParseText.assign(AMsg);
  if (!ParseJsonInPlace(FParseText, doc)) {
    FigureAdd(TFigure::DroppedUnreadable);
    return false;
  }
  if (const std::string_view repeated = RepeatedSingleMember(doc); !repeated.empty()) {
    FigureAdd(TFigure::DroppedDuplicateMember);
    if (Records(GZmqLog))
      LogDropped(GZmqLog, FDuplicateLog, "[ZeroMQ消息成员重复] 丢弃 - \"" + std::string(repeated) + "\" - ", AMsg);
    return false;
  }
  if (!WithinAgeLimit(doc, now)) {
    FigureAdd(TFigure::DroppedExpired);
    if (Records(GZmqLog)) LogDropped(GZmqLog, FExpiredLog, "[ZeroMQ消息过期] 丢弃 - ", AMsg);
    return false;
  }
  std::string station_id;
  if (!ReadText(doc, "stationid", station_id) || station_id.empty()) {
    FigureAdd(TFigure::DroppedUnreadable);
    return false;
  }
  std::string cmd;
  ReadText(doc, "cmd", cmd);
  RecordStation(station_id, cmd == "HEARTBEAT");
  if (IsAccountCommand(cmd)) {
    // Every station stamps its account messages; one without the stamp
    // cannot be ordered against the cache and is neither relayed nor applied.
    if (FindMember(doc, "LastUpdateTimestamp") == nullptr) {
      FigureAdd(TFigure::DroppedMissingStamp);
      LogDropped(GSysLog, FMissingStampLog, "TZeroMQThread.Execute Err - 账户消息缺少 LastUpdateTimestamp, 丢弃 - ",
                 AMsg);
      return false;
    }
    const int64_t timestamp = GetTimestampMs();
    const int64_t last_update_timestamp = GetTimestampMs();
    AOut = BuildRelayedAccountFrame(doc, timestamp, last_update_timestamp, FSecretSpans);
    // "00" is the service itself; other lengths are not stations whose
    // changes the cache follows.
    if (StationIDLength(station_id) == 2 && station_id != kServiceStationID) {
      std::string account_id;
      ReadText(doc, "AccountID", account_id);
      PostAccountJob(AMsg, account_id);
    }
    LogRelayed(AOut);
  } else if (cmd == "HEARTBEAT") {
    // The echo's topic is the sender's identifier; one with a blank or a
    // control character in it would end the topic early and reach another
    // station's subscription with a frame it cannot read.
    if (IsTopicWord(station_id)) {
      AOut = BuildHeartbeatEchoFrame(doc, station_id, GetTimestampMs());
      FigureAdd(TFigure::HeartbeatsEchoed);
    }
  } else if (cmd == "CACHE_RELOAD_BYHAND") {
    AOut = MakePubFrame(kServiceStationID, BuildCacheReloadJson(GetTimestampMs()));
  }
  return true;
}

bool TZeroMQThread::RelayAccountMessage(const std::string& AMsg, int64_t now, std::string& AOut) {
  // The stamps are read before the pass that writes them in.
  const int64_t timestamp = GetTimestampMs();
  const int64_t last_update_timestamp = GetTimestampMs();
  // Every member that may occur once is read: the tests below use four of
  // them, and a repeated one sends the message the general way.
  TRelayReads reads;
  const TReadMember& timestamp_read = reads.Timestamp();
  const TReadMember& station_read = reads.StationID();
  const TReadMember& cmd_read = reads.Cmd();
  const TReadMember& last_update_read = reads.LastUpdateTimestamp();
  // Written straight into AOut (whose buffer is kept), emptied again when
  // the message is not relayed this way.
  struct FrameRelease {
    std::string& frame;
    bool keep = false;
    ~FrameRelease() {
      if (!keep) frame.clear();
    }
  } frame_release{AOut};
  std::string& frame = AOut;
  frame.reserve(AMsg.size() + 64);
  frame.append(kServiceStationID);
  frame.push_back(' ');
  // The values read point into FParseText: it is let go of only at the end.
  const TKeptBufferRelease text_release{FParseText, kKeptLineCapacity};
  FParseText.assign(AMsg);
  if (!RewriteRelayedMessage(FParseText, {timestamp, last_update_timestamp}, FSecretSpans, reads, frame)) return false;
  // A repeated member: the general way drops the message with its log line.
  if (reads.Repeated()) return false;

  // The tests of the general way, on the values read.
  int64_t stamp = 0;
  if (!timestamp_read.found || !JsonAsInt64(timestamp_read.value, stamp)) stamp = 0;
  if (!WithinAgeLimit(stamp, now)) return false;
  std::string station_id;
  if (!station_read.found || !JsonAsText(station_read.value, station_id) || station_id.empty()) return false;
  std::string cmd;
  if (cmd_read.found) JsonAsText(cmd_read.value, cmd);
  if (!IsAccountCommand(cmd) || !last_update_read.found) return false;

  RecordStation(station_id, false);
  frame_release.keep = true;
  if (StationIDLength(station_id) == 2 && station_id != kServiceStationID) {
    std::string account_id;
    const TReadMember& account_read = reads.All()[SingleMemberIndex("AccountID")];
    if (account_read.found) JsonAsText(account_read.value, account_id);
    PostAccountJob(AMsg, account_id);
  }
  LogRelayed(AOut);
  return true;
}

void TZeroMQThread::LogRelayed(const std::string& frame) {
  if (!Records(GZmqLog)) return;
  // The log copy is the published frame with its secrets masked, made from
  // the spans the writer noted; the line's buffer is kept.
  const TKeptBufferRelease line_release{FLogLine, kKeptLineCapacity};
  FLogLine.assign("ZMQ Relay : ");
  AppendMaskedCopy(FLogLine, frame, FSecretSpans);
  GZmqLog->AddLog(FLogLine);
}

void TZeroMQThread::RecordStation(const std::string& station_id, bool heartbeat) {
  if (GStations == nullptr) return;
  // Unix time on the service clock, as every figure: not the stations'
  // protocol clock, which runs in their zone.
  GStations->Heard(station_id, FPeerAddress, FigureNowMs(), heartbeat, kMaxStationIDLength,
                   static_cast<int>(kMaxStations));
}

void TZeroMQThread::PostAccountJob(const std::string& AMsg, std::string_view account_id) {
  if (FHoldJobs) {
    FHeld = {AMsg, std::string(account_id)};
    return;
  }
  PostHeldJob(AMsg, false);
}

void TZeroMQThread::PostHeldJob(const std::string& AMsg, bool relayed) {
  // The job gets the text as the station sent it, before the relay's stamps.
  if (PostUpdateCacheFromZMQ(AMsg, relayed) != kJobRefusedFull) return;
  // The pool holds as many waiting applications as it may: this one is not
  // applied. The stations still get the message; the service's cache takes
  // the change with the minute refresh from the database.
  FRefusedJobs.fetch_add(1, std::memory_order_relaxed);
  FigureAdd(TFigure::StationJobsRefused);
  uint64_t left_out = 0;
  if (!FRefusedLog.Pass(std::chrono::steady_clock::now(), left_out)) return;
  LogTo(GSysLog, StrFmt("投递 账户缓存更新 DoUpdateCacheFromZMQ - 待处理已满(%zu) 丢弃 %llu 条 - ",
                        kUpdateCacheFromZMQMaxPending, static_cast<unsigned long long>(left_out + 1)) +
                     CutForLog(MaskSecretsForLog(AMsg), kDroppedTextLimit));
}

void TZeroMQThread::LogDropped(THSLog* log, TLineThrottle& throttle, const std::string& head, const std::string& msg) {
  if (log == nullptr) return;
  uint64_t left_out = 0;
  throttle.SetSpan(std::chrono::milliseconds(FDropLogSpanMs.load(std::memory_order_relaxed)));
  if (!throttle.Pass(std::chrono::steady_clock::now(), left_out)) return;
  // Masked whole first: a cut through a secret must not leave part of it.
  LogTo(log, head + CutForLog(MaskSecretsForLog(msg), kDroppedTextLimit) + LeftOutSuffix(left_out));
}

}  // namespace kirv
