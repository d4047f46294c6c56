// The run-time owner of the application: the configuration, the worker
// threads and the communication objects, created when the service starts and
// freed when it stops.
#pragma once

#include <atomic>
#include <string>

#include "host/run_para.h"

namespace kirv {

class TAppRunClass {
 public:
  // Version line, SYSTEM.INI, log levels.
  TAppRunClass();
  // Frees what the constructor and the start-up steps created.
  ~TAppRunClass();
  TAppRunClass(const TAppRunClass&) = delete;
  TAppRunClass& operator=(const TAppRunClass&) = delete;

  const TRunPara& RunPara() const { return FRunPara; }
  const std::string& FileVer() const { return FFileVer; }

  // Reads SYSTEM.INI beside the executable into RunPara; True when it was found.
  bool LoadRunPara();
  // The configuration is read by the constructor; this only resets the serial
  // port number, which the service never opens.
  bool InitGlobalParam();
  // The status text: memory, then each worker thread, each piece followed by
  // the separator.
  std::string GetThreadsInfo(const std::string& sSeparator) const;

 private:
  TRunPara FRunPara;
  std::string FFileVer;
};

// The run-time owner while the service runs; empty before and after. Written
// only by the service thread at start and stop, when no other thread of the
// application runs.
extern TAppRunClass* GAppRun;

}  // namespace kirv
