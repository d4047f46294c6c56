// The application state as the task tests set it: a run-time owner whose
// configuration holds a given cache reload hour, and the closing flag. A
// unit of its own because the application state header and the database
// headers cannot be included into one file.
#pragma once

namespace kirv::testing {

// Installs a run-time owner as GAppRun whose RunPara().iCacheReLoadTime is
// `reload_hour`; RemoveAppRun empties GAppRun again.
void InstallAppRun(int reload_hour);
void RemoveAppRun();
void SetClosing(bool closing);

}  // namespace kirv::testing
