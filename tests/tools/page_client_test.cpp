// The page client's reading of work-done notifications: (1, 0) is the failure pair, also of an
// empty filtered list, and a one-row page read from inside the page in view gives the same pair
// with the record in view.
#include <gtest/gtest.h>

#include <algorithm>

#include "shared/session.h"
#include "support/test_db.h"

namespace histview::test {
namespace {

struct PageCase {
    const char* pszName;
    int nJobs;        // jobs in the history: 1000, 1001, ...
    bool bEmptyList;  // a filter no job passes
    int nTop;         // -1: the first page; else asked after a first page of 5
    int nAsked;       // the page size asked for
    bool bFailed;     // what the notification must say
    int nRows;        // the rows copied when it did not fail
};

class PageClientTest : public ::testing::TestWithParam<std::tuple<Engine, PageCase>> {};

TEST_P(PageClientTest, NotificationSaysWhetherThePageCame) {
    const auto& [eEngine, c] = GetParam();
    HISTVIEW_REQUIRE_ENGINE(eEngine);
    TestDatabase db(eEngine);
    for (int i = 0; i < c.nJobs; ++i)
        ASSERT_TRUE(db.Exec(L"INSERT INTO AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) VALUES (" +
                            std::to_wstring(1000 + i) + L", 'app')"));
    histview_cli::Session session;
    session.SetMode(JOB_MODE, {});
    if (c.bEmptyList) {
        session.View().GetJobFilter()->SetJobIdBeforeValue(1);
        session.View().GetJobFilter()->SetJobIdBeforeFilter(FILTER_ONLY);
    }
    histview_cli::PageClient& client = session.Client();
    if (c.nTop >= 0) {
        ASSERT_TRUE(client.Issue(0, 5, true, true));
        ASSERT_TRUE(client.Wait(20000));
    }
    ASSERT_TRUE(client.Issue(std::max(0, c.nTop), c.nAsked, c.nTop < 0, c.nTop < 0));
    const auto answer = client.Wait(20000);
    ASSERT_TRUE(answer) << "no notification";
    EXPECT_EQ(answer->bFailed, c.bFailed);
    if (!c.bFailed) {
        const auto arrRows = client.CopyPage(JOB_MODE);
        ASSERT_EQ(static_cast<int>(arrRows.size()), c.nRows);
        EXPECT_EQ(arrRows.front().nJobNumber,
                  static_cast<unsigned>(1000 + c.nJobs - 1 - std::max(0, c.nTop)));
    }
}

const PageCase kCases[] = {
    {"OneRecordAskedAlone", 1, false, -1, 1, false, 1},
    {"OneRecordInALargerPage", 1, false, -1, 5, false, 1},
    {"FullPage", 8, false, -1, 5, false, 5},
    {"OneRowInsideThePageInView", 8, false, 3, 1, false, 1},
    {"EmptyListAskedAlone", 3, true, -1, 1, true, 0},
    {"EmptyListInALargerPage", 3, true, -1, 5, true, 0},
};

INSTANTIATE_TEST_SUITE_P(Engines, PageClientTest,
                         ::testing::Combine(AllEngines(), ::testing::ValuesIn(kCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Engine, PageCase>>& param) {
                             return std::string(EngineName(std::get<0>(param.param))) + "_" +
                                    std::get<1>(param.param).pszName;
                         });

// The tools read near pages on the caller's thread, answered when Issue returns, until one such
// page keeps the caller past what a key may wait: every later page then goes to the worker.
TEST(PageClientCallerPagesTest, SlowNearPageSendsTheLaterPagesToTheWorker) {
    HISTVIEW_REQUIRE_ENGINE(Engine::SQLite);
    TestDatabase db(Engine::SQLite);
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(db.Exec(L"INSERT INTO AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) VALUES (" +
                            std::to_wstring(1000 + i) + L", 'app')"));
    histview_cli::Session session;
    session.SetMode(JOB_MODE, {});
    histview_cli::PageClient& client = session.Client();
    CJobAbstraction& view = session.View();
    ASSERT_EQ(view.GetPagesOnCallerThread(), 1);
    ASSERT_TRUE(client.Issue(0, 5, true, true));
    ASSERT_TRUE(client.Wait(20000));
    // Waits for the worker to be idle after that reload, which was the worker's.
    ASSERT_EQ(view.GetTotalRecords(1, 0), 40);
    ASSERT_TRUE(client.Issue(5, 5, false, false));
    EXPECT_EQ(view.GetCurrentTopIndex(), 5) << "answered on return";
    ASSERT_TRUE(client.Wait(0));
    EXPECT_EQ(view.GetPagesOnCallerThread(), 1) << "a quick page keeps the mode";

    // A column SQLite takes far longer than 50 ms to compute.
    view.SetColFilter(
        L"JOB_NUMBER, (with recursive c(n) as (select 1 union all select n + 1 from c where "
        L"n < 2000000) select count(*) from c) as slow");
    ASSERT_TRUE(client.Issue(10, 5, false, false));
    ASSERT_TRUE(client.Wait(0)) << "still answered on return";
    EXPECT_EQ(client.CopyPage(JOB_MODE).front().nJobNumber, 1029u);
    EXPECT_EQ(view.GetPagesOnCallerThread(), 0);
}

}  // namespace
}  // namespace histview::test
