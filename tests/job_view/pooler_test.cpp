// Focus: a view whose PostgreSQL data source is a PgBouncer in transaction mode (the pooler runs of
// the suite, HISTVIEW_TEST_PG_POOLER_DIR) keeps following, paging and deleting across a restart of
// the pooler: the connection it loses there is made again by its next request.
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_view/page_fixture.h"

namespace histview::test {
namespace {

class PoolerTest : public PageFixture {
  protected:
    void SetUp() override {
        const char* psz = std::getenv("HISTVIEW_TEST_PG_POOLER_DIR");
        if (!psz || GetParam() != Engine::PostgreSQL)
            GTEST_SKIP() << "only in the pooler runs, on PostgreSQL";
        m_strPoolerDir = psz;
        PageFixture::SetUp();
    }
    void Insert(int nFirst, int nLast) {
        std::vector<std::wstring> arrSql;
        for (int n = nFirst; n <= nLast; ++n)
            arrSql.push_back(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values (" +
                             std::to_wstring(n) + L", 'app')");
        // A connection of its own each time: the test's cached one would not outlive the restart.
        ASSERT_TRUE(m_pDb->ExecOn("QRNReportsDB", arrSql));
    }
    std::string m_strPoolerDir;
};

TEST_P(PoolerTest, FollowPagesAndDeletesLiveThroughAPoolerRestart) {
    Insert(1, 30);
    MakeView();
    ASSERT_EQ(Fetch(0, 5), (Pair{0, 4}));
    int nNewer = -1;
    ASSERT_EQ(View().FollowNewRecords(nNewer), 1);
    EXPECT_EQ(nNewer, 0);

    const std::string strRestart =
        std::string(HISTVIEW_SOURCE_DIR) + "/tests/support/pgbouncer.sh restart " + m_strPoolerDir;
    ASSERT_EQ(std::system(strRestart.c_str()), 0);
    Insert(31, 33);
    // The request that meets the closed connection may fail; one of the next ones connects again.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int bFollowed = 0;
    while (!(bFollowed = View().FollowNewRecords(nNewer)) &&
           std::chrono::steady_clock::now() < tEnd)
        ;
    ASSERT_EQ(bFollowed, 1);
    CString strState, strMessage;
    View().GetLastError(strState, strMessage);
    EXPECT_NE(strMessage.str().find(L"was lost and has been made again"), std::wstring::npos)
        << strMessage.str();
    EXPECT_EQ(nNewer, 3);
    ASSERT_EQ(Fetch(0, 5, 1, 0), (Pair{0, 4}));
    EXPECT_EQ(KeysInView(), PageFixture::Down(33, 5));
    ASSERT_EQ(Fetch(20, 5), (Pair{0, 4}));  // a jump
    EXPECT_EQ(KeysInView(), PageFixture::Down(13, 5));
    EXPECT_EQ(View().DeleteRecord(32, L"JOB_NUMBER", 1), 1);
    EXPECT_EQ(View().GetLastDeleteCount(), 1);
    EXPECT_EQ(m_pDb->QueryIntOn("QRNReportsDB", L"select count(*) from AgentSS0_12JOBHISTORY"), 32);
}

INSTANTIATE_TEST_SUITE_P(Engines, PoolerTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace histview::test
