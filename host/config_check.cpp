// The table of every setting the service reads and the checks made on it.
#include "host/config_check.h"

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string_view>

#include "common/ini_file.h"
#include "common/log.h"
#include "common/platform/files.h"
#include "common/text.h"

namespace kirv {
namespace {

// What the readers do with a number outside [min, max].
enum class TOutOfRange {
  kNone,        // any number is used as written
  kDefault,     // the default is used
  kNearest,     // the nearer bound is used
  kLow16Bits,   // the low 16 bits are used (the ZeroMQ ports)
  kReloadHour,  // the low byte, then 0 as 1 and past 23 as 23
};

enum class TKind { kText, kInteger, kFraction };

struct TSetting {
  const char* section;
  const char* key;
  TKind kind = TKind::kText;
  int64_t min = 0;
  int64_t max = 0;
  TOutOfRange out_of_range = TOutOfRange::kNone;
};

// The [DB%d] channels the database layer knows.
constexpr const char* kDBChannels[] = {"DB1", "DB2"};

constexpr TSetting kSettings[] = {
    {"DB", "sDBServer"},
    {"DB", "sDBLoginName"},
    {"DB", "sDBLoginPW"},
    {"DB", "sDBDataName"},
    {"DB", "sDBackupPath"},
    {"DB", "iDBTimeOut", TKind::kInteger},
    {"PORT", "iHttpPort", TKind::kInteger},
    {"PORT", "iSockPort", TKind::kInteger},
    {"PORT", "iTimeout", TKind::kInteger},
    {"PORT", "sSignKey"},
    {"PORT", "iMaxLinks", TKind::kInteger, 1, INT32_MAX, TOutOfRange::kDefault},
    {"PORT", "iLinkIdleTimeout", TKind::kInteger, 0, INT32_MAX, TOutOfRange::kDefault},
    {"COM", "sBaudRate"},
    {"COM", "Comport", TKind::kInteger},
    {"OTHER", "iLogLevel", TKind::kInteger, 0, 7, TOutOfRange::kNearest},
    {"OTHER", "iCacheReLoadTime", TKind::kInteger, 1, 23, TOutOfRange::kReloadHour},
    {"OTHER", "iRefreshMode", TKind::kInteger, 0, 1, TOutOfRange::kDefault},
    {"TEST", "DelayScale", TKind::kFraction},
    {"TEST", "HoldThreadFile"},
    {"METRICS", "Port", TKind::kInteger, 0, 65535, TOutOfRange::kDefault},
    {"METRICS", "Bind"},
    {"SERVICE", "DependsOn"},
    {"ZEROMQ", "PortPull", TKind::kInteger, 1, 65535, TOutOfRange::kLow16Bits},
    {"ZEROMQ", "PortPub", TKind::kInteger, 1, 65535, TOutOfRange::kLow16Bits},
    {"ZEROMQ", "AllowFrom"},
    {"ZEROMQ", "MaxMsgSize", TKind::kInteger, 1, INT32_MAX, TOutOfRange::kDefault},
    {"ZEROMQ", "MaxSubscribeSize", TKind::kInteger, 1, INT32_MAX, TOutOfRange::kDefault},
    {"ZEROMQ", "MaxConnections", TKind::kInteger, 1, INT32_MAX, TOutOfRange::kDefault},
};

// The keys of every [DB%d] channel.
constexpr TSetting kChannelSettings[] = {
    {"", "sType"},
    {"", "sServer"},
    {"", "iPort", TKind::kInteger},
    {"", "sDataName"},
    {"", "sLoginName"},
    {"", "sLoginPW"},
    {"", "sEncrypt"},
    {"", "iMinPoolSize", TKind::kInteger},
    {"", "iMaxPoolSize", TKind::kInteger, 1, INT32_MAX, TOutOfRange::kNearest},
    {"", "iConnTimeOut", TKind::kInteger},
    {"", "iExecTimeOut", TKind::kInteger},
};

bool IsChannel(std::string_view section) {
  for (const char* channel : kDBChannels)
    if (SameText(section, channel)) return true;
  return false;
}

bool KnownSection(std::string_view section) {
  if (IsChannel(section)) return true;
  for (const TSetting& s : kSettings)
    if (SameText(section, s.section)) return true;
  return false;
}

const TSetting* FindSetting(std::string_view section, std::string_view key) {
  const bool channel = IsChannel(section);
  auto search = [&](const auto& table) -> const TSetting* {
    for (const TSetting& s : table) {
      if ((channel || SameText(section, s.section)) && SameText(key, s.key)) return &s;
    }
    return nullptr;
  };
  return channel ? search(kChannelSettings) : search(kSettings);
}

// The value the readers use for `value` outside the setting's range.
std::string UsedInstead(const TSetting& s, int32_t value) {
  switch (s.out_of_range) {
    case TOutOfRange::kDefault: return "默认值";
    case TOutOfRange::kNearest: return StrFmt("%lld", static_cast<long long>(value < s.min ? s.min : s.max));
    case TOutOfRange::kLow16Bits: return StrFmt("%u", static_cast<unsigned>(static_cast<uint32_t>(value) & 0xFFFFu));
    case TOutOfRange::kReloadHour: {
      unsigned hour = static_cast<uint32_t>(value) & 0xFFu;
      if (hour == 0) hour = 1;
      if (hour > 23) hour = 23;
      return StrFmt("%u", hour);
    }
    case TOutOfRange::kNone: break;
  }
  return "";
}

void CheckValue(const TSetting& s, const std::string& section, const std::string& key, const std::string& value,
                std::vector<std::string>& out) {
  const std::string where = StrFmt("[%s] %s=%s", section.c_str(), key.c_str(), value.c_str());
  if (s.kind == TKind::kFraction) {
    if (value.empty()) return;
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    if (end == value.c_str() || *end != '\0') {
      out.push_back(StrFmt("配置 %s 不是数字 - 使用默认值", where.c_str()));
    } else if (!(v > 0 && v <= 1)) {
      out.push_back(StrFmt("配置 %s 超出范围 (0, 1] - 使用默认值", where.c_str()));
    }
    return;
  }
  if (s.kind != TKind::kInteger) return;
  const std::optional<int32_t> number = TIniFile::ParseInteger(value);
  if (!number) {
    out.push_back(StrFmt("配置 %s 不是数字 - 使用默认值", where.c_str()));
    return;
  }
  if (s.out_of_range == TOutOfRange::kNone || (*number >= s.min && *number <= s.max)) return;
  out.push_back(StrFmt("配置 %s 超出范围 %lld..%lld - 使用 %s", where.c_str(), static_cast<long long>(s.min),
                       static_cast<long long>(s.max), UsedInstead(s, *number).c_str()));
}

}  // namespace

std::vector<std::string> CheckSystemIni(const std::string& path) {
  std::vector<std::string> out;
  if (!platform::IsRegularFile(path)) {
    out.push_back(StrFmt("配置文件 %s 不存在 - 全部使用默认值", path.c_str()));
    return out;
  }
  const TIniFile ini(path);
  for (const TIniFile::TSkippedLine& line : ini.SkippedLines()) {
    out.push_back(StrFmt("配置 第 %d 行 \"%s\" 未读取 (%s)", line.number, line.text.c_str(), line.reason.c_str()));
  }
  std::string unknown_section;
  for (const TIniFile::TEntry& entry : ini.Entries()) {
    if (!KnownSection(entry.section)) {
      // One line per section, not one per key in it.
      if (!SameText(entry.section, unknown_section))
        out.push_back(StrFmt("配置 未知的节 [%s] - 忽略", entry.section.c_str()));
      unknown_section = entry.section;
      continue;
    }
    if (entry.key.empty()) continue;
    const TSetting* setting = FindSetting(entry.section, entry.key);
    if (setting == nullptr) {
      out.push_back(StrFmt("配置 未知的键 [%s] %s - 忽略", entry.section.c_str(), entry.key.c_str()));
      continue;
    }
    CheckValue(*setting, entry.section, entry.key, ini.ReadString(entry.section, entry.key, ""), out);
  }
  return out;
}

std::vector<TSettingName> KnownSystemIniKeys() {
  std::vector<TSettingName> names;
  for (const TSetting& s : kSettings) names.push_back({s.section, s.key});
  for (const TSetting& s : kChannelSettings) names.push_back({kDBChannels[0], s.key});
  return names;
}

size_t LogSystemIniMistakes(const std::string& path) {
  const std::vector<std::string> lines = CheckSystemIni(path);
  for (const std::string& line : lines) LogTo(GSysLog, line, llWarning);
  return lines.size();
}

}  // namespace kirv
