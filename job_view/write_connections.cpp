// Write data sources: a history read from a standby or replica sends its deletes to the primary
// that its configuration entry names. The write connection is made on the first delete that needs
// it, so viewers that never delete hold no connection to the primary.
#include <string.h>

#include <memory>
#include <new>

#include "histview/outside/Blowfish.h"
#include "histview/outside/ScPlugin.h"
#include "job_view/connection_helpers.h"
#include "job_view/view_impl.h"

using histview::detail::Wipe;

CJobAbstraction::Impl::WriteSource* CJobAbstraction::Impl::WriteSourceOf(const DbConnection& db) {
    if (&db == &m_jobDb)
        return &m_jobWrite;
    if (&db == &m_requestDb)
        return &m_requestWrite;
    return nullptr;
}

void CJobAbstraction::Impl::RememberWriteSource(const DbConnection& db, const ScPlugin& entry) {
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

void CJobAbstraction::Impl::ForgetWriteSource(WriteSource& source) {
    DbConnection& db = source.db;
    if (db.own.odbc.HasHandles())
        db.own.odbc.Disconnect(m_view);
    db = DbConnection{};
    source.strDsn.Empty();
    source.strUser.Empty();
    Wipe(source.strStoredPassword);
}

DbConnection* CJobAbstraction::Impl::DeleteConnection(DbConnection& read) {
    WriteSource* pWrite = &read == &m_appReportDb ? &m_reportWrite : WriteSourceOf(read);
    if (pWrite == nullptr)
        return &read;
    const bool bConfigured = !pWrite->strDsn.IsEmpty();
    // A delete's transaction on a shared connection would hold every sharing view's reads.
    const std::shared_ptr<SharedConnection>* pSlot = SharedSlot(read);
    if (!bConfigured && !(pSlot && *pSlot))
        return &read;
    DbConnection& db = pWrite->db;
    if (!db.Link().bConnected) {
        // A failed attempt is tried again by the next delete: the primary may be back by then.
        if (db.own.odbc.HasHandles())
            db.own.odbc.Disconnect(m_view);
        if (bConfigured) {
            CString strKeyFile;
            if (std::unique_ptr<ScPlugin> pPlugin(new (std::nothrow) ScPlugin(TRUE)); pPlugin)
                pPlugin->GetPasswordKeyFile(strKeyFile);  // none: the password is used as stored
            db.source =
                DbSource{pWrite->strDsn, pWrite->strUser, pWrite->strStoredPassword, strKeyFile, 0};
        } else {
            db.source = read.source;  // the login the shared connection was made with
        }
        ConnectOne(db);
        if (!db.Link().bConnected)
            return nullptr;
    }
    return &db;
}

DbConnection* CJobAbstraction::Impl::DeleteTarget() {
    DbConnection& read = ModeDb(m_nMode);
    DbConnection* pDb = DeleteConnection(read);
    if (pDb == nullptr || pDb == &read)
        return pDb;
    // The statement was quoted for the read connection: a write connection whose engine reads
    // literals by other rules would read it differently.
    if (read.Link().bBackslashEscapes != pDb->Link().bBackslashEscapes) {
        m_view.SetLastError(L"HY000",
                            L"the write data source " + pDb->source.strDsn +
                                L" reads text literals by other rules than the history's own "
                                L"data source; nothing was deleted");
        return nullptr;
    }
    return pDb;
}
