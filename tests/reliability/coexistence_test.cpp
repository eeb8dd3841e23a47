// Focus: a view lives beside the program that writes the history. After every kind of read, with
// the view alive and idle, another connection inserts a row and changes the schema at once, and on
// PostgreSQL no connection of the view sits in an open transaction; and the view's own delete on
// one connection is not held up by what its other connection read.
//
// Each case is a data source with the driver settings under test: on SQLite a database file of its
// own in rollback-journal or WAL mode, read in full at execution or step by step; on PostgreSQL the
// test database with and without declared cursors; on MariaDB the test database as it is. Every
// connection of a case waits at most 1 s for a lock, so a lock left held turns into a failed
// insert.
#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reliability/reliability_support.h"
#include "support/probe.h"
#include "support/test_db.h"

namespace {

using histview::reliability::Narrow;
using histview::reliability::Session;
using histview::reliability::Widen;
using histview::test::Engine;
using histview::test::TestDatabase;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// One parameter of the suite. The settings are laid over the keys of the base ini section, so an
// empty map, as for MariaDB, yields a plain copy of that section under a new name.
struct SourceCase {
    const char* pszName;
    Engine eEngine;
    std::map<std::string, std::string> mapSettings;  // odbc.ini keys that differ from the default
};

// GoogleTest builds the test name from this, so each pszName must be unique in the suite and hold
// only letters, digits and underscores.
std::string CaseName(const ::testing::TestParamInfo<SourceCase>& info) {
    return info.param.pszName;
}

// The section of "QRNReportsDB" in the ini file that holds it, with some keys changed or added,
// appended under a new name. unixODBC caches sections by name: every call gets a fresh one.
std::string AddSourceLike(Engine e, const std::map<std::string, std::string>& mapSettings) {
    static int nCounter = 0;
    const std::string strName = "HvCoexist" + std::to_string(nCounter++);
    // ODBCINI names the file itself, ODBCSYSINI only the folder that holds odbc.ini. The variable
    // for the engine must be set, as a path cannot be built from a null pointer.
    const fs::path ini = e == Engine::SQLite ? fs::path(std::getenv("ODBCINI"))
                                             : fs::path(std::getenv("ODBCSYSINI")) / "odbc.ini";
    std::ifstream in(ini);
    std::string strLine, strSection;
    std::vector<std::pair<std::string, std::string>> arrKeys;
    while (std::getline(in, strLine)) {
        // Any header line ends the section before it. The name is compared as a whole line, so
        // only keys below exactly [QRNReportsDB] are collected.
        if (!strLine.empty() && strLine.front() == '[') {
            strSection = strLine;
        } else if (strSection == "[QRNReportsDB]" && strLine.find('=') != std::string::npos) {
            std::string strKey = strLine.substr(0, strLine.find('='));
            // Blanks before the '=' are cut from the key so that it can match the map, while the
            // value keeps its leading blank: "Driver = X" gives "Driver" and " X".
            strKey.erase(strKey.find_last_not_of(" \t") + 1);
            arrKeys.emplace_back(strKey, strLine.substr(strLine.find('=') + 1));
        }
    }
    // The same file is opened for appending next, so reading must be over first.
    in.close();
    // A working copy from which every key found in the base section is struck off. What remains
    // after the loop are the keys the base section lacks, and these are written at the end.
    std::map<std::string, std::string> mapLeft = mapSettings;
    std::ofstream out(ini, std::ios::app);
    out << "\n[" << strName << "]\n";
    for (auto& [strKey, strValue] : arrKeys) {
        auto it = mapLeft.find(strKey);
        if (it != mapLeft.end()) {
            // Copied values still carry the blank that followed their '=', and the line is written
            // with " =" alone. The added blank gives a replaced value the same form, such as
            // "Timeout = 1000".
            strValue = " " + it->second;
            mapLeft.erase(it);
        }
        out << strKey << " =" << strValue << "\n";
    }
    for (const auto& [strKey, strValue] : mapLeft)
        out << strKey << " = " << strValue << "\n";
    out << "\n";
    return strName;
}

// Each test gets its own data source, a writer session and a view that both go through it. Page
// drives the view, and ExpectWriterGoesThrough then checks from the writer's side that the read
// left nothing locked.
class CoexistenceTest : public ::testing::TestWithParam<SourceCase> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam().eEngine);
        m_pDb = std::make_unique<TestDatabase>(GetParam().eEngine);
        std::map<std::string, std::string> mapSettings = GetParam().mapSettings;
        if (Sqlite())
            mapSettings["Database"] = (fs::path(m_pDb->Folder()) / "coexist.sqlite").string();
        m_strDsn = AddSourceLike(GetParam().eEngine, mapSettings);
        m_pWriter = std::make_unique<Session>(Widen(m_strDsn), m_pDb->User());
        ASSERT_TRUE(m_pWriter->IsOpen()) << Narrow(m_pWriter->LastError());
        // The SQLite case points at a new file, coexist.sqlite, which has no tables until the
        // writer creates them. The server engines use the database that TestDatabase provides.
        if (Sqlite()) {
            for (const std::wstring& strSql : histview::test::SchemaStatements("sqlite.sql"))
                ASSERT_TRUE(m_pWriter->Exec(strSql)) << Narrow(m_pWriter->LastError());
        }
        std::wstring strJobs, strRequests, strReports;
        for (int n = 1; n <= 200; ++n) {
            const std::wstring strN = std::to_wstring(n);
            const wchar_t* pszSep = n == 1 ? L" " : L", ";
            strJobs += pszSep + (L"(" + strN + L", 'app', '2024-01-02 03:04:05')");
            wchar_t szTime[32];
            // The row number becomes minutes and seconds, so row 75 gets 03:01:15 and row 200 gets
            // 03:03:20. Every request thus has a time of its own, and times rise with the numbers
            // in the ids.
            std::swprintf(szTime, 32, L"2024-01-02 03:%02d:%02d", n / 60, n % 60);
            strRequests +=
                pszSep + (L"('" + std::wstring(szTime) + L"', 'req" + strN + L"', 'app')");
            strReports += pszSep + (L"(" + strN + L", 'field', 'value')");
        }
        ASSERT_TRUE(m_pWriter->Exec(
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, StartTime) values" + strJobs));
        ASSERT_TRUE(m_pWriter->Exec(
            L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, JDName) values" +
            strRequests));
        ASSERT_TRUE(
            m_pWriter->Exec(L"insert into AgentSS0_12APP_REPORT_FIELD (JOB_NUMBER, FIELD_NAME, "
                            L"FIELD_VALUE) values" +
                            strReports));

        const fs::path config = fs::path(m_pDb->Folder()) / "coexist.toml";
        std::ofstream toml(config);
        // All three history types get an entry of their own, yet each names the same data source,
        // so whatever the view opens ends up in the database the writer works on.
        toml << "[subsystems.AgentSS0_12]\n";
        for (const char* pszType : {"JobHistory", "RequestHistory", "App_Report_Field"})
            toml << "[[subsystems.AgentSS0_12.databases]]\ndsn = \"" << m_strDsn << "\"\nuser = \""
                 << Narrow(m_pDb->User()) << "\"\ntype = \"" << pszType << "\"\n";
        toml.close();
        // Set before the view is constructed, so the view cannot start with the path of an earlier
        // case. The last argument makes setenv replace a value already there.
        setenv("HISTVIEW_CONFIG", config.c_str(), 1);
        m_pView = std::make_unique<CJobAbstraction>();
        m_pView->SetHwndNotify(m_window.GetHwnd());
    }
    // The view goes first, while m_window, which it notifies, still exists; plain member
    // destruction would take the window before it. Both sessions' owners are gone before the
    // database object. After a SetUp that stopped early, resetting an empty pointer does nothing.
    void TearDown() override {
        m_pView.reset();
        m_pWriter.reset();
        m_pDb.reset();
    }
    bool Sqlite() const { return GetParam().eEngine == Engine::SQLite; }

    // SetRecords and the wait for its notification; true when the page was read.
    bool Page(unsigned int nMode, int nTop, int nCount) {
        m_pView->SetMode(nMode);
        MSG msg;
        // Notifications left from an earlier read are thrown away, otherwise the wait below could
        // take one of them for this page's.
        while (m_window.PeekMessage(msg)) {
        }
        if (!m_pView->SetRecords(nTop, nCount, 1, 1))
            return false;
        // The pair is tested before it is dereferenced, as the wait can come back empty. The view
        // must then hold exactly nCount records, so callers may ask only for full pages: 60 and 20
        // fit into the 200 seeded rows.
        auto pair = histview::test::WaitWorkDone(m_window);
        // The page's statement is released after the notification: the view is idle after that.
        return pair && CJobAbstractionProbe::WaitIdle(*m_pView) && *pair != std::make_pair(1, 0) &&
               m_pView->GetNumOfRecordsInView() == nCount;
    }

    // What the writer must manage after a read: an insert and a schema change, each within 1 s.
    void ExpectWriterGoesThrough(const std::string& strAfter) {
        SCOPED_TRACE("after " + strAfter);
        const std::wstring strJob = std::to_wstring(m_nNextJob++);
        // Failure is reported with EXPECT because a lambda that returns a value cannot use ASSERT.
        // The time covers the whole batch, not each statement.
        auto Timed = [&](const std::vector<std::wstring>& arrSql) {
            const auto tStart = Clock::now();
            const bool bOk = m_pWriter->ExecAll(arrSql);
            EXPECT_TRUE(bOk) << Narrow(m_pWriter->LastError());
            return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tStart);
        };
        // A server's lock wait would last for ever (or 50 s): a second is all it gets.
        const std::wstring strWait = GetParam().eEngine == Engine::MariaDB
                                         ? L"set session lock_wait_timeout = 1"
                                         : L"set local lock_timeout = '1s'";
        std::vector<std::wstring> arrInsert = {
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values (" + strJob +
                L", 'writer')",
            L"insert into AgentSS0_12APP_REPORT_FIELD (JOB_NUMBER, FIELD_NAME) values (" + strJob +
                L", 'writer')"};
        std::vector<std::wstring> arrSchema;
        // SQLite locks the database file as a whole, so a scratch table is enough to meet any lock
        // left behind. The wait limit comes from the Timeout key of the data source, so no
        // statement sets it here.
        if (Sqlite()) {
            arrSchema = {L"create table hv_probe (a integer)", L"drop table hv_probe"};
        } else {
            // The limit leads both batches because on PostgreSQL "set local" ends with its
            // transaction and would not carry over from the inserts to the schema changes.
            arrInsert.insert(arrInsert.begin(), strWait);
            arrSchema = {strWait};
            // Altering a table conflicts even with the lock a plain select holds until its
            // transaction ends, so each table the view reads is tried. Dropping the column again
            // leaves the schema as it was for the next read.
            for (const wchar_t* pszTable : {L"AgentSS0_12JOBHISTORY", L"AgentSS0_12REQUESTHISTORY",
                                            L"AgentSS0_12APP_REPORT_FIELD"}) {
                arrSchema.push_back(std::wstring(L"alter table ") + pszTable +
                                    L" add column hv_probe integer");
                arrSchema.push_back(std::wstring(L"alter table ") + pszTable +
                                    L" drop column hv_probe");
            }
        }
        EXPECT_LT(Timed(arrInsert).count(), 1000);
        EXPECT_LT(Timed(arrSchema).count(), 1000);
        // The pattern ends in % to catch the aborted form of the state too. The writer's own
        // connection is left out by its pid, and every other connection to this database counts.
        if (GetParam().eEngine == Engine::PostgreSQL) {
            EXPECT_EQ(m_pWriter->QueryInt(L"select count(*) from pg_stat_activity where datname = "
                                          L"current_database() and pid <> pg_backend_pid() and "
                                          L"state like 'idle in transaction%'"),
                      0);
        } else if (GetParam().eEngine == Engine::MariaDB) {
            // InnoDB lists open transactions by thread, and the join with the process list narrows
            // them to this database, without the writer's own.
            EXPECT_EQ(m_pWriter->QueryInt(
                          L"select count(*) from information_schema.innodb_trx t join "
                          L"information_schema.processlist p on p.id = t.trx_mysql_thread_id "
                          L"where p.db = database() and p.id <> connection_id()"),
                      0);
        }
    }

    std::unique_ptr<TestDatabase> m_pDb;
    std::string m_strDsn;
    std::unique_ptr<Session> m_pWriter;
    std::unique_ptr<CJobAbstraction> m_pView;
    MessageWindow m_window;
    // Far above the seeded jobs 1 to 200, and raised on each call, so the writer's rows never
    // collide with seeded ones or each other, and the lowest job number stays 1.
    int m_nNextJob = 100000;
};

// All reads share one view, so each starts from the state the previous one left, and the writer's
// new rows pile up between them. That is why several checks use a lower bound, not an exact
// number.
TEST_P(CoexistenceTest, WriterGoesThroughAfterEveryKindOfRead) {
    CJobAbstraction& v = *m_pView;
    struct Read {
        const char* pszName;
        std::function<void()> fnRead;
    };
    const Read reads[] = {
        {"the first job page", [&] { EXPECT_TRUE(Page(JOB_MODE, 0, 20)); }},
        {"a job page further down", [&] { EXPECT_TRUE(Page(JOB_MODE, 60, 20)); }},
        {"the same job page again", [&] { EXPECT_TRUE(Page(JOB_MODE, 60, 20)); }},
        {"a request page", [&] { EXPECT_TRUE(Page(REQUEST_MODE, 0, 20)); }},
        {"a request page further down", [&] { EXPECT_TRUE(Page(REQUEST_MODE, 50, 20)); }},
        {"a total", [&] { EXPECT_GT(v.GetTotalRecords(1, 1), 0); }},
        {"the number keys",
         [&] {
             // The maximum moves with every job the writer adds, so it is only checked to be
             // positive; the minimum is fixed at the first seeded job.
             v.SetMode(JOB_MODE);
             EXPECT_GT(v.GetMaxRecordKey(1, 1), 0);
             EXPECT_EQ(v.GetMinRecordKey(0, 0), 1);
         }},
        {"a text key",
         [&] {
             v.SetMode(REQUEST_MODE);
             CString strKey;
             EXPECT_EQ(v.GetMaxRecordKey(strKey, 1, 1), 1);
         }},
        {"job details",
         [&] {
             v.SetMode(JOB_MODE);
             CStringArray arr;
             EXPECT_EQ(v.GetJobRecordDetails(5, arr, CString(), nullptr), 1);
         }},
        {"application report details",
         [&] {
             // Only the last argument differs from the entry before: a number in place of a null
             // pointer, which selects the other form of the call.
             v.SetMode(JOB_MODE);
             CStringArray arr;
             EXPECT_EQ(v.GetJobRecordDetails(5, arr, CString(), 1), 1);
         }},
        {"request details",
         [&] {
             CStringArray arr;
             EXPECT_EQ(v.GetRequestRecordDetails(L"req5", arr, CString(), nullptr), 1);
         }},
        {"a search",
         [&] {
             // Every seeded job has 'app' as its JDName, so the search is sure to have something
             // to find.
             v.SetMode(JOB_MODE);
             CString strKey, strId;
             EXPECT_EQ(v.FindMatch(L"app", 1, L"60", CString(), L"1", strKey, strId), 1);
         }},
        {"a position of a key",
         [&] {
             v.SetMode(JOB_MODE);
             EXPECT_GE(v.GetPositionOfKey(L"5", CString()), 0);
         }},
        {"a count of a request span",
         [&] {
             // The bounds are the seeded times of rows 9 and 3, the later one first; seconds equal
             // the row number below 60.
             v.SetMode(REQUEST_MODE);
             EXPECT_GT(v.CountRequestSpan(L"2024-01-02 03:00:09", L"req9", L"2024-01-02 03:00:03",
                                          L"req3"),
                       0);
         }},
        {"a page whose work-done callback reads job details",
         [&] {
             // The callback runs on the worker before the page's statement is released.
             struct Details {
                 CJobAbstraction* pView;
                 // Starts at -1 so that a callback that never ran fails the check for 1 below.
                 int nResult = -1;
             } details{&v};
             v.SetFuncWorkDone(
                 [](void* p) {
                     auto* pDetails = static_cast<Details*>(p);
                     CStringArray arr;
                     pDetails->nResult =
                         pDetails->pView->GetJobRecordDetails(5, arr, CString(), nullptr);
                 },
                 &details);
             // A successful Page has waited for the view to go idle, so the callback is done by
             // then. It must be unset before this lambda ends, because details is a local and the
             // next entry loads a page with the same view.
             EXPECT_TRUE(Page(JOB_MODE, 20, 20));
             v.SetFuncWorkDone(nullptr, nullptr);
             EXPECT_EQ(details.nResult, 1);
         }},
        {"a page, then ResetRecords",
         [&] {
             EXPECT_TRUE(Page(JOB_MODE, 20, 20));
             v.ResetRecords();
         }},
    };
    // The writer is tried after each read, not once at the end, so a failure names the read that
    // left the lock.
    for (const Read& r : reads) {
        r.fnRead();
        ExpectWriterGoesThrough(r.pszName);
    }
}

TEST_P(CoexistenceTest, DeleteOnTheOtherHistoryAfterAReadGoesThroughAtOnce) {
    CJobAbstraction& v = *m_pView;
    v.SetMode(JOB_MODE);
    // This read in job mode is what could leave a lock behind; the delete that follows works in
    // request mode.
    ASSERT_GT(v.GetTotalRecords(1, 1), 0);
    v.SetMode(REQUEST_MODE);
    const auto tStart = Clock::now();
    // The span runs from the later request to the earlier and takes in req2 between them. The
    // limit of 500 ms lies below the 1 s lock wait, so a delete that only succeeds after waiting
    // out a lock still fails the test.
    EXPECT_EQ(v.DeleteRecords(CString(L"req3"), CString(L"req1"), 1, nullptr, 1), 1);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tStart).count(),
              500);
    // Counted through the writer, another connection, which sees the rows gone only once the
    // delete is committed.
    EXPECT_EQ(m_pWriter->QueryInt(L"select count(*) from AgentSS0_12REQUESTHISTORY where "
                                  L"REQUEST_ID in ('req1', 'req2', 'req3')"),
              0);
}

// With declared cursors the driver fetches 10 rows at a time, fewer than the pages of 20 the tests
// read, so one page takes more than one fetch.
INSTANTIATE_TEST_SUITE_P(
    Sources, CoexistenceTest,
    ::testing::Values(
        SourceCase{"SQLiteRollbackJournal",
                   Engine::SQLite,
                   {{"JournalMode", "DELETE"}, {"StepAPI", "0"}, {"Timeout", "1000"}}},
        SourceCase{"SQLiteRollbackJournalStepByStep",
                   Engine::SQLite,
                   {{"JournalMode", "DELETE"}, {"StepAPI", "1"}, {"Timeout", "1000"}}},
        SourceCase{"SQLiteWal",
                   Engine::SQLite,
                   {{"JournalMode", "WAL"}, {"StepAPI", "1"}, {"Timeout", "1000"}}},
        SourceCase{"PostgreSQL", Engine::PostgreSQL, {{"UseDeclareFetch", "0"}}},
        SourceCase{"PostgreSQLDeclaredCursors",
                   Engine::PostgreSQL,
                   {{"UseDeclareFetch", "1"}, {"Fetch", "10"}}},
        SourceCase{"MariaDB", Engine::MariaDB, {}}),
    CaseName);

}  // namespace
