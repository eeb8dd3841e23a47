// Focus: the database server going away in the middle of a page fetch and of a record operation:
// the fetch notifies (1, 0), every later call answers its failure value, nothing hangs, and the
// view is destroyed cleanly. A delete failing at any of its ODBC calls, a lost connection included,
// is swept in fault_sweep_test.cpp.
//
// The server here is one of this process alone (PrivatePg), killed without a clean shutdown and
// started again on the same cluster to look at the rows.
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "reliability/reliability_support.h"
#include "support/probe.h"
#include "support/test_db.h"

namespace {

using namespace std::chrono_literals;
using histview::reliability::NotifyCounter;
using histview::reliability::PrivatePg;
using histview::reliability::Session;
using histview::reliability::WaitUntil;
using histview::test::Engine;
using histview::test::TestDatabase;
using histview::test::WaitWorkDone;
using Clock = std::chrono::steady_clock;

constexpr const char* kDsn = "HistviewReliabilityPrivatePg";
constexpr int kJobs = 50;
constexpr int kRequests = 20;

class DatabaseGoneTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (histview::test::EngineAvailable(Engine::PostgreSQL))
            s_pServer = new PrivatePg;
    }
    static void TearDownTestSuite() {
        delete s_pServer;
        s_pServer = nullptr;
    }

    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(Engine::PostgreSQL);
        if (!s_pServer || !s_pServer->Started()) {
            const std::string strWhy = s_pServer ? s_pServer->Why() : "no private server";
            if (histview::test::ServersRequired())
                GTEST_FAIL() << strWhy;
            GTEST_SKIP() << strWhy;
        }
        // The shared database puts the process's ODBC files in the PostgreSQL form; the view itself
        // is configured onto the private server only.
        m_pDb = std::make_unique<TestDatabase>(Engine::PostgreSQL);
        s_pServer->AddDsn(kDsn);
        if (!s_pServer->IsUp()) {
            ASSERT_TRUE(s_pServer->Resume());
        }
        ResetRows();
        m_strConfig = m_pDb->Folder() + "/reliability.toml";
        std::ofstream toml(m_strConfig);
        for (const char* pszType : {"JobHistory", "RequestHistory", "App_Report_Field"})
            toml << "[[subsystems.AgentSS0_12.databases]]\ndsn = \"" << kDsn << "\"\nuser = \""
                 << s_pServer->User() << "\"\ntype = \"" << pszType << "\"\n\n";
        toml.close();
        setenv("HISTVIEW_CONFIG", m_strConfig.c_str(), 1);
    }
    void TearDown() override {
        m_pView.reset();
        if (s_pServer && !s_pServer->IsUp())
            s_pServer->Resume();
        m_pDb.reset();
    }

    std::unique_ptr<Session> PrivateSession() {
        auto p = std::make_unique<Session>(histview::reliability::Widen(kDsn),
                                           histview::reliability::Widen(s_pServer->User()));
        EXPECT_TRUE(p->IsOpen()) << histview::reliability::Narrow(p->LastError());
        return p;
    }

    void ResetRows() {
        auto s = PrivateSession();
        for (const wchar_t* psz : {L"drop table if exists AgentSS0_12JOBHISTORY",
                                   L"drop table if exists AgentSS0_12REQUESTHISTORY",
                                   L"drop table if exists AgentSS0_12APP_REPORT_FIELD"})
            ASSERT_TRUE(s->Exec(psz)) << histview::reliability::Narrow(s->LastError());
        for (const std::wstring& str : histview::test::SchemaStatements("postgresql.sql"))
            ASSERT_TRUE(s->Exec(str)) << histview::reliability::Narrow(s->LastError());
        ASSERT_TRUE(
            s->Exec(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) select n, 'app' || n "
                    L"from generate_series(1, " +
                    std::to_wstring(kJobs) + L") n"));
        ASSERT_TRUE(
            s->Exec(L"insert into AgentSS0_12APP_REPORT_FIELD select n, 'f', 'v' "
                    L"from generate_series(1, " +
                    std::to_wstring(kJobs) + L") n"));
        ASSERT_TRUE(
            s->Exec(L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID) select "
                    L"timestamp '2024-01-01 00:00:00' + n * interval '1 minute', 'R' || n "
                    L"from generate_series(1, " +
                    std::to_wstring(kRequests) + L") n"));
        // The server runs without synchronous commits; the kill must not take these rows with it.
        ASSERT_TRUE(s->Exec(L"checkpoint"));
    }

    CJobAbstraction& MakeView() {
        m_pView = std::make_unique<CJobAbstraction>();
        m_pView->SetHwndNotify(m_window.GetHwnd());
        m_pView->SetFuncWorkDone(&NotifyCounter::Callback, &m_counter);
        // Every connection is made while the server is up: these tests lose them.
        CJobAbstractionProbe::ConnectDeferred(*m_pView);
        return *m_pView;
    }

    // Stops the server as soon as a statement whose text matches the pattern is running on it.
    std::thread StopWhenRunning(const std::wstring& strPattern) {
        return std::thread([this, strPattern] {
            auto s = PrivateSession();
            const bool bSeen = WaitUntil(
                [&] {
                    return s->QueryInt(
                               L"select count(*) from pg_stat_activity where state = 'active' "
                               L"and pid <> pg_backend_pid() and query ilike '" +
                               strPattern + L"'") > 0;
                },
                20s);
            m_bSeen = bSeen;
            s.reset();
            s_pServer->Stop();
        });
    }

    // Every operation on a view whose server is gone answers its failure value.
    void ExpectEveryCallFails(CJobAbstraction& v) {
        for (unsigned int nMode : {JOB_MODE, REQUEST_MODE}) {
            SCOPED_TRACE(nMode == JOB_MODE ? "job mode" : "request mode");
            v.SetMode(nMode);
            MSG msg;
            while (m_window.PeekMessage(msg)) {
            }
            ASSERT_EQ(v.SetRecords(0, 10, 1, 1), 1);
            auto pair = WaitWorkDone(m_window, 15000);
            ASSERT_TRUE(pair.has_value());
            EXPECT_EQ(*pair, std::make_pair(1, 0));
            EXPECT_EQ(v.GetNumOfRecordsInView(), 0);
            EXPECT_EQ(v.GetTotalRecords(0, 0), 0);
            EXPECT_EQ(v.GetTotalRecords(1, 1), 0);
            CString strKey = L"unchanged";
            EXPECT_EQ(v.GetMaxRecordKey(strKey, 1, 1), 0);
            EXPECT_TRUE(strKey.IsEmpty());
            EXPECT_EQ(v.GetMinRecordKey(strKey, 0, 0), 0);
            CStringArray arr;
            EXPECT_EQ(
                v.GetRecordDetails(0, arr, CString(L""), static_cast<const wchar_t*>(nullptr)), 0);
            EXPECT_EQ(v.GetRequestRecordDetails(CString(L"R1"), arr, CString(L""), nullptr), 0);
            EXPECT_EQ(arr.GetSize(), 0);
            EXPECT_EQ(v.DeleteRecord(CString(L"R1"), nullptr, 1), 0);
            EXPECT_EQ(v.DeleteAllRecords(L""), 0);
        }
        v.SetMode(JOB_MODE);
        EXPECT_EQ(v.GetMinRecordKey(0, 0), -1);
        EXPECT_EQ(v.GetMaxRecordKey(1, 1), -1);
        CStringArray arr;
        EXPECT_EQ(v.GetJobRecordDetails(1, arr, CString(L""), static_cast<const wchar_t*>(nullptr)),
                  0);
        EXPECT_EQ(v.GetJobRecordDetails(1, arr, CString(L""), 1), 0);
        EXPECT_EQ(arr.GetSize(), 0);
        EXPECT_EQ(v.DeleteRecord(1, nullptr, 1), 0);
        EXPECT_EQ(v.DeleteRecords(40, 10, 1, nullptr, 1), 0);
        v.SetSelectionState(0);
        v.AddSelectionItem(3u);
        EXPECT_EQ(v.DeleteSelectedRecords(), 0);
    }

    // After the server is back: every row is where it was.
    void ExpectAllRowsKept() {
        ASSERT_TRUE(s_pServer->IsUp() || s_pServer->Resume());
        auto s = PrivateSession();
        EXPECT_EQ(s->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY"), kJobs);
        EXPECT_EQ(s->QueryInt(L"select count(*) from AgentSS0_12APP_REPORT_FIELD"), kJobs);
        EXPECT_EQ(s->QueryInt(L"select count(*) from AgentSS0_12REQUESTHISTORY"), kRequests);
    }

    // The destructor returns within its own bounds although every connection is dead.
    void ExpectPromptDestruction() {
        const auto t0 = Clock::now();
        m_pView.reset();
        EXPECT_LT(Clock::now() - t0, 3s);
    }

    static inline PrivatePg* s_pServer = nullptr;
    MessageWindow m_window;
    NotifyCounter m_counter;
    std::unique_ptr<TestDatabase> m_pDb;
    std::string m_strConfig;
    std::unique_ptr<CJobAbstraction> m_pView;
    std::atomic<bool> m_bSeen{false};
};

TEST_F(DatabaseGoneTest, FetchUnderWayNotifiesFailureAndLaterCallsFail) {
    CJobAbstraction& v = MakeView();
    ASSERT_EQ(v.SetRecords(0, 10, 0, 1), 1);
    auto pair = WaitWorkDone(m_window);
    ASSERT_TRUE(pair.has_value());
    ASSERT_EQ(v.GetNumOfRecordsInView(), 10) << "the view is not on the private server";

    // Every row of the page sleeps: the page statement is what runs when the server goes.
    v.SetColFilter(L"JOB_NUMBER, pg_sleep(60)");
    std::thread stopper = StopWhenRunning(L"%pg_sleep(60)%");
    const auto t0 = Clock::now();
    ASSERT_EQ(v.SetRecords(20, 10, 1, 1), 1);
    pair = WaitWorkDone(m_window, 30000);
    stopper.join();
    ASSERT_TRUE(m_bSeen);
    ASSERT_TRUE(pair.has_value()) << "no notification after the server went away";
    EXPECT_EQ(*pair, std::make_pair(1, 0));
    EXPECT_LT(Clock::now() - t0, 25s);
    EXPECT_EQ(v.GetNumOfRecordsInView(), 0);
    EXPECT_EQ(v.GetCurrentTopIndex(), 20);

    v.SetColFilter(nullptr);
    ExpectEveryCallFails(v);
    // One worker notification for each accepted fetch, nothing on the caller's thread.
    EXPECT_EQ(m_counter.nOnWorker.load(), 4);
    EXPECT_EQ(m_counter.nOnCaller.load(), 0);
    ExpectAllRowsKept();
    ExpectPromptDestruction();
}

TEST_F(DatabaseGoneTest, RecordOperationUnderWayFails) {
    CJobAbstraction& v = MakeView();
    CStringArray arr;
    arr.Add(L"stale");
    std::thread stopper = StopWhenRunning(L"%pg_sleep(60)%");
    const int nResult = v.GetJobRecordDetails(7, arr, CString(L"JOB_NUMBER, pg_sleep(60)"),
                                              static_cast<const wchar_t*>(nullptr));
    stopper.join();
    ASSERT_TRUE(m_bSeen);
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(arr.GetSize(), 0);
    ExpectEveryCallFails(v);
    ExpectAllRowsKept();
    ExpectPromptDestruction();
}

}  // namespace
