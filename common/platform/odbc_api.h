// The driver manager's C interface (sql.h, sqlext.h) for the files that call
// ODBC: Windows' headers need the system's base types declared before them.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>
