// Write data sources: a history read from a standby or replica sends its deletes to the primary
// that its configuration entry names. The write connection is made on the first delete that needs
// it, so viewers that never delete hold no connection to the primary.
#include <string.h>

#include <memory>
#include <new>

#include "histview/job_view/CJobAbstraction.h"
#include "histview/outside/Blowfish.h"
#include "histview/outside/ScPlugin.h"

namespace {

// explicit_bzero: a wipe the compiler does not drop as a dead store.
void Wipe(CString& str) {
    std::wstring& s = str.str();
    if (!s.empty())
        explicit_bzero(s.data(), s.size() * sizeof(wchar_t));
    str.Empty();
}

}  // namespace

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
    if (db.hEnv || db.hDbc || db.hStmt)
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
        CString strPassword;
        {
            CString strKey;
            std::unique_ptr<ScPlugin> pPlugin(new (std::nothrow) ScPlugin(TRUE));
            if (!pPlugin || !pPlugin->GetPasswordKey(strKey) ||
                !Blowfish::Decrypt(strKey, source.strStoredPassword, strPassword))
                strPassword = source.strStoredPassword;  // not stored encrypted: used as written
            Wipe(strKey);
        }
        db.bConnected =
            ConnectODBC(db.hEnv, db.hDbc, db.hStmt, source.strDsn, source.strUser, strPassword);
        Wipe(strPassword);
        if (!db.bConnected)
            return 0;
        db.bCancelSafe = IsCancelSafe(db.hDbc);
    }
    hEnv = db.hEnv;
    hDbc = db.hDbc;
    hStmt = db.hStmt;
    return 1;
}
