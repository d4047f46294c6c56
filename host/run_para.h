// Reading the service's own settings from SYSTEM.INI.
#pragma once

#include <string>

#include "common/run_para.h"

namespace kirv {

// Reads `path` into `para`. Logs "读取配置参数-<path>" first; a missing file
// returns False and leaves `para` as it was. Otherwise reads every key with its
// default and check, logs "读取配置参数-OK" and returns True.
bool LoadRunParaFromFile(const std::string& path, TRunPara& para);

}  // namespace kirv
