// CJobAbstraction: construction and destruction, the two modes, and the hand-over of page requests
// from the caller's thread to the one worker thread.
//
// The events are the only hand-over. When SetRecords accepts a request it builds one immutable
// FetchRequest (mode, connection, filter copies, columns, top, count, refresh) and the worker reads
// the caller's settings only through it, so the caller may change them while a fetch runs. The
// worker is never terminated: a stop is seen before each statement and each row, and a statement
// still running after 1000 ms is cancelled where the driver allows it from another thread.
#include "job_view/caller_operation.h"
#include "job_view/view_impl.h"

#include <cstdint>

namespace {

constexpr DWORD kIdleWaitMs = 1000;
constexpr DWORD kExitWaitMs = 1000;
// The most records a page run on the caller's thread may drop to reach its start from the page in
// view. Beyond it an exact jump reads from the key sample, which may cost many statements.
constexpr std::int64_t kCallerSkipRows = 32;

}  // namespace

CJobAbstraction::Impl::Impl(CJobAbstraction& view)
    : m_view(view),
      m_nMode(JOB_MODE),
      m_nTopIndex(-1),
      m_pJobFilter(nullptr),
      m_pReqFilter(nullptr),
      m_bColumnsChanged(1),
      m_dwWorkerThreadId(0),
      m_nRequestedTop(-1),
      m_nSelectionState(0),
      m_pMsgCodeTranslator(nullptr),
      m_bShared(GetConnectionSharing()) {
    // The four events are members, created first in their declaration order.
    m_jobDb = DbConnection{};
    m_requestDb = DbConnection{};
    m_appReportDb = DbConnection{};
    m_pJobFilter = new JobFilter;
    m_pReqFilter = new ReqFilter;
    m_pMsgCodeTranslator = new CMsgCodeTranslator;
    ConnectDb();
    // Started whatever the connections achieved: a view without them answers each fetch (1, 0).
    SpawnWorkerThread();
}

CJobAbstraction::Impl::~Impl() = default;

void CJobAbstraction::Impl::Shutdown() {
    if (m_hWorkerThread.IsStarted()) {
        DWORD dwExitCode = 0;
        if (m_hWorkerThread.GetExitCodeThread(dwExitCode) && dwExitCode == STILL_ACTIVE) {
            m_hStopEvent.SetEvent();
            m_hStartWorkEvent.SetEvent();
            if (WaitForSingleObject(m_hExitedEvent, kExitWaitMs) != WAIT_OBJECT_0) {
                // Still inside a database call. The lock keeps the worker from freeing the
                // statement while the driver still cancels on it. Only a statement the fetch is
                // running on: one waiting for a shared connection's lock has none, and that
                // connection's statement is another view's.
                CMutexLock lock(m_mtxStatementRelease);
                if (m_pFetchDb != nullptr && m_pFetchDb->Link().bCancelSafe &&
                    m_pFetchDb->Stmt() != nullptr)
                    CAbstraction::CancelSql(m_pFetchDb->Stmt());
            }
        }
        // A driver that cannot be cancelled still returns within one call: the fill tests the
        // stop event before each statement and each row.
        m_hWorkerThread.Join();
    }
    StopBackgroundCounts();
    {
        // The worker has ended: nothing is notified any more, and the connections go next.
        CMutexLock lock(m_mtxStatementRelease);
        m_notifiedPage.Forget();
        m_pFetchDb = nullptr;
    }
    StopSummaries();
    DisconnectDb();
    delete m_pJobFilter;
    m_pJobFilter = nullptr;
    delete m_pReqFilter;
    m_pReqFilter = nullptr;
    delete m_pMsgCodeTranslator;
    m_pMsgCodeTranslator = nullptr;
    // ~CAbstraction deletes the records still in view.
}

void CJobAbstraction::Impl::SpawnWorkerThread() {
    if (m_hWorkerThread.IsStarted())
        return;
    if (m_hWorkerThread.Start([this] { return WorkerProc(this); }))
        m_dwWorkerThreadId = m_hWorkerThread.GetThreadId();
}

DWORD CJobAbstraction::Impl::WorkerProc(Impl* pView) {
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

bool CJobAbstraction::Impl::OnWorkerThread() const {
    const DWORD dwThread = GetCurrentThreadId();
    return (m_dwWorkerThreadId != 0 && dwThread == m_dwWorkerThreadId) ||
           dwThread == m_dwCallerFetchThreadId.load();
}

bool CJobAbstraction::Impl::RunsOnCaller(int nTop, int nCount, int bRefreshOnTop) const {
    if (!m_bPagesOnCaller)
        return false;
    const std::int64_t nTopIndex = m_nTopIndex.load();
    const std::int64_t nInView = m_view.GetNumOfRecordsInView();
    // A reload counts the records (or starts the count) and reads the key range; with nothing in
    // view the refresh before the plan recounts. Another mode's records in view give no start in
    // this one.
    if (nTopIndex < 0 || nInView == 0 || (bRefreshOnTop && nTop == 0) || m_nFetchMode != m_nMode)
        return false;
    if (nTop == 0)
        return true;  // from the top of the key range
    const std::int64_t nAfterPage = std::int64_t{nTop} + nCount;
    // From the lowest key upward; not while the total is a background count's bound, which the
    // refresh may replace by the arrived count (the page is then found from the page in view).
    if (nAfterPage == m_geometry.nTotal && m_geometry.bExact &&
        (m_nMode == JOB_MODE || !m_geometry.strMinTime.IsEmpty()))
        return true;
    const std::int64_t nAfterView = nTopIndex + nInView;
    std::int64_t nSkip = 0;
    if (nTop >= nAfterView)
        nSkip = nTop - nAfterView;
    else if (nAfterPage <= nTopIndex)
        nSkip = nTopIndex - nAfterPage;
    return nSkip <= kCallerSkipRows;
}

void CJobAbstraction::Impl::FetchOnCaller() {
    m_dwCallerFetchThreadId.store(GetCurrentThreadId());
    // Its result tells only of a stop, which the destructor sets on this same thread, not during
    // this call.
    GetDataFromDb();
    m_dwCallerFetchThreadId.store(0);
    m_hWorkIdleEvent.SetEvent();
}

bool CJobAbstraction::Impl::WaitForIdle() {
    if (OnWorkerThread()) {
        // From the work-done callback: the page's statement still holds its result, and the
        // operation runs on the connection's statement.
        ReleaseNotifiedPage();
        return true;
    }
    if (WaitForMultipleObjects(m_hStopEvent, m_hWorkIdleEvent, kIdleWaitMs) != WAIT_OBJECT_0 + 1)
        return false;
    {
        const ConnectionLock lock(*this);
        ReconnectIfLost();
    }
    ConnectModeDb();
    return true;
}

void CJobAbstraction::Impl::NoteBusy(bool bBusy) {
    m_bBusyResult = bBusy ? 1 : 0;
    // HYT00, the timeout of ODBC: what a statement that could not start in time answers.
    if (bBusy)
        m_view.SetLastError(L"HYT00",
                            L"the view is busy: a page fetch was still running after "
                            L"1000 ms, and nothing was run");
}

CJobAbstraction::Impl::DbTarget CJobAbstraction::Impl::CallerTarget() {
    return DbTarget{m_nMode, &ModeDb(m_nMode)};
}

CJobAbstraction::Impl::DbTarget CJobAbstraction::Impl::TargetOf(const FetchRequest& request) {
    return DbTarget{request.nMode, request.pDb};
}

void CJobAbstraction::Impl::SetMode(unsigned int nMode) {
    m_nMode = nMode;
    // With the worker idle every statement is released, so that the connection left behind holds
    // nothing; a running fetch releases its own as it ends.
    if (OnWorkerThread() || m_hWorkIdleEvent.IsSignalled()) {
        const ConnectionLock lock(*this);
        ReleaseAllStatements();
    }
}

int CJobAbstraction::Impl::SetRecords(int nTop, int nCount, int bForce, int bRefreshOnTop) {
    NoteBusy(false);  // answered without a wait
    if (nTop < 0 || nCount <= 0)
        return 0;
    // m_nRequestedTop is written only on this thread; the count in view is atomic.
    if (nTop == m_nRequestedTop && nCount == m_view.GetNumOfRecordsInView() && !bForce) {
        m_view.NotifyWorkDone(0, 0);
        return 1;
    }
    if (OnWorkerThread()) {
        // From a work-done callback: the fetch that called it is not over, and waiting for it
        // here would only wait out the 1000 ms.
        NoteBusy(true);
        return 0;
    }
    // Only a worker idle at the call lets the page run here: a busy one takes it once it is idle.
    const bool bOnCaller = m_hWorkIdleEvent.IsSignalled() && !m_hStopEvent.IsSignalled() &&
                           RunsOnCaller(nTop, nCount, bRefreshOnTop);
    const bool bIdle =
        WaitForMultipleObjects(m_hStopEvent, m_hWorkIdleEvent, kIdleWaitMs) == WAIT_OBJECT_0 + 1;
    NoteBusy(!bIdle);
    if (!bIdle)
        return 0;  // stopping, or the previous fetch is still running
    {
        const ConnectionLock lock(*this);
        ReconnectIfLost();
    }
    m_hWorkIdleEvent.ResetEvent();
    ConnectModeDb();  // the worker is idle: nothing uses the handles
    m_nRequestedTop = nTop;
    m_pRequest = std::make_shared<const FetchRequest>(CallerRequest(nTop, nCount, bRefreshOnTop));
    m_bColumnsChanged = 0;
    if (bOnCaller)
        FetchOnCaller();
    else
        m_hStartWorkEvent.SetEvent();
    return 1;
}

// The next request finds the time-stamp columns again.
void CJobAbstraction::Impl::SetColFilter(const wchar_t* pszColumns) {
    m_strColFilter = CString(pszColumns);
    m_bColumnsChanged = 1;
}

CJobAbstraction::Impl::FetchRequest CJobAbstraction::Impl::CallerRequest(int nTop, int nCount,
                                                                         int bRefreshOnTop) {
    FetchRequest request;
    request.nMode = m_nMode;
    request.pDb = &ModeDb(m_nMode);
    request.jobFilter = *m_pJobFilter;
    request.reqFilter = *m_pReqFilter;
    request.strColFilter = m_strColFilter;
    request.nTop = nTop;
    request.nCount = nCount;
    request.bRefreshOnTop = bRefreshOnTop;
    // Each table has time-stamp columns of its own: a fetch in another mode than the last one
    // finds them again, or one table's column numbers would be read as times in the other.
    request.bColumnsChanged =
        m_bColumnsChanged || !m_pRequest || m_pRequest->nMode != m_nMode ? 1 : 0;
    request.bExactJumps = m_bExactJumps;
    request.bCountInBackground = m_bCountInBackground;
    return request;
}

int CJobAbstraction::Impl::GetDataFromDb() {
    int bKeepRunning = 1;
    if (!m_pRequest)
        return bKeepRunning;
    // The fetch's failures are the worker's own until they are handed to the caller, before the
    // notification; its callback acts for the caller and records into the caller's record.
    CJobAbstraction::ErrorScope errors(m_view);
    // From the first statement of the fetch to the release of its statement; not across the
    // notification, whose callback may call operations of any view.
    ConnectionLock lock(*this);
    const std::shared_ptr<const FetchRequest> pRequest = m_pRequest;
    const FetchRequest& request = *pRequest;
    // The page holds the statement of its connection from its first read to the release below.
    HeldStatement page(*this, *request.pDb);
    {
        CMutexLock release(m_mtxStatementRelease);
        m_pFetchDb = request.pDb;
    }
    m_nFetchMode = request.nMode;
    int nFirst = 1;
    int nLast = 0;
    FetchPage(request, nFirst, nLast, bKeepRunning);
    // The statement is released after the notification, so that the caller's wait for the page
    // leaves it out (on a declared cursor it is a round trip: close and commit), and before the
    // worker goes idle, so that no operation of the caller's finds it open. A shared connection's
    // is released under its lock, which the callback must not hold, so before the notification.
    const std::shared_ptr<SharedConnection>* pShared = SharedSlot(*request.pDb);
    if (pShared != nullptr && *pShared == nullptr) {
        CMutexLock release(m_mtxStatementRelease);
        // Empty since the last notification's release; its own release would take this lock.
        m_notifiedPage.Forget();
        m_notifiedPage = std::move(page);
        m_pFetchDb = nullptr;  // nothing runs on it any more: the destructor cancels nothing
    } else {
        page.Release();
    }
    lock.Unlock();
    errors.HandOver();
    // After a failed fetch the page is empty at the requested position.
    m_nTopIndex = request.nTop;
    m_view.NotifyWorkDone(nFirst, nLast);
    ReleaseNotifiedPage();
    LaunchPendingCount();
    return bKeepRunning;
}

void CJobAbstraction::Impl::ResetRecords() {
    // The list belongs to a running fetch; wait for it rather than pull the records from under it.
    const CallerOperation op(*this, CallerOperation::Use::Locks);
    if (!op)
        return;
    m_view.EmptyRecordList();
    ReleaseAllStatements();
}

int CJobAbstraction::Impl::ConvertIndexToViewIndex(int nIndex) {
    const std::int64_t nTop = m_nTopIndex.load();
    const std::int64_t nInView = m_view.GetNumOfRecordsInView();
    if (nIndex < nTop || nIndex >= nTop + nInView)
        return -1;
    return static_cast<int>(nIndex - nTop);
}
