// Reloads that do not wait for the count. On a history of a hundred million jobs the count of a
// reload takes seconds while its page takes a millisecond; with the option on, a reload reads the
// highest key and its page at once and leaves the count to a thread with a connection of its own,
// so pages asked meanwhile are served by the worker's connection at their usual cost. The count's
// connection lives only as long as the count.
//
// Until the count arrives the reader bounds its windows with the numbers from 0 to the highest,
// never fewer than the records there are: the first page and moves from the page in view are
// exact; only a start estimated from the total (a far jump) may land nearer the top.
#include <algorithm>
#include <cstdint>

#include "histview/job_view/CJobAbstraction.h"
#include "histview/job_view/HistorySchema.h"

std::uint64_t CJobAbstraction::SupersedeCounts() {
    m_pPendingCount.reset();
    std::lock_guard<std::mutex> lock(m_mtxCount);
    ++m_nCountGeneration;
    if (m_hCountStmt != nullptr && m_bCountCancelSafe)
        CancelSql(m_hCountStmt);
    m_bCountPending = 0;
    m_bCountTaken = 1;
    return m_nCountGeneration;
}

int CJobAbstraction::StartBackgroundCount(const FetchRequest& request, PagePlan& plan) {
    const std::uint64_t nGeneration = SupersedeCounts();
    if (!request.bCountInBackground || request.nMode != JOB_MODE)
        return 0;
    // Only the highest number before the page: the first page reads down from it. The lowest is
    // read on the count's connection with the count; until it arrives 0 stands for it, which keeps
    // the bound at or above the records there are and costs a read toward the lowest end one empty
    // window and one ordered lookup. An empty history, or a top that cannot be read: the design's
    // count says which.
    std::int64_t nMax = -1;
    if (!NextExistingKey(request, plan.strWhere, 0, INT32_MAX, nMax) || nMax < 0)
        return 0;
    m_nMaxJobNum = static_cast<int>(nMax);
    m_nMinJobNum = 0;
    plan.maxKey.nNumber = m_nMaxJobNum;
    plan.minKey.nNumber = m_nMinJobNum;
    CountJob job;
    job.source = m_jobDb.source;
    job.strSql = CountStatement(JOB_MODE, 1, 0);
    // In index order rather than min(): under a filter on other columns the ordered read stops at
    // the first match.
    const histview::schema::HistoryTable& table = histview::schema::kJobHistory;
    job.strMinSql.Format(L"select %s from %s%s %s>=0%s limit 1", table.pszKey, table.pszName,
                         plan.strWhere, table.pszKey, OrderText(JOB_MODE, 1));
    job.nGeneration = nGeneration;
    {
        std::lock_guard<std::mutex> lock(m_mtxCount);
        m_bCountPending = 1;
        m_bCountTaken = 0;
    }
    m_nTotalRecords = static_cast<int>(std::min<std::int64_t>(nMax + 1, INT32_MAX));
    m_pPendingCount = std::make_shared<CountJob>(std::move(job));
    return 1;
}

void CJobAbstraction::LaunchPendingCount() {
    if (!m_pPendingCount)
        return;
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

void CJobAbstraction::RunBackgroundCount(const CountJob& job) {
    DbConnection db;
    db.source = job.source;
    ConnectOne(db);
    int nTotal = -1;
    int nMin = -1;
    if (db.bConnected) {
        bool bWanted = false;
        {
            std::lock_guard<std::mutex> lock(m_mtxCount);
            bWanted = job.nGeneration == m_nCountGeneration;
            if (bWanted) {
                m_hCountStmt = db.hStmt;
                m_bCountCancelSafe = db.bCancelSafe;
            }
        }
        int n = 0;
        if (bWanted && ExecuteSql(db.hEnv, db.hDbc, db.hStmt, job.strSql) &&
            GetSqlResult(db.hStmt, n))
            nTotal = n;
        // The lowest number after the count, on the same connection; a history emptied meanwhile
        // has none, and the reader keeps its bound.
        if (nTotal > 0 && ExecuteSql(db.hEnv, db.hDbc, db.hStmt, job.strMinSql) &&
            GetSqlResult(db.hStmt, n) && n >= 0)
            nMin = n;
        // No cancel may reach the statement once it is released.
        std::lock_guard<std::mutex> lock(m_mtxCount);
        if (m_hCountStmt == db.hStmt)
            m_hCountStmt = nullptr;
    }
    DisconnectODBC(db.hEnv, db.hDbc, db.hStmt);
    bool bReport = false;
    {
        std::lock_guard<std::mutex> lock(m_mtxCount);
        if (job.nGeneration == m_nCountGeneration) {
            // A failed count leaves the last exact total standing; the next reload counts again.
            m_bCountPending = 0;
            if (nTotal >= 0) {
                m_nCounted = nTotal;
                m_nCountedMin = nMin;
                m_nCountedGeneration = job.nGeneration;
                m_nLastExactTotal = nTotal;
                bReport = true;
            }
        }
    }
    if (!bReport || m_hStopEvent.IsSignalled())
        return;
    if (m_hWndNotify)
        PostMessageW(m_hWndNotify, WM_TOTAL_DONE, static_cast<WPARAM>(nTotal), 0);
    if (m_pfnTotalDone)
        m_pfnTotalDone(m_pTotalDoneParam);
}

void CJobAbstraction::TakeBackgroundCount() {
    std::lock_guard<std::mutex> lock(m_mtxCount);
    if (m_bCountTaken || m_nCounted < 0 || m_nCountedGeneration != m_nCountGeneration)
        return;
    m_nTotalRecords = m_nCounted;
    if (m_nCountedMin >= 0 && m_nCountedMin <= m_nMaxJobNum)
        m_nMinJobNum = m_nCountedMin;
    m_bCountTaken = 1;
}

int CJobAbstraction::GetCountedTotal(int& nTotal) const {
    std::lock_guard<std::mutex> lock(m_mtxCount);
    nTotal = m_nLastExactTotal;
    return m_bCountPending ? 0 : 1;
}

void CJobAbstraction::StopBackgroundCounts() {
    {
        std::lock_guard<std::mutex> lock(m_mtxCount);
        ++m_nCountGeneration;  // nothing is reported from here on
        if (m_hCountStmt != nullptr && m_bCountCancelSafe)
            CancelSql(m_hCountStmt);
    }
    for (CountThread& t : m_arrCountThreads)
        t.thread.join();
    m_arrCountThreads.clear();
}
