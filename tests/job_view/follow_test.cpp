// Focus: following the records that arrive at the top without counting the history again: the
// number of newer records under the filter, the next top page starting at the newest, the total
// grown by them, and nothing found when nothing came.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_view/page_fixture.h"

namespace histview::test {
namespace {

class FollowTest : public PageFixture {
  protected:
    // Requests req<n> at 2024-01-02 03:mm:ss, n seconds past 03:00, with JDName "app<n % 2>".
    void InsertRequests(int nFirst, int nLast) {
        std::vector<std::wstring> arrRows;
        for (int n = nFirst; n <= nLast; ++n) {
            wchar_t szTime[32];
            std::swprintf(szTime, 32, L"2024-01-02 03:%02d:%02d", n / 60, n % 60);
            arrRows.push_back(L"('" + std::wstring(szTime) + L"', 'req" + std::to_wstring(n) +
                              L"', 'app" + std::to_wstring(n % 2) + L"')");
        }
        ASSERT_TRUE(m_pDb->InsertRows(
            L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, JDName) values",
            arrRows));
    }
    int Total() {
        int nTotal = -1;
        CString strMin, strMax;
        EXPECT_EQ(View().GetLastTotals(nTotal, strMin, strMax), 1);
        return nTotal;
    }
};

TEST_P(FollowTest, NewJobsAreCountedUnderTheFilterAndTopTheNextPage) {
    InsertJobs(PageFixture::Range(1, 30), 2);
    MakeView();
    int nNewer = -1;
    EXPECT_EQ(View().FollowNewRecords(nNewer), 0) << "no fetch has counted the history yet";
    ASSERT_EQ(Fetch(0, 5), (Pair{0, 4}));
    EXPECT_EQ(View().FollowNewRecords(nNewer), 1);
    EXPECT_EQ(nNewer, 0);

    InsertJobs(PageFixture::Range(31, 33), 2);
    EXPECT_EQ(View().FollowNewRecords(nNewer), 1);
    EXPECT_EQ(nNewer, 3);
    EXPECT_EQ(Sql(),
              L"select count(*) from AgentSS0_12JOBHISTORY where JOB_NUMBER>30 and "
              L"JOB_NUMBER<=33");
    EXPECT_EQ(Total(), 33);
    ASSERT_EQ(Fetch(0, 5, 1, 0), (Pair{0, 4}));
    EXPECT_EQ(KeysInView(), PageFixture::Down(33, 5));
    EXPECT_EQ(View().FollowNewRecords(nNewer), 1);
    EXPECT_EQ(nNewer, 0);

    // Under a filter only the records that pass it count: app1 is the odd job numbers.
    View().GetJobFilter()->SetAppFilter(FILTER_ONLY);
    View().GetJobFilter()->GetOnlyAppList()->append(L"app1");
    ASSERT_EQ(Fetch(0, 5, 1, 1), (Pair{0, 4}));
    EXPECT_EQ(Total(), 17);
    InsertJobs(PageFixture::Range(34, 40), 2);
    EXPECT_EQ(View().FollowNewRecords(nNewer), 1);
    EXPECT_EQ(nNewer, 3);
    EXPECT_EQ(Total(), 20);
    ASSERT_EQ(Fetch(0, 3, 1, 0), (Pair{0, 2}));
    EXPECT_EQ(KeysInView(), (std::vector<long long>{39, 37, 35}));
}

TEST_P(FollowTest, NewRequestsAndAFirstRecordOfAnEmptyHistory) {
    MakeView(REQUEST_MODE);
    ASSERT_EQ(Fetch(0, 5), (Pair{1, 0})) << "the history is empty";
    int nNewer = -1;
    InsertRequests(1, 4);
    EXPECT_EQ(View().FollowNewRecords(nNewer), 1);
    EXPECT_EQ(nNewer, 4);
    EXPECT_EQ(Total(), 4);
    ASSERT_EQ(Fetch(0, 5, 1, 0), (Pair{0, 4}));
    EXPECT_EQ(IdsInView(), (std::vector<std::wstring>{L"req4", L"req3", L"req2", L"req1"}));

    InsertRequests(5, 9);
    EXPECT_EQ(View().FollowNewRecords(nNewer), 1);
    EXPECT_EQ(nNewer, 5);
    EXPECT_EQ(Total(), 9);
    ASSERT_EQ(Fetch(0, 3, 1, 0), (Pair{0, 2}));
    EXPECT_EQ(IdsInView(), (std::vector<std::wstring>{L"req9", L"req8", L"req7"}));

    // One more in the newest second is counted once a newer second has begun.
    ASSERT_TRUE(
        m_pDb->Exec(L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID) "
                    L"values ('2024-01-02 03:00:09', 'req9b')"));
    EXPECT_EQ(View().FollowNewRecords(nNewer), 1);
    EXPECT_EQ(nNewer, 0);
    InsertRequests(10, 10);
    EXPECT_EQ(View().FollowNewRecords(nNewer), 1);
    EXPECT_EQ(nNewer, 2);
    EXPECT_EQ(Total(), 11);
}

INSTANTIATE_TEST_SUITE_P(Engines, FollowTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace histview::test
