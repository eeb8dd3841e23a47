// CJobAbstraction: summaries of a history under its filter, counted in the background.
//
// An operator's first questions (what failed, which applications fail most, since when) are
// answered by three aggregate statements over the filtered history: one by status, one by
// application and one by time bucket. Each is one indexed range scan under a time filter (the
// schema's StartTime and SUBMIT_TIME indexes), and none returns more rows than there are groups.
// They run one after another on a connection made for the summary, on a thread of their own, so
// a summary of the whole history never holds the worker's connection or delays its pages.
//
// The statements are built on the caller's thread from a copy of the filter, with the filter
// clause and the value checks of every other statement; the summary's own connection must quote
// literals by the same rules as the view's, or the summary fails rather than run a clause quoted
// for another engine setting.
//
// Times: the histories store local wall-clock times, and every time text of the library is local
// time, so buckets are local calendar minutes, hours and days, cut from the stored text by the
// engine. The empty buckets between are filled in here by local calendar steps: a day bucket is a
// calendar day (23 or 25 hours across a daylight-saving change), the hour that a change skips
// has no bucket, and the hour it repeats is one bucket, as the stored texts cannot tell its two
// passes apart.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>

#include "histview/job_view/HistorySchema.h"
#include "job_view/caller_operation.h"
#include "job_view/view_impl.h"

namespace {

// The buckets filled in between the ends of a range at most: a minute summary of a year would
// be half a million lines that no panel or script wants.
constexpr std::size_t kMaxFilledBuckets = 100000;

enum class Dialect { SQLite, PostgreSQL, MariaDB };

Dialect DialectOf(const CString& strSettings) {
    std::wstring s = strSettings.str();
    for (wchar_t& c : s)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    if (s.find(L"postgres") != std::wstring::npos)
        return Dialect::PostgreSQL;
    if (s.find(L"mariadb") != std::wstring::npos || s.find(L"mysql") != std::wstring::npos)
        return Dialect::MariaDB;
    return Dialect::SQLite;
}

// Failed, as the viewer shows it: a last error other than 0, where blank counts as none. The
// plain comparisons come first: most rows hold '0', and the engine then skips the trims, which
// cost more than the rest of a summary's row.
constexpr const wchar_t* kFailed =
    L"(LastError <> '0' and LastError <> '' and trim(LastError) <> '' and trim(LastError) <> "
    L"'0')";

// The local text of a bucket's start, cut from the stored time by the engine: the first 10, 13
// or 16 characters of "yyyy-mm-dd hh:mm:ss".
CString BucketExpression(Dialect eDialect, const wchar_t* pszColumn, int nBucket) {
    const int nLength = nBucket == SUMMARY_BUCKET_DAY    ? 10
                        : nBucket == SUMMARY_BUCKET_HOUR ? 13
                                                         : 16;
    CString s;
    switch (eDialect) {
        case Dialect::PostgreSQL:
            s = L"to_char(";
            s += pszColumn;
            s += nLength == 10   ? L", 'YYYY-MM-DD')"
                 : nLength == 13 ? L", 'YYYY-MM-DD HH24')"
                                 : L", 'YYYY-MM-DD HH24:MI')";
            break;
        case Dialect::MariaDB:
            s = L"date_format(";
            s += pszColumn;
            s += nLength == 10   ? L", '%Y-%m-%d')"
                 : nLength == 13 ? L", '%Y-%m-%d %H')"
                                 : L", '%Y-%m-%d %H:%i')";
            break;
        case Dialect::SQLite:
            s = L"substr(";
            s += pszColumn;
            s += L", 1, " + std::to_wstring(nLength) + L")";
            break;
    }
    return s;
}

long long ParseCount(const CString& str) {
    return std::wcstoll(str.str().c_str(), nullptr, 10);
}

// "yyyy-mm-dd[ hh[:mi]]" padded to the full "yyyy-mm-dd hh:mm:ss".
CString FullBucketText(const CString& strCut) {
    std::wstring s = strCut.str();
    const std::wstring strZero = L"0000-00-00 00:00:00";
    if (s.size() < strZero.size())
        s += strZero.substr(s.size());
    if (s.size() > 10)
        s[10] = L' ';
    return s;
}

bool ParseLocal(const CString& str, TIMESTAMP_STRUCT& ts) {
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (std::swscanf(str.str().c_str(), L"%4u-%2u-%2u %2u:%2u:%2u", &y, &mo, &d, &h, &mi, &sec) < 3)
        return false;
    ts = TIMESTAMP_STRUCT{};
    ts.year = static_cast<SQLSMALLINT>(y);
    ts.month = static_cast<SQLUSMALLINT>(mo);
    ts.day = static_cast<SQLUSMALLINT>(d);
    ts.hour = static_cast<SQLUSMALLINT>(h);
    ts.minute = static_cast<SQLUSMALLINT>(mi);
    ts.second = static_cast<SQLUSMALLINT>(sec);
    return true;
}

// The start of the bucket that holds the local time text str.
CString BucketOf(const CString& str, int nBucket) {
    const std::wstring& s = str.str();
    const std::size_t nLength = nBucket == SUMMARY_BUCKET_DAY    ? 10
                                : nBucket == SUMMARY_BUCKET_HOUR ? 13
                                                                 : 16;
    return FullBucketText(s.substr(0, std::min(nLength, s.size())));
}

// The bucket after the one starting at strBucket, by the local calendar. Days step the date
// (whatever the length of the day); hours and minutes step the clock by 3600 or 60 seconds and
// skip a label that a repeated hour gives twice. Empty when the text is not a time.
CString NextBucket(const CString& strBucket, int nBucket) {
    TIMESTAMP_STRUCT ts;
    if (!ParseLocal(strBucket, ts))
        return CString();
    if (nBucket == SUMMARY_BUCKET_DAY) {
        ts.day = static_cast<SQLUSMALLINT>(ts.day + 1);
        ts.hour = 12;  // noon exists on every day, whatever a change does to midnight
        CString strText;
        CAbstraction::GetODBCStringTime(CAbstraction::ConvertTimestamp(&ts), strText);
        return BucketOf(strText, nBucket);
    }
    const DWORD nStep = nBucket == SUMMARY_BUCKET_HOUR ? 3600 : 60;
    DWORD nTime = CAbstraction::ConvertTimestamp(&ts);
    for (int i = 0; i < 4; ++i) {
        if (nTime > 0xFFFFFFFFu - nStep)
            return CString();
        nTime += nStep;
        CString strText;
        CAbstraction::GetODBCStringTime(nTime, strText);
        const CString strNext = BucketOf(strText, nBucket);
        if (strNext.str() > strBucket.str())
            return strNext;
    }
    return CString();
}

// Every bucket from strFirst to strLast, with the counted ones in place; the counted ones alone
// when the range is too long or not made of times.
std::vector<CSummaryGroup> FillBuckets(const std::vector<CSummaryGroup>& arrCounted,
                                       const CString& strFirst, const CString& strLast,
                                       int nBucket) {
    std::vector<CSummaryGroup> arrOut;
    std::size_t iCounted = 0;
    CString strAt = strFirst;
    while (!strAt.IsEmpty() && strAt.str() <= strLast.str()) {
        if (arrOut.size() >= kMaxFilledBuckets)
            return arrCounted;
        // A counted bucket that the steps do not reach (a label no local time has) still shows.
        while (iCounted < arrCounted.size() && arrCounted[iCounted].strGroup.str() < strAt.str())
            arrOut.push_back(arrCounted[iCounted++]);
        if (iCounted < arrCounted.size() && arrCounted[iCounted].strGroup.str() == strAt.str()) {
            arrOut.push_back(arrCounted[iCounted++]);
        } else {
            CSummaryGroup g;
            g.strGroup = strAt;
            arrOut.push_back(g);
        }
        strAt = NextBucket(strAt, nBucket);
    }
    while (iCounted < arrCounted.size())
        arrOut.push_back(arrCounted[iCounted++]);
    return arrOut;
}

}  // namespace

// What one summary runs and what the view knows of the summary in force.
struct CJobAbstraction::Impl::SummaryState {
    struct Job {
        std::uint64_t nGeneration = 0;
        DbSource source;
        int bBackslashEscapes = 0;  // the view's rules the clause was quoted by
        unsigned int nMode = JOB_MODE;
        CSummaryRequest request;
        CString strClause;  // the filter, or empty
        const wchar_t* pszTable = nullptr;
        const wchar_t* pszTimeColumn = nullptr;
        CString strRangeFirst;  // the filter's time bounds as buckets; empty: not set
        CString strRangeLast;
    };
    struct Thread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> pDone;
    };

    mutable CMutex mtx;
    std::uint64_t nGeneration = 0;  // the summary wanted; older ones report nothing
    SQLHSTMT hStmt = nullptr;       // the statement of the wanted summary, for a cancel
    int bCancelSafe = 0;
    int nState = 0;  // 1 complete, 0 running or none, -1 failed
    CHistorySummary result;
    // Held while the summary-done callback runs and while it is set, so that once
    // SetFuncSummaryDone returns no call of the one it replaced is still running (recursive: the
    // callback may set it itself). Taken before mtx, never after it.
    std::recursive_mutex mtxCallback;
    PFNWORKDONE pfnDone = nullptr;  // guarded by mtxCallback
    void* pDoneParam = nullptr;
    std::vector<Thread> arrThreads;  // caller's thread only

    // The summary's thread: connects, runs each grouping and reports it while it is wanted.
    static void Run(Impl& view, const Job& job);
    // Runs one statement and reads its rows as groups: the group column as text (bNull when
    // NULL), then the count and, with bFailed, the failures. False when it failed or was
    // superseded.
    static bool ReadGroups(Impl& view, DbConnection& db, const Job& job, const CString& strSql,
                           bool bFailed, std::vector<CSummaryGroup>& arrGroups);
    // Hands one finished grouping over and notifies; false when the summary is no longer wanted.
    static bool Report(Impl& view, const Job& job, int nEnded,
                       void (*pStore)(CHistorySummary&, std::vector<CSummaryGroup>&),
                       std::vector<CSummaryGroup>* pGroups);
};

void CJobAbstraction::Impl::SetFuncSummaryDone(PFNWORKDONE pfn, void* pParam) {
    if (!m_pSummary)
        m_pSummary = std::make_shared<SummaryState>();
    std::lock_guard<std::recursive_mutex> lock(m_pSummary->mtxCallback);
    m_pSummary->pfnDone = pfn;
    m_pSummary->pDoneParam = pParam;
}

void CJobAbstraction::Impl::CancelSummary() {
    if (!m_pSummary)
        return;
    CMutexLock lock(m_pSummary->mtx);
    ++m_pSummary->nGeneration;
    if (m_pSummary->hStmt != nullptr && m_pSummary->bCancelSafe)
        CAbstraction::CancelSql(m_pSummary->hStmt);
    m_pSummary->nState = 0;
    m_pSummary->result = CHistorySummary{};
}

int CJobAbstraction::Impl::GetSummary(CHistorySummary& summary) const {
    if (!m_pSummary) {
        summary = CHistorySummary{};
        return 0;
    }
    CMutexLock lock(m_pSummary->mtx);
    summary = m_pSummary->result;
    return m_pSummary->nState;
}

int CJobAbstraction::Impl::RequestSummary(const CSummaryRequest& request) {
    if (!m_pSummary)
        m_pSummary = std::make_shared<SummaryState>();
    CancelSummary();
    const int nGroupings =
        request.nGroupings & (SUMMARY_BY_STATUS | SUMMARY_BY_APP | SUMMARY_BY_TIME);
    if (nGroupings == 0 || request.nGroupings != nGroupings) {
        m_view.SetLastError(L"HY024",
                            L"a summary needs one or more of the groupings by status, "
                            L"application and time, and no other; nothing was run");
        return 0;
    }
    if ((nGroupings & SUMMARY_BY_TIME) && request.nBucket != SUMMARY_BUCKET_MINUTE &&
        request.nBucket != SUMMARY_BUCKET_HOUR && request.nBucket != SUMMARY_BUCKET_DAY) {
        m_view.SetLastError(L"HY024",
                            L"a time bucket is a minute, an hour or a day; nothing was run");
        return 0;
    }
    SummaryState::Job job;
    job.nMode = m_nMode == JOB_MODE ? JOB_MODE : REQUEST_MODE;
    job.request = request;
    job.request.nGroupings = nGroupings;
    const bool bJob = job.nMode == JOB_MODE;
    {
        // The clause reads the connection's literal rules, which a fetch's reconnect may change.
        const CallerOperation op(*this, CallerOperation::Use::IdleOnly);
        if (!op)
            return 0;
        const DbConnection& db = bJob ? m_jobDb : m_requestDb;
        job.source = db.source;
        job.bBackslashEscapes = db.Link().bBackslashEscapes;
        int bBuilt = 0;
        if (bJob) {
            JobFilter filter(*m_pJobFilter);
            bBuilt = ConstructJobFilter(job.strClause, &filter);
            if (bBuilt && filter.AreFiltersActive()) {
                CString strText;
                if (filter.GetStartAfterFilter() != FILTER_OFF) {
                    CAbstraction::GetODBCStringTime(filter.GetStartAfterValue(), strText);
                    job.strRangeFirst = BucketOf(strText, request.nBucket);
                }
                if (filter.GetStartBeforeFilter() != FILTER_OFF) {
                    // A strict bound: its own second is not in the range.
                    CAbstraction::GetODBCStringTime(
                        std::max<DWORD>(filter.GetStartBeforeValue(), 1) - 1, strText);
                    job.strRangeLast = BucketOf(strText, request.nBucket);
                }
            }
        } else {
            ReqFilter filter(*m_pReqFilter);
            bBuilt = ConstructReqFilter(job.strClause, &filter);
            if (bBuilt && filter.AreFiltersActive()) {
                CString strText;
                if (filter.GetSubmitAfterFilter() != FILTER_OFF) {
                    CAbstraction::GetODBCStringTime(filter.GetSubmitAfterValue(), strText);
                    job.strRangeFirst = BucketOf(strText, request.nBucket);
                }
                if (filter.GetSubmitBeforeFilter() != FILTER_OFF) {
                    // A strict bound: its own second is not in the range.
                    CAbstraction::GetODBCStringTime(
                        std::max<DWORD>(filter.GetSubmitBeforeValue(), 1) - 1, strText);
                    job.strRangeLast = BucketOf(strText, request.nBucket);
                }
            }
        }
        if (!bBuilt)
            return 0;  // the value checks said why
    }
    // Requests without a submit time are not in the list, so not in its summary either.
    if (!bJob)
        job.strClause = job.strClause.IsEmpty() ? CString(L"SUBMIT_TIME IS NOT NULL")
                                                : job.strClause + L" and SUBMIT_TIME IS NOT NULL";
    job.pszTable =
        bJob ? histview::schema::kJobHistory.pszName : histview::schema::kRequestHistory.pszName;
    job.pszTimeColumn = bJob ? L"StartTime" : L"SUBMIT_TIME";

    SummaryState& state = *m_pSummary;
    {
        CMutexLock lock(state.mtx);
        job.nGeneration = state.nGeneration;
        state.result.nMode = job.nMode;
        state.result.request = job.request;
        state.result.nGroupings =
            (nGroupings & 1) + ((nGroupings >> 1) & 1) + ((nGroupings >> 2) & 1);
    }
    // Threads of summaries that ended are joined here; a superseded one still running is left to
    // end (its statement cancelled where the driver allows it).
    auto itDone = std::partition(state.arrThreads.begin(), state.arrThreads.end(),
                                 [](const SummaryState::Thread& t) { return !t.pDone->load(); });
    for (auto it = itDone; it != state.arrThreads.end(); ++it)
        it->thread.join();
    state.arrThreads.erase(itDone, state.arrThreads.end());
    SummaryState::Thread t;
    t.pDone = std::make_shared<std::atomic<bool>>(false);
    t.thread = std::thread([this, job, pDone = t.pDone] {
        SummaryState::Run(*this, job);
        pDone->store(true);
    });
    state.arrThreads.push_back(std::move(t));
    return 1;
}

void CJobAbstraction::Impl::StopSummaries() {
    if (!m_pSummary)
        return;
    CancelSummary();  // nothing is reported from here on
    for (SummaryState::Thread& t : m_pSummary->arrThreads)
        t.thread.join();
    m_pSummary->arrThreads.clear();
}

bool CJobAbstraction::Impl::SummaryState::ReadGroups(Impl& view, DbConnection& db, const Job& job,
                                                     const CString& strSql, bool bFailed,
                                                     std::vector<CSummaryGroup>& arrGroups) {
    SummaryState& state = *view.m_pSummary;
    {
        CMutexLock lock(state.mtx);
        if (job.nGeneration != state.nGeneration)
            return false;
        state.hStmt = db.Stmt();
        state.bCancelSafe = db.Link().bCancelSafe;
    }
    bool bRead = view.m_view.ExecuteSql(db.Env(), db.Dbc(), db.Stmt(), strSql) != 0;
    while (bRead) {
        int bEnd = 0;
        if (!view.m_view.GetSqlRecord(db.Stmt(), bEnd)) {
            bRead = bEnd != 0;  // the end of the rows, or a failed fetch
            break;
        }
        CSummaryGroup g;
        CString strGroup, strScratch, strCount, strFailed;
        // NULL reads as an empty text, like an empty name: the statement's last column says
        // which it was.
        if (!view.m_view.GetSqlColData(db.Stmt(), 1, strGroup, strScratch, 0) ||
            !view.m_view.GetSqlColData(db.Stmt(), 2, strCount, strScratch, 0) ||
            (bFailed && !view.m_view.GetSqlColData(db.Stmt(), 3, strFailed, strScratch, 0))) {
            bRead = false;
            break;
        }
        CString strNull;
        if (!view.m_view.GetSqlColData(db.Stmt(), bFailed ? 4 : 3, strNull, strScratch, 0)) {
            bRead = false;
            break;
        }
        g.bNull = strNull.str() == L"1" ? 1 : 0;
        g.strGroup = g.bNull ? CString() : strGroup;
        g.nCount = ParseCount(strCount);
        g.nFailed = bFailed ? ParseCount(strFailed) : 0;
        arrGroups.push_back(g);
    }
    // No cancel may reach the statement once it is released.
    {
        CMutexLock lock(state.mtx);
        if (state.hStmt == db.Stmt())
            state.hStmt = nullptr;
    }
    db.Link().odbc.ReleaseStatement(view.m_view);
    return bRead;
}

bool CJobAbstraction::Impl::SummaryState::Report(Impl& view, const Job& job, int nEnded,
                                                 void (*pStore)(CHistorySummary&,
                                                                std::vector<CSummaryGroup>&),
                                                 std::vector<CSummaryGroup>* pGroups) {
    SummaryState& state = *view.m_pSummary;
    int nDone = 0;
    {
        CMutexLock lock(state.mtx);
        if (job.nGeneration != state.nGeneration || view.m_hStopEvent.IsSignalled())
            return false;
        if (pStore != nullptr) {
            pStore(state.result, *pGroups);
            ++state.result.nDone;
        }
        if (nEnded != 0)
            state.nState = nEnded;
        nDone = state.result.nDone;
    }
    if (view.m_view.m_hWndNotify)
        PostMessageW(view.m_view.m_hWndNotify, WM_SUMMARY_DONE, static_cast<WPARAM>(nDone),
                     nEnded != 0 ? 1 : 0);
    std::lock_guard<std::recursive_mutex> lock(state.mtxCallback);
    if (state.pfnDone)
        state.pfnDone(state.pDoneParam);
    return true;
}

void CJobAbstraction::Impl::SummaryState::Run(Impl& view, const Job& job) {
    // The summary's failures stay its own: the caller learns of them through GetSummary.
    CJobAbstraction::ErrorScope errors(view.m_view);
    DbConnection db;
    db.source = job.source;
    {
        // psqlODBC's connect sets the process's locale and back: two summaries' connects (a
        // superseded one still connecting) must not meet there.
        static std::mutex s_mtxConnect;
        std::lock_guard<std::mutex> lock(s_mtxConnect);
        view.ConnectOne(db);
    }
    CString strState, strMessage;
    bool bFailed = !db.Link().bConnected;
    if (db.Link().bConnected && db.Link().bBackslashEscapes != job.bBackslashEscapes) {
        bFailed = true;
        strState = L"HY000";
        strMessage =
            L"the summary's connection reads backslashes in literals otherwise than the "
            L"view's, whose rules its filter was quoted by; nothing was run";
    }
    const Dialect eDialect = DialectOf(db.Link().strSettings);
    const CString strWhere = job.strClause.IsEmpty() ? CString() : L" where " + job.strClause;
    const CString strFrom = CString(L" from ") + job.pszTable + strWhere;
    const int n = job.request.nGroupings;
    bool bWanted = true;

    if (!bFailed && bWanted && (n & SUMMARY_BY_STATUS)) {
        // Jobs: three fixed groups, counted in one row by conditional sums, which spares the
        // engine the sort of a "group by" (failed before running, as the viewer decides).
        CString strSql;
        if (job.nMode == JOB_MODE)
            strSql = CString(L"select count(*), sum(case when ") + kFailed +
                     L" then 1 else 0 end), sum(case when EndTime is null and StartTime is not "
                     L"null and not " +
                     kFailed + L" then 1 else 0 end), 0" + strFrom;
        else
            strSql = L"select Status, count(*), case when Status is null then 1 else 0 end" +
                     strFrom + L" group by Status";
        std::vector<CSummaryGroup> arr;
        if (!ReadGroups(view, db, job, strSql, job.nMode == JOB_MODE, arr)) {
            bFailed = true;
        } else {
            if (job.nMode == JOB_MODE) {
                // The one row: its "group" column holds the count, its count the failed, its
                // failed the running.
                std::vector<CSummaryGroup> arrFixed(3);
                arrFixed[0].strGroup = L"ok";
                arrFixed[1].strGroup = L"failed";
                arrFixed[2].strGroup = L"running";
                if (!arr.empty()) {
                    const long long nAll = ParseCount(arr[0].strGroup);
                    arrFixed[1].nCount = arrFixed[1].nFailed = arr[0].nCount;
                    arrFixed[2].nCount = arr[0].nFailed;
                    arrFixed[0].nCount = nAll - arr[0].nCount - arr[0].nFailed;
                }
                arr = arrFixed;
            } else {
                std::stable_sort(arr.begin(), arr.end(),
                                 [](const CSummaryGroup& a, const CSummaryGroup& b) {
                                     if (a.nCount != b.nCount)
                                         return a.nCount > b.nCount;
                                     return a.strGroup.str() < b.strGroup.str();
                                 });
            }
            bWanted = Report(
                view, job, 0,
                [](CHistorySummary& r, std::vector<CSummaryGroup>& a) {
                    r.arrStatus = std::move(a);
                },
                &arr);
        }
    }
    if (!bFailed && bWanted && (n & SUMMARY_BY_APP)) {
        std::vector<CSummaryGroup> arr;
        const CString strSql = CString(L"select JDName, count(*), sum(case when ") + kFailed +
                               L" then 1 else 0 end), case when JDName is null then 1 else 0 end" +
                               strFrom + L" group by JDName";
        if (!ReadGroups(view, db, job, strSql, true, arr)) {
            bFailed = true;
        } else {
            const bool bByFailures = job.request.bAppsByFailures != 0;
            std::stable_sort(arr.begin(), arr.end(),
                             [bByFailures](const CSummaryGroup& a, const CSummaryGroup& b) {
                                 if (bByFailures && a.nFailed != b.nFailed)
                                     return a.nFailed > b.nFailed;
                                 if (a.nCount != b.nCount)
                                     return a.nCount > b.nCount;
                                 if (a.bNull != b.bNull)
                                     return a.bNull < b.bNull;
                                 return a.strGroup.str() < b.strGroup.str();
                             });
            const int nTop = job.request.nTopApps;
            if (nTop > 0 && arr.size() > static_cast<std::size_t>(nTop) + 1) {
                CSummaryGroup rest;
                for (std::size_t i = static_cast<std::size_t>(nTop); i < arr.size(); ++i) {
                    rest.nCount += arr[i].nCount;
                    rest.nFailed += arr[i].nFailed;
                    ++rest.nFolded;
                }
                arr.resize(static_cast<std::size_t>(nTop));
                arr.push_back(rest);
            }
            bWanted = Report(
                view, job, 0,
                [](CHistorySummary& r, std::vector<CSummaryGroup>& a) { r.arrApps = std::move(a); },
                &arr);
        }
    }
    if (!bFailed && bWanted && (n & SUMMARY_BY_TIME)) {
        std::vector<CSummaryGroup> arr;
        const CString strBucket =
            BucketExpression(eDialect, job.pszTimeColumn, job.request.nBucket);
        const CString strSql = L"select " + strBucket + L", count(*), sum(case when " + kFailed +
                               L" then 1 else 0 end), case when " + strBucket +
                               L" is null then 1 else 0 end" + strFrom + L" group by " + strBucket;
        if (!ReadGroups(view, db, job, strSql, true, arr)) {
            bFailed = true;
        } else {
            std::vector<CSummaryGroup> arrTimed, arrNull;
            for (CSummaryGroup& g : arr) {
                if (g.bNull) {
                    arrNull.push_back(g);
                } else {
                    g.strGroup = FullBucketText(g.strGroup);
                    arrTimed.push_back(g);
                }
            }
            std::sort(arrTimed.begin(), arrTimed.end(),
                      [](const CSummaryGroup& a, const CSummaryGroup& b) {
                          return a.strGroup.str() < b.strGroup.str();
                      });
            CString strFirst = job.strRangeFirst;
            CString strLast = job.strRangeLast;
            if (strFirst.IsEmpty() && !arrTimed.empty())
                strFirst = arrTimed.front().strGroup;
            if (strLast.IsEmpty() && !arrTimed.empty())
                strLast = arrTimed.back().strGroup;
            std::vector<CSummaryGroup> arrOut;
            if (!strFirst.IsEmpty() && !strLast.IsEmpty())
                arrOut = FillBuckets(arrTimed, strFirst, strLast, job.request.nBucket);
            else
                arrOut = arrTimed;
            arrOut.insert(arrOut.end(), arrNull.begin(), arrNull.end());
            bWanted = Report(
                view, job, 0,
                [](CHistorySummary& r, std::vector<CSummaryGroup>& a) {
                    r.arrBuckets = std::move(a);
                },
                &arrOut);
        }
    }
    if (bFailed && strState.IsEmpty() && strMessage.IsEmpty()) {
        view.m_view.GetLastOdbcError(strState, strMessage);
        if (strState.IsEmpty() && strMessage.IsEmpty())
            strMessage = db.Link().bConnected ? L"The summary's statement failed."
                                              : L"The summary's connection could not be made.";
    }
    db.Link().odbc.Disconnect(view.m_view);
    if (!bWanted)
        return;
    if (bFailed) {
        {
            CMutexLock lock(view.m_pSummary->mtx);
            if (job.nGeneration == view.m_pSummary->nGeneration) {
                view.m_pSummary->result.strErrorState = strState;
                view.m_pSummary->result.strErrorMessage = strMessage;
            }
        }
        Report(view, job, -1, nullptr, nullptr);
    } else {
        Report(view, job, 1, nullptr, nullptr);
    }
}

// The public face.
int CJobAbstraction::RequestSummary(const CSummaryRequest& request) {
    return m_pImpl->RequestSummary(request);
}

void CJobAbstraction::CancelSummary() {
    m_pImpl->CancelSummary();
}

void CJobAbstraction::SetFuncSummaryDone(PFNWORKDONE pfn, void* pParam) {
    m_pImpl->SetFuncSummaryDone(pfn, pParam);
}

int CJobAbstraction::GetSummary(CHistorySummary& summary) const {
    return m_pImpl->GetSummary(summary);
}
