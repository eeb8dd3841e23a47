// Summaries on big histories: on a job history of N jobs spread evenly over the 120 days up to
// now (about 8,300 a day per million), the time from RequestSummary to its last notification for
// the last 24 hours and for the whole history (status, applications and hours, the three
// statements), and the time of a page while whole-history summaries run next to it against the
// same page without them. The history is built afresh on the data source "QRNReportsDB" of the
// odbc.ini in force (server-side SQL, the schema's indexes in place), unless --keep is given and
// it holds N jobs already. Times are local; the script runs it with TZ=UTC.
//
//   summary_bench <schema.sql> <sqlite|postgresql|mariadb> [--jobs=N] [--reps=N] [--label=TEXT]
//                 [--table=FILE] [--keep]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <histview/histview.h>

#include "support/schema_statements.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr long long kSpanSeconds = 120LL * 86400;

class Access final : public CAbstraction {
  public:
    int ConvertIndexToViewIndex(int /*nIndex*/) override { return -1; }
};

std::wstring UtcText(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    wchar_t sz[32];
    std::swprintf(sz, 32, L"%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return sz;
}

bool Run(Access& a, SQLHENV hEnv, SQLHDBC hDbc, SQLHSTMT hStmt, const std::wstring& strSql) {
    if (a.ExecuteSql(hEnv, hDbc, hStmt, strSql) == 1)
        return true;
    CString s, m;
    a.GetLastOdbcError(s, m);
    std::fprintf(stderr, "summary_bench: %ls: %ls %ls\n", strSql.substr(0, 200).c_str(), s.c_str(),
                 m.c_str());
    return false;
}

// The history: job i (0 the oldest) starts i * span / N seconds after the start of the span,
// ends a minute later (every 500th still runs), belongs to App<i % 50> and fails every tenth.
bool Fill(const std::string& strEngine, const std::vector<std::wstring>& arrSchema, long long nJobs,
          bool bKeep) {
    Access a;
    SQLHENV hEnv = nullptr;
    SQLHDBC hDbc = nullptr;
    SQLHSTMT hStmt = nullptr;
    bool bOk = a.ConnectODBC(hEnv, hDbc, hStmt, L"QRNReportsDB", L"", L"") == 1;
    if (bOk && bKeep &&
        a.ExecuteSql(hEnv, hDbc, hStmt, L"select count(*) from AgentSS0_12JOBHISTORY")) {
        int n = 0;
        if (a.GetSqlResult(hStmt, n) && n == nJobs) {
            a.DisconnectODBC(hEnv, hDbc, hStmt);
            return true;
        }
    }
    a.ReleaseSqlStatement(hDbc, hStmt);
    const std::wstring strN = std::to_wstring(nJobs);
    const std::wstring strSpan = std::to_wstring(kSpanSeconds);
    const std::wstring strBase = UtcText(std::time(nullptr) - kSpanSeconds);
    // i, the start, the end, the application, the error: one expression each per engine.
    std::wstring strJobs;
    if (strEngine == "sqlite") {
        // The statement starts with "insert": the driver steps a leading "with" only on a fetch.
        strJobs =
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, RequestLabel, "
            L"Transaction_Number, LastError, StartTime, EndTime) select i + 1, 'App' || (i % "
            L"50), 'nightly', i, case when i % 10 = 0 then '1047' else '0' end, "
            L"datetime('" +
            strBase + L"', '+' || (i * " + strSpan + L" / " + strN +
            L") || ' seconds'), case when i % 500 = 0 then NULL else datetime('" + strBase +
            L"', '+' || (i * " + strSpan + L" / " + strN +
            L" + 60) || ' seconds') end from (with recursive c(i) as (select 0 union all "
            L"select i + 1 from c where i < " +
            strN + L" - 1) select i from c)";
    } else if (strEngine == "mariadb") {
        strJobs =
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, RequestLabel, "
            L"Transaction_Number, LastError, StartTime, EndTime) select seq + 1, concat('App', "
            L"seq % 50), 'nightly', seq, case when seq % 10 = 0 then '1047' else '0' end, "
            L"timestamp '" +
            strBase + L"' + interval (seq * " + strSpan + L" div " + strN +
            L") second, case when seq % 500 = 0 then NULL else timestamp '" + strBase +
            L"' + interval (seq * " + strSpan + L" div " + strN +
            L" + 60) second end from seq_0_to_" + std::to_wstring(nJobs - 1);
    } else {
        strJobs =
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, RequestLabel, "
            L"Transaction_Number, LastError, StartTime, EndTime) select i + 1, 'App' || (i % "
            L"50), 'nightly', i, case when i % 10 = 0 then '1047' else '0' end, timestamp '" +
            strBase + L"' + (i * " + strSpan + L"::bigint / " + strN +
            L") * interval '1 second', case when i % 500 = 0 then NULL else timestamp '" + strBase +
            L"' + (i * " + strSpan + L"::bigint / " + strN +
            L" + 60) * interval '1 second' end from generate_series(0, " + strN + L" - 1) i";
    }
    std::vector<std::wstring> arrSql = arrSchema;
    arrSql.emplace_back(L"delete from AgentSS0_12JOBHISTORY");
    arrSql.push_back(strJobs);
    if (strEngine == "postgresql")
        arrSql.emplace_back(L"vacuum analyze AgentSS0_12JOBHISTORY");
    else if (strEngine == "mariadb")
        arrSql.emplace_back(L"analyze table AgentSS0_12JOBHISTORY");
    else
        arrSql.emplace_back(L"analyze");
    for (const std::wstring& strSql : arrSql) {
        if (!bOk)
            break;
        bOk = Run(a, hEnv, hDbc, hStmt, strSql);
        a.ReleaseSqlStatement(hDbc, hStmt);
    }
    a.DisconnectODBC(hEnv, hDbc, hStmt);
    return bOk;
}

void OnDone(void* p) {
    static_cast<std::atomic<int>*>(p)->fetch_add(1);
}

// Seconds from the request to the end of a summary of the view's filter; -1 when it failed.
double TimeSummary(CJobAbstraction& view) {
    CSummaryRequest request;
    request.nBucket = SUMMARY_BUCKET_HOUR;
    const auto start = Clock::now();
    if (!view.RequestSummary(request))
        return -1;
    CHistorySummary s;
    int nState = 0;
    while ((nState = view.GetSummary(s)) == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // a benchmark's poll
    const double n = std::chrono::duration<double>(Clock::now() - start).count();
    if (nState < 0) {
        std::fprintf(stderr, "summary_bench: the summary failed: %ls %ls\n",
                     s.strErrorState.c_str(), s.strErrorMessage.c_str());
        return -1;
    }
    return n;
}

// One page of 50 records at nTop, fetched on the caller's thread or the worker, to its
// notification; seconds, -1 on failure.
double TimePage(CJobAbstraction& view, std::atomic<int>& nPages, int nTop) {
    const int nBefore = nPages.load();
    const auto start = Clock::now();
    if (!view.SetRecords(nTop, 50, 1, 0))
        return -1;
    while (nPages.load() == nBefore)
        std::this_thread::sleep_for(std::chrono::microseconds(50));  // a benchmark's poll
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> arr) {
    if (arr.empty())
        return -1;
    std::sort(arr.begin(), arr.end());
    return arr[arr.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: summary_bench <schema.sql> <sqlite|postgresql|mariadb> [--jobs=N] "
                     "[--reps=N] [--label=TEXT] [--table=FILE] [--keep]\n");
        return 2;
    }
    const std::vector<std::wstring> arrSchema = histview::test::SplitSchemaFile(argv[1]);
    const std::string strEngine = argv[2];
    long long nJobs = 1000000;
    int nReps = 7;
    bool bKeep = false;
    std::string strLabel = strEngine, strTable;
    for (int i = 3; i < argc; ++i) {
        const std::string strArg = argv[i];
        if (strArg.rfind("--jobs=", 0) == 0)
            nJobs = std::max(1000LL, std::atoll(strArg.c_str() + 7));
        else if (strArg.rfind("--reps=", 0) == 0)
            nReps = std::max(1, std::atoi(strArg.c_str() + 7));
        else if (strArg.rfind("--label=", 0) == 0)
            strLabel = strArg.substr(8);
        else if (strArg.rfind("--table=", 0) == 0)
            strTable = strArg.substr(8);
        else if (strArg == "--keep")
            bKeep = true;
    }
    const auto tFill = Clock::now();
    if (!Fill(strEngine, arrSchema, nJobs, bKeep))
        return 1;
    std::fprintf(stderr, "summary_bench: %s: %lld jobs ready in %.1f s\n", strLabel.c_str(), nJobs,
                 std::chrono::duration<double>(Clock::now() - tFill).count());

    CJobAbstraction view;
    std::atomic<int> nPages{0}, nSummaries{0};
    view.SetFuncWorkDone(&OnDone, &nPages);
    view.SetFuncSummaryDone(&OnDone, &nSummaries);
    view.SetPagesOnCallerThread(1);
    if (TimePage(view, nPages, 0) < 0)
        return 1;

    // The last 24 hours.
    JobFilter& f = *view.GetJobFilter();
    f.SetStartAfterFilter(FILTER_ONLY);
    // Time values count from 1901-01-01 00:00:00 UTC.
    f.SetStartAfterValue(static_cast<DWORD>(std::time(nullptr) + 2177452800LL - 86400));
    std::vector<double> arrDay;
    for (int r = 0; r < nReps; ++r) {
        const double n = TimeSummary(view);
        if (n < 0)
            return 1;
        arrDay.push_back(n);
    }
    // The whole history.
    f.ClearFilters();
    std::vector<double> arrAll;
    for (int r = 0; r < std::max(1, nReps / 2); ++r) {
        const double n = TimeSummary(view);
        if (n < 0)
            return 1;
        arrAll.push_back(n);
    }
    // Pages alone, then pages while whole-history summaries run (a new one as each ends), the
    // pages moving between the top and a few pages down as a reader scrolls.
    std::vector<double> arrPlain, arrBeside;
    for (int r = 0; r < 40; ++r)
        arrPlain.push_back(TimePage(view, nPages, (r % 4) * 50));
    CSummaryRequest request;
    const auto tEnd = Clock::now() + std::chrono::seconds(3);
    view.RequestSummary(request);
    for (int r = 0; Clock::now() < tEnd || arrBeside.size() < 40; ++r) {
        CHistorySummary s;
        if (view.GetSummary(s) != 0)
            view.RequestSummary(request);
        arrBeside.push_back(TimePage(view, nPages, (r % 4) * 50));
        if (arrBeside.size() > 2000)
            break;
    }
    view.CancelSummary();
    char sz[400];
    std::snprintf(sz, sizeof sz, "| %s | %lld | %.1f ms | %.1f ms | %.2f ms | %.2f ms | %.2f |\n",
                  strLabel.c_str(), nJobs, Median(arrDay) * 1000, Median(arrAll) * 1000,
                  Median(arrPlain) * 1000, Median(arrBeside) * 1000,
                  Median(arrBeside) / Median(arrPlain));
    std::fputs(sz, stdout);
    if (!strTable.empty())
        std::ofstream(strTable, std::ios::app) << sz;
    return 0;
}
