// The handles of one history database connection.
#pragma once

#include <sqltypes.h>

struct DbConnection {
    SQLHENV hEnv = nullptr;
    SQLHDBC hDbc = nullptr;
    SQLHSTMT hStmt = nullptr;
    int bConnected = 0;   // result of the last ConnectODBC for this database
    int bCancelSafe = 0;  // the driver's SQLCancel may be called from another thread
};
