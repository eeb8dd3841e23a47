// CJobAbstraction: nothing held in the database between calls.
//
// A read that stops before the end of its result, a one-row aggregate, or a driver's declared
// cursor would otherwise keep a read lock, a snapshot or a transaction until the next statement on
// the connection, and the program that writes the history would wait on the view while it idles.
// So every operation ends its last read by releasing the statement, which replaces the
// connection's statement handle: the DbConnection holds the current one, the caller's copy
// (m_hStmt) is renewed with it, and a fetch request, made afresh for each fetch, copies it then.
#include "job_view/view_impl.h"

DbConnection* CJobAbstraction::Impl::ConnectionOf(SQLHDBC hDbc) {
    if (hDbc == nullptr)
        return nullptr;
    for (DbConnection* pDb : {&m_jobDb, &m_requestDb, &m_appReportDb}) {
        if (pDb->hDbc == hDbc)
            return pDb;
    }
    return nullptr;
}

void CJobAbstraction::Impl::ReleaseStatementOf(SQLHDBC hDbc) {
    DbConnection* pDb = ConnectionOf(hDbc);
    if (pDb == nullptr || pDb->hStmt == nullptr)
        return;
    // The destructor may be cancelling the worker's statement, and SetMode copying the handle,
    // on the caller's thread.
    CMutexLock lock(m_mtxStatementRelease);
    const SQLHSTMT hOld = pDb->hStmt;
    if (m_hNotifiedPageDbc == pDb->hDbc)
        m_hNotifiedPageDbc = nullptr;
    m_view.ReleaseSqlStatement(pDb->hDbc, pDb->hStmt);
    // Without a statement the connection can run nothing: the next request makes it again.
    if (pDb->hStmt == nullptr)
        pDb->bReconnect = 1;
    // An operation from the work-done callback releases the page's statement first, so it reads
    // on the new handle too.
    if (m_hStmt == hOld)
        m_hStmt = pDb->hStmt;
    if (m_hFetchStmt == hOld)
        m_hFetchStmt = nullptr;
    // Another of the view's connections on the same shared one holds the same statement.
    for (DbConnection* pSibling : {&m_jobDb, &m_requestDb, &m_appReportDb}) {
        if (pSibling != pDb && pSibling->hDbc == pDb->hDbc)
            pSibling->hStmt = pDb->hStmt;
    }
}

void CJobAbstraction::Impl::ReleaseAllStatements() {
    for (DbConnection* pDb : {&m_jobDb, &m_requestDb, &m_appReportDb})
        ReleaseStatementOf(pDb->hDbc);
}

void CJobAbstraction::Impl::ReleaseNotifiedPage() {
    SQLHDBC hDbc = nullptr;
    {
        CMutexLock lock(m_mtxStatementRelease);
        hDbc = m_hNotifiedPageDbc;
    }
    if (hDbc != nullptr)
        ReleaseStatementOf(hDbc);  // clears m_hNotifiedPageDbc
    CMutexLock lock(m_mtxStatementRelease);
    m_hNotifiedPageDbc = nullptr;  // also when the connection has no statement left to release
}

void CJobAbstraction::Impl::SyncCurrentStatement() {
    if (m_hDbc == nullptr)
        m_hStmt = nullptr;
    else if (DbConnection* pDb = ConnectionOf(m_hDbc))
        m_hStmt = pDb->hStmt;
}
