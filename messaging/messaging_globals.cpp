// Creation and release of GStations, GPullServer and GPubServer.
#include "messaging/messaging_globals.h"

#include <memory>
#include <vector>

#include "common/app_paths.h"
#include "common/ini_file.h"
#include "common/log.h"
#include "common/text.h"

namespace kirv {

// Turns the [ZEROMQ] settings into one station object and two endpoint servers, held in raw global
// pointers that own them. InitStationMessaging parses a single allow list, hands it to both
// servers and sets each server's pointer once that server is configured. FinalStationMessaging
// takes the pointers back and destroys the servers before the stations. Init does nothing while
// any of the three pointers is set.
TStations* GStations = nullptr;
TPullServer* GPullServer = nullptr;
TPubServer* GPubServer = nullptr;

TZeroMQConfig ReadZeroMQConfig(const std::string& ini_path) {
  TIniFile ini(ini_path);
  TZeroMQConfig c;
  c.PortPull = static_cast<uint16_t>(static_cast<uint32_t>(ini.ReadInteger("ZEROMQ", "PortPull", 5558)));
  c.PortPub = static_cast<uint16_t>(static_cast<uint32_t>(ini.ReadInteger("ZEROMQ", "PortPub", 5556)));
  c.AllowFrom = Trim(ini.ReadString("ZEROMQ", "AllowFrom", ""));
  int32_t max = ini.ReadInteger("ZEROMQ", "MaxMsgSize", static_cast<int32_t>(TPullServer::kDefaultMaxMsgSize));
  c.MaxMsgSize = max >= 1 ? max : TPullServer::kDefaultMaxMsgSize;
  int32_t max_sub =
      ini.ReadInteger("ZEROMQ", "MaxSubscribeSize", static_cast<int32_t>(TPubServer::kDefaultMaxSubscribeSize));
  c.MaxSubscribeSize = max_sub >= 1 ? max_sub : TPubServer::kDefaultMaxSubscribeSize;
  const int32_t max_conn = ini.ReadInteger("ZEROMQ", "MaxConnections", TZmqEndpoint::kDefaultMaxConnections);
  c.MaxConnections = max_conn >= 1 ? max_conn : TZmqEndpoint::kDefaultMaxConnections;
  return c;
}

int64_t LargestRelayedFrame(int64_t max_msg_size) { return max_msg_size + 256; }

void InitStationMessaging() {
  if (GStations != nullptr || GPullServer != nullptr || GPubServer != nullptr) return;  // created once per process
  TZeroMQConfig config = ReadZeroMQConfig(FindIniFile());
  std::vector<std::string> rejected;
  TPeerAllowList allow = TPeerAllowList::Parse(config.AllowFrom, &rejected);
  for (const auto& entry : rejected)
    LogTo(GSysLog, StrFmt("ZeroMQ AllowFrom 无效地址 - %s (不接受任何连接)", entry.c_str()));
  if (allow.Empty())
    LogTo(GSysLog, StrFmt("ZeroMQ AllowFrom 未设置 - 任何地址均可连接端口 %d 和 %d", config.PortPull, config.PortPub),
          llWarning);

  GStations = std::make_unique<TStations>().release();
  auto pull = std::make_unique<TPullServer>(config.MaxMsgSize);
  pull->SetPort(config.PortPull);
  pull->SetAllowFrom(allow);
  pull->SetMaxConnections(config.MaxConnections);
  GPullServer = pull.release();
  auto pub = std::make_unique<TPubServer>(config.MaxSubscribeSize, LargestRelayedFrame(config.MaxMsgSize));
  pub->SetPort(config.PortPub);
  pub->SetAllowFrom(allow);
  pub->SetMaxConnections(config.MaxConnections);
  GPubServer = pub.release();
}

void FinalStationMessaging() {
  if (GPullServer != nullptr) {
    // The global is cleared before Stop, so code that tests it finds null during the shutdown,
    // while the local pointer keeps the object alive until the block ends.
    std::unique_ptr<TPullServer> pull(GPullServer);
    GPullServer = nullptr;
    pull->Stop();
  }
  if (GPubServer != nullptr) {
    std::unique_ptr<TPubServer> pub(GPubServer);
    GPubServer = nullptr;
    pub->Stop();
  }
  std::unique_ptr<TStations> stations(GStations);
  GStations = nullptr;
}

}  // namespace kirv
