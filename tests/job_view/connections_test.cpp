// Focus: which data source each of the three history connections of a view ends up on, for the
// configurations a deployment may write (entries, types, failing entries, stored passwords, none
// at all), and that the handles of every attempt are released.
//
// Each connection is identified by what it reached: on SQLite the database file (every entry's
// data source gets a file of its own), on PostgreSQL the user (every entry connects as a role of
// its own to the same database). The default data source is the TestDatabase's "QRNReportsDB".
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/probe.h"
#include "support/test_db.h"

namespace {

namespace fs = std::filesystem;
using P = CJobAbstractionProbe;
using histview::test::Engine;
using histview::test::TestDatabase;

constexpr const char* kKey = "abcdefghijklmnopqrstuvwxyz";
constexpr const wchar_t* kFallback = L"(QRNReportsDB)";
constexpr const wchar_t* kBroken = L"(broken)";

std::string Narrow(const std::wstring& s) {
    return std::string(s.begin(), s.end());
}

// unixODBC caches data source settings by section name for a while: never reuse a name.
std::string FreshName(const std::wstring& strTag) {
    static std::atomic<int> nCounter{0};
    return "H4" + Narrow(strTag) + std::to_string(nCounter++);
}

class ConnectionsTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
        m_strConfig = (fs::path(m_pDb->Folder()) / "histview.toml").string();
        setenv("HISTVIEW_CONFIG", m_strConfig.c_str(), 1);
        unsetenv("HISTVIEW_PASSWORD_KEY_FILE");
        m_strKeyFile = (fs::path(m_pDb->Folder()) / "key").string();
        std::ofstream(m_strKeyFile) << kKey << "\n";
    }
    void TearDown() override {
        m_pView.reset();
        m_pDb.reset();
    }
    // A server engine: sources differ by user, not by file.
    bool Server() const { return GetParam() != Engine::SQLite; }

    // A data source (and on a server a user) for the tag; returns the entry's dsn and user. On
    // MariaDB the user logs in with strPassword only (PostgreSQL trusts every loopback login).
    // Roles and users are server-wide and ctest runs several processes of these tests against
    // one server at a time: each process names its own.
    static const std::string& RolePrefix() {
        static const std::string str = "hv_h4_" + std::to_string(getpid()) + "_";
        return str;
    }
    std::pair<std::string, std::string> MakeSource(const std::wstring& strTag,
                                                   const std::string& strPassword = "plain") {
        std::string strName = FreshName(strTag);
        if (strTag == kBroken) {
            m_pDb->AddBrokenDsn(strName);
            return {strName, Server() ? Narrow(m_pDb->User()) : ""};
        }
        if (Server()) {
            m_pDb->AddDsn(strName);
            std::string strRole = RolePrefix() + Narrow(strTag);
            for (char& c : strRole)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const std::wstring strW(strRole.begin(), strRole.end());
            if (GetParam() == Engine::PostgreSQL) {
                m_pDb->Exec(L"create role " + strW + L" login");
            } else {
                // Users are server-wide: one left by an earlier test of this run is replaced.
                m_pDb->Exec(L"drop user if exists '" + strW + L"'@'127.0.0.1'");
                m_pDb->Exec(L"create user '" + strW + L"'@'127.0.0.1' identified by '" +
                            std::wstring(strPassword.begin(), strPassword.end()) + L"'");
                m_pDb->Exec(L"grant all on *.* to '" + strW + L"'@'127.0.0.1'");
            }
            return {strName, strRole};
        }
        // The section of "QRNReportsDB" with a file of the tag's own.
        std::ifstream in(fs::path(m_pDb->Folder()) / "odbc.ini");
        std::string strLine, strDriver;
        while (std::getline(in, strLine) && strDriver.empty())
            if (strLine.rfind("Driver", 0) == 0)
                strDriver = strLine;
        std::ofstream ini(fs::path(m_pDb->Folder()) / "odbc.ini", std::ios::app);
        ini << "[" << strName << "]\n"
            << strDriver << "\nDatabase = "
            << (fs::path(m_pDb->Folder()) / (Narrow(strTag) + ".sqlite")).string()
            << "\nTimeout = 10000\n\n";
        return {strName, "someone"};
    }

    // What a connection reached: the tag of the entry's source, or kFallback.
    std::wstring Identity(DbConnection& db) {
        CString strText, strOdbc;
        const wchar_t* pszSql = GetParam() == Engine::PostgreSQL ? L"select current_user"
                                : GetParam() == Engine::MariaDB
                                    ? L"select substring_index(current_user(), '@', 1)"
                                    : L"select file from pragma_database_list where name = 'main'";
        if (!m_pView->ExecuteSql(db.Env(), db.Dbc(), db.Stmt(), pszSql) ||
            !m_pView->GetSqlResult(db.Stmt(), strText, strOdbc, 0)) {
            CString strState, strMessage;
            m_pView->GetLastError(strState, strMessage);
            return L"(no answer: " + strState.str() + L" " + strMessage.str() + L")";
        }
        std::wstring str = strText.str();
        if (Server()) {
            if (str == m_pDb->User())
                return kFallback;
            const std::wstring strPrefix(RolePrefix().begin(), RolePrefix().end());
            return str.rfind(strPrefix, 0) == 0 ? str.substr(strPrefix.size()) : str;
        }
        std::wstring strStem = fs::path(str).stem().wstring();
        return strStem == L"history" ? kFallback : strStem;
    }

    std::string m_strConfig;
    std::string m_strKeyFile;
    std::unique_ptr<TestDatabase> m_pDb;
    std::unique_ptr<CJobAbstraction> m_pView;
};

struct Entry {
    const wchar_t* pszType;
    const wchar_t* pszTag;              // names the entry's own data source, or kBroken
    const char* pszPassword = nullptr;  // null: a plain one; "<encrypted>": the stored form of one
};

struct ConfigCase {
    const char* pszName;
    std::vector<Entry> arrEntries;
    const wchar_t *pszRequest, *pszJob, *pszAppReport;  // the identity each connection must have
};

TEST_P(ConnectionsTest, EachDatabaseConnectsFromItsEntryOrFallsBack) {
    const ConfigCase cases[] = {
        {"trailing blank in the type, no application report entry",
         {{L"JobHistory ", L"jobs"}, {L"RequestHistory", L"requests"}},
         L"requests",
         L"jobs",
         kFallback},
        {"a job history and no request history",
         {{L"JobHistory", L"jobs"}},
         kFallback,
         L"jobs",
         kFallback},
        {"application report entry",
         {{L"App_Report_Field", L"reports"}},
         kFallback,
         kFallback,
         L"reports"},
        {"lowercase type matches nothing",
         {{L"jobhistory", L"jobs"}},
         kFallback,
         kFallback,
         kFallback},
        {"unknown type", {{L"Jobs", L"jobs"}}, kFallback, kFallback, kFallback},
        {"failing entry falls back", {{L"JobHistory", kBroken}}, kFallback, kFallback, kFallback},
        {"later entry of a type replaces the earlier",
         {{L"JobHistory", L"jobs"}, {L"JobHistory", L"jobs2"}},
         kFallback,
         L"jobs2",
         kFallback},
        {"failing later entry replaces, then falls back",
         {{L"JobHistory", L"jobs"}, {L"JobHistory", kBroken}},
         kFallback,
         kFallback,
         kFallback},
        {"failing entry, then a good one of its type",
         {{L"RequestHistory", kBroken}, {L"RequestHistory", L"requests"}},
         L"requests",
         kFallback,
         kFallback},
        {"stored password that does not decrypt",
         {{L"RequestHistory", L"requests", "bf1:AAAAAAAAAAAAAAAAAAAAAA=="}},
         L"requests",
         kFallback,
         kFallback},
        {"encrypted password",
         {{L"RequestHistory", L"requests", "<encrypted>"}},
         L"requests",
         kFallback,
         kFallback},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::string strToml =
            "password_key_file = \"" + m_strKeyFile + "\"\n[subsystems.AgentSS0_12]\n";
        for (const Entry& e : c.arrEntries) {
            std::string strPassword = e.pszPassword ? e.pszPassword : "plain";
            // What the view must log in with: the stored text, or what it decrypts to.
            const std::string strLogin = strPassword == "<encrypted>" ? "pw" : strPassword;
            auto [strDsn, strUser] = MakeSource(e.pszTag, strLogin);
            if (strPassword == "<encrypted>") {
                CString strStored;
                ASSERT_EQ(
                    Blowfish::Encrypt(CString(L"abcdefghijklmnopqrstuvwxyz"), L"pw", strStored), 1);
                strPassword = Narrow(strStored.str());
            }
            strToml += "[[subsystems.AgentSS0_12.databases]]\ndsn = \"" + strDsn + "\"\nuser = \"" +
                       strUser + "\"\npassword = \"" + strPassword + "\"\ntype = \"" +
                       Narrow(e.pszType) + "\"\n";
        }
        std::ofstream(m_strConfig) << strToml;
        m_pView = std::make_unique<CJobAbstraction>();
        // Only the job history connects at construction; the others when first needed.
        for (DbConnection* pDb : {&P::RequestDb(*m_pView), &P::AppReportDb(*m_pView)}) {
            EXPECT_EQ(pDb->Link().bConnected, 0);
            EXPECT_EQ(pDb->Dbc(), nullptr);
        }
        P::ConnectDeferred(*m_pView);
        struct {
            DbConnection& db;
            const wchar_t* pszWant;
        } checks[] = {{P::RequestDb(*m_pView), c.pszRequest},
                      {P::JobDb(*m_pView), c.pszJob},
                      {P::AppReportDb(*m_pView), c.pszAppReport}};
        for (auto& check : checks) {
            EXPECT_EQ(check.db.Link().bConnected, 1);
            EXPECT_EQ(check.db.Link().bCancelSafe, GetParam() == Engine::PostgreSQL ? 1 : 0);
            EXPECT_EQ(Identity(check.db), std::wstring(check.pszWant));
        }
        m_pView.reset();
    }
}

TEST_P(ConnectionsTest, WithoutConfigurationEachConnectsToTheDefaultWhenNeeded) {
    for (const char* pszFile :
         {static_cast<const char*>(nullptr), "", "[subsystems.AgentSS0_12\n"}) {
        SCOPED_TRACE(pszFile ? pszFile : "(no file)");
        fs::remove(m_strConfig);
        if (pszFile)
            std::ofstream(m_strConfig) << pszFile;
        m_pView = std::make_unique<CJobAbstraction>();
        EXPECT_EQ(P::JobDb(*m_pView).Link().bConnected, 1);
        EXPECT_EQ(P::RequestDb(*m_pView).Dbc(), nullptr);
        EXPECT_EQ(P::AppReportDb(*m_pView).Dbc(), nullptr);
        P::ConnectDeferred(*m_pView);
        DbConnection* dbs[] = {&P::JobDb(*m_pView), &P::RequestDb(*m_pView),
                               &P::AppReportDb(*m_pView)};
        for (DbConnection* pDb : dbs) {
            EXPECT_EQ(pDb->Link().bConnected, 1);
            EXPECT_EQ(Identity(*pDb), std::wstring(kFallback));
        }
        if (GetParam() == Engine::PostgreSQL) {
            // The server saw them start in the order job (construction), request, report.
            std::vector<std::wstring> arrStart;
            for (DbConnection* pDb : dbs) {
                CString strText, strOdbc;
                ASSERT_TRUE(
                    m_pView->ExecuteSql(pDb->Env(), pDb->Dbc(), pDb->Stmt(),
                                        L"select to_char(backend_start, 'YYYYMMDDHH24MISSUS') "
                                        L"from pg_stat_activity where pid = pg_backend_pid()"));
                ASSERT_TRUE(m_pView->GetSqlResult(pDb->Stmt(), strText, strOdbc, 0));
                arrStart.push_back(strText.str());
            }
            EXPECT_LT(arrStart[0], arrStart[1]);
            EXPECT_LT(arrStart[1], arrStart[2]);
        }
        m_pView.reset();
    }
}

// What makes each deferred connection: the first operation that needs it, and nothing before.
TEST_P(ConnectionsTest, RequestAndReportConnectWhenFirstNeeded) {
    struct NeedCase {
        const char* pszName;
        std::function<void(CJobAbstraction&, MessageWindow&)> need;
        bool bRequest, bReport;  // which of the two the need connects
    };
    auto Page = [](CJobAbstraction& v, MessageWindow& w) {
        ASSERT_EQ(v.SetRecords(0, 10, 1, 1), 1);
        ASSERT_TRUE(histview::test::WaitWorkDone(w).has_value());
        ASSERT_TRUE(P::WaitIdle(v));  // the case reads the connections' state
    };
    const NeedCase cases[] = {
        {"job pages, totals and details",
         [&](CJobAbstraction& v, MessageWindow& w) {
             Page(v, w);
             v.GetTotalRecords(1, 1);
             CStringArray arr;
             v.GetJobRecordDetails(1, arr, L"", static_cast<const wchar_t*>(nullptr));
             v.SetMode(REQUEST_MODE);  // choosing the mode is not a need yet
             v.SetMode(JOB_MODE);
         },
         false, false},
        {"a request page",
         [&](CJobAbstraction& v, MessageWindow& w) {
             v.SetMode(REQUEST_MODE);
             Page(v, w);
         },
         true, false},
        {"a request total",
         [](CJobAbstraction& v, MessageWindow&) {
             v.SetMode(REQUEST_MODE);
             v.GetTotalRecords(0, 0);
         },
         true, false},
        {"the report fields of a job",
         [](CJobAbstraction& v, MessageWindow&) {
             CStringArray arr;
             v.GetJobRecordDetails(1, arr, L"", 1);
         },
         false, true},
        {"a job delete, whose report rows live on their own data source",
         [](CJobAbstraction& v, MessageWindow&) { v.DeleteRecord(999, nullptr, 1); }, false, true},
    };
    std::string strToml = "[subsystems.AgentSS0_12]\n";
    for (auto [pszType, pszTag] :
         {std::pair{"JobHistory", L"jobs"}, std::pair{"RequestHistory", L"requests"},
          std::pair{"App_Report_Field", L"reports"}}) {
        auto [strDsn, strUser] = MakeSource(pszTag);
        strToml += "[[subsystems.AgentSS0_12.databases]]\ndsn = \"" + strDsn + "\"\nuser = \"" +
                   strUser + "\"\npassword = \"plain\"\ntype = \"" + pszType + "\"\n";
    }
    std::ofstream(m_strConfig) << strToml;
    for (const NeedCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        m_pView = std::make_unique<CJobAbstraction>();
        MessageWindow window;
        m_pView->SetHwndNotify(window.GetHwnd());
        c.need(*m_pView, window);
        EXPECT_EQ(P::RequestDb(*m_pView).Link().bConnected, c.bRequest ? 1 : 0);
        EXPECT_EQ(P::AppReportDb(*m_pView).Link().bConnected, c.bReport ? 1 : 0);
        if (c.bRequest) {
            EXPECT_EQ(Identity(P::RequestDb(*m_pView)), L"requests");
        }
        if (c.bReport) {
            EXPECT_EQ(Identity(P::AppReportDb(*m_pView)), L"reports");
        }
        m_pView.reset();
    }
}

// A connection the server refuses when it is needed falls back to the default data source, as at
// construction, and the refusal is in the view's last error for the viewer to show.
TEST_P(ConnectionsTest, RefusedConnectionWhenNeededFallsBackAndIsReported) {
    // A broken source first: adding it rewrites the ini file that MakeSource appends SQLite's to.
    std::string strRequestDsn, strRequestUser;
    if (!Server())
        std::tie(strRequestDsn, strRequestUser) = MakeSource(kBroken);
    auto [strJobDsn, strJobUser] = MakeSource(L"jobs");
    const char* pszRefusal = nullptr;
    if (Server()) {
        // The job connection takes the user's only one: the server refuses the request's.
        strRequestDsn = strJobDsn;
        strRequestUser = strJobUser;
        const std::wstring strUser(strJobUser.begin(), strJobUser.end());
        if (GetParam() == Engine::PostgreSQL) {
            m_pDb->Exec(L"alter role " + strUser + L" connection limit 1");
            pszRefusal = "too many connections";
        } else {
            m_pDb->Exec(L"alter user '" + strUser + L"'@'127.0.0.1' with max_user_connections 1");
            pszRefusal = "max_user_connections";
        }
    }
    std::ofstream(m_strConfig) << "[subsystems.AgentSS0_12]\n"
                               << "[[subsystems.AgentSS0_12.databases]]\ndsn = \"" << strJobDsn
                               << "\"\nuser = \"" << strJobUser
                               << "\"\npassword = \"plain\"\ntype = \"JobHistory\"\n"
                               << "[[subsystems.AgentSS0_12.databases]]\ndsn = \"" << strRequestDsn
                               << "\"\nuser = \"" << strRequestUser
                               << "\"\npassword = \"plain\"\ntype = \"RequestHistory\"\n";
    m_pView = std::make_unique<CJobAbstraction>();
    ASSERT_EQ(Identity(P::JobDb(*m_pView)), L"jobs");
    CString strState, strMessage;
    m_pView->GetLastError(strState, strMessage);
    EXPECT_TRUE(strState.IsEmpty()) << Narrow(strMessage.str());
    m_pView->SetMode(REQUEST_MODE);
    MessageWindow window;
    m_pView->SetHwndNotify(window.GetHwnd());
    ASSERT_EQ(m_pView->SetRecords(0, 10, 1, 1), 1);
    ASSERT_TRUE(histview::test::WaitWorkDone(window).has_value());
    ASSERT_TRUE(P::WaitIdle(*m_pView));
    EXPECT_EQ(P::RequestDb(*m_pView).Link().bConnected, 1);
    EXPECT_EQ(Identity(P::RequestDb(*m_pView)), std::wstring(kFallback));
    m_pView->GetLastError(strState, strMessage);
    EXPECT_FALSE(strState.IsEmpty());
    if (pszRefusal) {
        EXPECT_NE(Narrow(strMessage.str()).find(pszRefusal), std::string::npos)
            << Narrow(strState.str()) << " " << Narrow(strMessage.str());
    }
}

// A failed data source becomes the default one for reads, and says so; a delete there would remove
// records of a database nobody chose, so it is refused unless the entry or the caller allows it.
TEST_P(ConnectionsTest, FallBackIsToldAndDeletesDoNotFollowIt) {
    const std::string strJobDown = FreshName(L"jobdown");
    const std::string strRequestDown = FreshName(L"reqdown");
    const std::string strReportDown = FreshName(L"repdown");
    for (const std::string& str : {strJobDown, strRequestDown, strReportDown})
        m_pDb->AddBrokenDsn(str);
    auto EntryOf = [](const std::string& strDsn, const char* pszType, bool bAllow = false) {
        return "[[subsystems.AgentSS0_12.databases]]\ndsn = \"" + strDsn + "\"\ntype = \"" +
               pszType + "\"\n" + (bAllow ? "delete_on_fallback = true\n" : "");
    };
    const std::string strHead = "[subsystems.AgentSS0_12]\n";
    struct Case {
        const char* pszName;
        std::optional<std::string> strToml;  // none: no configuration file
        unsigned nMode;
        int nDatabase;  // the connection asked about
        int bFellBack;
        std::string strFailedDsn;
        int bAllowByView;  // SetDeleteOnFallback(1)
        int bDeleted;
        const char* pszWhy;  // a part of the refusal
    } cases[] = {
        {"job entry down", strHead + EntryOf(strJobDown, "JobHistory"), JOB_MODE, 0, 1, strJobDown,
         0, 0, "its data source"},
        {"job entry down, the entry allows it", strHead + EntryOf(strJobDown, "JobHistory", true),
         JOB_MODE, 0, 1, strJobDown, 0, 1, ""},
        {"job entry down, the caller allows it", strHead + EntryOf(strJobDown, "JobHistory"),
         JOB_MODE, 0, 1, strJobDown, 1, 1, ""},
        {"file not valid TOML", std::string("[subsystems.AgentSS0_12\n"), JOB_MODE, 0, 1, "", 0, 0,
         "not valid TOML"},
        {"file without the subsystem", std::string("[subsystems.Other]\n"), JOB_MODE, 0, 1, "", 0,
         0, "does not configure the subsystem"},
        {"no file: the default is the configured source", std::nullopt, JOB_MODE, 0, 0, "", 0, 1,
         ""},
        {"request entry down, found when first needed",
         strHead + EntryOf(strRequestDown, "RequestHistory"), REQUEST_MODE, 1, 1, strRequestDown, 0,
         0, "its data source"},
        {"report entry down: a job delete would take the default's report rows",
         strHead + EntryOf(strReportDown, "App_Report_Field"), JOB_MODE, 2, 1, strReportDown, 0, 0,
         "the application report fields fell back"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        fs::remove(m_strConfig);
        if (c.strToml)
            std::ofstream(m_strConfig) << *c.strToml;
        ASSERT_TRUE(m_pDb->ExecAll(
            {L"delete from AgentSS0_12JOBHISTORY", L"delete from AgentSS0_12APP_REPORT_FIELD",
             L"delete from AgentSS0_12REQUESTHISTORY",
             L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values "
             L"(7, 'a')",
             L"insert into AgentSS0_12APP_REPORT_FIELD values (7, 'f', 'v')",
             L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, "
             L"REQUEST_ID, JDName) values ('2024-03-01 09:00:00', 'R1', "
             L"'a')"}));
        m_pView = std::make_unique<CJobAbstraction>();
        m_pView->SetMode(c.nMode);
        m_pView->SetDeleteOnFallback(c.bAllowByView);
        CString strFailed = L"stale", strReason = L"stale";
        EXPECT_EQ(m_pView->GetConnectionFallback(c.nDatabase, strFailed, strReason), c.bFellBack);
        EXPECT_EQ(Narrow(strFailed.str()), c.strFailedDsn);
        EXPECT_EQ(strReason.IsEmpty(), !c.bFellBack) << Narrow(strReason.str());
        // Reads keep the fall-back: the default's record is there to read.
        EXPECT_EQ(m_pView->GetTotalRecords(0, 0), 1);
        CString strWhy;
        EXPECT_EQ(m_pView->IsFallbackDeleteRefused(strWhy), c.bDeleted ? 0 : 1);
        const int nResult = c.nMode == JOB_MODE ? m_pView->DeleteRecord(7, nullptr, 1)
                                                : m_pView->DeleteRecord(CString(L"R1"), nullptr, 1);
        EXPECT_EQ(nResult, c.bDeleted);
        const wchar_t* pszLeft = c.nMode == JOB_MODE
                                     ? L"select count(*) from AgentSS0_12JOBHISTORY"
                                     : L"select count(*) from AgentSS0_12REQUESTHISTORY";
        EXPECT_EQ(m_pDb->QueryInt(pszLeft), c.bDeleted ? 0 : 1);
        if (c.nMode == JOB_MODE) {
            EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12APP_REPORT_FIELD"),
                      c.bDeleted ? 0 : 1);
        }
        if (!c.bDeleted) {
            CString strState, strMessage;
            m_pView->GetLastError(strState, strMessage);
            const std::string strText = Narrow(strMessage.str());
            for (const std::string& strPart :
                 {std::string(c.pszWhy), c.strFailedDsn, std::string("QRNReportsDB"),
                  std::string("nothing was deleted")})
                EXPECT_NE(strText.find(strPart), std::string::npos) << strPart << " in " << strText;
            EXPECT_EQ(Narrow(strWhy.str()) + "; nothing was deleted", strText);
        }
        m_pView.reset();
    }
}

// Ten viewers in job mode hold ten server connections, not thirty.
TEST_P(ConnectionsTest, ViewsInJobModeHoldOneConnectionEach) {
    if (!Server())
        GTEST_SKIP() << "a file database has no server connections to count";
    const long long nBefore = m_pDb->OtherSessions();
    std::vector<std::unique_ptr<CJobAbstraction>> arrViews;
    std::vector<std::unique_ptr<MessageWindow>> arrWindows;
    for (int i = 0; i < 10; ++i) {
        arrViews.push_back(std::make_unique<CJobAbstraction>());
        arrWindows.push_back(std::make_unique<MessageWindow>());
        arrViews.back()->SetHwndNotify(arrWindows.back()->GetHwnd());
        ASSERT_EQ(arrViews.back()->SetRecords(0, 10, 1, 1), 1);
        ASSERT_TRUE(histview::test::WaitWorkDone(*arrWindows.back()).has_value());
        arrViews.back()->GetTotalRecords(1, 1);
    }
    EXPECT_EQ(m_pDb->OtherSessions() - nBefore, 10);
}

// Regression: DisconnectDb used to release only connected databases, so the environment and
// connection handles that a failed attempt leaves behind leaked.
TEST_P(ConnectionsTest, DisconnectReleasesTheHandlesOfAFailedAttempt) {
    std::string strBroken = FreshName(L"broken");
    m_pDb->AddBrokenDsn(strBroken);
    m_pView = std::make_unique<CJobAbstraction>();
    P::DisconnectDb(*m_pView);
    DbConnection& db = P::AppReportDb(*m_pView);
    EXPECT_EQ(db.Env(), nullptr);
    CString strDsn(std::wstring(strBroken.begin(), strBroken.end()));
    db.Link().bConnected = db.Link().odbc.Connect(*m_pView, strDsn, L"", L"", L"");
    ASSERT_EQ(db.Link().bConnected, 0);
    ASSERT_NE(db.Env(), nullptr);  // what the failed attempt left
    P::DisconnectDb(*m_pView);
    EXPECT_EQ(db.Env(), nullptr);
    EXPECT_EQ(db.Dbc(), nullptr);
    EXPECT_EQ(db.Stmt(), nullptr);
    EXPECT_EQ(db.Link().bConnected, 0);
    EXPECT_EQ(P::JobDb(*m_pView).Dbc(), nullptr);
    EXPECT_EQ(P::JobDb(*m_pView).Link().bConnected,
              1);  // the flag keeps telling how the attempt went
}

INSTANTIATE_TEST_SUITE_P(Engines, ConnectionsTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

}  // namespace
