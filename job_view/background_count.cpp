// Reloads that do not wait for the count. On a history of a hundred million jobs the count of a
// reload takes seconds while its page takes a millisecond; with the option on, a reload reads the
// key range and its page at once and leaves the count to a thread with a connection of its own, so
// pages asked meanwhile are served by the worker's connection at their usual cost. The count's
// connection lives only as long as the count.
//
// Until the count arrives the reader bounds its windows with the number of keys in the key range,
// never fewer than the records there are: the first page and moves from the page in view are
// exact; only a start estimated from the total (a far jump) may land nearer the top.
#include <algorithm>
#include <cstdint>
#include <cwchar>

#include "histview/job_view/CJobAbstraction.h"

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
    // Both ends in one statement: one round trip less before the page. An empty history, or a
    // range that cannot be read: the design's count says which.
    const DbTarget target = TargetOf(request);
    CString strSql = L"select max(JOB_NUMBER), min(JOB_NUMBER) from AgentSS0_12JOBHISTORY";
    AppendFilterStep(strSql, 1, 0);
    m_strSql = strSql;
    int nEnds[2] = {-1, -1};
    if (ExecuteSql(target.hEnv, target.hDbc, target.hStmt, m_strSql) &&
        GetSqlRecord(target.hStmt)) {
        for (int i = 0; i < 2; ++i) {
            CString strText, strOdbc;
            int bNull = 1;
            if (GetSqlColData(target.hStmt, static_cast<SQLUSMALLINT>(i + 1), strText, strOdbc, 0,
                              bNull) &&
                !bNull)
                nEnds[i] = static_cast<int>(std::wcstol(strText.c_str(), nullptr, 10));
        }
    }
    if (nEnds[0] < 0 || nEnds[1] < 0)
        return 0;
    m_nMaxJobNum = nEnds[0];
    m_nMinJobNum = nEnds[1];
    plan.maxKey.nNumber = m_nMaxJobNum;
    plan.minKey.nNumber = m_nMinJobNum;
    CountJob job;
    job.source = m_jobDb.source;
    job.strSql = CountStatement(JOB_MODE, 1, 0);
    job.nGeneration = nGeneration;
    {
        std::lock_guard<std::mutex> lock(m_mtxCount);
        m_bCountPending = 1;
        m_bCountTaken = 0;
    }
    const std::int64_t nKeys = std::int64_t{m_nMaxJobNum} - m_nMinJobNum + 1;
    m_nTotalRecords = static_cast<int>(std::min<std::int64_t>(nKeys, INT32_MAX));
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
