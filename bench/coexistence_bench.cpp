// A view beside the program that writes the history: on a history of 1,000,000 jobs (each with an
// application report row), a writer appends 200 jobs a second, each with its report row in one
// transaction, on a connection that waits at most the busy timeout of its data source, while a
// view pages down and up, jumps, reloads, reads details and idles. Reported: the inserts
// attempted and failed, the writer's worst and 99th-percentile wait, the view's operations and
// errors, and the view's longest single read.
//
//   coexistence_bench <schema.sql> <sqlite|postgresql|mariadb> <writer dsn> <seconds>
//                     [--label=TEXT] [--table=FILE] [--keep]
//
// The view connects as the configuration in force says (HISTVIEW_CONFIG); the history is built
// afresh on the writer's data source unless --keep finds it there already.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <histview/histview.h>

#include "support/schema_statements.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kJobs = 1000000;
constexpr int kPerSecond = 200;

// Gives this program a CAbstraction object of its own for the ODBC helpers; plain SQL statements
// have no view rows, so the conversion answers -1 for every index.
class Access final : public CAbstraction {
  public:
    int ConvertIndexToViewIndex(int /*nIndex*/) override { return -1; }
};

// Copies byte by byte without decoding, so the data source name has to be plain ASCII.
std::wstring Widen(const std::string& str) {
    return std::wstring(str.begin(), str.end());
}

using histview::test::SplitSchemaFile;

// Owns one environment, connection and statement handle from constructor to destructor. A failed
// connect throws nothing: bOpen stays false and Exec then refuses every statement.
struct Connection {
    Access a;
    SQLHENV hEnv = nullptr;
    SQLHDBC hDbc = nullptr;
    SQLHSTMT hStmt = nullptr;
    bool bOpen = false;
    explicit Connection(const std::wstring& strDsn) {
        bOpen = a.ConnectODBC(hEnv, hDbc, hStmt, strDsn, L"", L"") == 1;
    }
    ~Connection() { a.DisconnectODBC(hEnv, hDbc, hStmt); }
    // False means either no connection or a failed statement. The writer passes bReport = false
    // because it counts failed inserts as a result instead of printing each one.
    bool Exec(const std::wstring& strSql, bool bReport = true) {
        if (bOpen && a.ExecuteSql(hEnv, hDbc, hStmt, strSql) == 1)
            return true;
        if (bReport) {
            CString s, m;
            a.GetLastOdbcError(s, m);
            std::fprintf(stderr, "coexistence_bench: %ls: %ls %ls\n", strSql.c_str(), s.c_str(),
                         m.c_str());
        }
        return false;
    }
    long long Count(const std::wstring& strSql) {
        // -1 marks a statement that failed or gave no value. It lies below any real count, so
        // Fill's comparison with kJobs then leads to a rebuild.
        int n = -1;
        if (!Exec(strSql) || !a.GetSqlResult(hStmt, n))
            n = -1;
        // Runs after a failure too, so no open result stays on the connection between statements.
        a.ReleaseSqlStatement(hDbc, hStmt);
        return n;
    }
};

// The history: jobs 1..kJobs, one report row each, and 100,000 requests.
bool Fill(Connection& c, const std::string& strEngine, const std::vector<std::wstring>& arrSchema,
          bool bKeep) {
    // The schema runs on every start, also with --keep, so its statements must tolerate tables
    // that exist already.
    for (const std::wstring& strSql : arrSchema)
        if (!c.Exec(strSql))
            return false;
    // At least kJobs rather than exactly kJobs: the writer of an earlier run has added to the
    // history. A 60-second run at full pace leaves about 1,012,000 jobs, which still counts as
    // there.
    if (bKeep && c.Count(L"select count(*) from AgentSS0_12JOBHISTORY") >= kJobs)
        return true;
    const std::wstring strN = std::to_wstring(kJobs);
    // A subquery yielding a column n from 1 to strCount in the dialect of the engine. For mariadb
    // and 100000 it is "(select seq as n from seq_1_to_100000)". The callers add the alias s
    // behind the parenthesis.
    auto Numbers = [&](const std::wstring& strCount) {
        return strEngine == "sqlite" ? L"(with recursive c(n) as (select 1 union all select n + 1 "
                                       L"from c where n < " +
                                           strCount + L") select n from c)"
               : strEngine == "mariadb"
                   ? L"(select seq as n from seq_1_to_" + strCount + L")"
                   : L"(select n from generate_series(1, " + strCount + L") n)";
    };
    // One minute per number, counted from 2020-01-01 00:00:00 UTC: n = 1 gives 00:01:00. Jobs use
    // the expression for both start and end, so each ends the moment it starts.
    const std::wstring strTime =
        strEngine == "sqlite"    ? L"datetime(1577836800 + n * 60, 'unixepoch')"
        : strEngine == "mariadb" ? L"from_unixtime(1577836800 + n * 60)"
                                 : L"to_timestamp(1577836800 + n * 60) at time zone 'UTC'";
    // The order matters: the old rows go first, and the report rows are selected from the job
    // table, so the jobs must be in before them.
    std::vector<std::wstring> arrSql = {
        L"delete from AgentSS0_12JOBHISTORY",
        L"delete from AgentSS0_12APP_REPORT_FIELD",
        L"delete from AgentSS0_12REQUESTHISTORY",
        L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, RequestLabel, LastError, "
        L"StartTime, EndTime) select n, 'App' || (n % 50), 'nightly', '0', " +
            strTime + L", " + strTime + L" from " + Numbers(strN) + L" s",
        L"insert into AgentSS0_12APP_REPORT_FIELD select JOB_NUMBER, 'RecordsProcessed', '4711' "
        L"from AgentSS0_12JOBHISTORY",
        L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, JDName) select " +
            strTime + L", 'R' || n, 'App' || (n % 50) from " + Numbers(L"100000") + L" s"};
    // By default MariaDB reads || as a logical OR, so the concatenations written for the other two
    // engines become concat calls.
    if (strEngine == "mariadb") {
        // 17 is the length of the text searched for. The replacement does not contain that text,
        // so the inner loop comes to an end.
        for (std::wstring& s : arrSql)
            for (std::size_t p; (p = s.find(L"'App' || (n % 50)")) != std::wstring::npos;)
                s.replace(p, 17, L"concat('App', n % 50)");
        for (std::wstring& s : arrSql)
            for (std::size_t p; (p = s.find(L"'R' || n")) != std::wstring::npos;)
                s.replace(p, 8, L"concat('R', n)");
    }
    // Refreshes the planner's statistics after the bulk load; otherwise the first reads could be
    // planned from those of the emptied or earlier tables.
    if (strEngine == "postgresql")
        arrSql.emplace_back(L"analyze");
    for (const std::wstring& strSql : arrSql)
        if (!c.Exec(strSql))
            return false;
    return true;
}

// Filled by the writer thread alone and read by main only after the join, which is why it needs no
// lock.
struct WriterFigures {
    long long nAttempted = 0, nFailed = 0;
    std::vector<double> arrWaitMs;
};

// 200 jobs a second, paced by the clock: each job and its report row in one transaction.
void Writer(const std::wstring& strDsn, std::atomic<bool>& bStop, WriterFigures& f) {
    Connection c(strDsn);
    if (!c.bOpen) {
        std::fprintf(stderr, "coexistence_bench: the writer cannot connect\n");
        return;
    }
    // Continues after the highest number present, so a kept history gets no duplicate: after
    // 1,000,000 the first new job is 1,000,001.
    long long nJob = c.Count(L"select max(JOB_NUMBER) from AgentSS0_12JOBHISTORY") + 1;
    const auto tStart = Clock::now();
    for (long long n = 0; !bStop; ++n) {
        // Each deadline is counted from tStart, not from the previous insert: n = 1 is due at 5
        // ms, n = 200 at 1 s. After a long wait the overdue jobs follow without sleeping until the
        // pace is caught up.
        std::this_thread::sleep_until(tStart + std::chrono::microseconds(n * 1000000 / kPerSecond));
        // The number moves on even if the insert fails, so a failed job leaves a gap and is not
        // tried again.
        const std::wstring strJob = std::to_wstring(nJob++);
        // The clock starts after the pacing sleep, so the figure covers the whole transaction,
        // including both switches of autocommit, but no idle time. Failed attempts are in it as
        // well.
        const auto t0 = Clock::now();
        bool bOk = c.a.SetAutoCommit(c.hDbc, 0) == 1;
        bOk = bOk && c.Exec(
                         L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, "
                         L"LastError) values (" +
                             strJob + L", 'Writer', '0')",
                         false);
        bOk = bOk && c.Exec(L"insert into AgentSS0_12APP_REPORT_FIELD values (" + strJob +
                                L", 'RecordsProcessed', '1')",
                            false);
        // EndTransaction stands left of && so that it also runs after a failed insert; otherwise
        // the transaction would stay open. The job counts as written only if both inserts and the
        // end of the transaction succeeded.
        bOk = c.a.EndTransaction(c.hDbc, bOk ? 1 : 0) == 1 && bOk;
        c.a.SetAutoCommit(c.hDbc, 1);
        f.arrWaitMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        ++f.nAttempted;
        if (!bOk)
            ++f.nFailed;
    }
}

struct ViewFigures {
    long long nOps = 0, nErrors = 0;
    double nLongestMs = 0;
    std::string strLongest;
};

// One SetRecords and its notification; true when the page came.
bool Page(CJobAbstraction& v, MessageWindow& w, int nTop, int nCount, int bRefresh) {
    // Empties the queue first, since a completion left over from an earlier read would be taken
    // for the one of this page.
    MSG msg;
    while (w.PeekMessage(msg)) {
    }
    if (!v.SetRecords(nTop, nCount, 1, bRefresh))
        return false;
    // Other messages are skipped, and each wait has its own 30 seconds. A low word of 1 with a
    // high word of 0 means failure: 0x00000001 returns false, 0x00020001 returns true.
    while (w.WaitMessage(msg, 30000))
        if (msg.message == WM_WORK_DONE)
            return !((msg.wParam & 0xFFFF) == 1 && ((msg.wParam >> 16) & 0xFFFF) == 0);
    return false;
}

// Runs on the caller's thread. The end time is checked between rounds and while idling, so a round
// once begun is finished even if it passes tEnd.
void Viewer(std::atomic<bool>& bStop, const Clock::time_point tEnd, ViewFigures& f) {
    CJobAbstraction v;
    MessageWindow w;
    v.SetHwndNotify(w.GetHwnd());
    v.SetMode(JOB_MODE);
    // The fixed seed gives the same sequence of idle times in every run.
    std::mt19937 rng(7);
    // Runs one operation, counts it and keeps the name of the slowest. A tie keeps the earlier
    // name, because only a longer time replaces it.
    auto Timed = [&](const char* pszWhat, auto fn) {
        const auto t0 = Clock::now();
        const bool bOk = fn();
        const double nMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        ++f.nOps;
        if (!bOk)
            ++f.nErrors;
        if (nMs > f.nLongestMs) {
            f.nLongestMs = nMs;
            f.strLongest = pszWhat;
        }
    };
    constexpr int kCount = 40;
    while (Clock::now() < tEnd && !bStop) {
        // Only this call asks for a refresh. The pages after it start at rows 40, 80, 120, 160 and
        // 200, and the page up returns to 160.
        Timed("reload (count, key range, first page)", [&] { return Page(v, w, 0, kCount, 1); });
        for (int n = 1; n <= 5; ++n)
            Timed("page down", [&] { return Page(v, w, n * kCount, kCount, 0); });
        Timed("page up", [&] { return Page(v, w, 4 * kCount, kCount, 0); });
        Timed("jump deep", [&] { return Page(v, w, 500000, kCount, 0); });
        // Both variants of the details, last argument 0 and 1, are timed as one operation, and
        // both must succeed.
        Timed("details", [&] {
            CStringArray arr;
            return v.GetJobRecordDetails(500000, arr, CString(), 0) == 1 &&
                   v.GetJobRecordDetails(500000, arr, CString(), 1) == 1;
        });
        Timed("the same page again", [&] { return Page(v, w, 500000, kCount, 0); });
        // Idle 2 to 8 s with the page in view, as a user reads it.
        const auto tIdle = Clock::now() + std::chrono::milliseconds(2000 + rng() % 6000);
        // Sleeps in slices of 50 ms, so the idle time overshoots the end of the run only slightly.
        while (Clock::now() < std::min(tIdle, tEnd) && !bStop)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: coexistence_bench <schema.sql> <sqlite|postgresql|mariadb> "
                     "<writer dsn> <seconds> [--label=TEXT] [--table=FILE] [--keep]\n");
        return 2;
    }
    const std::string strEngine = argv[2];
    const std::wstring strWriterDsn = Widen(argv[3]);
    // At least five seconds; a text that is no number becomes 0 and so also runs for five.
    const int nSeconds = std::max(5, std::atoi(argv[4]));
    std::string strLabel = strEngine, strTable;
    bool bKeep = false;
    for (int i = 5; i < argc; ++i) {
        const std::string strArg = argv[i];
        if (strArg.rfind("--label=", 0) == 0)
            strLabel = strArg.substr(8);
        else if (strArg.rfind("--table=", 0) == 0)
            strTable = strArg.substr(8);
        else if (strArg == "--keep")
            bKeep = true;
    }
    {
        // The block closes the filling connection before the measurement, leaving only the writer
        // and the view on the database.
        Connection c(strWriterDsn);
        if (!c.bOpen || !Fill(c, strEngine, SplitSchemaFile(argv[1]), bKeep))
            return 1;
    }
    std::atomic<bool> bStop{false};
    WriterFigures writer;
    ViewFigures view;
    // Taken after the fill, so building the history uses up none of the requested seconds.
    const auto tEnd = Clock::now() + std::chrono::seconds(nSeconds);
    std::thread tWriter([&] { Writer(strWriterDsn, bStop, writer); });
    Viewer(bStop, tEnd, view);
    // The writer sees the flag after its current transaction. Its figures are unsynchronized, so
    // they may be read only after the join.
    bStop = true;
    tWriter.join();
    std::vector<double> arr = writer.arrWaitMs;
    std::sort(arr.begin(), arr.end());
    const double nWorst = arr.empty() ? 0 : arr.back();
    // The index stays below the size for any non-empty list: 12,000 waits give index 11,880.
    const double nP99 = arr.empty() ? 0 : arr[arr.size() * 99 / 100];
    char sz[512];
    std::snprintf(sz, sizeof sz,
                  "| %s | %lld | %lld | %.1f ms | %.1f ms | %lld | %lld | %.1f ms (%s) |\n",
                  strLabel.c_str(), writer.nAttempted, writer.nFailed, nWorst, nP99, view.nOps,
                  view.nErrors, view.nLongestMs, view.strLongest.c_str());
    std::fputs(sz, stdout);
    // Appends, so that several runs can gather their rows in one table.
    if (!strTable.empty())
        std::ofstream(strTable, std::ios::app) << sz;
    return 0;
}
