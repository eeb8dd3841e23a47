// Focus: the request history paged by submit time on a real database: the one-sided statements and
// their counted skips, the bounds that include or exclude a shared submit time, NULL submit times,
// and what each request record carries (columns, time key, request id).
#include <set>

#include "job_view/page_fixture.h"

namespace {

using P = CJobAbstractionProbe;
using histview::test::Engine;
using histview::test::LocalTime;
using histview::test::OdbcTime;
using histview::test::PageFixture;
using histview::test::Pair;
using histview::test::ScopedTimeZone;

const DWORD kBase = LocalTime(2024, 3, 5, 12, 0, 0);

class RequestPagesTest : public PageFixture {
  protected:
    // Requests "rNNN" submitted a minute apart; position p of the list holds r(nCount - 1 - p).
    void InsertRequests(int nCount) {
        std::vector<std::wstring> arrRows;
        for (int i = 0; i < nCount; ++i)
            arrRows.push_back(L"('" + OdbcTime(Time(i)) + L"', '" + Id(i) + L"', 'app" +
                              std::to_wstring(i % 3) + L"')");
        ASSERT_TRUE(m_pDb->InsertRows(
            L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, JDName) values",
            arrRows));
    }
    static DWORD Time(int i) { return kBase + static_cast<DWORD>(i) * 60u; }
    static std::wstring Id(int i) {
        wchar_t sz[16];
        swprintf(sz, 16, L"r%03d", i);
        return sz;
    }
    // The ids of positions nTop to nTop + nCount - 1 of a list of nTotal requests.
    static std::vector<std::wstring> Page(int nTotal, int nTop, int nCount) {
        std::vector<std::wstring> arr;
        for (int p = nTop; p < nTop + nCount && p < nTotal; ++p)
            arr.push_back(Id(nTotal - 1 - p));
        return arr;
    }

    ScopedTimeZone m_tz{"UTC0"};
};

TEST_P(RequestPagesTest, BelowThePageSkipsFromTheLastTimeInView) {
    InsertRequests(100);
    MakeView(REQUEST_MODE);
    ASSERT_EQ(Fetch(0, 20), (Pair{0, 19}));
    EXPECT_EQ(IdsInView(), Page(100, 0, 20));
    const std::wstring strLast = OdbcTime(Time(80));
    ASSERT_EQ(Fetch(30, 20), (Pair{0, 19}));
    EXPECT_EQ(Sql(),
              L"select *, REQUEST_ID from AgentSS0_12REQUESTHISTORY where SUBMIT_TIME<{ts '" +
                  strLast + L"'} order by SUBMIT_TIME DESC");
    EXPECT_EQ(IdsInView(), Page(100, 30, 20));
}

// One request from a page in view on 100 requests.
struct ReqCase {
    const char* pszName;
    std::vector<std::pair<int, int>> arrSetup;
    int nTop, nCount, bForce, bRefreshOnTop;
    const wchar_t* pszBound;  // " SUBMIT_TIME<{ts '" and the like
    int nBoundPosition;       // position whose time is the bound
    const wchar_t* pszOrder;
    Pair pair;
};

const ReqCase kReqCases[] = {
    {"FirstPage", {}, 0, 20, 0, 1, L" SUBMIT_TIME<={ts '", 0, L" DESC", {0, 19}},
    {"AboveApartSkipsUpward",
     {{0, 20}, {40, 20}},
     10,
     20,
     0,
     1,
     L" SUBMIT_TIME>{ts '",
     40,
     L" ASC",
     {0, 19}},
    {"InsideThePage",
     {{0, 20}, {40, 20}},
     45,
     20,
     0,
     1,
     L" SUBMIT_TIME<={ts '",
     45,
     L" DESC",
     {14, 19}},
    {"SamePageForced",
     {{0, 20}, {40, 20}},
     40,
     20,
     1,
     1,
     L" SUBMIT_TIME<={ts '",
     40,
     L" DESC",
     {-1, -1}},
    {"AboveOverlapping",
     {{0, 20}, {40, 20}},
     30,
     20,
     0,
     1,
     L" SUBMIT_TIME>={ts '",
     49,
     L" ASC",
     {0, 10}},
    {"BelowFarAway",
     {{0, 20}, {40, 20}},
     70,
     10,
     0,
     1,
     L" SUBMIT_TIME<{ts '",
     59,
     L" DESC",
     {0, 9}},
    {"EndOfList", {{0, 20}, {40, 20}}, 80, 20, 0, 1, L" SUBMIT_TIME>={ts '", 99, L" ASC", {0, 19}},
    {"AboveAdjoiningTheLastPage",
     {{0, 20}, {80, 20}},
     61,
     20,
     0,
     1,
     L" SUBMIT_TIME>={ts '",
     80,
     L" ASC",
     {0, 19}},
};

TEST_P(RequestPagesTest, StartBoundSkipAndPairFollowThePageInView) {
    InsertRequests(100);
    for (const ReqCase& c : kReqCases) {
        SCOPED_TRACE(c.pszName);
        MakeView(REQUEST_MODE);
        for (auto [nTop, nCount] : c.arrSetup)
            ASSERT_EQ(Fetch(nTop, nCount), (Pair{0, nCount - 1}));
        EXPECT_EQ(Fetch(c.nTop, c.nCount, c.bForce, c.bRefreshOnTop), c.pair);
        EXPECT_EQ(Sql(),
                  std::wstring(L"select *, REQUEST_ID from AgentSS0_12REQUESTHISTORY where") +
                      c.pszBound + OdbcTime(Time(99 - c.nBoundPosition)) +
                      L"'} order by SUBMIT_TIME" + c.pszOrder);
        EXPECT_EQ(IdsInView(), Page(100, c.nTop, c.nCount));
    }
}

TEST_P(RequestPagesTest, SharedBoundaryTimeIsAllOutWhenExcludedAndAllInWhenIncluded) {
    // a0..a4 at distinct times, then b0, b1, b2 at one time, then c0..c4.
    std::vector<std::wstring> arrRows;
    auto add = [&](const std::wstring& strId, DWORD nTime) {
        arrRows.push_back(L"('" + OdbcTime(nTime) + L"', '" + strId + L"')");
    };
    for (int i = 0; i < 5; ++i)
        add(L"a" + std::to_wstring(i), kBase + 1000 - i * 60);
    for (int i = 0; i < 3; ++i)
        add(L"b" + std::to_wstring(i), kBase + 500);
    for (int i = 0; i < 5; ++i)
        add(L"c" + std::to_wstring(i), kBase + 400 - i * 60);
    ASSERT_TRUE(m_pDb->InsertRows(
        L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID) values", arrRows));
    MakeView(REQUEST_MODE);

    ASSERT_EQ(Fetch(0, 6), (Pair{0, 5}));
    std::vector<std::wstring> arrIds = IdsInView();
    ASSERT_EQ(arrIds.size(), 6u);
    EXPECT_EQ(arrIds[5].substr(0, 1), L"b");
    // Below the page: the bound excludes the last time in view and with it the other two b's.
    ASSERT_EQ(Fetch(6, 3), (Pair{0, 2}));
    EXPECT_EQ(IdsInView(), (std::vector<std::wstring>{L"c0", L"c1", L"c2"}));

    // Inside the page, from the b in view: the included bound takes in all three.
    ASSERT_EQ(Fetch(0, 6), (Pair{0, 5}));
    ASSERT_EQ(Fetch(5, 4), (Pair{0, 3}));
    arrIds = IdsInView();
    ASSERT_EQ(arrIds.size(), 4u);
    EXPECT_EQ(std::set<std::wstring>(arrIds.begin(), arrIds.begin() + 3),
              (std::set<std::wstring>{L"b0", L"b1", L"b2"}));
    EXPECT_EQ(arrIds[3], L"c0");
}

TEST_P(RequestPagesTest, NullSubmitTimesAreNeitherCountedNorShown) {
    InsertRequests(30);
    ASSERT_TRUE(m_pDb->Exec(
        L"insert into AgentSS0_12REQUESTHISTORY (REQUEST_ID) values ('n0'), ('n1'), ('n2')"));
    MakeView(REQUEST_MODE);
    ASSERT_EQ(Fetch(0, 20), (Pair{0, 19}));
    EXPECT_EQ(P::TotalRecords(View()), 30);
    EXPECT_EQ(P::MinSubmitTime(View()).str(), OdbcTime(Time(0)));
    EXPECT_EQ(P::MaxSubmitTime(View()).str(), OdbcTime(Time(29)));
    // The rest of the list, below the page, and its end: no NULL row anywhere.
    ASSERT_EQ(Fetch(20, 20), (Pair{0, 19}));
    EXPECT_EQ(IdsInView(), Page(30, 20, 10));
    ASSERT_EQ(Fetch(10, 20), (Pair{0, 19}));
    EXPECT_EQ(IdsInView(), Page(30, 10, 20));
}

TEST_P(RequestPagesTest, RecordsCarryColumnsTimeKeyAndRequestId) {
    InsertRequests(5);
    MakeView(REQUEST_MODE);
    ASSERT_EQ(Fetch(0, 5), (Pair{0, 4}));
    CRecord* p = View().GetRecord(0);
    ASSERT_NE(p, nullptr);
    // All nine columns of the table, without the appended request id.
    EXPECT_EQ(p->m_arrColumns.GetSize(), 9);
    EXPECT_EQ(p->m_strKey.str(), Id(4));
    EXPECT_EQ(p->m_strOdbcTime.str(), OdbcTime(Time(4)));

    View().SetColFilter(L"SUBMIT_TIME, JDName");
    ASSERT_EQ(Fetch(0, 5, 1), (Pair{0, 4}));
    EXPECT_EQ(Sql(),
              L"select SUBMIT_TIME, JDName, REQUEST_ID from AgentSS0_12REQUESTHISTORY where "
              L"SUBMIT_TIME<={ts '" +
                  OdbcTime(Time(4)) + L"'} order by SUBMIT_TIME DESC");
    p = View().GetRecord(1);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->m_arrColumns.GetSize(), 2);
    CString strDisplay;
    CAbstraction::GetSystemStringTime(Time(3), strDisplay);
    EXPECT_EQ(p->m_arrColumns[0].str(), strDisplay.str());
    EXPECT_EQ(p->m_arrColumns[1].str(), L"app0");
    EXPECT_EQ(p->m_strOdbcTime.str(), OdbcTime(Time(3)));
    // The time column's value as ODBC text beside its display text; none for the name.
    ASSERT_EQ(p->m_arrOdbcTimes.GetSize(), 2);
    EXPECT_EQ(p->m_arrOdbcTimes[0].str(), OdbcTime(Time(3)));
    EXPECT_EQ(p->m_arrOdbcTimes[1].str(), L"");
    EXPECT_EQ(p->m_strKey.str(), Id(3));
}

TEST_P(RequestPagesTest, EmptyHistoryAndWrongModeFail) {
    MakeView(REQUEST_MODE);
    EXPECT_EQ(Fetch(0, 20), (Pair{1, 0}));
    EXPECT_EQ(View().GetNumOfRecordsInView(), 0);

    // The request fill serves the request mode only.
    int bKeepRunning = 1;
    View().SetMode(JOB_MODE);
    EXPECT_EQ(P::FillReqRecordList(View(), L" where", L" order by SUBMIT_TIME DESC", 0, 0,
                                   OdbcTime(kBase), 1, bKeepRunning),
              0);
    EXPECT_EQ(bKeepRunning, 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, RequestPagesTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

}  // namespace
