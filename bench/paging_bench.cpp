// Paging a million-row history through the view, side by side with the two ways of reading the same
// page by hand: the raw bounded read (one indexed statement with a row limit, the same driver and
// the same column reads) and OFFSET paging. One process measures one engine under one driver
// configuration; run_bench.sh writes the data source and runs one process per configuration.
//
// Every case moves the view from a page A (set up untimed) to a page B and times SetRecords up to
// the arrival of WM_WORK_DONE on a MessageWindow. The raw read then reads the page that the view
// returned, so the two read the same rows even where the view's key estimate lands near, not at,
// the requested position. Ratios are medians of per-repetition pairs.
//
// Own options (the rest goes to Google Benchmark, e.g. --benchmark_filter=request):
//   --label=TEXT        heading of this configuration's tables
//   --table=FILE        appends the markdown tables to FILE
//   --reps=N            timed repetitions per case (default 9)
//   --offset-reps=N     repetitions of OFFSET reads that take over 20 ms (default 3)
//   --memory=0|1        the 10,000-request memory walks (default 1)
//   --engine=NAME       sqlite, postgresql or mariadb
//   --limit-target=X    the target of library/limit for this configuration (default none)
//   --limit-reps=N      timed repetitions of each limit case (default 41)
//   --caller-pages=0|1  near pages read on the caller's thread (SetPagesOnCallerThread; default 0)
#include <benchmark/benchmark.h>
#include <histview/histview.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "odbc_baseline.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace data = histview::bench;

constexpr const wchar_t* kDsn = L"QRNReportsDB";
// Seconds from 1901-01-01 to 1970-01-01: the view's time values count from 1901.
constexpr std::int64_t kUnixTo1901 = 2177452800;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// --- Memory of this process, from /proc/self/status ---
long StatusKb(const char* pszField) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(pszField);
    while (std::getline(status, line))
        if (line.compare(0, n, pszField) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return -1;
}
long RssKb() {
    return StatusKb("VmRSS");
}
long PeakKb() {
    return StatusKb("VmHWM");
}
// Starts a new peak: the kernel resets VmHWM to the current RSS.
void ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

std::string Narrow(const CString& s) {
    std::string out;
    for (wchar_t c : s.str())
        out += static_cast<char>(c);
    return out;
}

// --- The raw reads: a tiny concrete record view, for its ODBC access operations ---
class RawReader : public CAbstraction {
  public:
    RawReader() { m_bConnected = ConnectODBC(m_hEnv, m_hDbc, m_hStmt, kDsn, L"", L"") == 1; }
    ~RawReader() override { DisconnectODBC(m_hEnv, m_hDbc, m_hStmt); }
    int ConvertIndexToViewIndex(int) override { return -1; }
    bool IsConnected() const { return m_bConnected; }
    SQLHDBC Connection() const { return m_hDbc; }

    // Runs the statement, drops nSkip rows, reads every column of up to nRows more rows the way
    // the view does. The rows kept, or -1 when the statement failed.
    int Read(const CString& strSql, int nSkip, int nRows, SQLULEN nMaxRows = 0) {
        if (nMaxRows != m_nMaxRows) {
            SetSqlMaxRows(m_hStmt, nMaxRows);
            m_nMaxRows = nMaxRows;
        }
        if (!ExecuteSql(m_hEnv, m_hDbc, m_hStmt, strSql))
            return -1;
        SQLSMALLINT nCols = 0;
        if (!GetSqlColCount(m_hStmt, nCols))
            return -1;
        if (nCols != m_nTimestampShape) {  // the shape of the two tables' results differs in width
            m_arrTimestamps.RemoveAll();
            GetSqlTimestampCol(m_hStmt, nCols, m_arrTimestamps);
            m_nTimestampShape = nCols;
        }
        int nKept = 0;
        while (nKept < nRows && GetSqlRecord(m_hStmt)) {
            if (nSkip > 0) {
                --nSkip;
                continue;
            }
            for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(nCols); ++c) {
                const bool bTs = std::find(m_arrTimestamps.begin(), m_arrTimestamps.end(), c) !=
                                 m_arrTimestamps.end();
                if (!GetSqlColData(m_hStmt, c, m_strText, m_strOdbc, bTs ? 1 : 0))
                    break;
            }
            ++nKept;
        }
        return nKept;
    }

    // A one-value aggregate; -1 on failure.
    long long Value(const CString& strSql) {
        int n = -1;
        if (m_nMaxRows != 0) {
            SetSqlMaxRows(m_hStmt, 0);
            m_nMaxRows = 0;
        }
        const bool bOk = ExecuteSql(m_hEnv, m_hDbc, m_hStmt, strSql) && GetSqlResult(m_hStmt, n);
        // Closed at once: an open cursor would keep a transaction open on this connection, which
        // the baselines share, and they would then read inside it without paying for their own.
        SQLFreeStmt(m_hStmt, SQL_CLOSE);
        return bOk ? n : -1;
    }

  private:
    SQLHENV m_hEnv = nullptr;
    SQLHDBC m_hDbc = nullptr;
    SQLHSTMT m_hStmt = nullptr;
    bool m_bConnected = false;
    SQLULEN m_nMaxRows = 0;
    SQLSMALLINT m_nTimestampShape = -1;
    CUIntArray m_arrTimestamps;
    CString m_strText, m_strOdbc;
};

// --- The view, driven the way a viewer drives it ---
struct PageSeen {
    int nRecords = 0;
    CString strFirstKey;  // job number text, or the ODBC time of the first request
    CString strLastKey;
    int nFirst = 0, nLast = 0;
};

class ViewDriver {
  public:
    explicit ViewDriver(unsigned nMode) {
        m_view.SetHwndNotify(m_window.GetHwnd());
        m_view.SetMode(nMode);
        m_nMode = nMode;
    }
    CJobAbstraction& View() { return m_view; }

    // SetRecords up to WM_WORK_DONE: seconds, or -1 when refused, timed out or failed.
    double Fetch(int nTop, int nCount, int bForce, int bRefresh, PageSeen* pSeen = nullptr) {
        MSG msg;
        while (m_window.PeekMessage(msg)) {
        }
        const auto t0 = Clock::now();
        if (!m_view.SetRecords(nTop, nCount, bForce, bRefresh))
            return -1;
        bool bDone = false;
        while (!bDone) {
            if (!m_window.WaitMessage(msg, 120000))
                return -1;
            bDone = msg.message == WM_WORK_DONE;
        }
        const auto t1 = Clock::now();
        const int nFirst = static_cast<std::int16_t>(msg.wParam & 0xFFFF);
        const int nLast = static_cast<std::int16_t>((msg.wParam >> 16) & 0xFFFF);
        if (nFirst == 1 && nLast == 0)
            return -1;
        if (pSeen) {
            pSeen->nFirst = nFirst;
            pSeen->nLast = nLast;
            pSeen->nRecords = m_view.GetNumOfRecordsInView();
            CRecord* pFirst = m_view.GetNextRecord(1);
            CRecord* pLast = pFirst;
            for (CRecord* p = pFirst; p; p = m_view.GetNextRecord(0))
                pLast = p;
            auto key = [this](CRecord* p) {
                if (!p)
                    return CString();
                if (m_nMode != JOB_MODE)
                    return p->m_strOdbcTime;
                return p->m_arrColumns.IsEmpty() ? CString() : p->m_arrColumns.GetAt(0);
            };
            pSeen->strFirstKey = key(pFirst);
            pSeen->strLastKey = key(pLast);
        }
        return Seconds(t0, t1);
    }

  private:
    MessageWindow m_window;  // outlives the view, which posts to it
    CJobAbstraction m_view;
    unsigned m_nMode = JOB_MODE;
};

// --- Options and the results tables ---
struct Options {
    std::string strLabel = "unnamed configuration";
    std::string strTable;
    int nReps = 9;
    int nOffsetReps = 3;
    bool bMemory = true;
    std::string strEngine;   // "sqlite", "postgresql" or "mariadb"
    double limitTarget = 0;  // the target of library/limit, 0 for none
    int nLimitReps = 41;     // timed repetitions of each limit case
    std::string strSummary;  // appends one line per limit case to this file (run_bench.sh)
    bool bSqliteMemstatus = true;
    bool bCallerPages = false;
};
Options g_options;

enum class Filter { None, App, TimeBound };
const char* FilterName(Filter f) {
    switch (f) {
        case Filter::None:
            return "none";
        case Filter::App:
            return "one app of 50";
        case Filter::TimeBound:
            return "start before mid";
    }
    return "?";
}

struct Row {
    std::string strGroup, strCase, strFilter;
    int nPage = 0;
    double hv = 0, raw = 0, ratio = 0, offset = 0, perFirst = 0;  // seconds, ratios
    int nSkip = 0;  // request jumps: the rows dropped before the page
    long peakKb = 0;
    int nFailures = 0;
    std::string strTarget;  // empty: no target for this case
    double target = 0;
    bool bAtLeast = false;  // the target is a lower bound (OFFSET/histview)
    double targetValue = 0;
    std::string strNote;
};

struct MemoryRow {
    std::string strMode;
    std::vector<std::pair<int, long>> samples;  // requests done, VmRSS kB
    long peakKb = 0, startKb = 0;
    int nRowsReached = 0, nFailures = 0;
    std::string strFailures;  // the first few
    double seconds = 0;
};

struct ProbeRow {
    std::string strStatement;
    double seconds = 0;
    long peakKb = 0;
    int nRows = 0;
};

std::vector<Row> g_rows;
std::vector<MemoryRow> g_memory;
std::vector<ProbeRow> g_probe;

// --- The history as the view sees it ---
DWORD StartTimeBound() {
    return static_cast<DWORD>(data::JobStartUnix(data::kJobs / 2) + kUnixTo1901);
}

CString FilterClause(Filter f) {
    if (f == Filter::App)
        return L"( JDName='App07' )";
    if (f == Filter::TimeBound) {
        CString strTime;
        CAbstraction::GetODBCStringTime(StartTimeBound(), strTime);
        CString s;
        s.Format(L"StartTime<{ts '%s'}", strTime);
        return s;
    }
    return CString();
}

void ApplyFilter(CJobAbstraction& view, Filter f) {
    JobFilter* p = view.GetJobFilter();
    p->ClearFilters();
    p->GetOnlyAppList()->clear();
    if (f == Filter::App) {
        p->GetOnlyAppList()->append(L"App07");
        p->SetAppFilter(FILTER_ONLY);
    } else if (f == Filter::TimeBound) {
        p->SetStartBeforeValue(StartTimeBound());
        p->SetStartBeforeFilter(FILTER_ONLY);
    }
}

struct Harness {
    RawReader raw;
    std::unique_ptr<ViewDriver> jobs, requests;
    // One per table: each binds its columns once.
    std::unique_ptr<histview::bench::OdbcBaseline> jobBaseline, requestBaseline;
    long long totals[3] = {-1, -1, -1};
    long long requestTotal = -1;

    ViewDriver& Jobs() {
        if (!jobs) {
            jobs = std::make_unique<ViewDriver>(JOB_MODE);
            jobs->View().SetPagesOnCallerThread(g_options.bCallerPages ? 1 : 0);
        }
        return *jobs;
    }
    ViewDriver& Requests() {
        if (!requests) {
            requests = std::make_unique<ViewDriver>(REQUEST_MODE);
            requests->View().SetPagesOnCallerThread(g_options.bCallerPages ? 1 : 0);
        }
        return *requests;
    }
    histview::bench::OdbcBaseline& JobBaseline() {
        if (!jobBaseline)
            jobBaseline = std::make_unique<histview::bench::OdbcBaseline>(raw.Connection());
        return *jobBaseline;
    }
    histview::bench::OdbcBaseline& RequestBaseline() {
        if (!requestBaseline)
            requestBaseline = std::make_unique<histview::bench::OdbcBaseline>(raw.Connection());
        return *requestBaseline;
    }
    long long JobTotal(Filter f) {
        long long& n = totals[static_cast<int>(f)];
        if (n < 0) {
            CString s(L"select count(*) from AgentSS0_12JOBHISTORY");
            if (f != Filter::None)
                s += L" where " + FilterClause(f);
            n = raw.Value(s);
        }
        return n;
    }
    long long RequestTotal() {
        if (requestTotal < 0)
            requestTotal = raw.Value(
                L"select count(*) from AgentSS0_12REQUESTHISTORY where SUBMIT_TIME IS NOT NULL");
        return requestTotal;
    }
};
Harness* g_pHarness = nullptr;

// --- Job cases ---
enum class Move {
    Reload,
    TopNoRecount,
    RefreshOnTop,
    JumpMiddle,
    JumpEnd,
    JumpIntoGap,
    ExactJumpFirst,
    ExactJumpLater,
    DownOne,
    DownPage,
    UpOne,
    UpPage
};

struct JobCase {
    const char* pszName;
    Move move;
};
const JobCase kJobCases[] = {
    {"first page after reload", Move::Reload},
    {"first page, no recount", Move::TopNoRecount},
    {"refresh on top", Move::RefreshOnTop},
    {"jump top -> middle", Move::JumpMiddle},
    {"jump top -> end", Move::JumpEnd},
    {"middle, down 1 row", Move::DownOne},
    {"middle, down 1 page", Move::DownPage},
    {"middle, up 1 row", Move::UpOne},
    {"middle, up 1 page", Move::UpPage},
    {"jump top -> just above a 10,000-number gap", Move::JumpIntoGap},
    {"exact jump top -> middle, first after a reload", Move::ExactJumpFirst},
    {"exact jump top -> middle, later", Move::ExactJumpLater},
};

CString JobRawSql(Filter f, const CString& strKey, int nPage) {
    CString s(L"select * from AgentSS0_12JOBHISTORY where ");
    if (f != Filter::None)
        s += FilterClause(f) + L" and ";
    s.AppendFormat(L"JOB_NUMBER<=%s order by JOB_NUMBER DESC limit %d", strKey, nPage);
    return s;
}

CString JobOffsetSql(Filter f, int nTop, int nPage) {
    CString s(L"select * from AgentSS0_12JOBHISTORY");
    if (f != Filter::None)
        s += L" where " + FilterClause(f);
    s.AppendFormat(L" order by JOB_NUMBER DESC limit %d offset %d", nPage, nTop);
    return s;
}

// What a reload does by hand: the three aggregates, then the first page.
double RawReload(RawReader& raw, Filter f, int nPage) {
    const CString strWhere = f == Filter::None ? CString() : L" where " + FilterClause(f);
    const auto t0 = Clock::now();
    raw.Value(L"select count(*) from AgentSS0_12JOBHISTORY" + strWhere);
    raw.Value(L"select max(JOB_NUMBER) from AgentSS0_12JOBHISTORY" + strWhere);
    raw.Value(L"select min(JOB_NUMBER) from AgentSS0_12JOBHISTORY" + strWhere);
    CString s(L"select * from AgentSS0_12JOBHISTORY" + strWhere);
    s.AppendFormat(L" order by JOB_NUMBER DESC limit %d", nPage);
    raw.Read(s, 0, nPage);
    return Seconds(t0, Clock::now());
}

double TimedRead(RawReader& raw, const CString& strSql, int nSkip, int nRows,
                 int* pnRows = nullptr) {
    const auto t0 = Clock::now();
    const int n = raw.Read(strSql, nSkip, nRows);
    const double s = Seconds(t0, Clock::now());
    if (pnRows)
        *pnRows = n;
    return n < 0 ? -1 : s;
}

// The top of a jump from the first page that makes the view start reading six jobs above the purge
// gap at job 750,000: the view's estimate takes job numbers as consecutive, so its start key is the
// last job number of the first page, less one, less the rows in between.
int GapJumpTop(Harness& h, int nPage) {
    CString s;
    s.Format(
        L"select JOB_NUMBER from AgentSS0_12JOBHISTORY order by JOB_NUMBER DESC limit 1 offset %d",
        nPage - 1);
    const long long nLastOfFirstPage = h.raw.Value(s);
    const long long nStart = data::JobNumber(750000 + 5);
    return static_cast<int>(nPage + nLastOfFirstPage - 1 - nStart);
}

// Cases whose pair takes longer than this get fewer repetitions: their medians are steady, and the
// whole run has to fit a quarter of an hour on a small machine.
constexpr double kSlowCase = 0.030;
constexpr int kSlowCaseReps = 5;

// Runs the timed repetitions of one transition A -> B and fills the row.
struct Transition {
    int nFrom, nTo, bForceTo, bRefreshTo;
    int bRefreshFrom = 0;
};

void RunJobCase(benchmark::State& state, const JobCase& c, Filter f, int nPage) {
    Harness& h = *g_pHarness;
    ViewDriver& drv = h.Jobs();
    const int nTotal = static_cast<int>(h.JobTotal(f));
    const int nMid = nTotal / 2;
    Transition t{0, 0, 1, 0};
    switch (c.move) {
        case Move::Reload:
            t = {nMid, 0, 1, 1};
            break;
        case Move::TopNoRecount:
            t = {nMid, 0, 1, 0};
            break;
        case Move::RefreshOnTop:
            t = {0, 0, 1, 1};
            break;
        case Move::JumpMiddle:
            t = {0, nMid, 1, 0};
            break;
        case Move::JumpEnd:
            t = {0, nTotal - nPage, 1, 0};
            break;
        case Move::JumpIntoGap:
            t = {0, GapJumpTop(h, nPage), 1, 0};
            break;
        case Move::ExactJumpFirst:  // each reload drops the sample: the jump reads it again
            t = {0, nMid, 1, 0, 1};
            break;
        case Move::ExactJumpLater:
            t = {0, nMid, 1, 0};
            break;
        case Move::DownOne:
            t = {nMid, nMid + 1, 1, 0};
            break;
        case Move::DownPage:
            t = {nMid, nMid + nPage, 1, 0};
            break;
        case Move::UpOne:
            t = {nMid, nMid - 1, 1, 0};
            break;
        case Move::UpPage:
            t = {nMid, nMid - nPage, 1, 0};
            break;
    }
    const bool bReload = c.move == Move::Reload || c.move == Move::RefreshOnTop;
    const bool bExactFirst = c.move == Move::ExactJumpFirst;
    drv.View().SetExactJumps(c.move == Move::ExactJumpFirst || c.move == Move::ExactJumpLater);

    ApplyFilter(drv.View(), f);
    ResetPeak();
    int nFailures = drv.Fetch(0, nPage, 1, 1) < 0 ? 1 : 0;  // the filter's count and key range

    std::vector<double> hv, raw, ratio, offset;
    PageSeen seen;
    int nReps = g_options.nReps;
    for (int rep = -1; rep < nReps; ++rep) {  // rep -1 warms the caches of all three readers
        if (drv.Fetch(t.nFrom, nPage, t.bRefreshFrom, t.bRefreshFrom) < 0)
            ++nFailures;
        const bool bRawFirst = rep >= 0 && rep % 2 == 1 && !seen.strFirstKey.IsEmpty();
        double r = -1;
        auto readRaw = [&] {
            if (bExactFirst) {  // the count of the reload that came before
                const auto t0 = Clock::now();
                h.raw.Value(f == Filter::None
                                ? CString(L"select count(*) from AgentSS0_12JOBHISTORY")
                                : L"select count(*) from AgentSS0_12JOBHISTORY where " +
                                      FilterClause(f));
                r = Seconds(t0, Clock::now());
                return;
            }
            r = bReload ? RawReload(h.raw, f, nPage)
                        : TimedRead(h.raw, JobRawSql(f, seen.strFirstKey, nPage), 0, nPage);
        };
        if (bRawFirst)
            readRaw();
        const double v = drv.Fetch(t.nTo, nPage, t.bForceTo, t.bRefreshTo, &seen);
        const int nExpected = std::min(nPage, nTotal - t.nTo);
        if (v < 0 || seen.nRecords != nExpected)
            ++nFailures;
        if (!bRawFirst)
            readRaw();
        if (rep < 0)
            continue;
        const bool bSlowOffset = !offset.empty() && offset.front() > 0.020;
        if (!bSlowOffset || static_cast<int>(offset.size()) < g_options.nOffsetReps)
            offset.push_back(TimedRead(h.raw, JobOffsetSql(f, t.nTo, nPage), 0, nPage));
        hv.push_back(v);
        raw.push_back(r);
        if (v > 0 && r > 0)
            ratio.push_back(v / r);
        if (rep == 0 && v + r > kSlowCase)
            nReps = std::min(nReps, kSlowCaseReps);
    }
    for (auto _ : state)
        state.SetIterationTime(Median(hv));  // keeps Google Benchmark's report

    Row row;
    row.strGroup = "job";
    row.strCase = c.pszName;
    row.strFilter = FilterName(f);
    row.nPage = nPage;
    row.hv = Median(hv);
    row.raw = Median(raw);
    row.ratio = Median(ratio);
    row.offset = Median(offset);
    row.peakKb = PeakKb();
    row.nFailures = nFailures;
    if (bReload)
        row.strNote = "raw includes count, max and min";
    if (bExactFirst)
        row.strNote = "raw is the count of the reload";
    if (bExactFirst) {
        row.strTarget = "hv/count <= 3";
        row.target = 3;
    } else if (c.move == Move::JumpIntoGap) {
        row.strTarget = "hv/raw <= 3";
        row.target = 3;
    } else if (f == Filter::None && !bReload) {
        row.strTarget = "hv/raw <= 1.3";
        row.target = 1.3;
    }
    if (f == Filter::None && c.move == Move::JumpEnd) {
        row.strNote = "OFFSET/hv >= 100";
        row.bAtLeast = true;
        row.targetValue = 100;
    }
    g_rows.push_back(row);
    state.counters["raw_us"] = row.raw * 1e6;
    state.counters["hv_per_raw"] = row.ratio;
    state.counters["offset_us"] = row.offset * 1e6;
    state.counters["peak_MB"] = row.peakKb / 1024.0;
}

// --- Request cases ---
enum class ReqMove { Reload, DownOne, DownPage, UpOne, UpPage, Skip100, Skip10k, Skip100k };
struct ReqCase {
    const char* pszName;
    ReqMove move;
    int nSkip;
};
const ReqCase kReqCases[] = {
    {"first page after reload", ReqMove::Reload, 0},
    {"middle, down 1 row", ReqMove::DownOne, 0},
    {"middle, down 1 page", ReqMove::DownPage, 0},
    {"middle, up 1 row", ReqMove::UpOne, 0},
    {"middle, up 1 page", ReqMove::UpPage, 0},
    {"middle, jump skipping 100 rows", ReqMove::Skip100, 100},
    {"middle, jump skipping 10,000 rows", ReqMove::Skip10k, 10000},
    {"middle, jump skipping 100,000 rows", ReqMove::Skip100k, 100000},
};

CString ReqRawSql(const wchar_t* pszBound, const CString& strTime, int nLimit) {
    CString s;
    s.Format(
        L"select *, REQUEST_ID from AgentSS0_12REQUESTHISTORY where SUBMIT_TIME%s{ts '%s'} order "
        L"by "
        L"SUBMIT_TIME DESC limit %d",
        pszBound, strTime, nLimit);
    return s;
}

void RunRequestCase(benchmark::State& state, const ReqCase& c, int nPage) {
    Harness& h = *g_pHarness;
    ViewDriver& drv = h.Requests();
    const int nTotal = static_cast<int>(h.RequestTotal());
    const int nMid = nTotal * 2 / 5;  // room below for the longest jump
    Transition t{nMid, 0, 1, 0};
    switch (c.move) {
        case ReqMove::Reload:
            t = {nMid, 0, 1, 1};
            break;
        case ReqMove::DownOne:
            t.nTo = nMid + 1;
            break;
        case ReqMove::DownPage:
            t.nTo = nMid + nPage;
            break;
        case ReqMove::UpOne:
            t.nTo = nMid - 1;
            break;
        case ReqMove::UpPage:
            t.nTo = nMid - nPage;
            break;
        default:
            t.nTo = nMid + nPage + c.nSkip;
            break;
    }
    const bool bJump = c.nSkip > 0;

    ResetPeak();
    int nFailures = drv.Fetch(0, nPage, 1, 1) < 0 ? 1 : 0;
    std::vector<double> hv, raw, ratio, offset;
    PageSeen from, seen;
    int nReps = g_options.nReps;
    for (int rep = -1; rep < nReps; ++rep) {
        if (drv.Fetch(t.nFrom, nPage, 0, 0, &from) < 0)
            ++nFailures;
        const bool bRawFirst = rep >= 0 && rep % 2 == 1 && !seen.strFirstKey.IsEmpty();
        double r = -1;
        auto readRaw = [&] {
            if (c.move == ReqMove::Reload) {
                const auto t0 = Clock::now();
                h.raw.Value(
                    L"select count(*) from AgentSS0_12REQUESTHISTORY where SUBMIT_TIME IS NOT "
                    L"NULL");
                h.raw.Value(L"select max(SUBMIT_TIME) from AgentSS0_12REQUESTHISTORY");
                h.raw.Value(L"select min(SUBMIT_TIME) from AgentSS0_12REQUESTHISTORY");
                h.raw.Read(
                    L"select *, REQUEST_ID from AgentSS0_12REQUESTHISTORY order by SUBMIT_TIME "
                    L"DESC limit " +
                        CString(std::to_wstring(nPage)),
                    0, nPage);
                r = Seconds(t0, Clock::now());
            } else if (bJump) {  // the skipped rows and the page, from the page in view
                r = TimedRead(h.raw, ReqRawSql(L"<", from.strLastKey, c.nSkip + nPage), c.nSkip,
                              nPage);
            } else {
                r = TimedRead(h.raw, ReqRawSql(L"<=", seen.strFirstKey, nPage), 0, nPage);
            }
        };
        if (bRawFirst)
            readRaw();
        const double v = drv.Fetch(t.nTo, nPage, t.bForceTo, t.bRefreshTo, &seen);
        if (v < 0 || seen.nRecords != nPage)
            ++nFailures;
        if (!bRawFirst)
            readRaw();
        if (rep < 0)
            continue;
        const bool bSlowOffset = !offset.empty() && offset.front() > 0.020;
        if (!bSlowOffset || static_cast<int>(offset.size()) < g_options.nOffsetReps) {
            CString s;
            s.Format(
                L"select *, REQUEST_ID from AgentSS0_12REQUESTHISTORY order by SUBMIT_TIME DESC "
                L"limit %d offset %d",
                nPage, t.nTo);
            offset.push_back(TimedRead(h.raw, s, 0, nPage));
        }
        hv.push_back(v);
        raw.push_back(r);
        if (v > 0 && r > 0)
            ratio.push_back(v / r);
        if (rep == 0 && v + r > kSlowCase)
            nReps = std::min(nReps, kSlowCaseReps);
    }
    for (auto _ : state)
        state.SetIterationTime(Median(hv));

    Row row;
    row.strGroup = "request";
    row.strCase = c.pszName;
    row.strFilter = "none";
    row.nPage = nPage;
    row.hv = Median(hv);
    row.raw = Median(raw);
    row.ratio = Median(ratio);
    row.offset = Median(offset);
    row.peakKb = PeakKb();
    row.nFailures = nFailures;
    if (c.move == ReqMove::Reload) {
        row.strNote = "raw includes count, max and min";
    } else {
        row.strTarget = bJump ? "hv/raw(skipped rows) <= 1.3" : "hv/raw <= 1.3";
        row.target = 1.3;
    }
    row.nSkip = c.nSkip;
    g_rows.push_back(row);
    state.counters["raw_us"] = row.raw * 1e6;
    state.counters["hv_per_raw"] = row.ratio;
    state.counters["offset_us"] = row.offset * 1e6;
    state.counters["peak_MB"] = row.peakKb / 1024.0;
}

// --- Memory: one view over 10,000 page requests, from the first page to the millionth row ---
void RunMemoryWalk(benchmark::State& state, bool bJobs) {
    Harness& h = *g_pHarness;
    ViewDriver& drv = bJobs ? h.Jobs() : h.Requests();
    if (bJobs)
        ApplyFilter(drv.View(), Filter::None);
    constexpr int kPage = 100;
    constexpr int kRequests = 10000;
    MemoryRow m;
    m.strMode = bJobs ? "job" : "request";
    ResetPeak();
    m.startKb = RssKb();
    const auto t0 = Clock::now();
    if (drv.Fetch(0, kPage, 1, 1) < 0)
        ++m.nFailures;
    PageSeen seen;
    for (int i = 0; i < kRequests; ++i) {
        const double t = drv.Fetch(i * kPage, kPage, 0, 0, &seen);
        if (t < 0 || seen.nRecords != kPage) {
            if (++m.nFailures <= 3) {
                char sz[160];
                std::snprintf(sz, sizeof sz, "%srequest (%d, %d): %s, %d records",
                              m.strFailures.empty() ? "" : "; ", i * kPage, kPage,
                              t < 0 ? "failed" : "done", t < 0 ? 0 : seen.nRecords);
                m.strFailures += sz;
            }
        }
        const int nDone = i + 1;
        if (nDone == 1 || nDone == 10 || nDone == 100 || nDone == 1000 || nDone == 5000 ||
            nDone == kRequests)
            m.samples.emplace_back(nDone, RssKb());
    }
    m.seconds = Seconds(t0, Clock::now());
    m.nRowsReached = kRequests * kPage;
    m.peakKb = PeakKb();
    for (auto _ : state)
        state.SetIterationTime(m.seconds / kRequests);
    state.counters["peak_MB"] = m.peakKb / 1024.0;
    state.counters["failures"] = m.nFailures;
    g_memory.push_back(m);
}

// --- What the driver reads for a one-sided statement, with and without a row limit ---
void RunDriverProbe(benchmark::State& state) {
    Harness& h = *g_pHarness;
    const std::string strMid = data::Timestamp(data::RequestSubmitUnix(data::kRequests / 2));
    const CString strTime(std::wstring(strMid.begin(), strMid.end()));
    CString strOneSided;
    strOneSided.Format(
        L"select *, REQUEST_ID from AgentSS0_12REQUESTHISTORY where SUBMIT_TIME<{ts '%s'} order by "
        L"SUBMIT_TIME DESC",
        strTime);
    struct Probe {
        const char* pszName;
        CString strSql;
        SQLULEN nMaxRows;
    };
    const Probe probes[] = {
        {"one-sided, no row limit (half the table matches)", strOneSided, 0},
        {"the same with SQL_ATTR_MAX_ROWS 20", strOneSided, 20},
        {"the same with limit 20 in the text", strOneSided + L" limit 20", 0},
    };
    for (const Probe& p : probes) {
        std::vector<double> times;
        ProbeRow row;
        row.strStatement = p.pszName;
        ResetPeak();
        for (int rep = 0; rep < 3; ++rep) {
            const auto t0 = Clock::now();
            row.nRows = h.raw.Read(p.strSql, 0, 20, p.nMaxRows);
            times.push_back(Seconds(t0, Clock::now()));
        }
        h.raw.Read(L"select 1", 0, 1, 0);  // closes the cursor, drops what the driver buffered
        row.seconds = Median(times);
        row.peakKb = PeakKb();
        g_probe.push_back(row);
    }
    for (auto _ : state)
        state.SetIterationTime(g_probe.back().seconds);
}

// --- The view against the limit: the same page read straight through the driver ---
//
// One view moves by one page onto the top, the middle or the end of the history; each repetition
// then reads that page three ways: the view (SetRecords to WM_WORK_DONE, from the page before),
// the limit (bound columns, one block fetch) and the raw read (SQLGetData per column). The two
// baselines read the page the view returned, by its first and last key, with the view's row
// limit. Every reader gets an untimed read of its own just before its timed one (the view moves
// onto the page before, the baselines read the page once), so each meets warm caches, a warm
// connection and, for the view, a worker that has just worked, whatever ran before it; and the
// order of the three is shuffled in every repetition, so no reader always follows the same one.
// The ratios are medians of the per-repetition ratios.
enum class Position { Top, Middle, End };
const char* PositionName(Position p) {
    switch (p) {
        case Position::Top:
            return "top";
        case Position::Middle:
            return "middle";
        case Position::End:
            return "end";
    }
    return "?";
}

struct LimitRow {
    std::string strMode, strPosition;
    int nPage = 0;
    double lib = 0, limit = 0, raw = 0;  // seconds, medians
    double perLimit = 0, perRaw = 0;     // medians of the per-repetition ratios
    int nFailures = 0;
    int nReps = 0;
};
std::vector<LimitRow> g_limit;

// The statement of the limit and the raw read: the page's key range, both sides bounded.
std::u16string PageSql(bool bJobs, const PageSeen& seen) {
    std::wstring s;
    if (bJobs) {
        s = L"select * from AgentSS0_12JOBHISTORY where JOB_NUMBER<=" + seen.strFirstKey.str() +
            L" and JOB_NUMBER>=" + seen.strLastKey.str() + L" order by JOB_NUMBER DESC";
    } else {
        s = L"select *, REQUEST_ID from AgentSS0_12REQUESTHISTORY where SUBMIT_TIME<={ts '" +
            seen.strFirstKey.str() + L"'} and SUBMIT_TIME>={ts '" + seen.strLastKey.str() +
            L"'} order by SUBMIT_TIME DESC";
    }
    return std::u16string(s.begin(), s.end());
}

// The target of library/limit for this configuration (--limit-target), 0 when it has none.
double LimitTarget(int /*nPage*/) {
    return g_options.limitTarget;
}

void RunLimitCase(benchmark::State& state, bool bJobs, Position pos, int nPage) {
    Harness& h = *g_pHarness;
    ViewDriver& drv = bJobs ? h.Jobs() : h.Requests();
    histview::bench::OdbcBaseline& base = bJobs ? h.JobBaseline() : h.RequestBaseline();
    if (bJobs)
        ApplyFilter(drv.View(), Filter::None);
    const int nTotal = static_cast<int>(bJobs ? h.JobTotal(Filter::None) : h.RequestTotal());
    Transition t{nPage, 0, 1, 0};
    if (pos == Position::Middle)
        t = {nTotal / 2 - nPage, nTotal / 2, 1, 0};
    else if (pos == Position::End)
        t = {nTotal - 2 * nPage, nTotal - nPage, 1, 0};

    int nFailures = drv.Fetch(0, nPage, 1, 1) < 0 ? 1 : 0;  // count and key range, untimed
    std::vector<double> lib, limit, raw, perLimit, perRaw;
    PageSeen seen;
    std::u16string strSql;
    int nReps = g_options.nLimitReps;
    std::mt19937 rng(
        static_cast<unsigned>(nPage * 7 + static_cast<int>(pos) * 3 + (bJobs ? 1 : 0)));
    for (int rep = -2; rep < nReps; ++rep) {  // two warm-up repetitions
        double v = -1, b = -1, r = -1;
        auto readView = [&] {
            if (drv.Fetch(t.nFrom, nPage, 0, 0) < 0)  // the warm read: onto the page before
                ++nFailures;
            v = drv.Fetch(t.nTo, nPage, t.bForceTo, t.bRefreshTo, &seen);
            if (v < 0 || seen.nRecords != nPage)
                ++nFailures;
            if (strSql.empty() && seen.nRecords > 0)
                strSql = PageSql(bJobs, seen);
        };
        auto readBlock = [&] {
            base.ReadBlock(strSql, nPage);  // the warm read
            const auto t0 = Clock::now();
            const int n = base.ReadBlock(strSql, nPage);
            b = Seconds(t0, Clock::now());
            if (n != nPage)
                ++nFailures;
        };
        auto readRows = [&] {
            base.ReadRows(strSql, nPage);  // the warm read
            const auto t0 = Clock::now();
            const int n = base.ReadRows(strSql, nPage);
            r = Seconds(t0, Clock::now());
            if (n != nPage)
                ++nFailures;
        };
        if (strSql.empty()) {
            readView();
            continue;
        }
        std::array<int, 3> arrOrder = {0, 1, 2};
        std::shuffle(arrOrder.begin(), arrOrder.end(), rng);
        for (int nReader : arrOrder) {
            if (nReader == 0)
                readView();
            else if (nReader == 1)
                readBlock();
            else
                readRows();
        }
        if (rep < 0)
            continue;
        lib.push_back(v);
        limit.push_back(b);
        raw.push_back(r);
        if (v > 0 && b > 0)
            perLimit.push_back(v / b);
        if (v > 0 && r > 0)
            perRaw.push_back(v / r);
        if (rep == 0 && v > kSlowCase)  // a driver that reads far more than the page
            nReps = std::min(nReps, kSlowCaseReps);
    }
    for (auto _ : state)
        state.SetIterationTime(Median(lib));

    LimitRow row;
    row.nReps = static_cast<int>(lib.size());
    row.strMode = bJobs ? "job" : "request";
    row.strPosition = PositionName(pos);
    row.nPage = nPage;
    row.lib = Median(lib);
    row.limit = Median(limit);
    row.raw = Median(raw);
    row.perLimit = Median(perLimit);
    row.perRaw = Median(perRaw);
    row.nFailures = nFailures;
    g_limit.push_back(row);
    state.counters["limit_us"] = row.limit * 1e6;
    state.counters["lib_per_limit"] = row.perLimit;
    state.counters["lib_per_raw"] = row.perRaw;
}

// --- The tables ---
std::string Ms(double s) {
    char sz[32];
    if (s <= 0)
        return "fail";
    std::snprintf(sz, sizeof sz, s < 0.01 ? "%.3f" : (s < 1 ? "%.1f" : "%.0f"), s * 1e3);
    return sz;
}
std::string Mb(long kb) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.1f", kb / 1024.0);
    return sz;
}
std::string Ratio(double r) {
    char sz[32];
    std::snprintf(sz, sizeof sz, r >= 100 ? "%.0f" : (r >= 10 ? "%.1f" : "%.2f"), r);
    return sz;
}

std::string Verdict(bool bMet, double value, double target, bool bAtLeast) {
    if (bMet)
        return "met";
    char sz[64];
    if (bAtLeast)
        std::snprintf(sz, sizeof sz, "**missed**: %.3gx short", target / value);
    else
        std::snprintf(sz, sizeof sz, "**missed** by %.0f%%", (value / target - 1) * 100);
    return sz;
}

// The raw time of the request move by one page, for the per-row cost of the jumps.
double RawOfPageMove(const std::vector<Row>& rows, const Row& r) {
    for (const Row& o : rows)
        if (o.strGroup == r.strGroup && o.nPage == r.nPage && o.strCase == "middle, down 1 page")
            return o.raw;
    return 0;
}

std::string Us(double s) {
    char sz[32];
    if (s <= 0)
        return "fail";
    std::snprintf(sz, sizeof sz, "%.0f", s * 1e6);
    return sz;
}

void WriteLimitTable(std::ostringstream& out) {
    if (g_limit.empty())
        return;
    out << "Against the limit (the same page by bound columns and one block fetch) and the raw "
           "read (SQLGetData per column), medians of "
        << g_options.nLimitReps
        << " repetitions, each reader warmed just before its timed read, in an order shuffled "
           "per repetition:\n\n";
    out << "| mode | page at | rows | library us | limit us | raw us | library/limit | "
           "library/raw | target | notes |\n";
    out << "|---|---|---:|---:|---:|---:|---:|---:|---|---|\n";
    std::ofstream summary;
    if (!g_options.strSummary.empty())
        summary.open(g_options.strSummary, std::ios::app);
    for (const LimitRow& r : g_limit) {
        const double target = LimitTarget(r.nPage);
        std::string strTarget;
        if (target > 0) {
            char sz[32];
            std::snprintf(sz, sizeof sz, "<= %.2f: ", target);
            strTarget = sz + Verdict(r.perLimit <= target, r.perLimit, target, false);
        }
        std::string strNotes;
        if (r.nFailures)
            strNotes = std::to_string(r.nFailures) + " failed or short reads";
        if (r.nReps < g_options.nLimitReps)
            strNotes += (strNotes.empty() ? "" : "; ") + std::to_string(r.nReps) + " repetitions";
        out << "| " << r.strMode << " | " << r.strPosition << " | " << r.nPage << " | " << Us(r.lib)
            << " | " << Us(r.limit) << " | " << Us(r.raw) << " | " << Ratio(r.perLimit) << " | "
            << Ratio(r.perRaw) << " | " << strTarget << " | " << strNotes << " |\n";
        if (summary)
            summary << g_options.strLabel << "\t" << r.strMode << "\t" << r.strPosition << "\t"
                    << r.nPage << "\t" << r.perLimit << "\t" << r.perRaw << "\t" << target << "\t"
                    << r.lib * 1e6 << "\t" << r.limit * 1e6 << "\t" << r.raw * 1e6 << "\n";
    }
    out << "\n";
}

void WriteTables() {
    std::ostringstream out;
    out << "\n### " << g_options.strLabel << "\n\n";
    WriteLimitTable(out);
    if (!g_rows.empty()) {
        out << "| mode | case | filter | page | histview ms | raw ms | histview/raw | vs first "
               "page | OFFSET ms "
               "| OFFSET/histview | peak RSS MB | targets | notes |\n";
        out << "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---|\n";
        for (Row& r : g_rows) {
            double first = 0;
            for (const Row& o : g_rows)
                if (o.strGroup == r.strGroup && o.strFilter == r.strFilter && o.nPage == r.nPage &&
                    (o.strCase == "first page, no recount" ||
                     (r.strGroup == "request" && o.strCase == "middle, down 1 page")))
                    first = o.hv;
            r.perFirst = first > 0 ? r.hv / first : 0;
            const double offsetPerHv = r.hv > 0 ? r.offset / r.hv : 0;
            std::string strTargets;
            if (!r.strTarget.empty())
                strTargets =
                    r.strTarget + ": " + Verdict(r.ratio <= r.target, r.ratio, r.target, false);
            const bool bDeep = r.strGroup == "job" && r.strFilter == "none" &&
                               r.strCase != "first page, no recount" &&
                               r.strNote.find("count") == std::string::npos;
            if (bDeep)
                strTargets +=
                    "; deep/first <= 1.2: " + Verdict(r.perFirst <= 1.2, r.perFirst, 1.2, false);
            if (r.bAtLeast)
                strTargets += "; OFFSET/hv >= 100: " + Verdict(offsetPerHv >= r.targetValue,
                                                               offsetPerHv, r.targetValue, true);
            std::string strNotes = r.bAtLeast ? "" : r.strNote;
            if (r.nSkip > 0 && first > 0) {  // for requests, "first" is the move by one page
                char sz[96];
                std::snprintf(sz, sizeof sz, "%.2f us per skipped row (raw %.2f)",
                              (r.hv - first) * 1e6 / r.nSkip,
                              (r.raw - RawOfPageMove(g_rows, r)) * 1e6 / r.nSkip);
                strNotes = sz;
            }
            if (r.nFailures)
                strNotes += (strNotes.empty() ? "" : "; ") + std::to_string(r.nFailures) +
                            " failed fetches";
            out << "| " << r.strGroup << " | " << r.strCase << " | " << r.strFilter << " | "
                << r.nPage << " | " << Ms(r.hv) << " | " << Ms(r.raw) << " | " << Ratio(r.ratio)
                << " | " << (r.perFirst > 0 ? Ratio(r.perFirst) : "") << " | " << Ms(r.offset)
                << " | " << Ratio(offsetPerHv) << " | " << r.peakKb / 1024 << " | " << strTargets
                << " | " << strNotes << " |\n";
        }
    }
    if (!g_probe.empty()) {
        out << "\nThe driver alone (raw reader, 20 rows read, then the cursor closed):\n\n";
        out << "| statement | ms | peak RSS MB |\n|---|---:|---:|\n";
        for (const ProbeRow& p : g_probe)
            out << "| " << p.strStatement << " | " << (p.nRows == 20 ? Ms(p.seconds) : "fail")
                << " | " << p.peakKb / 1024 << " |\n";
    }
    if (!g_memory.empty()) {
        out << "\nMemory over 10,000 page requests of 100 rows (first page to the millionth "
               "row):\n\n";
        out << "| mode | RSS before | after 1 | 10 | 100 | 1,000 | 5,000 | 10,000 requests | peak "
               "| ms per request "
               "| failures |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
        for (const MemoryRow& m : g_memory) {
            out << "| " << m.strMode << " | " << Mb(m.startKb);
            for (const auto& s : m.samples)
                out << " | " << Mb(s.second);
            out << " | " << Mb(m.peakKb) << " | " << Ms(m.seconds / 10000) << " | " << m.nFailures
                << " |\n";
        }
        out << "\n(MB; RSS of the whole benchmark process, driver and its caches included.)\n";
        for (const MemoryRow& m : g_memory)
            if (!m.strFailures.empty())
                out << "\nFailed requests of the " << m.strMode << " walk: " << m.strFailures
                    << "\n";
    }
    const std::string s = out.str();
    std::fputs(s.c_str(), stdout);
    if (!g_options.strTable.empty()) {
        std::ofstream file(g_options.strTable, std::ios::app);
        file << s;
    }
}

void RegisterAll() {
    for (bool bJobs : {true, false}) {
        for (int nPage : {20, 100}) {
            for (Position pos : {Position::Top, Position::Middle, Position::End}) {
                std::string name = std::string("limit/") + (bJobs ? "job/" : "request/") +
                                   PositionName(pos) + "/" + std::to_string(nPage);
                benchmark::RegisterBenchmark(name.c_str(),
                                             [bJobs, pos, nPage](benchmark::State& st) {
                                                 RunLimitCase(st, bJobs, pos, nPage);
                                             })
                    ->Iterations(1)
                    ->UseManualTime()
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    for (int nPage : {20, 100}) {
        for (Filter f : {Filter::None, Filter::App, Filter::TimeBound}) {
            for (const JobCase& c : kJobCases) {
                if (c.move == Move::JumpIntoGap && f != Filter::None)
                    continue;
                std::string name = std::string("job/") + FilterName(f) + "/" + c.pszName + "/" +
                                   std::to_string(nPage);
                benchmark::RegisterBenchmark(
                    name.c_str(),
                    [&c, f, nPage](benchmark::State& st) { RunJobCase(st, c, f, nPage); })
                    ->Iterations(1)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
        for (const ReqCase& c : kReqCases) {
            std::string name = std::string("request/") + c.pszName + "/" + std::to_string(nPage);
            benchmark::RegisterBenchmark(
                name.c_str(), [&c, nPage](benchmark::State& st) { RunRequestCase(st, c, nPage); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RegisterBenchmark("driver/one-sided statement", RunDriverProbe)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    if (g_options.bMemory) {
        benchmark::RegisterBenchmark("memory/job walk",
                                     [](benchmark::State& st) { RunMemoryWalk(st, true); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("memory/request walk",
                                     [](benchmark::State& st) { RunMemoryWalk(st, false); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

// --- Many views in one process against one view in each of as many processes ---
//
// Each view pages the job history downward, one page of 20 rows at a time, from a start of its
// own, for a fixed time; the score is the pages all views completed per second. The views in one
// process share whatever the process holds once (the C library, the driver manager, the library's
// zone table); the processes share only the machine. Rounds alternate, processes first.
constexpr int kScalePage = 20;

int ScaleStart(int i, int nTotal) {
    return (i * 104729) % std::max(1, nTotal / 2);
}

// Pages until the deadline; the pages read, or -1 after a failed fetch.
long PageUntil(ViewDriver& drv, int nStart, int nTotal, Clock::time_point until) {
    long n = 0;
    int nTop = nStart;
    while (Clock::now() < until) {
        if (drv.Fetch(nTop, kScalePage, 0, 0) < 0)
            return -1;
        ++n;
        nTop += kScalePage;
        if (nTop + kScalePage > nTotal)
            nTop = nStart;
    }
    return n;
}

// One view of a child process: ready, then "go" on stdin, then the page count on stdout.
int RunScaleChild(int nStart, double seconds) {
    ViewDriver drv(JOB_MODE);
    const int nTotal = data::kJobs;
    if (drv.Fetch(0, kScalePage, 1, 1) < 0 || drv.Fetch(nStart, kScalePage, 0, 0) < 0)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    char szGo[8];
    if (!std::fgets(szGo, sizeof szGo, stdin))
        return 1;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds));
    std::printf("%ld\n", PageUntil(drv, nStart + kScalePage, nTotal, until));
    return 0;
}

// nViews child processes of one view each: pages per second of all of them, -1 on failure.
double ScaleProcesses(int nViews, double seconds) {
    struct Child {
        pid_t pid = -1;
        FILE* pIn = nullptr;   // its stdin
        FILE* pOut = nullptr;  // its stdout
    };
    std::vector<Child> arrChildren(static_cast<std::size_t>(nViews));
    char szSelf[4096];
    const ssize_t nSelf = readlink("/proc/self/exe", szSelf, sizeof szSelf - 1);
    if (nSelf <= 0)
        return -1;
    szSelf[nSelf] = 0;
    bool bOk = true;
    for (int i = 0; i < nViews && bOk; ++i) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        std::string strStart = "--scale-child=" + std::to_string(ScaleStart(i, data::kJobs));
        std::string strSeconds = "--scale-seconds=" + std::to_string(seconds);
        std::string strMemstatus =
            std::string("--sqlite-memstatus=") + (g_options.bSqliteMemstatus ? "1" : "0");
        char* argv[] = {szSelf, strStart.data(), strSeconds.data(), strMemstatus.data(), nullptr};
        Child& c = arrChildren[static_cast<std::size_t>(i)];
        bOk = posix_spawn(&c.pid, szSelf, &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        c.pIn = fdopen(toChild[1], "w");
        c.pOut = fdopen(fromChild[0], "r");
    }
    char szLine[64];
    for (Child& c : arrChildren)
        bOk = bOk && c.pOut && std::fgets(szLine, sizeof szLine, c.pOut) &&
              std::strncmp(szLine, "ready", 5) == 0;
    for (Child& c : arrChildren) {
        if (c.pIn) {
            std::fputs("go\n", c.pIn);
            std::fflush(c.pIn);
        }
    }
    long nPages = 0;
    for (Child& c : arrChildren) {
        long n = -1;
        if (c.pOut && std::fgets(szLine, sizeof szLine, c.pOut))
            n = std::atol(szLine);
        bOk = bOk && n >= 0;
        nPages += n;
        if (c.pIn)
            std::fclose(c.pIn);
        if (c.pOut)
            std::fclose(c.pOut);
        int nStatus = 0;
        if (c.pid > 0)
            waitpid(c.pid, &nStatus, 0);
    }
    return bOk ? nPages / seconds : -1;
}

// nViews views in this process, each paged by a thread of its own (which also owns its window).
double ScaleThreads(int nViews, double seconds) {
    std::mutex mtx;
    std::condition_variable cv;
    int nReady = 0;
    bool bGo = false;
    Clock::time_point until;
    std::vector<long> arrPages(static_cast<std::size_t>(nViews), -1);
    std::vector<std::thread> arrThreads;
    for (int i = 0; i < nViews; ++i) {
        arrThreads.emplace_back([&, i] {
            ViewDriver drv(JOB_MODE);
            const int nStart = ScaleStart(i, data::kJobs);
            const bool bOk =
                drv.Fetch(0, kScalePage, 1, 1) >= 0 && drv.Fetch(nStart, kScalePage, 0, 0) >= 0;
            std::unique_lock<std::mutex> lock(mtx);
            ++nReady;
            cv.notify_all();
            cv.wait(lock, [&] { return bGo; });
            const Clock::time_point end = until;
            lock.unlock();
            if (bOk)
                arrPages[static_cast<std::size_t>(i)] =
                    PageUntil(drv, nStart + kScalePage, data::kJobs, end);
        });
    }
    {
        std::unique_lock<std::mutex> lock(mtx);
        cv.wait(lock, [&] { return nReady == nViews; });
        until = Clock::now() +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        bGo = true;
        cv.notify_all();
    }
    for (std::thread& t : arrThreads)
        t.join();
    long nPages = 0;
    for (long n : arrPages) {
        if (n < 0)
            return -1;
        nPages += n;
    }
    return nPages / seconds;
}

void RunScale(int nViews, double seconds) {
    const char* pszTz = std::getenv("TZ");
    std::vector<double> arrProcesses, arrThreads;
    for (int nRound = 0; nRound < 2; ++nRound) {
        if (std::getenv("HISTVIEW_BENCH_THREADS_ONLY") == nullptr)
            arrProcesses.push_back(ScaleProcesses(nViews, seconds));
        arrThreads.push_back(ScaleThreads(nViews, seconds));
    }
    arrProcesses.resize(arrThreads.size(), 0);
    std::ostringstream out;
    out << "\n### " << g_options.strLabel << ": " << nViews << " views, pages of " << kScalePage
        << " rows\n\n";
    out << "Zone: " << (pszTz ? pszTz : "the system's (TZ unset)") << "; " << seconds
        << " s a round; pages per second of all views together"
        << (g_options.bSqliteMemstatus ? "" : "; SQLite's memory statistics off") << ".\n\n";
    out << "| round | " << nViews << " processes, one view each | one process, " << nViews
        << " views | one process / processes |\n|---|---:|---:|---:|\n";
    double sumP = 0, sumT = 0;
    for (std::size_t i = 0; i < arrProcesses.size(); ++i) {
        char sz[160];
        std::snprintf(sz, sizeof sz, "| %zu | %.0f | %.0f | %.2f |\n", i + 1, arrProcesses[i],
                      arrThreads[i], arrProcesses[i] > 0 ? arrThreads[i] / arrProcesses[i] : 0);
        out << sz;
        sumP += arrProcesses[i];
        sumT += arrThreads[i];
    }
    const double ratio = sumP > 0 ? sumT / sumP : 0;
    char sz[160];
    std::snprintf(sz, sizeof sz, "| all | %.0f | %.0f | **%.2f** (target >= 1.00: %s) |\n",
                  sumP / arrProcesses.size(), sumT / arrThreads.size(), ratio,
                  ratio >= 1.0 ? "met" : "missed");
    out << sz;
    const std::string str = out.str();
    std::fputs(str.c_str(), stdout);
    if (!g_options.strTable.empty()) {
        std::ofstream file(g_options.strTable, std::ios::app);
        file << str;
    }
    if (!g_options.strSummary.empty()) {
        std::ofstream file(g_options.strSummary, std::ios::app);
        file << "#scale\t" << g_options.strLabel
             << (g_options.bSqliteMemstatus ? "" : ", SQLite memory statistics off") << "\t"
             << nViews << "\t" << ratio << "\t" << sumP / arrProcesses.size() << "\t"
             << sumT / arrThreads.size() << "\n";
    }
}

bool TakeOption(const char* pszArg, const char* pszName, std::string& strValue) {
    const std::size_t n = std::strlen(pszName);
    if (std::strncmp(pszArg, pszName, n) != 0 || pszArg[n] != '=')
        return false;
    strValue = pszArg + n + 1;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // No configuration file: the view falls back to the data source "QRNReportsDB".
    if (!std::getenv("HISTVIEW_CONFIG"))
        setenv("HISTVIEW_CONFIG", "/nonexistent/histview-bench.toml", 1);
    // Many views against many processes: in the system's zone, whatever TZ says.
    int nScaleViews = 0;
    int nScaleChildStart = -1;
    double scaleSeconds = 3;
    for (int i = 1; i < argc; ++i) {
        std::string v;
        if (TakeOption(argv[i], "--scale", v))
            nScaleViews = std::max(1, std::atoi(v.c_str()));
        else if (TakeOption(argv[i], "--scale-child", v))
            nScaleChildStart = std::atoi(v.c_str());
        else if (TakeOption(argv[i], "--scale-seconds", v))
            scaleSeconds = std::max(0.1, std::atof(v.c_str()));
    }
    for (int i = 1; i < argc; ++i) {
        // The SQLite library's memory statistics take one process-wide mutex on every allocation
        // of every connection; a process may switch them off before SQLite starts.
        std::string v;
        if (TakeOption(argv[i], "--sqlite-memstatus", v) && v == "0")
            g_options.bSqliteMemstatus = CAbstraction::DisableSqliteMemoryStatistics() == 0;
    }
    if (nScaleViews > 0 || nScaleChildStart >= 0) {
        unsetenv("TZ");
        tzset();
    } else {
        // Local time is UTC here, so the generated timestamps and the view's time texts agree.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    if (nScaleChildStart >= 0)
        return RunScaleChild(nScaleChildStart, scaleSeconds);

    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string v;
        if (TakeOption(argv[i], "--label", v)) {
            g_options.strLabel = v;
        } else if (TakeOption(argv[i], "--table", v)) {
            g_options.strTable = v;
        } else if (TakeOption(argv[i], "--reps", v)) {
            g_options.nReps = std::max(1, std::atoi(v.c_str()));
        } else if (TakeOption(argv[i], "--offset-reps", v)) {
            g_options.nOffsetReps = std::max(1, std::atoi(v.c_str()));
        } else if (TakeOption(argv[i], "--memory", v)) {
            g_options.bMemory = v != "0";
        } else if (TakeOption(argv[i], "--engine", v)) {
            g_options.strEngine = v;
        } else if (TakeOption(argv[i], "--limit-target", v)) {
            g_options.limitTarget = std::atof(v.c_str());
        } else if (TakeOption(argv[i], "--limit-reps", v)) {
            g_options.nLimitReps = std::max(1, std::atoi(v.c_str()));
        } else if (TakeOption(argv[i], "--caller-pages", v)) {
            g_options.bCallerPages = v != "0";
        } else if (TakeOption(argv[i], "--summary", v)) {
            g_options.strSummary = v;
        } else if (TakeOption(argv[i], "--scale", v) || TakeOption(argv[i], "--scale-seconds", v) ||
                   TakeOption(argv[i], "--sqlite-memstatus", v)) {
            // read above
        } else {
            rest.push_back(argv[i]);
        }
    }
    int nRest = static_cast<int>(rest.size());
    benchmark::Initialize(&nRest, rest.data());
    if (benchmark::ReportUnrecognizedArguments(nRest, rest.data()))
        return 2;

    Harness harness;
    if (!harness.raw.IsConnected()) {
        CString strState, strMessage;
        harness.raw.GetLastOdbcError(strState, strMessage);
        std::fprintf(stderr, "paging_bench: cannot connect to %ls: %s %s\n", kDsn,
                     Narrow(strState).c_str(), Narrow(strMessage).c_str());
        return 1;
    }
    if (harness.JobTotal(Filter::None) != data::kJobs ||
        harness.RequestTotal() != data::kRequests) {
        std::fprintf(stderr,
                     "paging_bench: the data source does not hold the benchmark histories\n");
        return 1;
    }
    g_pHarness = &harness;
    if (nScaleViews > 0) {
        RunScale(nScaleViews, scaleSeconds);
        g_pHarness = nullptr;
        return 0;
    }
    RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    WriteTables();
    g_pHarness = nullptr;
    return 0;
}
