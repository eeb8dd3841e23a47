// The focus of this file is a page asked away from the top while no page is in view: the first
// fetch of a view asked for a later position, and a request after the page was left empty.
// Regression: both used to show the wrong rows (the first fetch read the top of the list and
// labelled it as the asked position) or fail for good (no key in view to start from below).
#include "job_view/page_fixture.h"

namespace histview::test {
namespace {

class PageWithoutViewTest : public PageFixture {
  protected:
    // 100 requests one second apart; R100 is the latest, at position 0.
    void InsertRequests() {
        std::vector<std::wstring> arrRows;
        for (int i = 1; i <= 100; ++i) {
            wchar_t szRow[96];
            swprintf(szRow, 96, L"('2024-03-01 10:%02d:%02d', 'R%03d')", i / 60, i % 60, i);
            arrRows.push_back(szRow);
        }
        ASSERT_TRUE(m_pDb->InsertRows(
            L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID) values", arrRows));
    }
    static std::vector<std::wstring> Ids(int nHigh, int nCount) {
        std::vector<std::wstring> arr;
        for (int i = nHigh; i > nHigh - nCount; --i) {
            wchar_t sz[8];
            swprintf(sz, 8, L"R%03d", i);
            arr.push_back(sz);
        }
        return arr;
    }
};

TEST_P(PageWithoutViewTest, JobPagesAreThePositionsAsked) {
    InsertJobs(Range(1, 100));
    MakeView();
    // First fetch of the view, at position 40: jobs 60 down to 41.
    ASSERT_EQ(Fetch(40, 20), (Pair{0, 19}));
    EXPECT_EQ(View().GetCurrentTopIndex(), 40);
    EXPECT_EQ(KeysInView(), Down(60, 20));

    // The page emptied: a request below still finds its rows, and so does the end of the list.
    View().ResetRecords();
    ASSERT_EQ(Fetch(70, 20), (Pair{0, 19}));
    EXPECT_EQ(KeysInView(), Down(30, 20));
    View().ResetRecords();
    ASSERT_EQ(Fetch(80, 20), (Pair{0, 19}));
    EXPECT_EQ(KeysInView(), Down(20, 20));
}

TEST_P(PageWithoutViewTest, RequestPagesAreThePositionsAsked) {
    InsertRequests();
    MakeView(REQUEST_MODE);
    ASSERT_EQ(Fetch(40, 20), (Pair{0, 19}));
    EXPECT_EQ(IdsInView(), Ids(60, 20));

    View().ResetRecords();
    ASSERT_EQ(Fetch(70, 20), (Pair{0, 19}));
    EXPECT_EQ(IdsInView(), Ids(30, 20));
    View().ResetRecords();
    ASSERT_EQ(Fetch(80, 20), (Pair{0, 19}));
    EXPECT_EQ(IdsInView(), Ids(20, 20));
}

INSTANTIATE_TEST_SUITE_P(Engines, PageWithoutViewTest, histview::test::AllEngines(),
                         EngineParamName);

}  // namespace
}  // namespace histview::test
