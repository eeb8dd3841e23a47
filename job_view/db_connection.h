// The handles of one history database connection, the configuration entry it connects from, and
// what the view learnt about it at connect.
#pragma once

#include <sqltypes.h>

#include <vector>

#include "histview/platform/strings.h"

// What a connection is made from: a configuration entry, or the default data source. The password
// is kept only in its stored form; each connect decrypts it (reading the key file again) and wipes
// the plain text and the key right after.
struct DbSource {
    CString strDsn;
    CString strUser;
    CString strStoredPassword;
    CString strKeyFile;  // the password key file; empty: the password is used as stored
    int bReadOnly = 0;   // the configuration forbids deletes on this data source
    // The entry allows deletes after it fell back to the default data source
    // (delete_on_fallback = true); kept, like bReadOnly, by the fall-back.
    int bDeleteOnFallback = 0;
    // The entry's data sources in order when it names more than one: a connect tries them in
    // turn and keeps strDsn on the first that answers. Empty or one: strDsn alone.
    std::vector<CString> arrDsns = {};
};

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
    int bReconnect = 0;
    // 1 when the driver reads every statement's whole result into memory (psqlODBC with
    // UseDeclareFetch off, as the data source sets it).
    int bWholeResults = 0;  // lost (or a reconnect failed): the next request connects it again
    // The settings in force on this connection, one "name: value" line each (engine, literal
    // rules, driver options), for a diagnosis; empty when not connected.
    CString strSettings;
    DbSource source;  // the entry of the last connect attempt
    // Not connected yet: source is what the first need connects (1: a configuration entry, which
    // falls back to the default data source if it fails; 2: the default data source itself).
    int nDeferred = 0;
    // 1 when what the configuration names for this database could not be used and source is the
    // default data source instead: the entry's data source failed to connect (strFallbackFrom is
    // that data source), or the configuration file exists but could not be used (strFallbackFrom
    // empty). strFallbackReason says why: the driver's SQLSTATE and message, or the
    // configuration's problem. Set once, where the fall-back is made; a reconnect keeps it.
    int bFellBack = 0;
    CString strFallbackFrom;
    CString strFallbackReason;
};
