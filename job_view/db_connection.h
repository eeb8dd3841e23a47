// One history database connection: the configuration entry it connects from, and the link
// (owned handles and what the view learnt about it at connect) it uses.
#pragma once

#include <sqltypes.h>

#include <atomic>
#include <vector>

#include "histview/platform/strings.h"
#include "view_base/odbc_connection.h"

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

// An int flag that one thread may set while others read it; copied and moved by value.
class SharedFlag {
  public:
    SharedFlag() = default;
    SharedFlag(const SharedFlag& other) : m_n(other.m_n.load(std::memory_order_relaxed)) {}
    SharedFlag& operator=(const SharedFlag& other) {
        m_n.store(other.m_n.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    SharedFlag& operator=(int n) {
        m_n.store(n, std::memory_order_relaxed);
        return *this;
    }
    operator int() const { return m_n.load(std::memory_order_relaxed); }

  private:
    std::atomic<int> m_n{0};
};

// What a connection is: its handles, owned, and what the view learnt about it at connect. A view's
// own connection holds its link; the link of a shared connection is the process registry's, used
// by the views that share it in turn, each under the connection's lock (shared_connections.cpp).
struct DbLink {
    COdbcConnection odbc;
    // The result of the last connect of this link. Like bBackslashEscapes, read by a view outside
    // a shared link's lock (after its own connect, by the deferred connect's fall-back).
    SharedFlag bConnected;
    int bCancelSafe = 0;  // the driver's SQLCancel may be called from another thread
    // 1 when the engine reads a backslash inside a text literal as an escape on this connection
    // (the session setting that stops that could not be made): quoting then doubles backslashes
    // as well as single quotes. Quoting reads it outside the shared connection's lock, while
    // another view sharing the link may connect it again.
    SharedFlag bBackslashEscapes;
    int bReconnect = 0;  // lost (or a reconnect failed): the next request connects it again
    // 1 when the driver reads every statement's whole result into memory (psqlODBC with
    // UseDeclareFetch off, as the data source sets it).
    int bWholeResults = 0;
    // The settings in force on this connection, one "name: value" line each (engine, literal
    // rules, driver options), for a diagnosis; empty when not connected.
    CString strSettings;
};

// One database of a view: where it connects from, and the link it uses.
struct DbConnection {
    // The link in use: the view's own, or a shared connection's (pShared) while the view has
    // joined it. Requests, targets and notifications refer to the DbConnection, never to the
    // handles, so a statement renewed on the link is the one every later use finds.
    DbLink& Link() { return pShared != nullptr ? *pShared : own; }
    const DbLink& Link() const { return pShared != nullptr ? *pShared : own; }
    SQLHENV Env() const { return Link().odbc.GetEnvHandle(); }
    SQLHDBC Dbc() const { return Link().odbc.GetDbcHandle(); }
    SQLHSTMT Stmt() const { return Link().odbc.GetStmtHandle(); }

    DbLink own;
    DbLink* pShared = nullptr;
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
