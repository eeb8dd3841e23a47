// Focus: a prune beside the program that writes the history. While a view prunes most of a
// history in batches of the default time budget, another connection inserts 200 jobs (each with a
// report row) a second with a busy timeout of 100 ms; not one insert may fail. On SQLite in WAL
// and in rollback-journal mode, PostgreSQL and MariaDB (whose shortest lock wait is 1 s: there the
// writer's worst wait is what is held to 100 ms).
//
// HISTVIEW_PRUNE_JOBS sets the history's size (default 20000, a prune of a fraction of a second);
// bench/run_prune.sh runs the same case with a large history and reports the figures.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "reliability/reliability_support.h"
#include "support/test_db.h"

namespace {

using histview::reliability::Narrow;
using histview::reliability::Session;
using histview::reliability::Widen;
using histview::test::Engine;
using histview::test::TestDatabase;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct WriterCase {
    const char* pszName;
    Engine eEngine;
    std::map<std::string, std::string> mapSettings;
};

std::string CaseName(const ::testing::TestParamInfo<WriterCase>& info) {
    return info.param.pszName;
}

// The section of "QRNReportsDB" with some keys changed or added, appended under a new name
// (unixODBC caches sections by name: every call gets a fresh one).
std::string AddSourceLike(Engine e, const std::map<std::string, std::string>& mapSettings) {
    static int nCounter = 0;
    const std::string strName = "HvPrune" + std::to_string(nCounter++);
    const fs::path ini = e == Engine::SQLite ? fs::path(std::getenv("ODBCINI"))
                                             : fs::path(std::getenv("ODBCSYSINI")) / "odbc.ini";
    std::ifstream in(ini);
    std::string strLine, strSection;
    std::vector<std::pair<std::string, std::string>> arrKeys;
    while (std::getline(in, strLine)) {
        if (!strLine.empty() && strLine.front() == '[') {
            strSection = strLine;
        } else if (strSection == "[QRNReportsDB]" && strLine.find('=') != std::string::npos) {
            std::string strKey = strLine.substr(0, strLine.find('='));
            strKey.erase(strKey.find_last_not_of(" \t") + 1);
            arrKeys.emplace_back(strKey, strLine.substr(strLine.find('=') + 1));
        }
    }
    in.close();
    std::map<std::string, std::string> mapLeft = mapSettings;
    std::ofstream out(ini, std::ios::app);
    out << "\n[" << strName << "]\n";
    for (auto& [strKey, strValue] : arrKeys) {
        auto it = mapLeft.find(strKey);
        if (it != mapLeft.end()) {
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

int HistorySize() {
    const char* psz = std::getenv("HISTVIEW_PRUNE_JOBS");
    const int n = psz ? std::atoi(psz) : 0;
    return n > 0 ? n : 20000;
}

class PruneWriterTest : public ::testing::TestWithParam<WriterCase> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam().eEngine);
        m_pDb = std::make_unique<TestDatabase>(GetParam().eEngine);
        const bool bSqlite = GetParam().eEngine == Engine::SQLite;
        std::map<std::string, std::string> mapWriter = GetParam().mapSettings, mapView = mapWriter;
        if (bSqlite) {
            const std::string strFile = (fs::path(m_pDb->Folder()) / "prune.sqlite").string();
            mapWriter["Database"] = mapView["Database"] = strFile;
            mapWriter["Timeout"] = "100";  // the product's busy timeout
            mapView["Timeout"] = "5000";
        }
        const std::string strWriterDsn = AddSourceLike(GetParam().eEngine, mapWriter);
        const std::string strViewDsn = AddSourceLike(GetParam().eEngine, mapView);
        m_pWriter = std::make_unique<Session>(Widen(strWriterDsn), m_pDb->User());
        ASSERT_TRUE(m_pWriter->IsOpen()) << Narrow(m_pWriter->LastError());
        if (bSqlite) {
            for (const std::wstring& strSql : histview::test::SchemaStatements("sqlite.sql")) {
                ASSERT_TRUE(m_pWriter->Exec(strSql)) << Narrow(m_pWriter->LastError());
            }
        }
        if (GetParam().eEngine == Engine::PostgreSQL) {
            ASSERT_TRUE(m_pWriter->Exec(L"set lock_timeout = '100ms'"));
        }
        if (GetParam().eEngine == Engine::MariaDB) {
            ASSERT_TRUE(m_pWriter->Exec(L"set session innodb_lock_wait_timeout = 1"));
        }
        // The old history, all ended, with a report row each.
        for (int nFrom = 1; nFrom <= HistorySize(); nFrom += 1000) {
            std::wstring strJobs, strReports;
            for (int n = nFrom; n < nFrom + 1000 && n <= HistorySize(); ++n) {
                const wchar_t* pszSep = n == nFrom ? L" " : L", ";
                strJobs += pszSep + (L"(" + std::to_wstring(n) +
                                     L", 'app', {ts '2020-01-01 10:00:00'}, {ts '2020-01-01 "
                                     L"10:05:00'}, 'done')");
                strReports += pszSep + (L"(" + std::to_wstring(n) + L", 'field', 'value')");
            }
            ASSERT_TRUE(m_pWriter->ExecAll(
                {L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, StartTime, EndTime, "
                 L"Message) values" +
                     strJobs,
                 L"insert into AgentSS0_12APP_REPORT_FIELD (JOB_NUMBER, FIELD_NAME, FIELD_VALUE) "
                 L"values" +
                     strReports}))
                << Narrow(m_pWriter->LastError());
        }
        const fs::path config = fs::path(m_pDb->Folder()) / "prune.toml";
        std::ofstream toml(config);
        toml << "[subsystems.AgentSS0_12]\n";
        for (const char* pszType : {"JobHistory", "RequestHistory", "App_Report_Field"})
            toml << "[[subsystems.AgentSS0_12.databases]]\ndsn = \"" << strViewDsn
                 << "\"\nuser = \"" << Narrow(m_pDb->User()) << "\"\ntype = \"" << pszType
                 << "\"\n";
        toml.close();
        setenv("HISTVIEW_CONFIG", config.c_str(), 1);
        m_pView = std::make_unique<CJobAbstraction>();
    }
    void TearDown() override {
        m_pView.reset();
        m_pWriter.reset();
        m_pDb.reset();
    }

    std::unique_ptr<TestDatabase> m_pDb;
    std::unique_ptr<Session> m_pWriter;
    std::unique_ptr<CJobAbstraction> m_pView;
};

// 200 jobs a second, each on its own schedule (a late insert does not shift the next ones), until
// bStop; the worst insert time and the failures.
struct Writer {
    std::atomic<int> nAttempted{0};
    int nFailed = 0;
    double fWorstMs = 0;
    std::wstring strFailure;
    void Run(Session& session, const std::atomic<bool>& bStop, int& nNext) {
        const auto tStart = Clock::now();
        for (int i = 0; !bStop.load(); ++i) {
            std::this_thread::sleep_until(tStart + std::chrono::milliseconds(5 * i));
            const std::wstring strJob = std::to_wstring(10000000 + nNext++);
            const auto t0 = Clock::now();
            const bool bOk = session.ExecAll(
                {L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, StartTime) values (" +
                     strJob + L", 'writer', {ts '2099-01-01 00:00:00'})",
                 L"insert into AgentSS0_12APP_REPORT_FIELD (JOB_NUMBER, FIELD_NAME) values (" +
                     strJob + L", 'writer')"});
            fWorstMs = std::max(
                fWorstMs, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            ++nAttempted;
            if (!bOk) {
                ++nFailed;
                strFailure = session.LastError();
            }
        }
    }
};

TEST_P(PruneWriterTest, NoInsertFailsWhileAPruneRuns) {
    int nNext = 0;
    // For the figures only: the writer's worst wait without a prune, over 3 s.
    double fAloneMs = -1;
    if (std::getenv("HISTVIEW_PRUNE_JOBS")) {
        std::atomic<bool> bAloneStop{false};
        Writer alone;
        std::thread t([&] { alone.Run(*m_pWriter, bAloneStop, nNext); });
        std::this_thread::sleep_for(std::chrono::seconds(3));
        bAloneStop = true;
        t.join();
        fAloneMs = alone.fWorstMs;
    }
    std::atomic<bool> bStop{false};
    Writer w;
    std::thread writer([&] { w.Run(*m_pWriter, bStop, nNext); });
    // The prune starts once the writer is writing.
    while (w.nAttempted.load() == 0)
        std::this_thread::yield();
    PruneRule rule;
    // The budget under test: the default, or for the figures HISTVIEW_PRUNE_BUDGET_MS.
    if (const char* psz = std::getenv("HISTVIEW_PRUNE_BUDGET_MS"))
        rule.nBudgetMs = std::atoi(psz);
    rule.bByAge = 1;
    rule.nCutoff = histview::test::LocalTime(2021, 1, 1, 0, 0, 0);
    const auto t0 = Clock::now();
    const int bDone = m_pView->Prune(rule, nullptr, 0);
    const double fSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    bStop = true;
    writer.join();
    CString strState, strMessage;
    m_pView->GetLastError(strState, strMessage);
    ASSERT_EQ(bDone, 1) << Narrow(strMessage.str());
    long long nRows = 0, nReports = 0;
    int nBatches = 0;
    m_pView->GetLastPruneCounts(nRows, nReports, nBatches);
    EXPECT_EQ(nRows, HistorySize());
    EXPECT_EQ(nReports, HistorySize());
    EXPECT_EQ(w.nFailed, 0) << Narrow(w.strFailure);
    if (GetParam().eEngine == Engine::MariaDB) {
        EXPECT_LT(w.fWorstMs, 1000.0);
    }
    // The figures, for the bench script's report.
    std::printf(
        "prune-figures %s: rows %lld, batches %d, %.2f s, %.0f rows/s, writer inserts %d, "
        "failed %d, worst wait %.1f ms (alone %.1f ms)\n",
        GetParam().pszName, nRows, nBatches, fSeconds, nRows / std::max(fSeconds, 1e-3),
        w.nAttempted.load(), w.nFailed, w.fWorstMs, fAloneMs);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PruneWriterTest,
    ::testing::Values(WriterCase{"SQLiteWal", Engine::SQLite, {{"JournalMode", "WAL"}}},
                      WriterCase{
                          "SQLiteRollbackJournal", Engine::SQLite, {{"JournalMode", "DELETE"}}},
                      WriterCase{"PostgreSQL", Engine::PostgreSQL, {}},
                      WriterCase{"MariaDB", Engine::MariaDB, {}}),
    CaseName);

}  // namespace
