// Reader of the [DB%d] sections of SYSTEM.INI.
#include "db/db_config.h"

#include "common/app_paths.h"
#include "common/ini_file.h"
#include "common/text.h"

namespace kirv {

// Every field of config is overwritten, so nothing the caller had set before survives.
bool ReadDBConfig(TDataBaseChannel channel, TDBConfig& config) {
  const TIniFile ini(FindIniFile());
  const std::string section = StrFmt("DB%d", static_cast<int>(channel));
  // A default-constructed configuration supplies the fallback for each key, so changing a default
  // in the struct changes it here too.
  const TDBConfig defaults;
  config.DriverID = ini.ReadString(section, "sType", defaults.DriverID);
  // ConnectionString compares with "MSSQL" exactly; without this step the longer name would miss
  // its SQL Server branch.
  if (config.DriverID == "SQL Server") config.DriverID = "MSSQL";
  config.Server = ini.ReadString(section, "sServer", defaults.Server);
  config.Port = ini.ReadInteger(section, "iPort", defaults.Port);
  config.Database = ini.ReadString(section, "sDataName", defaults.Database);
  config.User_Name = ini.ReadString(section, "sLoginName", defaults.User_Name);
  config.Password = ini.ReadString(section, "sLoginPW", defaults.Password);
  config.MinPoolSize = ini.ReadInteger(section, "iMinPoolSize", defaults.MinPoolSize);
  config.MaxPoolSize = ini.ReadInteger(section, "iMaxPoolSize", defaults.MaxPoolSize);
  config.ConnTimeOut = ini.ReadInteger(section, "iConnTimeOut", defaults.ConnTimeOut);
  config.ExecTimeOut = ini.ReadInteger(section, "iExecTimeOut", defaults.ExecTimeOut);
  // Blanks and case go first, so " Require " is kept as "require", while an unlisted word such as
  // "yes" ends up empty.
  const std::string encrypt = LowerAscii(Trim(ini.ReadString(section, "sEncrypt", defaults.Encrypt)));
  config.Encrypt = encrypt == "request" || encrypt == "require" || encrypt == "off" ? encrypt : std::string();
  return true;
}

}  // namespace kirv
