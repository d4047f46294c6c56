// The run-time owner of the application: the configuration, the worker
// threads and the communication objects, created when the service starts and
// freed when it stops.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/app_state.h"
#include "comm/com_pos.h"
#include "comm/comm_service.h"
#include "host/run_para.h"

namespace kirv {

class TAppRunClass : public TAppRunBase {
 public:
  // Version line, SYSTEM.INI, log levels.
  TAppRunClass();
  // Frees what the constructor and the start-up steps created.
  ~TAppRunClass() override;
  TAppRunClass(const TAppRunClass&) = delete;
  TAppRunClass& operator=(const TAppRunClass&) = delete;

  const TRunPara& RunPara() const override { return FRunPara; }
  const std::string& FileVer() const { return FFileVer; }
  TCOMPos* COMPos() const { return FCOMPos.get(); }
  TCommService* CommService() const { return FCommService.get(); }

  // Reads SYSTEM.INI beside the executable into RunPara; True when it was found.
  bool LoadRunPara();
  // The configuration is read by the constructor; this only resets the serial
  // port number, which the service never opens.
  bool InitGlobalParam();
  // The communication service is part of the program but the service does
  // not start it: CreateCommService creates nothing, so Active and UnActive
  // find nothing to start or stop unless a deployment creates one.
  bool CreateCommService() { return true; }
  bool ActiveCommService();
  bool UnActiveCommService();
  bool ActiveTaskThread() override;
  bool ActiveZeroMQThread() override;
  std::string GetThreadsInfo(const std::string& sSeparator) const override;

 private:
  TRunPara FRunPara;
  // The serial POS port: created with the owner, never opened.
  std::unique_ptr<TCOMPos> FCOMPos;
  std::unique_ptr<TCommService> FCommService;
  std::string FFileVer;
};

}  // namespace kirv
