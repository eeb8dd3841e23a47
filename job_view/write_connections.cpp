// Write data sources: a history read from a standby or replica sends its deletes to the primary
// that its configuration entry names. The write connection is made on the first delete that needs
// it, so viewers that never delete hold no connection to the primary.
#include <string.h>

#include <memory>
#include <new>

#include "histview/job_view/CJobAbstraction.h"
#include "histview/outside/Blowfish.h"
#include "histview/outside/ScPlugin.h"
#include "job_view/connection_helpers.h"

using histview::detail::HasHandles;
using histview::detail::Wipe;

CJobAbstraction::WriteSource* CJobAbstraction::WriteSourceOf(const DbConnection& db) {
    if (&db == &m_jobDb)
        return &m_jobWrite;
    if (&db == &m_requestDb)
        return &m_requestWrite;
    return nullptr;
}

void CJobAbstraction::RememberWriteSource(const DbConnection& db, const ScPlugin& entry) {
    WriteSource* pSource = WriteSourceOf(db);
    if (!pSource)
        return;
    ForgetWriteSource(*pSource);
    pSource->strDsn = entry.GetDetailWriteDSN();
    if (pSource->strDsn.IsEmpty())
        return;
    pSource->strUser = entry.GetDetailWriteUser();
    pSource->strStoredPassword = entry.GetDetailWritePassword();
}

void CJobAbstraction::ForgetWriteSource(WriteSource& source) {
    DbConnection& db = source.db;
    if (HasHandles(db))
        DisconnectODBC(db.hEnv, db.hDbc, db.hStmt);
    db = DbConnection{};
    source.strDsn.Empty();
    source.strUser.Empty();
    Wipe(source.strStoredPassword);
}

int CJobAbstraction::DeleteHandles(SQLHENV& hEnv, SQLHDBC& hDbc, SQLHSTMT& hStmt) {
    WriteSource& source = m_nMode == JOB_MODE ? m_jobWrite : m_requestWrite;
    if (source.strDsn.IsEmpty()) {
        hEnv = m_hEnv;
        hDbc = m_hDbc;
        hStmt = m_hStmt;
        return 1;
    }
    DbConnection& db = source.db;
    if (!db.bConnected) {
        // A failed attempt is tried again by the next delete: the primary may be back by then.
        if (db.hEnv || db.hDbc || db.hStmt)
            DisconnectODBC(db.hEnv, db.hDbc, db.hStmt);
        CString strKeyFile;
        if (std::unique_ptr<ScPlugin> pPlugin(new (std::nothrow) ScPlugin(TRUE)); pPlugin)
            pPlugin->GetPasswordKeyFile(strKeyFile);  // none: the password is used as stored
        db.source =
            DbSource{source.strDsn, source.strUser, source.strStoredPassword, strKeyFile, 0};
        ConnectOne(db);
        if (!db.bConnected)
            return 0;
    }
    // The statement was quoted for the read connection: a write connection whose engine reads
    // literals by other rules would read it differently.
    const DbConnection& read = m_nMode == JOB_MODE ? m_jobDb : m_requestDb;
    if (read.bBackslashEscapes != db.bBackslashEscapes) {
        SetLastError(L"HY000", L"the write data source " + source.strDsn +
                                   L" reads text literals by other rules than the history's own "
                                   L"data source; nothing was deleted");
        return 0;
    }
    hEnv = db.hEnv;
    hDbc = db.hDbc;
    hStmt = db.hStmt;
    return 1;
}
