// Focus: the driver options the view sets where the data source leaves them unset, and that a
// data source's own setting wins. psqlODBC reads a whole result into memory unless it pages
// through a declared cursor; the server shows which it does (the last statement of the view's
// session declares a cursor, or is the select itself).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/probe.h"
#include "support/test_db.h"

namespace {

namespace fs = std::filesystem;
using histview::test::Engine;
using histview::test::TestDatabase;
using P = CJobAbstractionProbe;

class DriverSettingsTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
        std::vector<std::wstring> arrRows;
        for (int i = 1; i <= 300; ++i)
            arrRows.push_back(L"(" + std::to_wstring(i) + L")");
        ASSERT_TRUE(
            m_pDb->InsertRows(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER) values", arrRows));
    }

    // Runs a select of every job on the view's job connection and reads one row; then whether
    // the server saw that session page through a cursor.
    bool PagesThroughACursor(CJobAbstraction& view) {
        DbConnection& db = P::JobDb(view);
        EXPECT_EQ(view.ExecuteSql(db.Env(), db.Dbc(), db.Stmt(),
                                  L"select JOB_NUMBER from AgentSS0_12JOBHISTORY"),
                  1);
        EXPECT_EQ(view.GetSqlRecord(db.Stmt()), 1);
        return m_pDb->QueryInt(
                   L"select count(*) from pg_stat_activity where datname = "
                   L"current_database() and pid <> pg_backend_pid() and "
                   L"query ilike '%declare%cursor%'") > 0;
    }

    std::wstring Settings(CJobAbstraction& view, int& bWholeResults) {
        CString str;
        view.GetConnectionSettings(0, str, bWholeResults);
        return str.str();
    }

    // A data source of its own for the same database, with extra lines; the name is new in this
    // process (unixODBC caches what it read of a name).
    std::string AddSourceWith(const std::string& strLines) {
        static int nCounter = 0;
        const std::string strName = "DriverSettings" + std::to_string(nCounter++);
        m_pDb->AddDsn(strName);
        const fs::path ini = fs::path(m_pDb->Folder()).parent_path() / "odbc.ini";
        std::ifstream in(ini);
        std::string strAll;
        for (std::string strLine; std::getline(in, strLine);)
            strAll += strLine + "\n";
        const std::string strHead = "[" + strName + "]\n";
        const auto pos = strAll.find(strHead);
        EXPECT_NE(pos, std::string::npos);
        strAll.insert(pos + strHead.size(), strLines);
        std::ofstream(ini, std::ios::trunc) << strAll;
        return strName;
    }

    void UseConfig(const std::string& strDsn, const std::string& strPassword) {
        const std::wstring strUser = m_pDb->User();
        const std::string strConfig = m_pDb->Folder() + "/settings.toml";
        std::ofstream(strConfig) << "[subsystems.AgentSS0_12]\n"
                                    "[[subsystems.AgentSS0_12.databases]]\ndsn = \""
                                 << strDsn << "\"\nuser = \""
                                 << std::string(strUser.begin(), strUser.end())
                                 << "\"\npassword = \"" << strPassword
                                 << "\"\ntype = \"JobHistory\"\n";
        setenv("HISTVIEW_CONFIG", strConfig.c_str(), 1);
    }

    std::unique_ptr<TestDatabase> m_pDb;
};

TEST_P(DriverSettingsTest, EveryConnectionReportsItsEngineAndRules) {
    CJobAbstraction view;
    for (int n = 0; n < 3; ++n) {
        CString str;
        int bWholeResults = -1;
        view.GetConnectionSettings(n, str, bWholeResults);
        EXPECT_NE(str.str().find(L"engine: "), std::wstring::npos) << n;
        EXPECT_NE(str.str().find(L"literals: "), std::wstring::npos) << n;
        EXPECT_EQ(bWholeResults, 0);
        // Only psqlODBC gets driver options.
        EXPECT_EQ(str.str().find(L"driver option: ") != std::wstring::npos,
                  GetParam() == Engine::PostgreSQL)
            << str.str();
    }
}

TEST_P(DriverSettingsTest, PsqlOdbcPagesThroughACursorUnlessTheDataSourceSaysOtherwise) {
    if (GetParam() != Engine::PostgreSQL)
        GTEST_SKIP() << "driver options are psqlODBC's";
    int bWholeResults = -1;
    {
        CJobAbstraction view;
        EXPECT_TRUE(PagesThroughACursor(view));
        const std::wstring str = Settings(view, bWholeResults);
        EXPECT_NE(str.find(L"UseDeclareFetch=1 (set by the view)"), std::wstring::npos) << str;
        EXPECT_NE(str.find(L"Fetch=100 (set by the view)"), std::wstring::npos) << str;
        EXPECT_EQ(bWholeResults, 0);
    }
    {
        // The data source's own choice wins, and is reported as one that reads whole results.
        UseConfig(AddSourceWith("UseDeclareFetch = 0\n"), "");
        CJobAbstraction view;
        ASSERT_EQ(P::JobDb(view).source.strDsn.str().rfind(L"DriverSettings", 0), 0u);
        EXPECT_FALSE(PagesThroughACursor(view));
        const std::wstring str = Settings(view, bWholeResults);
        EXPECT_NE(str.find(L"UseDeclareFetch=0 (the data source)"), std::wstring::npos) << str;
        EXPECT_EQ(bWholeResults, 1);
    }
    {
        UseConfig(AddSourceWith("Fetch = 7\n"), "");
        CJobAbstraction view;
        EXPECT_TRUE(PagesThroughACursor(view));
        const std::wstring str = Settings(view, bWholeResults);
        EXPECT_NE(str.find(L"Fetch=7 (the data source)"), std::wstring::npos) << str;
    }
}

// The password goes into the connection string in braces: what it holds stays password.
TEST_P(DriverSettingsTest, APasswordCannotAddConnectionAttributes) {
    if (GetParam() != Engine::PostgreSQL)
        GTEST_SKIP() << "the connection string is built for psqlODBC only";
    UseConfig("QRNReportsDB", "x;Database=postgres;");
    CJobAbstraction view;
    DbConnection& job = P::JobDb(view);
    ASSERT_EQ(job.source.strDsn.str(), L"QRNReportsDB");
    ASSERT_EQ(job.Link().bConnected, 1);
    CString strDb, strOdbc;
    ASSERT_EQ(view.ExecuteSql(job.Env(), job.Dbc(), job.Stmt(), L"select current_database()"), 1);
    ASSERT_EQ(view.GetSqlResult(job.Stmt(), strDb, strOdbc, 0), 1);
    EXPECT_EQ(strDb.str(), *m_pDb->Query(L"select current_database()").at(0).at(0));
    EXPECT_TRUE(PagesThroughACursor(view));

    // A failed connect names no part of the password.
    UseConfig("NoSuchSourceAnywhere", "s3cret;pw");
    CJobAbstraction failing;
    CString strState, strMessage;
    DbConnection db;
    db.source.strDsn = L"NoSuchSourceAnywhere";
    EXPECT_EQ(
        db.Link().odbc.Connect(failing, db.source.strDsn, L"someone", L"s3cret;pw", L"Fetch=5;"),
        0);
    failing.GetLastError(strState, strMessage);
    EXPECT_EQ(strMessage.str().find(L"s3cret"), std::wstring::npos) << strMessage.str();
    db.Link().odbc.Disconnect(failing);
}

INSTANTIATE_TEST_SUITE_P(Engines, DriverSettingsTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

}  // namespace
