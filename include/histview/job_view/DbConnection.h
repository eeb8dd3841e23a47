// The handles of one history database connection, and what the view learnt about it at connect.
#pragma once

#include <sqltypes.h>

#include "histview/platform/strings.h"

struct DbConnection {
    SQLHENV hEnv = nullptr;
    SQLHDBC hDbc = nullptr;
    SQLHSTMT hStmt = nullptr;
    int bConnected = 0;   // result of the last ConnectODBC for this database
    int bCancelSafe = 0;  // the driver's SQLCancel may be called from another thread
    // 1 when the engine reads a backslash inside a text literal as an escape on this connection
    // (the session setting that stops that could not be made): quoting then doubles backslashes
    // as well as single quotes.
    int bBackslashEscapes = 0;
    // The settings in force on this connection, one "name: value" line each (engine, literal
    // rules, driver options), for a diagnosis; empty when not connected.
    CString strSettings;
};
