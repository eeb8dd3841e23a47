// One ODBC connection of the library, owned: its environment, its connection and the one
// statement that every statement text on it runs on. Not part of the library's interface.
//
// Nothing else holds these handles: whoever runs a statement asks the connection for its
// statement at that moment, so a release, which replaces the statement, leaves no stale copy
// behind. Move-only; the destructor releases whatever is still allocated, recording nothing (an
// owner that wants the failures of its disconnect calls Disconnect first). The driver calls are
// made by the access operations of CAbstraction (view_base/odbc_access.cpp). Exported for the
// tests, which reach a view's connections through their seam.
#pragma once

#include <sqltypes.h>

#include "histview/platform/export.h"
#include "histview/view_base/CAbstraction.h"

class HISTVIEW_API COdbcConnection {
  public:
    COdbcConnection() = default;
    ~COdbcConnection();
    COdbcConnection(COdbcConnection&& other) noexcept;
    COdbcConnection& operator=(COdbcConnection&& other) noexcept;
    COdbcConnection(const COdbcConnection&) = delete;
    COdbcConnection& operator=(const COdbcConnection&) = delete;

    // Connects to the data source (ConnectODBC, or ConnectODBCWithOptions when strOptions is not
    // empty), after releasing what the connection held. 1 when connected; after a failure the
    // handles allocated before the failing step stay until Disconnect or the destructor.
    int Connect(CAbstraction& view, const RWWString& strDsn, const RWWString& strUser,
                const RWWString& strPassword, const RWWString& strOptions);
    // Releases every handle (DisconnectODBC), failures recorded on view; 0 if a release failed.
    int Disconnect(CAbstraction& view);
    // Ends everything the last statement holds in the database and renews the statement
    // (ReleaseSqlStatement); afterwards GetStmtHandle is the new statement, or null when its
    // allocation failed.
    int ReleaseStatement(CAbstraction& view);
    bool HasHandles() const { return m_hEnv != nullptr || m_hDbc != nullptr || m_hStmt != nullptr; }

    // The owned handles, for one call at a time: never kept beyond it.
    SQLHENV GetEnvHandle() const { return m_hEnv; }
    SQLHDBC GetDbcHandle() const { return m_hDbc; }
    SQLHSTMT GetStmtHandle() const { return m_hStmt; }

  private:
    SQLHENV m_hEnv = nullptr;
    SQLHDBC m_hDbc = nullptr;
    SQLHSTMT m_hStmt = nullptr;
};
