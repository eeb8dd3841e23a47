// Deletes of large selections: on a history of 200,000 jobs (each with one application report
// row), the time of one DeleteSelectedRecords call for 100,000 selected jobs, and for all but
// 100,000 (every other job either way). The history is built afresh before every repetition on
// the data source "QRNReportsDB" of the odbc.ini in force, which this program empties.
//
//   delete_bench <schema.sql> <sqlite|postgresql|mariadb> [--reps=N] [--label=TEXT] [--table=FILE]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <histview/histview.h>

#include "support/schema_statements.h"

namespace {

// Must be even: TimeDelete lists every other job and expects exactly kJobs / 2 removed in both
// states.
constexpr int kJobs = 200000;

// Makes the ODBC helpers of CAbstraction usable without a view; no rows are shown, so every index
// converts to -1.
class Access final : public CAbstraction {
  public:
    int ConvertIndexToViewIndex(int /*nIndex*/) override { return -1; }
};

using histview::test::SplitSchemaFile;

// Empties the history and writes kJobs jobs 1..kJobs with one report row each.
bool Fill(const std::string& strEngine, const std::vector<std::wstring>& arrSchema) {
    Access a;
    SQLHENV hEnv = nullptr;
    SQLHDBC hDbc = nullptr;
    SQLHSTMT hStmt = nullptr;
    // A failed connect does not return here: bOk stops the loop below before its first statement,
    // and the handles still pass through DisconnectODBC.
    bool bOk = a.ConnectODBC(hEnv, hDbc, hStmt, L"QRNReportsDB", L"", L"") == 1;
    const std::wstring strN = std::to_wstring(kJobs);
    std::vector<std::wstring> arrSql = arrSchema;
    // Each engine produces the numbers 1 to kJobs in its own way: a recursive query, a sequence
    // table or generate_series.
    const std::wstring strJobs =
        strEngine == "sqlite"
            ? L"with recursive c(n) as (select 1 union all select n + 1 from c where n < " + strN +
                  L") insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) select n, 'x' from c"
        : strEngine == "mariadb"
            ? L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) select seq, 'x' from "
              L"seq_1_to_" +
                  strN
            : L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) select n, 'x' from "
              L"generate_series(1, " +
                  strN + L") n";
    // The report rows are selected from the job table, so they must come after the jobs. The
    // schema statements stand ahead of all this and run before every repetition, so they must
    // accept existing tables.
    for (const wchar_t* psz : {L"delete from AgentSS0_12JOBHISTORY",
                               L"delete from AgentSS0_12APP_REPORT_FIELD", strJobs.c_str(),
                               L"insert into AgentSS0_12APP_REPORT_FIELD select JOB_NUMBER, 'f', "
                               L"'v' from AgentSS0_12JOBHISTORY"})
        arrSql.emplace_back(psz);
    // Brings the planner's statistics up to date with the new rows, so the timed delete is not
    // planned from those of the previous state.
    if (strEngine == "postgresql")
        arrSql.emplace_back(L"analyze");
    for (const std::wstring& strSql : arrSql) {
        if (!bOk)
            break;
        bOk = a.ExecuteSql(hEnv, hDbc, hStmt, strSql) == 1;
        if (!bOk) {
            CString s, m;
            // Asked for right after the failing statement, before the disconnect below.
            a.GetLastOdbcError(s, m);
            std::fprintf(stderr, "delete_bench: %ls: %ls %ls\n", strSql.c_str(), s.c_str(),
                         m.c_str());
        }
    }
    // Disconnected before the timing starts, so the filling connection cannot hold up the delete.
    a.DisconnectODBC(hEnv, hDbc, hStmt);
    return bOk;
}

// Seconds of one DeleteSelectedRecords call with every other job listed; -1 on failure.
double TimeDelete(int nState) {
    // A new view for every measurement, so no selection is carried over from the one before.
    CJobAbstraction view;
    view.SetSelectionState(nState);
    // State 0 lists 2, 4, ... 200,000 as the jobs to delete; state 1 lists 1, 3, ... 199,999 as
    // the jobs to keep. Either way the 100,000 even numbers go, so the two times compare the same
    // deletion.
    for (int n = nState ? 1 : 2; n <= kJobs; n += 2)
        view.AddSelectionItem(static_cast<unsigned int>(n));
    // Started after the selection is complete, so adding 100,000 items is not part of the time.
    const auto start = std::chrono::steady_clock::now();
    const int nResult = view.DeleteSelectedRecords();
    const double nSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A call that reports success but removed another number of jobs also counts as failed, so no
    // time of a partial delete gets into the table.
    if (!nResult || view.GetLastDeleteCount() != kJobs / 2) {
        CString s, m;
        view.GetLastError(s, m);
        std::fprintf(stderr, "delete_bench: the delete failed (%lld removed): %ls %ls\n",
                     view.GetLastDeleteCount(), s.c_str(), m.c_str());
        return -1;
    }
    return nSeconds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: delete_bench <schema.sql> <sqlite|postgresql|mariadb> "
                     "[--reps=N] [--label=TEXT] [--table=FILE]\n");
        return 2;
    }
    const std::vector<std::wstring> arrSchema = SplitSchemaFile(argv[1]);
    const std::string strEngine = argv[2];
    int nReps = 3;
    std::string strLabel = strEngine, strTable;
    for (int i = 3; i < argc; ++i) {
        const std::string strArg = argv[i];
        // 7 is the length of "--reps=". At least one repetition is needed, because the median and
        // the maximum below are read from a list that must not be empty.
        if (strArg.rfind("--reps=", 0) == 0)
            nReps = std::max(1, std::atoi(strArg.c_str() + 7));
        else if (strArg.rfind("--label=", 0) == 0)
            strLabel = strArg.substr(8);
        else if (strArg.rfind("--table=", 0) == 0)
            strTable = strArg.substr(8);
    }
    std::string strRows;
    for (int nState : {0, 1}) {
        std::vector<double> arrTimes;
        for (int r = 0; r < nReps; ++r) {
            // Every repetition needs a new history, since the previous delete removed half of the
            // jobs.
            if (!Fill(strEngine, arrSchema))
                return 1;
            const double nSeconds = TimeDelete(nState);
            if (nSeconds < 0)
                return 1;
            arrTimes.push_back(nSeconds);
        }
        // Sorted, the middle entry is the median and the last the slowest: 3 repetitions report
        // index 1, 4 report index 2, the upper of the two middle ones.
        std::sort(arrTimes.begin(), arrTimes.end());
        char sz[256];
        std::snprintf(sz, sizeof sz, "| %s | %s | %.3f s | %.3f s | %d |\n", strLabel.c_str(),
                      nState ? "all but 100,000 (inverted)" : "100,000 selected",
                      arrTimes[arrTimes.size() / 2], arrTimes.back(), nReps);
        std::fputs(sz, stdout);
        strRows += sz;
    }
    // Written only after both states have succeeded; an earlier failure returns without touching
    // the table file.
    if (!strTable.empty()) {
        std::ofstream out(strTable, std::ios::app);
        out << strRows;
    }
    return 0;
}
