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

class TZeroMQThread;

// The status line's memory part for `bytes` of resident memory, in MiB.
std::string MemoryStatusText(uint64_t bytes);

class TCnsSumThread;
class TTaskThread;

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
  // Creates the account cache GBusiness and loads its purse code table;
  // False when the creation raised. A cache left by an earlier attempt of
  // the start-up sequence is kept.
  bool InitDBOBJ();
  // Creates the worker threads (the relay paused) and posts the first cache
  // load 3000 ms ahead. False, after "InitThread Err - %s", when a step
  // raised. Threads left by an earlier failed attempt are kept.
  bool InitThread(bool ASub);
  // Terminates, awaits and frees the worker threads: relay, post-processing,
  // task. False, after "DestroyThread Err - %s", when a step raised.
  bool DestroyThread();
  // The communication service is part of the program but the service does
  // not start it: CreateCommService creates nothing, so Active and UnActive
  // find nothing to start or stop unless a deployment creates one.
  bool CreateCommService() { return true; }
  bool ActiveCommService();
  bool UnActiveCommService();
  bool ActiveTaskThread();
  // Switches the relay thread on; False when it does not exist.
  bool ActiveZeroMQThread();
  std::string GetThreadsInfo(const std::string& sSeparator) const;

  TZeroMQThread* ZeroMQThread() const { return FZeroMQThread.get(); }

 private:
  void CreateZeroMQThread();
  void DestroyZeroMQThread();
  std::string ZeroMQThreadInfo() const;
  // Empties GBusiness and frees the cache; called once every thread and
  // job that could use it has ended.
  void FreeBusiness();

  TRunPara FRunPara;
  // The serial POS port: created with the owner, never opened.
  std::unique_ptr<TCOMPos> FCOMPos;
  std::unique_ptr<TCommService> FCommService;
  std::string FFileVer;
  std::unique_ptr<TZeroMQThread> FZeroMQThread;
  std::unique_ptr<class TBusiness> FBusiness;
  std::unique_ptr<TCnsSumThread> FCnsSumThread;
  std::unique_ptr<TTaskThread> FTaskThread;
};

}  // namespace kirv
