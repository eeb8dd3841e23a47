// CJobAbstraction: construction and destruction, the two modes, and the hand-over of page requests
// from the caller's thread to the one worker thread.
//
// The events are the only hand-over. When SetRecords accepts a request it copies what the fetch
// needs (mode, handles, column list, filters) into m_fetch, and the worker reads only those copies
// through the Cur* accessors, so the caller may change its own settings while a fetch runs. The
// worker is never terminated: a stop is seen before each statement and each row, and a statement
// still running after 1000 ms is cancelled where the driver allows it from another thread.
#include "histview/job_view/CJobAbstraction.h"

#include <cstdint>

namespace {

constexpr DWORD kIdleWaitMs = 1000;
constexpr DWORD kExitWaitMs = 1000;

}  // namespace

CJobAbstraction::CJobAbstraction()
    : m_nMode(JOB_MODE),
      m_nTopIndex(-1),
      m_nTotalRecords(0),
      m_nMinJobNum(0),
      m_nMaxJobNum(0),
      m_bRefreshOnTop(1),
      m_pJobFilter(nullptr),
      m_pReqFilter(nullptr),
      m_bColumnsChanged(1),
      m_dwWorkerThreadId(0),
      m_nRequestedTop(-1),
      m_nRequestedCount(0),
      m_hEnv(nullptr),
      m_hDbc(nullptr),
      m_hStmt(nullptr),
      m_nSelectionState(0),
      m_pMsgCodeTranslator(nullptr) {
    // The four events are members, created first in their declaration order.
    m_jobDb = DbConnection{};
    m_requestDb = DbConnection{};
    m_appReportDb = DbConnection{};
    m_pJobFilter = new JobFilter;
    m_pReqFilter = new ReqFilter;
    m_pMsgCodeTranslator = new CMsgCodeTranslator;
    ConnectDb();
    m_hEnv = m_jobDb.hEnv;
    m_hDbc = m_jobDb.hDbc;
    m_hStmt = m_jobDb.hStmt;
    // Started whatever the connections achieved: a view without them answers each fetch (1, 0).
    SpawnWorkerThread();
}

CJobAbstraction::~CJobAbstraction() {
    if (m_hWorkerThread.IsStarted()) {
        DWORD dwExitCode = 0;
        if (m_hWorkerThread.GetExitCodeThread(dwExitCode) && dwExitCode == STILL_ACTIVE) {
            m_hStopEvent.SetEvent();
            m_hStartWorkEvent.SetEvent();
            if (WaitForSingleObject(m_hExitedEvent, kExitWaitMs) != WAIT_OBJECT_0) {
                // Still inside a database call. m_fetch's mode and flag are written only here on
                // this thread, and the DbConnection handles only by ConnectDb/DisconnectDb, so
                // reading them races nothing the worker writes.
                const DbConnection& db = m_fetch.nMode == JOB_MODE ? m_jobDb : m_requestDb;
                if (m_fetch.bCancelSafe)
                    CancelSql(db.hStmt);
            }
        }
        // A driver that cannot be cancelled still returns within one call: the fill tests the
        // stop event before each statement and each row.
        m_hWorkerThread.Join();
    }
    DisconnectDb();
    delete m_pJobFilter;
    m_pJobFilter = nullptr;
    delete m_pReqFilter;
    m_pReqFilter = nullptr;
    m_arrUIntSelection.RemoveAll();
    m_arrStringSelection.RemoveAll();
    m_arrTimestampCols.RemoveAll();
    delete m_pMsgCodeTranslator;
    m_pMsgCodeTranslator = nullptr;
    // ~CAbstraction deletes the records still in view.
}

void CJobAbstraction::SpawnWorkerThread() {
    if (m_hWorkerThread.IsStarted())
        return;
    if (m_hWorkerThread.Start([this] { return WorkerProc(this); }))
        m_dwWorkerThreadId = m_hWorkerThread.GetThreadId();
}

DWORD CJobAbstraction::WorkerProc(CJobAbstraction* pView) {
    if (pView == nullptr)
        return 1;
    for (;;) {
        if (WaitForSingleObject(pView->m_hStartWorkEvent, INFINITE) != WAIT_OBJECT_0)
            break;
        if (pView->m_hStopEvent.IsSignalled())
            break;
        const int bKeepRunning = pView->GetDataFromDb();
        pView->m_hWorkIdleEvent.SetEvent();
        if (!bKeepRunning)
            break;
    }
    pView->m_hExitedEvent.SetEvent();
    return 0;
}

bool CJobAbstraction::OnWorkerThread() const {
    return m_dwWorkerThreadId != 0 && GetCurrentThreadId() == m_dwWorkerThreadId;
}

bool CJobAbstraction::WaitForIdle() {
    if (OnWorkerThread())
        return true;
    return WaitForMultipleObjects(m_hStopEvent, m_hWorkIdleEvent, kIdleWaitMs) == WAIT_OBJECT_0 + 1;
}

unsigned int& CJobAbstraction::CurMode() {
    return OnWorkerThread() ? m_fetch.nMode : m_nMode;
}
SQLHENV& CJobAbstraction::CurEnv() {
    return OnWorkerThread() ? m_fetch.hEnv : m_hEnv;
}
SQLHDBC& CJobAbstraction::CurDbc() {
    return OnWorkerThread() ? m_fetch.hDbc : m_hDbc;
}
SQLHSTMT& CJobAbstraction::CurStmt() {
    return OnWorkerThread() ? m_fetch.hStmt : m_hStmt;
}
JobFilter* CJobAbstraction::CurJobFilter() {
    return OnWorkerThread() ? &m_fetch.jobFilter : m_pJobFilter;
}
ReqFilter* CJobAbstraction::CurReqFilter() {
    return OnWorkerThread() ? &m_fetch.reqFilter : m_pReqFilter;
}
const CString& CJobAbstraction::CurColFilter() {
    return OnWorkerThread() ? m_fetch.strColFilter : m_strColFilter;
}
int& CJobAbstraction::CurColumnsChanged() {
    return OnWorkerThread() ? m_fetch.bColumnsChanged : m_bColumnsChanged;
}

void CJobAbstraction::SetMode(unsigned int nMode) {
    m_nMode = nMode;
    const DbConnection& db = nMode == JOB_MODE ? m_jobDb : m_requestDb;
    m_hEnv = db.hEnv;
    m_hDbc = db.hDbc;
    m_hStmt = db.hStmt;
}

int CJobAbstraction::SetRecords(int nTop, int nCount, int bForce, int bRefreshOnTop) {
    if (nTop < 0 || nCount <= 0)
        return 0;
    // m_nRequestedTop is written only on this thread; the count in view is atomic.
    if (nTop == m_nRequestedTop && nCount == GetNumOfRecordsInView() && !bForce) {
        NotifyWorkDone(0, 0);
        return 1;
    }
    if (WaitForMultipleObjects(m_hStopEvent, m_hWorkIdleEvent, kIdleWaitMs) != WAIT_OBJECT_0 + 1)
        return 0;  // stopping, or the previous fetch is still running
    m_hWorkIdleEvent.ResetEvent();
    m_nRequestedTop = nTop;
    m_nRequestedCount = nCount;
    m_bRefreshOnTop = bRefreshOnTop;

    // Each table has time-stamp columns of its own: a fetch in another mode than the last one
    // finds them again, or one table's column numbers would be read as times in the other.
    if (m_fetch.nMode != m_nMode)
        m_fetch.bColumnsChanged = 1;
    m_fetch.nMode = m_nMode;
    m_fetch.hEnv = m_hEnv;
    m_fetch.hDbc = m_hDbc;
    m_fetch.hStmt = m_hStmt;
    m_fetch.bCancelSafe = (m_nMode == JOB_MODE ? m_jobDb : m_requestDb).bCancelSafe;
    m_fetch.strColFilter = m_strColFilter;
    // A column change that a failed fetch did not consume stays pending in the copy.
    m_fetch.bColumnsChanged |= m_bColumnsChanged;
    m_bColumnsChanged = 0;
    m_fetch.jobFilter = *m_pJobFilter;
    m_fetch.reqFilter = *m_pReqFilter;

    m_hStartWorkEvent.SetEvent();
    return 1;
}

int CJobAbstraction::GetDataFromDb() {
    int bKeepRunning = 1;
    int nFirst = 0;
    int nLast = 0;
    CString strWhere;
    CString strOrder;
    int bAscending = 0;
    const int nTop = m_nRequestedTop;
    const int nCount = m_nRequestedCount;
    if (CurMode() == JOB_MODE) {
        int nMinKey = 0;
        int nMaxKey = 0;
        int nStartKey = 0;
        // The where step reads the keys of the old page, so it runs before the page goes.
        const int bResult = GetWhereClause(nTop, nCount, strWhere, strOrder, bAscending, nFirst,
                                           nLast, nMinKey, nMaxKey, nStartKey);
        EmptyRecordList();
        if (!bResult || !FillRecordList(strWhere, strOrder, bAscending, nMinKey, nMaxKey, nStartKey,
                                        bKeepRunning)) {
            nFirst = 1;
            nLast = 0;
        }
    } else {
        int nSkip = 0;
        int bInclusive = 1;
        CString strMinTime;
        CString strMaxTime;
        CString strStartTime;
        const int bResult =
            GetReqWhereClause(nTop, nCount, strWhere, strOrder, bAscending, nFirst, nLast, nSkip,
                              strMinTime, strMaxTime, strStartTime, bInclusive);
        EmptyRecordList();
        if (!bResult || !FillReqRecordList(strWhere, strOrder, nSkip, bAscending, strStartTime,
                                           bInclusive, bKeepRunning)) {
            nFirst = 1;
            nLast = 0;
        }
    }
    // After a failed fetch the page is empty at the requested position.
    m_nTopIndex = nTop;
    NotifyWorkDone(nFirst, nLast);
    return bKeepRunning;
}

void CJobAbstraction::ResetRecords() {
    // The list belongs to a running fetch; wait for it rather than pull the records from under it.
    if (!WaitForIdle())
        return;
    EmptyRecordList();
}

int CJobAbstraction::ConvertIndexToViewIndex(int nIndex) {
    const std::int64_t nTop = m_nTopIndex.load();
    const std::int64_t nInView = GetNumOfRecordsInView();
    if (nIndex < nTop || nIndex >= nTop + nInView)
        return -1;
    return static_cast<int>(nIndex - nTop);
}
