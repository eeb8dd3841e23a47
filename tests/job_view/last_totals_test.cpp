// The focus of this file is GetLastTotals: the count and key range that the page query of a reload
// read, handed over without running the statements again, for the mode and filter of that fetch.
#include "job_view/page_fixture.h"

namespace histview::test {
namespace {

class LastTotalsTest : public PageFixture {};

TEST_P(LastTotalsTest, AreWhatTheReloadCountedAndRead) {
    InsertJobs(Range(1, 100));
    ASSERT_TRUE(
        m_pDb->Exec(L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID) "
                    L"values ({ts '2024-03-01 10:00:00'}, 'R1'), "
                    L"({ts '2024-03-01 11:30:05'}, 'R2')"));
    CJobAbstraction& v = MakeView();
    v.GetJobFilter()->SetJobIdAfterFilter(FILTER_ONLY);
    v.GetJobFilter()->SetJobIdAfterValue(50);
    ASSERT_EQ(Fetch(0, 20), (Pair{0, 19}));
    int nTotal = -1;
    CString strMin, strMax;
    ASSERT_EQ(v.GetLastTotals(nTotal, strMin, strMax), 1);
    EXPECT_EQ(nTotal, 50);
    EXPECT_EQ(strMin, CString(L"51"));
    EXPECT_EQ(strMax, CString(L"100"));
    EXPECT_EQ(nTotal, v.GetTotalRecords(1, 0));  // what the statement would have said

    v.SetMode(REQUEST_MODE);
    ASSERT_EQ(Fetch(0, 20, 1), (Pair{0, 19}));
    ASSERT_EQ(v.GetLastTotals(nTotal, strMin, strMax), 1);
    EXPECT_EQ(nTotal, 2);
    EXPECT_EQ(strMin, CString(L"2024-03-01 10:00:00"));
    EXPECT_EQ(strMax, CString(L"2024-03-01 11:30:05"));

    // A filter that nothing passes: the reload counts 0 and there is no key range.
    v.SetMode(JOB_MODE);
    v.GetJobFilter()->SetJobIdAfterValue(1000);
    ASSERT_TRUE(Fetch(0, 20, 1).has_value());
    ASSERT_EQ(v.GetLastTotals(nTotal, strMin, strMax), 1);
    EXPECT_EQ(nTotal, 0);
    EXPECT_TRUE(strMin.IsEmpty());
    EXPECT_TRUE(strMax.IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Engines, LastTotalsTest, histview::test::AllEngines(), EngineParamName);

}  // namespace
}  // namespace histview::test
