// Process-wide settings of the SQLite library that the SQLite ODBC driver loads into the process.
// The library links libsqlite3 for this alone: both reach the one shared libsqlite3 of the process,
// so a setting made here is the driver's too. No SQLite connection is opened here.
#include <sqlite3.h>

#include "histview/view_base/CAbstraction.h"

int CAbstraction::DisableSqliteMemoryStatistics() {
    // sqlite3_config answers SQLITE_MISUSE once sqlite3_initialize has run (the first connection
    // of the process does that), and leaves the setting as it was.
    return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK ? 1 : 0;
}
