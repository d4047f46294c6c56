// The run-time owner as the task tests set it: one whose configuration
// holds a given cache reload hour.
#pragma once

namespace kirv::testing {

// Installs a run-time owner as GAppRun whose RunPara().iCacheReLoadTime is
// `reload_hour`; RemoveAppRun puts back the GAppRun from before.
void InstallAppRun(int reload_hour);
void RemoveAppRun();

}  // namespace kirv::testing
