// Focus: the job history paged by job number on a real database: where each request starts, the
// direction it reads and the pair it notifies; the exact window statements; the window sequence
// over gaps; the end of the list; the page accessors and the position mapping; sparse keys near
// 2^31.
#include <chrono>
#include <climits>
#include <tuple>

#include "job_view/page_fixture.h"

namespace {

using P = CJobAbstractionProbe;
using histview::test::Engine;
using histview::test::PageFixture;
using histview::test::Pair;

class JobPagesTest : public PageFixture {};

// One request from a page in view on jobs 1 to 100 (position p holds job 100 - p).
struct StartCase {
    const char* pszName;
    std::vector<std::pair<int, int>> arrSetup;  // requests that bring the page in view
    int nTop, nCount, bForce, bRefreshOnTop;
    // The one window statement, after "select * from T where"; its limit is the page.
    const wchar_t* pszWindow;
    Pair pair;
};

const StartCase kStartCases[] = {
    {"FirstPageReloads",
     {},
     0,
     20,
     0,
     1,
     L" JOB_NUMBER<=100 and JOB_NUMBER>80 order by JOB_NUMBER DESC limit 20",
     {0, 19}},
    {"BelowThePage",
     {{0, 20}},
     20,
     20,
     0,
     1,
     L" JOB_NUMBER<=80 and JOB_NUMBER>60 order by JOB_NUMBER DESC limit 20",
     {0, 19}},
    {"BelowThePageAfterAGap",
     {{0, 20}},
     60,
     20,
     0,
     1,
     L" JOB_NUMBER<=40 and JOB_NUMBER>20 order by JOB_NUMBER DESC limit 20",
     {0, 19}},
    {"AboveOverlapping",
     {{0, 20}, {40, 20}},
     30,
     20,
     0,
     1,
     L" JOB_NUMBER>=51 and JOB_NUMBER<71 order by JOB_NUMBER ASC limit 20",
     {0, 10}},
    {"InsideThePage",
     {{0, 20}, {40, 20}},
     45,
     20,
     0,
     1,
     L" JOB_NUMBER<=55 and JOB_NUMBER>35 order by JOB_NUMBER DESC limit 20",
     {14, 19}},
    {"InsideByOneRow",
     {{0, 20}, {40, 20}},
     41,
     20,
     0,
     1,
     L" JOB_NUMBER<=59 and JOB_NUMBER>39 order by JOB_NUMBER DESC limit 20",
     {18, 19}},
    {"SamePageForced",
     {{0, 20}, {40, 20}},
     40,
     20,
     1,
     1,
     L" JOB_NUMBER<=60 and JOB_NUMBER>40 order by JOB_NUMBER DESC limit 20",
     {-1, -1}},
    {"AboveApart",
     {{0, 20}, {40, 20}},
     20,
     20,
     0,
     1,
     L" JOB_NUMBER>=61 and JOB_NUMBER<81 order by JOB_NUMBER ASC limit 20",
     {0, 19}},
    {"EndOfList",
     {{0, 20}, {40, 20}},
     80,
     20,
     0,
     1,
     L" JOB_NUMBER>=1 and JOB_NUMBER<21 order by JOB_NUMBER ASC limit 20",
     {0, 19}},
    {"AboveAdjoiningTheLastPage",
     {{0, 20}, {80, 20}},
     61,
     20,
     0,
     1,
     L" JOB_NUMBER>=20 and JOB_NUMBER<40 order by JOB_NUMBER ASC limit 20",
     {0, 19}},
    {"AboveOverlappingTheLastPage",
     {{0, 20}, {80, 20}},
     70,
     20,
     0,
     1,
     L" JOB_NUMBER>=11 and JOB_NUMBER<31 order by JOB_NUMBER ASC limit 20",
     {0, 10}},
    {"FirstPageWithoutRefreshReusesTheRange",
     {{0, 20}, {40, 20}},
     0,
     20,
     0,
     0,
     L" JOB_NUMBER<=100 and JOB_NUMBER>80 order by JOB_NUMBER DESC limit 20",
     {0, 19}},
};

TEST_P(JobPagesTest, StartPositionDirectionAndPairFollowThePageInView) {
    InsertJobs(PageFixture::Range(1, 100));
    for (const StartCase& c : kStartCases) {
        SCOPED_TRACE(c.pszName);
        MakeView();
        for (auto [nTop, nCount] : c.arrSetup)
            ASSERT_EQ(Fetch(nTop, nCount), (Pair{0, nCount - 1}));
        EXPECT_EQ(Fetch(c.nTop, c.nCount, c.bForce, c.bRefreshOnTop), c.pair);
        EXPECT_EQ(Sql(), std::wstring(L"select * from AgentSS0_12JOBHISTORY where") + c.pszWindow);
        EXPECT_EQ(KeysInView(), PageFixture::Down(100 - c.nTop, c.nCount));
        EXPECT_EQ(View().GetCurrentTopIndex(), c.nTop);
    }
}

TEST_P(JobPagesTest, WorkedExampleStatementIsExact) {
    // 200 jobs above 100 with 101 the lowest and 500 the highest; jobs 1 to 100 are filtered out.
    std::vector<long long> arrJobs = PageFixture::Range(1, 101);
    for (long long n = 302; n <= 500; ++n)
        arrJobs.push_back(n);
    InsertJobs(arrJobs);
    MakeView();
    View().GetJobFilter()->SetJobIdAfterFilter(FILTER_ONLY);
    View().GetJobFilter()->SetJobIdAfterValue(100);
    ASSERT_EQ(Fetch(0, 20), (Pair{0, 19}));
    EXPECT_EQ(Sql(),
              L"select * from AgentSS0_12JOBHISTORY where JOB_NUMBER>100 and JOB_NUMBER<=500 and "
              L"JOB_NUMBER>460 order by JOB_NUMBER DESC limit 20");
    EXPECT_EQ(P::TotalRecords(View()), 200);
    EXPECT_EQ(P::MinJobNum(View()), 101);
    EXPECT_EQ(P::MaxJobNum(View()), 500);
    EXPECT_EQ(KeysInView(), PageFixture::Down(500, 20));
}

TEST_P(JobPagesTest, WindowsFollowOneAnotherOverGaps) {
    // 200 jobs from 101 to 500 as in the worked example (window 40), but the first window holds 5
    // jobs and the second none: the page is completed by the third window.
    std::vector<long long> arrJobs = {101};
    for (long long n = 496; n <= 500; ++n)
        arrJobs.push_back(n);
    for (long long n = 228; n <= 420; ++n)
        arrJobs.push_back(n);
    arrJobs.push_back(102);
    ASSERT_EQ(arrJobs.size(), 200u);
    InsertJobs(arrJobs);
    MakeView();
    ASSERT_EQ(Fetch(0, 20), (Pair{0, 19}));
    EXPECT_EQ(Sql(),
              L"select * from AgentSS0_12JOBHISTORY where JOB_NUMBER<=420 and JOB_NUMBER>380 order "
              L"by JOB_NUMBER DESC limit 15");  // what the first window left to read
    std::vector<long long> arrExpected = PageFixture::Down(500, 5);
    for (long long n : PageFixture::Down(420, 15))
        arrExpected.push_back(n);
    EXPECT_EQ(KeysInView(), arrExpected);

    // Upward the same way: the end of the list starts at 101 and climbs over the empty windows.
    ASSERT_EQ(Fetch(180, 20), (Pair{0, 19}));
    arrExpected = PageFixture::Down(245, 18);
    arrExpected.push_back(102);
    arrExpected.push_back(101);
    EXPECT_EQ(KeysInView(), arrExpected);
}

TEST_P(JobPagesTest, EndOfListOfNinetyFiveReadsTheLowestUpward) {
    InsertJobs(PageFixture::Range(1, 95));
    MakeView();
    ASSERT_EQ(Fetch(0, 20), (Pair{0, 19}));
    ASSERT_EQ(Fetch(75, 20), (Pair{0, 19}));
    EXPECT_EQ(KeysInView(), PageFixture::Down(20, 20));
    EXPECT_NE(Sql().find(L" order by JOB_NUMBER ASC"), std::wstring::npos);
}

TEST_P(JobPagesTest, EmptyFilteredHistoryFailsWithAnEmptyPage) {
    InsertJobs(PageFixture::Range(1, 10));
    MakeView();
    View().GetJobFilter()->SetJobIdAfterFilter(FILTER_ONLY);
    View().GetJobFilter()->SetJobIdAfterValue(10);
    EXPECT_EQ(Fetch(0, 20), (Pair{1, 0}));
    EXPECT_EQ(View().GetNumOfRecordsInView(), 0);
    EXPECT_EQ(View().GetCurrentTopIndex(), 0);

    // The filter lifted, a refresh on top finds the jobs again.
    View().GetJobFilter()->ClearFilters();
    EXPECT_EQ(Fetch(0, 20), (Pair{0, 19}));
    EXPECT_EQ(View().GetNumOfRecordsInView(), 10);
}

TEST_P(JobPagesTest, EmptyPageAfterTheHistoryChangedReadsTheNewEnd) {
    InsertJobs(PageFixture::Range(1, 100));
    MakeView();
    ASSERT_EQ(Fetch(0, 20), (Pair{0, 19}));
    ASSERT_EQ(Fetch(40, 20), (Pair{0, 19}));
    View().ResetRecords();
    ASSERT_TRUE(m_pDb->Exec(L"delete from AgentSS0_12JOBHISTORY where JOB_NUMBER>90"));
    // The recount differs: the request becomes the end of the new list.
    EXPECT_EQ(Fetch(40, 20), (Pair{0, 19}));
    EXPECT_EQ(P::TotalRecords(View()), 90);
    EXPECT_EQ(KeysInView(), PageFixture::Down(20, 20));
}

TEST_P(JobPagesTest, PositionsMapToThePageInView) {
    InsertJobs(PageFixture::Range(1, 100));
    MakeView();
    for (int n : {-1, 0, 40})
        EXPECT_EQ(View().ConvertIndexToViewIndex(n), -1) << "before the first fetch: " << n;
    ASSERT_EQ(Fetch(0, 20), (Pair{0, 19}));
    ASSERT_EQ(Fetch(40, 20), (Pair{0, 19}));
    const std::pair<int, int> kMap[] = {{39, -1}, {40, 0}, {59, 19}, {60, -1}, {INT_MAX, -1}};
    for (auto [nIndex, nExpected] : kMap)
        EXPECT_EQ(View().ConvertIndexToViewIndex(nIndex), nExpected) << nIndex;
    ASSERT_NE(View().GetRecord(59), nullptr);
    EXPECT_EQ(View().GetRecord(59)->m_arrColumns[0].str(), L"41");
}

TEST_P(JobPagesTest, AccessorsReadTheFirstFieldAsANumber) {
    MakeView();
    CJobAbstraction& v = View();
    CString strText(L"unchanged");
    EXPECT_EQ(P::GetFirstJobNum(v), -1);
    EXPECT_EQ(P::GetLastJobNum(v), -1);
    EXPECT_EQ(P::GetRecordField(v, strText, 0, 0), 0);
    EXPECT_EQ(P::GetFirstKey(v, strText), 0);
    EXPECT_EQ(strText.str(), L"unchanged");

    P::AddRecord(v, {L"  +42x", L"a"}, L"k0");
    P::AddRecord(v, {L"-7", L"b"}, L"k1");
    P::AddRecord(v, {L"abc", L"c"}, L"k2", L"2024-01-02 03:04:05");
    EXPECT_EQ(P::GetJobNum(v, 0), 42);
    EXPECT_EQ(P::GetJobNum(v, 1), -7);
    EXPECT_EQ(P::GetLastJobNum(v), 0);  // no digits
    EXPECT_EQ(P::GetJobNum(v, 3), -1);
    EXPECT_EQ(P::GetRecordField(v, strText, 1, 1), 1);
    EXPECT_EQ(strText.str(), L"b");
    EXPECT_EQ(P::GetRecordKey(v, strText, 2), 1);
    EXPECT_EQ(strText.str(), L"k2");
    EXPECT_EQ(P::GetLastKey(v, strText), 1);
    EXPECT_EQ(strText.str(), L"k2");
    // In the request mode field 0 is the time key.
    v.SetMode(REQUEST_MODE);
    EXPECT_EQ(P::GetLastRecordField(v, strText, 0), 1);
    EXPECT_EQ(strText.str(), L"2024-01-02 03:04:05");
    EXPECT_EQ(P::GetFirstRecordField(v, strText, 1), 1);
    EXPECT_EQ(strText.str(), L"a");
    v.ResetRecords();
}

// Regression: a few jobs spread up to 2^31 made the window width and cursor overflow 32 bits,
// which sent the window loop round for ever.
TEST_P(JobPagesTest, SparseKeysNearTwoToTheThirtyOneDoNotOverflowTheWindow) {
    InsertJobs({1, 2, 2147483000});
    MakeView();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(Fetch(0, 20), (Pair{0, 19}));
    EXPECT_EQ(KeysInView(), (std::vector<long long>{2147483000, 2, 1}));
    EXPECT_EQ(Sql(),
              L"select * from AgentSS0_12JOBHISTORY where JOB_NUMBER<=2147483000 and JOB_NUMBER>0 "
              L"order by JOB_NUMBER DESC limit 20");
    // The end of the list, upward from 1.
    ASSERT_EQ(Fetch(1, 2), (Pair{0, 1}));
    EXPECT_EQ(KeysInView(), (std::vector<long long>{2, 1}));
    ASSERT_EQ(Fetch(0, 1), (Pair{0, 0}));
    EXPECT_EQ(KeysInView(), (std::vector<long long>{2147483000}));
    // Below the page: down over two empty windows to the window clamped at the range's end.
    ASSERT_EQ(Fetch(1, 1), (Pair{0, 0}));
    EXPECT_EQ(KeysInView(), (std::vector<long long>{2}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_P(JobPagesTest, HighestJobNumberIsIntMax) {
    InsertJobs({5, 6, 7, 2147483647});
    MakeView();
    ASSERT_EQ(Fetch(0, 2), (Pair{0, 1}));
    EXPECT_EQ(KeysInView(), (std::vector<long long>{2147483647, 7}));
    ASSERT_EQ(Fetch(2, 2), (Pair{0, 1}));
    EXPECT_EQ(KeysInView(), (std::vector<long long>{6, 5}));
    // Above and apart, upward to the top of the range: the window ends one past INT_MAX.
    ASSERT_EQ(Fetch(1, 1), (Pair{0, 0}));
    EXPECT_EQ(KeysInView(), (std::vector<long long>{2147483647}));
    EXPECT_EQ(Sql(),
              L"select * from AgentSS0_12JOBHISTORY where JOB_NUMBER>=2147483646 and "
              L"JOB_NUMBER<2147483648 order by JOB_NUMBER ASC limit 1");
}

// A page that crosses a gap of 10,000 job numbers, where the windows are 80 numbers wide: after the
// first empty window one lookup finds the next job number, so the page costs a few statements
// rather than one per window of the gap. Downward and, with exact jumps, upward.
TEST_P(JobPagesTest, WindowsCrossAGapInAFewStatements) {
    std::vector<long long> arrJobs = PageFixture::Range(1, 2000);
    for (long long n : PageFixture::Range(12001, 14000))
        arrJobs.push_back(n);
    InsertJobs(arrJobs);
    // Position p holds 14000 - p above the gap and 4000 - p below it.
    auto Page = [](int nTop, int nCount) {
        std::vector<long long> arr;
        for (int p = nTop; p < nTop + nCount; ++p)
            arr.push_back(p < 2000 ? 14000 - p : 4000 - p);
        return arr;
    };
    MakeView();
    ASSERT_EQ(Fetch(0, 20), (Pair{0, 19}));
    ASSERT_EQ(Fetch(1990, 20), (Pair{0, 19}));
    EXPECT_EQ(KeysInView(), Page(1990, 20));
    EXPECT_LE(P::ReadStatements(View()), 4);

    View().SetExactJumps(1);
    ASSERT_EQ(Fetch(2010, 20), (Pair{0, 19}));
    EXPECT_EQ(KeysInView(), Page(2010, 20));
    ASSERT_EQ(Fetch(1985, 20), (Pair{0, 19}));  // above and apart: upward over the gap
    EXPECT_EQ(KeysInView(), Page(1985, 20));
    EXPECT_LE(P::ReadStatements(View()), 4);
}

// The key range follows records deleted behind the view's back: a read that starts at an end of
// the range and finds it gone takes the next existing job number (one lookup) as the new end,
// instead of walking windows through the numbers that are gone.
TEST_P(JobPagesTest, KeyRangeFollowsRecordsDeletedAtItsEnds) {
    InsertJobs(PageFixture::Range(1, 2000));
    MakeView();
    ASSERT_EQ(Fetch(0, 20), (Pair{0, 19}));
    ASSERT_TRUE(
        m_pDb->Exec(L"delete from AgentSS0_12JOBHISTORY where JOB_NUMBER>1500 or JOB_NUMBER<=300"));

    // The first page without a recount starts at the old highest number.
    ASSERT_EQ(Fetch(0, 20, 1, 0), (Pair{0, 19}));
    EXPECT_EQ(KeysInView(), PageFixture::Down(1500, 20));
    EXPECT_LE(P::ReadStatements(View()), 3);
    EXPECT_EQ(P::MaxJobNum(View()), 1500);

    // The end of the list (by the old count) starts at the old lowest number.
    ASSERT_EQ(Fetch(1980, 20), (Pair{0, 19}));
    EXPECT_EQ(KeysInView(), PageFixture::Down(320, 20));
    EXPECT_LE(P::ReadStatements(View()), 3);
    EXPECT_EQ(P::MinJobNum(View()), 301);

    // A record deleted at the end leaves a range end that no longer exists: the read corrects it
    // from the first row it finds.
    ASSERT_TRUE(m_pDb->Exec(L"delete from AgentSS0_12JOBHISTORY where JOB_NUMBER>1497"));
    ASSERT_EQ(Fetch(0, 20, 1, 0), (Pair{0, 19}));
    EXPECT_EQ(KeysInView(), PageFixture::Down(1497, 20));
    EXPECT_EQ(P::MaxJobNum(View()), 1497);
}

// Regression: a move above a page in view that held fewer than nCount records (the end of the
// list) took its start as if the page were full, and landed a few positions off.
TEST_P(JobPagesTest, MovesAboveAShortPageLandExactly) {
    InsertJobs(PageFixture::Range(1, 1000));
    struct Move {
        int nTop, nCount;
    };
    for (Move m : {Move{970, 20}, Move{975, 20}, Move{980, 30}, Move{984, 20}}) {
        SCOPED_TRACE(m.nTop);
        MakeView();
        ASSERT_EQ(Fetch(0, 20), (Pair{0, 19}));
        ASSERT_TRUE(Fetch(985, 20).has_value());
        ASSERT_EQ(KeysInView(), PageFixture::Down(15, 15));
        ASSERT_TRUE(Fetch(m.nTop, m.nCount).has_value());
        EXPECT_EQ(KeysInView(), PageFixture::Down(1000 - m.nTop, m.nCount));
    }
}

// Regression: over gaps in the job numbers a page can meet an end of the list short of nCount
// records; scrolling up from it into a page that holds it and more took its start from before the
// page and failed, and then read upward from its first record, a page too high. The page is read
// downward from that record and the records above it upward.
TEST_P(JobPagesTest, RequestEnclosingAShortPageReadsBothWaysFromItsFirstRecord) {
    MakeView();
    CJobAbstraction& v = View();
    P::TopIndex(v) = 40;
    P::TotalRecords(v) = 100;
    P::MinJobNum(v) = 1;
    P::MaxJobNum(v) = 100;
    P::AddRecord(v, {L"12"});
    P::AddRecord(v, {L"11"});
    const P::Plan plan = P::PlanOf(v, 30, 20);
    EXPECT_EQ(plan.bResult, 1);
    EXPECT_EQ(plan.eMove, P::Move::Enclosing);
    EXPECT_EQ(plan.nLast, 10);
    ASSERT_EQ(plan.nReads, 2);
    const auto& below = plan.arrReads[0];
    const auto& above = plan.arrReads[1];
    EXPECT_EQ(std::make_tuple(below.start.nNumber, below.bAscending, below.bInclusive, below.nRows),
              std::make_tuple(12, 0, 1, 10));
    EXPECT_EQ(std::make_tuple(above.start.nNumber, above.bAscending, above.bInclusive, above.nRows),
              std::make_tuple(12, 1, 0, 10));
    v.ResetRecords();
}

INSTANTIATE_TEST_SUITE_P(Engines, JobPagesTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

}  // namespace
