// The service's closing flag as the long cache operations (the full load
// and the minute refresh) read it between accounts. In a unit of its own:
// the application state header and the database pool header cannot yet be
// included together (both define the default database password).
#pragma once

namespace kirv {

// True once the service has begun to close (GClosing).
bool ServiceClosing();

}  // namespace kirv
