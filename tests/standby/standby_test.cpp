// Focus: a viewer on a streaming hot standby. Pages, totals and details read from the standby that
// the entry's "dsn" names; deletes go to the primary that "write_dsn" names, connected only when a
// delete needs it, and the viewer sees the rows go once the standby has replayed the delete.
//
// The pair of servers is the test run's own (tests/support/pg_standby.sh, fixture "pg_standby"):
// a primary on loopback and a clone of it made with pg_basebackup -R.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <histview/histview.h>
#include <unistd.h>

#include "support/test_db.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadLine(const fs::path& path) {
    std::ifstream in(path);
    std::string str;
    std::getline(in, str);
    return str;
}

// A plain connection of the test's own, through the library's access layer.
class Session final : public CAbstraction {
  public:
    int ConvertIndexToViewIndex(int /*nIndex*/) override { return -1; }
    ~Session() override { DisconnectODBC(m_hEnv, m_hDbc, m_hStmt); }
    bool Open(const wchar_t* pszDsn) {
        return ConnectODBC(m_hEnv, m_hDbc, m_hStmt, pszDsn, L"", L"") == 1;
    }
    bool Run(const std::wstring& strSql) {
        return ExecuteSql(m_hEnv, m_hDbc, m_hStmt, strSql) == 1;
    }
    long long Int(const std::wstring& strSql) {
        CString strText, strOdbc;
        if (!Run(strSql) || !GetSqlResult(m_hStmt, strText, strOdbc, 0))
            return -1;
        return std::stoll(strText.str());
    }

  private:
    SQLHENV m_hEnv = nullptr;
    SQLHDBC m_hDbc = nullptr;
    SQLHSTMT m_hStmt = nullptr;
};

// True once pred holds, checking every 20 ms for at most 15 s.
bool Eventually(const std::function<bool()>& pred) {
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (!pred()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class StandbyTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const fs::path dir = HISTVIEW_TEST_STANDBY_DIR;
        if (fs::exists(dir / "unavailable")) {
            s_strSkip = "no standby pair: " + ReadLine(dir / "unavailable");
            return;
        }
        if (!fs::exists(dir / "standby_port")) {
            s_strSkip = "no standby pair (" + dir.string() + "/standby_port missing): run ctest";
            return;
        }
        const std::string strUser = ReadLine(dir / "primary" / "user");
        const std::string strDb = ReadLine(dir / "database");
        auto Section = [&](const char* pszName, const std::string& strPort,
                           const std::string& strDatabase) {
            return std::string("[") + pszName + "]\nDriver = PostgreSQL Unicode\n" +
                   "Servername = 127.0.0.1\nPort = " + strPort + "\nDatabase = " + strDatabase +
                   "\nUsername = " + strUser +
                   "\nSSLmode = disable\nUseDeclareFetch = 1\nFetch = 100\n\n";
        };
        s_folder = fs::temp_directory_path() / ("histview-standby-" + std::to_string(getpid()));
        fs::create_directories(s_folder);
        // The support's odbcinst.ini (ODBCSYSINI) names the drivers; the sources are ours.
        std::ofstream(s_folder / "odbc.ini")
            << Section("HvPrimary", ReadLine(dir / "primary" / "port"), strDb)
            << Section("HvStandby", ReadLine(dir / "standby_port"), strDb)
            << Section("HvNoPrimary", ReadLine(dir / "primary" / "port"), strDb + "_missing");
        setenv("ODBCINI", (s_folder / "odbc.ini").c_str(), 1);
        setenv("ODBCSEARCH", "ODBC_USER_DSN", 1);
        unsetenv("HISTVIEW_PASSWORD_KEY_FILE");
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        if (!s_folder.empty())
            fs::remove_all(s_folder, ec);
    }

    void SetUp() override {
        if (!s_strSkip.empty()) {
            if (histview::test::ServersRequired())
                GTEST_FAIL() << s_strSkip;
            GTEST_SKIP() << s_strSkip;
        }
        ASSERT_TRUE(m_primary.Open(L"HvPrimary"));
        ASSERT_TRUE(m_standby.Open(L"HvStandby"));
        ASSERT_TRUE(m_primary.Run(L"delete from AgentSS0_12JOBHISTORY"));
        ASSERT_TRUE(m_primary.Run(L"delete from AgentSS0_12APP_REPORT_FIELD"));
        ASSERT_TRUE(m_primary.Run(L"delete from AgentSS0_12REQUESTHISTORY"));
        // Jobs 1..50, a report row for each; requests R01..R30.
        ASSERT_TRUE(
            m_primary.Run(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) "
                          L"select n, 'app' from generate_series(1, 50) n"));
        ASSERT_TRUE(
            m_primary.Run(L"insert into AgentSS0_12APP_REPORT_FIELD "
                          L"select n, 'f', 'v' from generate_series(1, 50) n"));
        ASSERT_TRUE(m_primary.Run(
            L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID) "
            L"select timestamp '2024-01-01' + n * interval '1 minute', 'R' || lpad(n::text, 2, "
            L"'0') from generate_series(1, 30) n"));
        ASSERT_TRUE(Eventually([&] {
            return m_standby.Int(L"select count(*) from AgentSS0_12JOBHISTORY") == 50 &&
                   m_standby.Int(L"select count(*) from AgentSS0_12REQUESTHISTORY") == 30;
        })) << "the standby did not replay the inserts";
    }

    void WriteConfig(const char* pszWriteDsn) {
        const fs::path config = s_folder / "histview.toml";
        std::ofstream out(config);
        out << "[subsystems.AgentSS0_12]\n";
        for (const char* pszType : {"JobHistory", "RequestHistory", "App_Report_Field"}) {
            out << "[[subsystems.AgentSS0_12.databases]]\ndsn = \"HvStandby\"\ntype = \"" << pszType
                << "\"\n";
            if (pszWriteDsn)
                out << "write_dsn = \"" << pszWriteDsn << "\"\n";
        }
        setenv("HISTVIEW_CONFIG", config.c_str(), 1);
    }

    // Connections the view holds on the primary (the test's own aside).
    long long ViewConnectionsOnPrimary() {
        return m_primary.Int(
            L"select count(*) from pg_stat_activity where datname = current_database() and "
            L"backend_type = 'client backend' and pid <> pg_backend_pid()");
    }

    static std::string s_strSkip;
    static fs::path s_folder;
    Session m_primary;
    Session m_standby;
};

std::string StandbyTest::s_strSkip;
fs::path StandbyTest::s_folder;

TEST_F(StandbyTest, DeletesGoToThePrimaryAndTheStandbyShowsThemOnceReplayed) {
    WriteConfig("HvPrimary");
    const long long nBefore = ViewConnectionsOnPrimary();
    CJobAbstraction view;
    MessageWindow window;
    view.SetHwndNotify(window.GetHwnd());

    // Paging and totals read from the standby; the primary sees no connection of the view yet.
    ASSERT_EQ(view.SetRecords(0, 20, 1, 1), 1);
    ASSERT_EQ(histview::test::WaitWorkDone(window), std::make_pair(0, 19));
    EXPECT_EQ(view.GetNumOfRecordsInView(), 20);
    EXPECT_EQ(view.GetTotalRecords(0, 0), 50);
    CStringArray arrDetails;
    EXPECT_EQ(view.GetJobRecordDetails(7, arrDetails, L"", 1), 1);
    EXPECT_EQ(ViewConnectionsOnPrimary(), nBefore);

    // Jobs 11..40 with their report rows, in one transaction on the primary.
    ASSERT_EQ(view.DeleteRecords(40, 11, 1, nullptr, 1), 1);
    EXPECT_EQ(ViewConnectionsOnPrimary(), nBefore + 1);
    EXPECT_EQ(m_primary.Int(L"select count(*) from AgentSS0_12JOBHISTORY"), 20);
    EXPECT_EQ(m_primary.Int(L"select count(*) from AgentSS0_12APP_REPORT_FIELD"), 20);
    ASSERT_TRUE(Eventually([&] { return view.GetTotalRecords(0, 0) == 20; }));
    ASSERT_EQ(view.SetRecords(0, 20, 1, 1), 1);
    ASSERT_EQ(histview::test::WaitWorkDone(window), std::make_pair(0, 19));
    ASSERT_EQ(view.GetNumOfRecordsInView(), 20);
    EXPECT_EQ(view.GetRecord(9)->m_arrColumns[0], CString(L"41"));
    EXPECT_EQ(view.GetRecord(10)->m_arrColumns[0], CString(L"10"));
    EXPECT_EQ(m_standby.Int(L"select count(*) from AgentSS0_12APP_REPORT_FIELD where JOB_NUMBER "
                            L"between 11 and 40"),
              0);

    // Request mode sends its deletes to the request entry's primary too.
    view.SetMode(REQUEST_MODE);
    ASSERT_EQ(view.DeleteRecord(CString(L"R07"), nullptr, 1), 1);
    ASSERT_TRUE(Eventually([&] { return view.GetTotalRecords(0, 0) == 29; }));
}

TEST_F(StandbyTest, WithoutAWriteSourceTheStandbyRefusesTheDelete) {
    WriteConfig(nullptr);
    CJobAbstraction view;
    EXPECT_EQ(view.GetTotalRecords(0, 0), 50);
    EXPECT_EQ(view.DeleteRecord(5, nullptr, 1), 0);
    CString strState, strMessage;
    view.GetLastError(strState, strMessage);
    EXPECT_EQ(strState, CString(L"25006"));  // read-only transaction
    EXPECT_EQ(m_primary.Int(L"select count(*) from AgentSS0_12JOBHISTORY"), 50);
}

TEST_F(StandbyTest, AWriteSourceThatCannotConnectFailsTheDeleteAndIsTriedAgain) {
    WriteConfig("HvNoPrimary");
    CJobAbstraction view;
    for (int nAttempt = 0; nAttempt < 2; ++nAttempt) {
        SCOPED_TRACE(nAttempt);
        EXPECT_EQ(view.DeleteRecord(5, nullptr, 1), 0);
        CString strState, strMessage;
        view.GetLastError(strState, strMessage);
        EXPECT_FALSE(strState.IsEmpty());
        EXPECT_NE(strState, CString(L"25006"));  // refused at connect, not by the standby
    }
    EXPECT_EQ(view.GetTotalRecords(0, 0), 50);  // reading is not affected
    EXPECT_EQ(m_primary.Int(L"select count(*) from AgentSS0_12JOBHISTORY"), 50);
}

}  // namespace
