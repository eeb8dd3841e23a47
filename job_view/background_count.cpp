// Reloads that do not wait for the count. On a history of a hundred million jobs the count of a
// reload takes seconds while its page takes a millisecond; with the option on, a reload reads the
// highest key and its page at once and leaves the count to a thread with a connection of its own,
// so pages asked meanwhile are served by the worker's connection at their usual cost. The count's
// connection lives only as long as the count.
//
// Both histories take the same steps, the statements built from the history's table. Until the
// count arrives the reader knows no lowest key and no total: job numbers bound the positions by
// the numbers from 0 to the highest, never fewer than the records there are, and submit times not
// at all. The first page and moves from the page in view are exact; the end of the request list
// is read from the page in view until its lowest key is known, and in the job history only a
// start estimated from the total (a far jump) may land nearer the top.
#include <algorithm>
#include <cstdint>
#include <string>

#include "histview/job_view/HistorySchema.h"
#include "job_view/view_impl.h"

std::uint64_t CJobAbstraction::Impl::SupersedeCounts() {
    m_pPendingCount.reset();
    CMutexLock lock(m_mtxCount);
    ++m_nCountGeneration;
    if (m_pCountDb != nullptr && m_bCountCancelSafe)
        CAbstraction::CancelSql(m_pCountDb->Stmt());
    m_bCountPending = 0;
    m_bCountFailed = 0;
    m_strCountErrorState.Empty();
    m_strCountErrorMessage.Empty();
    m_bCountTaken = 1;
    return m_nCountGeneration;
}

int CJobAbstraction::Impl::StartBackgroundCount(const FetchRequest& request,
                                                const CString& strWhere, ListGeometry& geometry,
                                                int& bTopUnknown) {
    const std::uint64_t nGeneration = SupersedeCounts();
    // The mean distance between job numbers of the last exact count, for the windows read while
    // this count runs.
    if (geometry.bExact && geometry.nTotal > 0 && geometry.nMaxJob > geometry.nMinJob)
        geometry.nBoundGap =
            (std::int64_t{geometry.nMaxJob} - geometry.nMinJob) / geometry.nTotal + 1;
    geometry.bExact = 1;
    if (!request.bCountInBackground)
        return 0;
    geometry.nFollowed = 0;
    geometry.nBoundSecond = -1;
    // The lowest key is read on the count's connection with the count; until it arrives the
    // reader knows no lowest key (job numbers take 0 for it, which keeps the bound at or above the
    // records there are). The highest: the first page from the top reads it with its own rows
    // (the reader's first statement), a reload to another position looks it up first. An empty
    // history, or a top that cannot be read: the plain count before the page says which.
    const bool bJob = request.nMode == JOB_MODE;
    PageKey top;
    if (request.nTop == 0) {
        bTopUnknown = 1;
        top.nNumber = bJob ? INT32_MAX : 0;
    } else if (!EdgeKey(request, strWhere, 0, top)) {
        return 0;
    }
    if (bJob) {
        geometry.nMaxJob = static_cast<int>(top.nNumber);
        geometry.nMinJob = 0;
    } else {
        geometry.strMaxTime = top.strTime;
        geometry.strMinTime.Empty();
    }
    CountJob job;
    job.nMode = request.nMode;
    job.source = (bJob ? m_jobDb : m_requestDb).source;
    job.strSql = CountStatement(request.nMode, 1, 0);
    // A request count always has its where clause; a job count has one under a filter.
    job.bWhere = !bJob || job.strSql.GetLength() >
                              CString(L"select count(*) from " +
                                      std::wstring(histview::schema::kJobHistory.pszName))
                                  .GetLength();
    job.strMinSql = EdgeKeyStatement(request.nMode, strWhere, 1);
    job.nGeneration = nGeneration;
    {
        CMutexLock lock(m_mtxCount);
        m_bCountPending = 1;
        m_bCountTaken = 0;
        m_nFollowed = 0;
        m_nBoundSecond = -1;
    }
    // The records of the newest second that FollowNewRecords takes as counted are read anew
    // after this reload, so that the count's total and its follow-up agree on them.
    if (!bJob)
        m_strFollowSecond.Empty();
    // The bound of the positions: job numbers are whole, so no more records than numbers up to the
    // highest; submit times give none.
    geometry.nTotal =
        bJob ? static_cast<int>(std::min<std::int64_t>(top.nNumber + 1, INT32_MAX)) : INT32_MAX;
    m_pPendingCount = std::make_shared<CountJob>(std::move(job));
    geometry.bExact = 0;
    return 1;
}

void CJobAbstraction::Impl::BoundPendingCount(const ListGeometry& geometry) {
    if (!m_pPendingCount)
        return;
    CountJob& job = *m_pPendingCount;
    if (job.strSql.IsEmpty())
        return;
    const CString strJoin = job.bWhere ? CString(L" and ") : CString(L" where ");
    if (job.nMode == JOB_MODE) {
        job.strSql += strJoin + L"JOB_NUMBER<=" + std::to_wstring(geometry.nMaxJob);
        return;
    }
    // Many requests share a second, and those joining the newest one after this count are
    // FollowNewRecords' to find: the count reads the seconds below it, and the records of that
    // second are the ones FollowNewRecords takes as counted (or, when it has not read them yet,
    // the ones read right after the count, which it then takes).
    if (geometry.strMaxTime.IsEmpty())
        return;
    job.strBoundTime = geometry.strMaxTime;
    const CString strUnbounded = job.strSql;
    job.strSql += strJoin + L"SUBMIT_TIME<{ts '" + geometry.strMaxTime + L"'}";
    job.strSecondSql = strUnbounded + strJoin + L"SUBMIT_TIME={ts '" + geometry.strMaxTime + L"'}";
}

void CJobAbstraction::Impl::EndCountWithoutRecords() {
    m_pPendingCount.reset();
    CMutexLock lock(m_mtxCount);
    m_bCountPending = 0;
    m_bCountTaken = 1;
    m_nLastExactTotal = 0;
}

void CJobAbstraction::Impl::NoteExactTotal(int nTotal) {
    CMutexLock lock(m_mtxCount);
    m_nLastExactTotal = nTotal;
}

void CJobAbstraction::Impl::StartPendingCount() {
    const CountJob job = *m_pPendingCount;
    m_pPendingCount.reset();
    if (m_hStopEvent.IsSignalled())
        return;
    // Threads of counts that ended are joined here; a superseded one still running is left to end.
    auto itDone = std::partition(m_arrCountThreads.begin(), m_arrCountThreads.end(),
                                 [](const CountThread& t) { return !t.pDone->load(); });
    for (auto it = itDone; it != m_arrCountThreads.end(); ++it)
        it->thread.join();
    m_arrCountThreads.erase(itDone, m_arrCountThreads.end());
    CountThread t;
    t.pDone = std::make_shared<std::atomic<bool>>(false);
    t.thread = std::thread([this, job, pDone = t.pDone] {
        RunBackgroundCount(job);
        pDone->store(true);
    });
    m_arrCountThreads.push_back(std::move(t));
}

void CJobAbstraction::Impl::RunBackgroundCount(const CountJob& job) {
    // The count's failures stay its own: the caller learns of them through GetCountError.
    CJobAbstraction::ErrorScope errors(m_view);
    DbConnection db;
    db.source = job.source;
    ConnectOne(db);
    int nTotal = -1;
    int nSecond = 0;
    PageKey lowest;
    if (db.Link().bConnected) {
        bool bWanted = false;
        {
            CMutexLock lock(m_mtxCount);
            bWanted = job.nGeneration == m_nCountGeneration;
            if (bWanted) {
                m_pCountDb = &db;
                m_bCountCancelSafe = db.Link().bCancelSafe;
            }
        }
        int n = 0;
        if (bWanted &&
            m_view.ExecuteSql(db.Env(), db.Dbc(), db.Stmt(), UncursoredText(job.strSql)) &&
            m_view.GetSqlResult(db.Stmt(), n))
            nTotal = n;
        if (nTotal >= 0 && !job.strSecondSql.IsEmpty()) {
            nSecond = 0;
            if (!m_view.ExecuteSql(db.Env(), db.Dbc(), db.Stmt(), job.strSecondSql) ||
                !m_view.GetSqlResult(db.Stmt(), nSecond))
                nTotal = -1;
        }
        // The lowest number after the count, on the same connection; a history emptied meanwhile
        // has none, and the reader keeps its bound.
        if (nTotal >= 0 && nTotal + nSecond > 0 &&
            (!m_view.ExecuteSql(db.Env(), db.Dbc(), db.Stmt(), job.strMinSql) ||
             !ReadEdgeKey(db.Stmt(), job.nMode, lowest)))
            lowest = PageKey{};
        // No cancel may reach the statement once it is released.
        CMutexLock lock(m_mtxCount);
        if (m_pCountDb == &db)
            m_pCountDb = nullptr;
    }
    // The failure's own diagnostic, before anything else of the view can fail.
    CString strState, strMessage;
    if (nTotal < 0) {
        m_view.GetLastOdbcError(strState, strMessage);
        if (strState.IsEmpty() && strMessage.IsEmpty())
            strMessage = db.Link().bConnected ? L"The count returned no value."
                                              : L"The count's connection could not be made.";
    }
    db.Link().odbc.Disconnect(m_view);
    bool bReport = false;
    {
        CMutexLock lock(m_mtxCount);
        if (job.nGeneration == m_nCountGeneration) {
            // A failed count leaves the last exact total standing; the next reload counts again.
            m_bCountPending = 0;
            bReport = true;
            if (nTotal >= 0) {
                m_nCounted = nTotal;
                m_nCountedSecond = nSecond;
                m_strCountedBound = job.strBoundTime;
                m_countedMin = lowest;
                m_nCountedMode = job.nMode;
                m_nCountedGeneration = job.nGeneration;
                m_nLastExactTotal = nTotal = CountedTotalLocked();
            } else {
                m_bCountFailed = 1;
                m_strCountErrorState = strState;
                m_strCountErrorMessage = strMessage;
            }
        }
    }
    if (!bReport || m_hStopEvent.IsSignalled())
        return;
    if (m_view.m_hWndNotify)
        PostMessageW(m_view.m_hWndNotify, WM_TOTAL_DONE,
                     nTotal >= 0 ? static_cast<WPARAM>(nTotal) : TOTAL_COUNT_FAILED, 0);
    if (m_pfnTotalDone)
        m_pfnTotalDone(m_pTotalDoneParam);
}

void CJobAbstraction::Impl::NoteFollowed(const ListGeometry& geometry) {
    CMutexLock lock(m_mtxCount);
    m_nFollowed = geometry.nFollowed;
    m_nBoundSecond = geometry.nBoundSecond;
}

int CJobAbstraction::Impl::CountedTotalLocked() const {
    std::int64_t nTotal = std::int64_t{m_nCounted} + m_nFollowed;
    if (m_nCountedMode == REQUEST_MODE && !m_strCountedBound.IsEmpty())
        nTotal += m_nBoundSecond >= 0 ? m_nBoundSecond : m_nCountedSecond;
    return static_cast<int>(std::min<std::int64_t>(nTotal, INT32_MAX));
}

void CJobAbstraction::Impl::TakeBackgroundCount(ListGeometry& geometry) {
    CMutexLock lock(m_mtxCount);
    if (m_bCountTaken || m_nCounted < 0 || m_nCountedGeneration != m_nCountGeneration)
        return;
    // The count ends at the reload's highest key; the records FollowNewRecords found above it
    // since complete the total.
    m_nFollowed = geometry.nFollowed;
    m_nBoundSecond = geometry.nBoundSecond;
    if (m_nCountedMode == REQUEST_MODE && !m_strCountedBound.IsEmpty() && m_nBoundSecond < 0) {
        // FollowNewRecords has not read the bound's second: it takes the count's number of it,
        // and finds those that joined the second since when a newer one begins.
        m_strFollowSecond = m_strCountedBound;
        m_nFollowSecondCount = m_nCountedSecond;
    }
    geometry.nTotal = m_nLastExactTotal = CountedTotalLocked();
    geometry.nFollowed = 0;
    geometry.nBoundSecond = -1;
    geometry.bExact = 1;
    // A lowest key above the highest belongs to records deleted since: the bound stays.
    if (m_nCountedMode == JOB_MODE && m_countedMin.nNumber >= 0 &&
        m_countedMin.nNumber <= geometry.nMaxJob)
        geometry.nMinJob = static_cast<int>(m_countedMin.nNumber);
    if (m_nCountedMode == REQUEST_MODE && !m_countedMin.strTime.IsEmpty() &&
        m_countedMin.strTime.str() <= geometry.strMaxTime.str())
        geometry.strMinTime = m_countedMin.strTime;
    m_bCountTaken = 1;
}

int CJobAbstraction::Impl::GetCountedTotal(int& nTotal) const {
    CMutexLock lock(m_mtxCount);
    nTotal = m_nLastExactTotal;
    if (m_bCountPending)
        return 0;
    // Arrived, not yet taken: with what FollowNewRecords found beyond its bound meanwhile.
    if (!m_bCountTaken && !m_bCountFailed && m_nCounted >= 0 &&
        m_nCountedGeneration == m_nCountGeneration)
        nTotal = CountedTotalLocked();
    return m_bCountFailed ? -1 : 1;
}

void CJobAbstraction::Impl::GetCountError(CString& strState, CString& strMessage) const {
    CMutexLock lock(m_mtxCount);
    strState = m_strCountErrorState;
    strMessage = m_strCountErrorMessage;
}

void CJobAbstraction::Impl::StopBackgroundCounts() {
    {
        CMutexLock lock(m_mtxCount);
        ++m_nCountGeneration;  // nothing is reported from here on
        if (m_pCountDb != nullptr && m_bCountCancelSafe)
            CAbstraction::CancelSql(m_pCountDb->Stmt());
    }
    for (CountThread& t : m_arrCountThreads)
        t.thread.join();
    m_arrCountThreads.clear();
}
