// The soak's traffic: accounts, stations, subscriber, database work.
#include "bench/e2e/soak_traffic.h"

#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/e2e/soak_clock.h"

namespace kirv::soak {

namespace {

using namespace std::chrono_literals;

// The key prefix of the run's consumption records.
std::string RecordKeyPrefix(const std::string& run_tag) { return "SOAK-" + run_tag + "-"; }

// The text is joined without escaping, so the station and the account's fields must hold no quotes
// or backslashes. It is built once per number: a send that is tried again still carries the first
// attempt's time in both timestamp fields.
std::string AccountMessage(const std::string& station, const Account& a, int64_t seq) {
  const int64_t now = ServiceClockPlan::NowMs();
  char phone[16];
  // The last eight digits of the number fill the phone number: seq 123 gives 13900000123, eleven
  // characters, and the values repeat after 100 million updates.
  std::snprintf(phone, sizeof phone, "139%08lld", static_cast<long long>(seq % 100000000));
  return "{\"Acc\":{\"PhoneNo\":\"" + std::string(phone) + "\",\"AccountID\":\"" + a.id +
         "\"},\"cmd\":\"ACC_UPDATE\",\"stationid\":\"" + station + "\",\"timestamp\":" + std::to_string(now) +
         ",\"AccountID\":\"" + a.id + "\",\"SerialNo\":\"" + a.serial +
         "\",\"LastUpdateTimestamp\":" + std::to_string(now) + ",\"Rver\":\"" + a.rver +
         "\",\"Seq\":" + std::to_string(seq) + "}";
}

// A station's own sequence of account picks, the same on every run.
class Xorshift {
 public:
  // The seed must not be 0: shifts and XORs of a zero state give zero for ever, and every pick
  // would be the same account.
  explicit Xorshift(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  uint64_t state_;
};

// Tries `text` again after every time-out until it went or the stations stop.
bool SendUntilStopped(PushSocket& push, const std::string& text, Shared& shared) {
  while (!shared.stop_stations) {
    // A send waits up to a second for room, which keeps this loop from spinning and lets the stop
    // flag be noticed soon after a time-out.
    if (push.Send(text)) return true;
    ++shared.send_failures;
  }
  return false;
}

// Sends the next numbered update of `a`; a number that never went is noted
// as unsent, so the subscriber is not blamed for it.
void SendAccountUpdate(PushSocket& push, const std::string& station, const Account& a, Shared& shared) {
  // The atomic increment gives each station thread a number of its own, starting at 0. It is taken
  // before sending, so a number that fails must be written down below or it would look lost.
  const int64_t seq = shared.next_seq++;
  if (SendUntilStopped(push, AccountMessage(station, a, seq), shared)) {
    ++shared.account_sent;
  } else {
    // Several stations can give up at the same moment when the stop flag is set, and they all
    // append to this one list.
    std::lock_guard g(shared.unsent_lock);
    shared.unsent.push_back(seq);
  }
}

// The field "key":"value" of a JSON text, found by plain search (the first
// one: an account section names the same account as the message).
std::string TextMember(const std::string& json, const char* key) {
  // The quotes around the key make it match whole names only, and no space is allowed after the
  // colon. In {"cmd":"ACC_DEL"} the pattern is 7 characters long and found at 1, so the value runs
  // from 8 up to the quote at 15.
  const std::string k = std::string("\"") + key + "\":\"";
  const size_t at = json.find(k);
  if (at == std::string::npos) return "";
  const size_t end = json.find('"', at + k.size());
  return end == std::string::npos ? "" : json.substr(at + k.size(), end - at - k.size());
}

// A station's account update as relayed under topic "00": its number once.
void CountRelayed(const std::string& json, const std::string& station, const std::string& cmd, int stations,
                  Shared& shared, Received& r) {
  // CountFrame has already found "Seq": in this text, so the search cannot fail here; 6 is the
  // length of that pattern, and atoll stops at the first character after the digits.
  const int64_t seq = std::atoll(json.c_str() + json.find("\"Seq\":") + 6);
  const int n = std::atoi(station.c_str());
  // With 25 stations "07" passes, while "7", "00" and "26" count as bad; letters give 0 and fail
  // too. A bad message is still counted as received below.
  if (cmd != "ACC_UPDATE" || station.size() != 2 || n < 1 || n > stations) ++r.relayed_bad;
  if (seq >= 0) {
    // Growing past the number needed avoids a resize per message: 5000 gives 11024 entries. The
    // spare entries are 0, so the vector's size says nothing about how many numbers were given
    // out.
    if (static_cast<size_t>(seq) >= r.seen.size()) r.seen.resize(static_cast<size_t>(seq) * 2 + 1024, 0);
    // The count stops at 255, because a wrap to 0 would make a number received many times look
    // like one never received.
    if (r.seen[static_cast<size_t>(seq)] < 255) ++r.seen[static_cast<size_t>(seq)];
  }
  ++r.relayed;
  ++shared.relayed;
  r.relayed_at.push_back(WallMs());
}

// A message the service published itself (station "00").
// Whether a published text carries a day total other than zero ("fcount_d"
// or "famount_d" of any purse section).
bool HasDayTotal(const std::string& json) {
  for (const char* key : {"\"fcount_d\":", "\"famount_d\":"}) {
    // Searching on from at + 1 visits each purse section, not just the first.
    for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
      size_t v = at + std::char_traits<char>::length(key);
      // The total may be written as a number or as a quoted string; the opening quote is skipped
      // because atof would read 0 from it.
      if (v < json.size() && json[v] == '"') ++v;
      if (std::atof(json.c_str() + v) != 0) return true;
    }
  }
  return false;
}

void CountOwn(const std::string& json, const std::string& cmd, Received& r) {
  if (cmd == "ACC_UPDATE") {
    ++r.own_update;
    r.own_updates.push_back({WallMs(), TextMember(json, "AccountID")});
    if (HasDayTotal(json)) r.day_totals_at.push_back(WallMs());
  } else if (cmd == "ACC_DEL") {
    ++r.own_del;
  } else if (cmd == "CACHE_RELOAD") {
    ++r.own_reload;
    r.reloads_at.push_back(WallMs());
  } else {
    ++r.own_other;
  }
}

// One published frame, "topic json".
void CountFrame(const std::string& frame, int stations, Shared& shared, Received& r) {
  // The topic ends at the first space, so spaces inside the JSON do no harm. A frame without a
  // space gets an empty topic and ends up in other_frames.
  const size_t space = frame.find(' ');
  const std::string topic = frame.substr(0, space == std::string::npos ? 0 : space);
  const std::string json = space == std::string::npos ? frame : frame.substr(space + 1);
  const std::string station = TextMember(json, "stationid");
  const std::string cmd = TextMember(json, "cmd");
  // The sequence number is tested first: it tells a relayed station update from the service's own
  // message, as both come under topic "00".
  if (topic == "00" && json.find("\"Seq\":") != std::string::npos) {
    CountRelayed(json, station, cmd, stations, shared, r);
  } else if (topic == "00" && station == "00") {
    CountOwn(json, cmd, r);
  } else if (topic.size() == 2 && topic != "00" && cmd == "HEARTBEAT") {
    const int n = std::atoi(topic.c_str());
    // This range also keeps the index inside echoes, which has stations + 1 entries. The probes of
    // station "99" land in echo_foreign when the run has fewer stations.
    if (n >= 1 && n <= stations) {
      ++r.echoes[static_cast<size_t>(n)];
    } else {
      ++r.echo_foreign;
    }
  } else {
    ++r.other_frames;
  }
}

// Renames `a` (number `n` of the run's changes); true when the database took it.
bool ChangeAccount(const Database& db, const Account& a, size_t n, Shared& shared, DbWork& work) {
  const std::string sql =
      "UPDATE T_B_Employee SET fName = '浸泡" + std::to_string(n) + "' WHERE fAccountID = '" + a.id + "'";
  // Taken before the query, so a delay measured from this time includes the database's own work
  // and a notice cannot seem to precede its change.
  const int64_t at = WallMs();
  if (!db.Query(kSoakDatabase, sql)) {
    ++work.change_failures;
    return false;
  }
  work.changes.push_back({at, a.id});
  ++shared.changes;
  return true;
}

// Stages a consumption record of `a` under `key` for post-processing; true
// when the database took it.
bool StageRecord(const Database& db, const Account& a, const std::string& key, Shared& shared, DbWork& work) {
  const std::string sql =
      "INSERT INTO T_C_middle_Step1 (fUserCardID, fCreateTime, fRecvTime, fAmount, ffRecKey, fMealID, "
      "fAccountID, fStationID, fPurseCode) VALUES ('" +
      a.serial + "', now() AT TIME ZONE 'Asia/Shanghai', now() AT TIME ZONE 'Asia/Shanghai', 1.5, '" + key +
      "', '2', '" + a.id + "', '01', 1)";
  const int64_t at = WallMs();
  // Only an accepted insert is listed in work.staged; after a failure the caller comes back with
  // the same key.
  if (!db.Query(kSoakDatabase, sql)) {
    ++work.stage_failures;
    return false;
  }
  work.staged.push_back({at, key});
  ++shared.staged;
  return true;
}

}  // namespace

bool ReadRunAccounts(const Database& db, RunAccounts& out) {
  std::string text;
  // The fixed order of the rows makes the split below the same for the same data.
  if (!db.Query(kSoakDatabase,
                "SELECT e.fAccountID, c.fSerialNo, upper(encode(e.rver, 'hex')) FROM T_B_Employee e "
                "JOIN T_B_Cards c ON c.fAccountID = e.fAccountID AND c.fCardTypeID = 1 "
                "WHERE e.fCard_State = 1 ORDER BY e.fAccountID",
                &text)) {
    std::fprintf(stderr, "service_soak: reading the accounts failed\n");
    return false;
  }
  std::string count;
  db.Query(kSoakDatabase, "SELECT count(*) FROM T_B_Employee", &count);
  const int64_t all_accounts = std::atoll(count.c_str());
  for (const auto& row : Rows(text)) {
    if (row.size() != 3) continue;
    // Every fourth accepted row goes to the database side: rows 0, 1 and 2 to the stations, row 3
    // to the database, row 4 to the stations again. Fewer than four rows therefore leave the
    // database side empty.
    Account a{row[0], row[1], row[2]};
    ((out.stations.size() + out.database.size()) % 4 == 3 ? out.database : out.stations).push_back(a);
  }
  // Both sides must have accounts, since the loops pick with a remainder by the list's size.
  if (out.stations.empty() || out.database.empty()) {
    std::fprintf(stderr, "service_soak: no accounts in the database\n");
    return false;
  }
  // 1049 accounts give 10 changes a minute and 30 give 1 instead of 0; ChangerLoop divides by this
  // figure.
  out.changes_per_minute = std::max<int>(1, static_cast<int>(std::lround(all_accounts * 0.01)));
  return true;
}

PushSocket::PushSocket(void* ctx, uint16_t port) : sock_(zmq_socket(ctx, ZMQ_PUSH)) {
  // Without linger, messages still queued are dropped on close, so terminating the context does
  // not wait for a service that is gone.
  int linger = 0, timeout = 1000;
  zmq_setsockopt(sock_, ZMQ_LINGER, &linger, sizeof linger);
  zmq_setsockopt(sock_, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
  zmq_connect(sock_, ("tcp://127.0.0.1:" + std::to_string(port)).c_str());
}

PushSocket::~PushSocket() { zmq_close(sock_); }

// True means that ZeroMQ has queued the message, not that the service has received it.
bool PushSocket::Send(const std::string& text) { return zmq_send(sock_, text.data(), text.size(), 0) >= 0; }

std::string Heartbeat(const std::string& station) {
  return "{\"cmd\":\"HEARTBEAT\",\"stationid\":\"" + station +
         "\",\"timestamp\":" + std::to_string(ServiceClockPlan::NowMs()) + "}";
}

// SubscriberLoop must already be running, as it alone raises shared.frames. The wait is needed
// because a PUB socket drops what it sends before a subscriber has joined. Any frame ends it, not
// just the probe's echo.
void WaitForSubscription(void* ctx, uint16_t pull_port, const Shared& shared) {
  PushSocket probe(ctx, pull_port);
  bool joined = false;
  for (int i = 0; i < 100 && !joined; ++i) {
    probe.Send(Heartbeat("99"));
    std::this_thread::sleep_for(200ms);
    joined = shared.frames > 0;
  }
  if (!joined) std::printf("service_soak: no probe echo within 20 s; going on\n");
}

void StationLoop(void* ctx, int index, double account_rate, uint16_t pull_port, const std::vector<Account>& accounts,
                 Shared& shared, std::vector<int64_t>& heartbeats_out) {
  char id[3];
  std::snprintf(id, sizeof id, "%02d", index);
  const std::string station = id;
  PushSocket push(ctx, pull_port);
  // Each index gives a different seed, and none is 0 for the stations 1 to 99.
  Xorshift random(0x9E3779B97F4A7C15ull * static_cast<uint64_t>(index + 1));
  // Spreads the stations over a second in steps of 40 ms, so that their heartbeats do not come all
  // at once: station 1 starts after 40 ms, station 24 after 960 ms and station 25 at 0 again.
  const auto start = SteadyClock::now() + std::chrono::milliseconds(index * 1000 / 25 % 1000);
  const auto interval =
      account_rate > 0
          ? std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / account_rate))
          : SteadyClock::duration::max();
  auto next_account = start;
  auto next_beat = start;
  int64_t beats = 0;
  while (!shared.stop_stations) {
    const auto due = std::min(next_account, next_beat);
    // A due time already past returns at once, so a station that fell behind catches up without
    // pauses and keeps its average rate.
    std::this_thread::sleep_until(due);
    if (shared.stop_stations) break;
    if (shared.hold_stations) {
      // Nothing is sent while held; the pace starts again afterwards.
      while (shared.hold_stations && !shared.stop_stations) std::this_thread::sleep_for(20ms);
      // Without this reset the sends missed during the hold would follow in one burst and count as
      // late.
      next_account = next_beat = SteadyClock::now();
      continue;
    }
    if (SteadyClock::now() - due > 1s) ++shared.late_sends;
    // On a tie the heartbeat goes first, as it does at the start, when both are due together.
    if (next_beat <= next_account) {
      if (SendUntilStopped(push, Heartbeat(station), shared)) {
        ++beats;
        ++shared.heartbeats_sent;
      }
      next_beat += 1s;
    } else {
      SendAccountUpdate(push, station, accounts[random.Next() % accounts.size()], shared);
      next_account += interval;
    }
  }
  // Each station writes only its own element, so no lock is needed, but the vector must already
  // have room for the index and must not be resized while stations run.
  heartbeats_out[static_cast<size_t>(index)] = beats;
}

void SubscriberLoop(uint16_t pub_port, int stations, Shared& shared, Received& r) {
  // A context of its own lets this thread terminate it at the end without waiting for the
  // stations' sockets.
  void* ctx = zmq_ctx_new();
  void* sub = zmq_socket(ctx, ZMQ_SUB);
  // The high receive limit keeps a slow moment here from causing dropped frames that would look
  // like losses of the service; the 200 ms time-out lets the loop look at its stop flag when
  // nothing arrives.
  int hwm = 1000000, timeout = 200, linger = 0;
  zmq_setsockopt(sub, ZMQ_RCVHWM, &hwm, sizeof hwm);
  zmq_setsockopt(sub, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
  zmq_setsockopt(sub, ZMQ_LINGER, &linger, sizeof linger);
  zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
  zmq_connect(sub, ("tcp://127.0.0.1:" + std::to_string(pub_port)).c_str());
  // Sized before the first frame, since CountFrame indexes it by station number; entry 0 stays
  // unused.
  r.echoes.assign(static_cast<size_t>(stations) + 1, 0);
  zmq_msg_t m;
  zmq_msg_init(&m);
  // Frames still queued when the flag is set are not read, so it should be set only after the last
  // expected ones have had time to arrive.
  while (!shared.stop_subscriber) {
    if (zmq_msg_recv(&m, sub, 0) < 0) continue;
    ++shared.frames;
    CountFrame(std::string(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m)), stations, shared, r);
  }
  zmq_msg_close(&m);
  // The socket has to be closed first: zmq_ctx_term blocks while one is open.
  zmq_close(sub);
  zmq_ctx_term(ctx);
}

void ChangerLoop(const Database& db, const std::vector<Account>& changing, const std::vector<Account>& paying,
                 int per_minute, const std::string& run_tag, Shared& shared, DbWork& work) {
  const auto start = SteadyClock::now();
  // 12 changes a minute give a step of 5 s, with the first change after 2.5 s.
  const auto step = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(60.0 / per_minute));
  auto next_change = start + step / 2;
  size_t next_account = 0;
  int64_t stage_minute = 0;  // the minute whose record is due next
  while (!shared.stop_changer) {
    std::this_thread::sleep_for(100ms);
    const auto now = SteadyClock::now();
    if (now >= next_change) {
      // Moves by whole steps, whether or not the change succeeds: a failed one waits for the next
      // slot, and slots missed during a slow query are made up one per pass.
      next_change += step;
      // The number advances only on success, so a failure repeats the same account and name. With
      // 50 accounts the first one gets the numbers 0, 50 and 100, a new name each time round.
      if (ChangeAccount(db, changing[next_account % changing.size()], next_account, shared, work)) ++next_account;
    }
    const double minutes = std::chrono::duration<double>(now - start).count() / 60.0;
    // Record 0 is due at 20 s and record 1 at 80 s. After an outage the overdue minutes follow one
    // per pass, so no key is left out.
    if (minutes >= static_cast<double>(stage_minute) + 1.0 / 3.0) {
      const Account& a = paying[static_cast<size_t>(stage_minute) % paying.size()];
      if (StageRecord(db, a, RecordKeyPrefix(run_tag) + std::to_string(stage_minute), shared, work)) {
        ++stage_minute;
      } else {
        std::this_thread::sleep_for(2s);
      }
    }
  }
}

std::set<std::string> ReadBooked(const Database& db, const std::string& run_tag) {
  std::set<std::string> booked;
  std::string rows;
  // The dash that ends the prefix keeps run tag 1 from matching the keys of run tag 12. The result
  // is a set, so a key booked twice shows up once.
  if (db.Query(kSoakDatabase,
               "SELECT ffRecKey FROM T_C_ConsRecord WHERE ffRecKey LIKE '" + RecordKeyPrefix(run_tag) + "%'", &rows))
    for (const auto& row : Rows(rows)) booked.insert(row[0]);
  return booked;
}

}  // namespace kirv::soak
