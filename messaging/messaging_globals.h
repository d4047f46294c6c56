// The process-wide objects of station messaging and their creation at
// process start and release at exit. The composition root calls
// InitStationMessaging after the logs, the job pool and the SQL pool exist,
// and FinalStationMessaging in the reverse order at exit.
#pragma once

#include <cstdint>

#include "messaging/stations.h"
#include "messaging/zmq_endpoints.h"

namespace kirv {

// Each is null before init and after final; code tests it before use.
extern TStations* GStations;
extern TPullServer* GPullServer;
extern TPubServer* GPubServer;

// The [ZEROMQ] settings of SYSTEM.INI.
struct TZeroMQConfig {
  uint16_t PortPull = 5558;
  uint16_t PortPub = 5556;
  // Addresses and CIDR ranges admitted on both endpoints; empty admits all.
  std::string AllowFrom;
  // Largest frame the PULL endpoint accepts, in bytes.
  int64_t MaxMsgSize = TPullServer::kDefaultMaxMsgSize;
  // Largest frame (a subscription) the PUB endpoint accepts, in bytes.
  int64_t MaxSubscribeSize = TPubServer::kDefaultMaxSubscribeSize;
  // Connections of unlisted peers each endpoint holds at most.
  int MaxConnections = TZmqEndpoint::kDefaultMaxConnections;
};

// The largest frame the PUB endpoint publishes when the PULL endpoint takes
// frames up to `max_msg_size`: the relay adds its prefix and stamps.
int64_t LargestRelayedFrame(int64_t max_msg_size);

// Reads [ZEROMQ] from the given SYSTEM.INI: "PortPull" and "PortPub" keep
// their low 16 bits, "AllowFrom" as text, "MaxMsgSize", "MaxSubscribeSize"
// and "MaxConnections" (values below 1 give the default).
TZeroMQConfig ReadZeroMQConfig(const std::string& ini_path);

// Creates GStations, GPullServer and GPubServer (nothing bound), with the
// settings of SYSTEM.INI beside the executable (FindIniFile). Writes a
// warning to the system log when AllowFrom is empty, and one for every
// AllowFrom entry that is not an address or range.
void InitStationMessaging();
// Stops and frees GPullServer, then GPubServer, then frees GStations.
void FinalStationMessaging();

}  // namespace kirv
