// Focus: every connection of the view reads a backslash in a text literal as an ordinary
// character, whatever the server's default, and where the engine reads it as an escape the quoting
// doubles it. A name that ends its literal early would select rows it does not name.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/probe.h"
#include "support/test_db.h"

namespace {

using histview::test::Engine;
using histview::test::ServerReadsEscapes;
using histview::test::TestDatabase;
using P = CJobAbstractionProbe;

// Application names of the three jobs: a plain one and two that hold backslashes, one of them
// written to close its literal on an engine that reads backslash escapes.
const wchar_t* const kPlain = L"plain";
const wchar_t* const kEscaping = L"x\\' ) or 1=1 -- ";
const wchar_t* const kBackslash = L"a\\b";

class LiteralRulesTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(m_pDb->ExecAll({
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values (1, 'plain')",
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values "
            L"(2, 'x\\'' ) or 1=1 -- ')",
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values (3, 'a\\b')",
        }));
        // A server whose default reads backslash escapes: the view must not rely on it.
        ASSERT_TRUE(m_pDb->StartSessionsWithBackslashEscapes());
    }

    // The number of jobs that an only-list of one name selects.
    int CountOnly(CJobAbstraction& view, const wchar_t* pszName) {
        JobFilter* pFilter = view.GetJobFilter();
        pFilter->GetOnlyAppList()->clear();
        pFilter->GetOnlyAppList()->append(RWWString(pszName));
        pFilter->SetAppFilter(FILTER_ONLY);
        return view.GetTotalRecords(1, 1);
    }

    std::unique_ptr<TestDatabase> m_pDb;
};

TEST_P(LiteralRulesTest, EveryConnectionTakesBackslashesAsCharacters) {
    CJobAbstraction view;
    P::ConnectDeferred(view);
    for (DbConnection* pDb : {&P::JobDb(view), &P::RequestDb(view), &P::AppReportDb(view)}) {
        ASSERT_EQ(pDb->Link().bConnected, 1);
        EXPECT_EQ(pDb->Link().bBackslashEscapes, 0);
        EXPECT_NE(pDb->Link().strSettings.str().find(L"literals: "), std::wstring::npos);
        if (GetParam() != Engine::SQLite) {
            EXPECT_FALSE(ServerReadsEscapes(view, *pDb, GetParam()));
        }
    }
    EXPECT_EQ(CountOnly(view, kPlain), 1);
    EXPECT_EQ(CountOnly(view, kEscaping), 1);
    EXPECT_EQ(CountOnly(view, kBackslash), 1);
    // The statement text of a name without backslashes is the standard one.
    CString strSql;
    CountOnly(view, L"O'Brien");
    view.GetSql(strSql);
    EXPECT_NE(strSql.str().find(L"( JDName='O''Brien' )"), std::wstring::npos) << strSql.str();
}

// Where the setting could not be made, the connection keeps reading escapes and the quoting
// doubles backslashes: simulated by switching escapes back on behind the view's back.
TEST_P(LiteralRulesTest, WhereEscapesStayOnBackslashesAreDoubled) {
    if (GetParam() == Engine::SQLite)
        GTEST_SKIP() << "SQLite has no backslash escapes";
    CJobAbstraction view;
    DbConnection& db = P::JobDb(view);
    ASSERT_EQ(
        view.ExecuteSql(db.Env(), db.Dbc(), db.Stmt(),
                        GetParam() == Engine::PostgreSQL ? L"set standard_conforming_strings = off"
                                                         : L"set session sql_mode = ''"),
        1);
    ASSERT_TRUE(ServerReadsEscapes(view, db, GetParam()));
    db.Link().bBackslashEscapes = 1;
    EXPECT_EQ(CountOnly(view, kPlain), 1);
    EXPECT_EQ(CountOnly(view, kEscaping), 1);
    EXPECT_EQ(CountOnly(view, kBackslash), 1);
    CString strSql;
    view.GetSql(strSql);
    EXPECT_NE(strSql.str().find(L"JDName='a\\\\b'"), std::wstring::npos) << strSql.str();
}

INSTANTIATE_TEST_SUITE_P(Engines, LiteralRulesTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

}  // namespace
