// Paths beside the executable.
#include "common/app_paths.h"

#include <mutex>

#include "common/platform/files.h"
#include "common/platform/process.h"
#include "common/text.h"

namespace kirv {
namespace {

// Guards g_path_override, which SetAppPathForTests may replace while another thread is reading it.
std::mutex g_path_mutex;
std::string g_path_override;

}  // namespace

std::string TAppPara::AppPath() {
  {
    // The lock is held only for this block and the override is returned as a copy. An empty
    // override falls through to the executable's folder.
    std::lock_guard<std::mutex> lock(g_path_mutex);
    if (!g_path_override.empty()) return g_path_override;
  }
  // Worked out once per process, on the first call that finds no override.
  static const std::string path = [] {
    std::string exe = platform::ExecutablePath();
    const size_t slash = exe.rfind('/');
    // Keeps the slash, so "/srv/a/b" gives "/srv/a/".
    return slash == std::string::npos ? std::string("./") : exe.substr(0, slash + 1);
  }();
  return path;
}

std::string TAppPara::AppName() {
  std::string exe = platform::ExecutablePath();
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? exe : exe.substr(slash + 1);
}

void TAppPara::SetAppPathForTests(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_path_mutex);
  g_path_override = folder;
  // Callers append file names directly, so the trailing slash must be there.
  if (!g_path_override.empty() && g_path_override.back() != '/') g_path_override.push_back('/');
}

std::string FindIniFile() {
  const std::string folder = TAppPara::AppPath();
  const std::string exact = folder + "SYSTEM.INI";
  const std::optional<std::vector<std::string>> names = platform::FolderNames(folder);
  if (!names) return exact;
  std::string found;
  for (const std::string& name : *names) {
    if (SameText(name, "SYSTEM.INI")) {
      found = folder + name;
      // The exact spelling wins over any other; without it, the last matching name listed is
      // taken.
      if (found == exact) break;
    }
  }
  return found.empty() ? exact : found;
}

}  // namespace kirv
