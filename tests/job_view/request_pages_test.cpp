// Focus: the request history paged by submit time on a real database: the one-sided statements and
// their counted skips, the bounds that include or exclude a shared submit time, NULL submit times,
// and what each request record carries (columns, time key, request id).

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

    // The near bound of a request page: on the time alone from an end of the key range, on the
    // pair (time, id) from a record in view.
    static std::wstring Bound(const wchar_t* pszOp, bool bInclusive, int nPosition, int nTotal,
                              bool bWithId) {
        const std::wstring strTime = L"{ts '" + OdbcTime(Time(nTotal - 1 - nPosition)) + L"'}";
        const std::wstring strOp = pszOp;
        const std::wstring strEqual = bInclusive ? L"=" : L"";
        if (!bWithId)
            return L" SUBMIT_TIME" + strOp + strEqual + strTime;
        return L" SUBMIT_TIME" + strOp + L"=" + strTime + L" and (SUBMIT_TIME" + strOp + strTime +
               L" or REQUEST_ID" + strOp + strEqual + L"'" + Id(nTotal - 1 - nPosition) + L"')";
    }
    static std::wstring Order(const wchar_t* pszDirection) {
        return std::wstring(L" order by SUBMIT_TIME ") + pszDirection + L", REQUEST_ID " +
               pszDirection;
    }

    ScopedTimeZone m_tz{"UTC0"};
};

TEST_P(RequestPagesTest, BelowThePageSkipsFromTheLastTimeInView) {
    InsertRequests(100);
    MakeView(REQUEST_MODE);
    ASSERT_EQ(Fetch(0, 20), (Pair{0, 19}));
    EXPECT_EQ(IdsInView(), Page(100, 0, 20));
    ASSERT_EQ(Fetch(30, 20), (Pair{0, 19}));
    EXPECT_EQ(Sql(),
              L"select *, REQUEST_ID from AgentSS0_12REQUESTHISTORY where SUBMIT_TIME<={ts '" +
                  OdbcTime(Time(80)) + L"'} and (SUBMIT_TIME<{ts '" + OdbcTime(Time(80)) +
                  L"'} or REQUEST_ID<'" + Id(80) + L"') order by SUBMIT_TIME DESC, " +
                  L"REQUEST_ID DESC limit 30");  // 10 rows dropped, then the page
    EXPECT_EQ(IdsInView(), Page(100, 30, 20));
}

// One request from a page in view on 100 requests.
struct ReqCase {
    const char* pszName;
    std::vector<std::pair<int, int>> arrSetup;
    int nTop, nCount, bForce, bRefreshOnTop;
    const wchar_t* pszOp;  // of the near bound: "<" downward, ">" upward
    bool bInclusive;
    int nBoundPosition;  // the position whose key is the bound
    bool bWithId;        // a record in view: the bound is on the pair
    const wchar_t* pszDirection;
    int nLimit;  // the rows dropped before the page and the page
    Pair pair;
};

const ReqCase kReqCases[] = {
    {"FirstPage", {}, 0, 20, 0, 1, L"<", true, 0, false, L"DESC", 20, {0, 19}},
    {"AboveApartSkipsUpward",
     {{0, 20}, {40, 20}},
     10,
     20,
     0,
     1,
     L">",
     false,
     40,
     true,
     L"ASC",
     30,
     {0, 19}},
    {"InsideThePage",
     {{0, 20}, {40, 20}},
     45,
     20,
     0,
     1,
     L"<",
     true,
     45,
     true,
     L"DESC",
     20,
     {14, 19}},
    {"SamePageForced",
     {{0, 20}, {40, 20}},
     40,
     20,
     1,
     1,
     L"<",
     true,
     40,
     true,
     L"DESC",
     20,
     {-1, -1}},
    {"AboveOverlapping",
     {{0, 20}, {40, 20}},
     30,
     20,
     0,
     1,
     L">",
     true,
     49,
     true,
     L"ASC",
     20,
     {0, 10}},
    {"BelowFarAway", {{0, 20}, {40, 20}}, 70, 10, 0, 1, L"<", false, 59, true, L"DESC", 20, {0, 9}},
    {"EndOfList", {{0, 20}, {40, 20}}, 80, 20, 0, 1, L">", true, 99, false, L"ASC", 20, {0, 19}},
    {"AboveAdjoiningTheLastPage",
     {{0, 20}, {80, 20}},
     61,
     20,
     0,
     1,
     L">",
     true,
     80,
     true,
     L"ASC",
     20,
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
                      Bound(c.pszOp, c.bInclusive, c.nBoundPosition, 100, c.bWithId) +
                      Order(c.pszDirection) + L" limit " + std::to_wstring(c.nLimit));
        EXPECT_EQ(IdsInView(), Page(100, c.nTop, c.nCount));
    }
}

// Requests that share a submit time are ordered by request id, so a bound on a record in view
// cuts that second exactly there: below, inside and above the page each land on their position.
// (A bound on the time alone left all of them out, or took all of them in.)
TEST_P(RequestPagesTest, RequestsSharingASecondEachKeepOnePosition) {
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
    using Ids = std::vector<std::wstring>;
    MakeView(REQUEST_MODE);

    ASSERT_EQ(Fetch(0, 6), (Pair{0, 5}));
    EXPECT_EQ(IdsInView(), (Ids{L"a0", L"a1", L"a2", L"a3", L"a4", L"b2"}));
    ASSERT_EQ(Fetch(6, 3), (Pair{0, 2}));  // below the page
    EXPECT_EQ(IdsInView(), (Ids{L"b1", L"b0", L"c0"}));
    ASSERT_EQ(Fetch(5, 2), (Pair{0, 1}));  // above, overlapping
    EXPECT_EQ(IdsInView(), (Ids{L"b2", L"b1"}));
    ASSERT_EQ(Fetch(6, 4), (Pair{0, 3}));  // inside the page
    EXPECT_EQ(IdsInView(), (Ids{L"b1", L"b0", L"c0", L"c1"}));
    ASSERT_EQ(Fetch(4, 2), (Pair{0, 1}));  // above and apart, ending just above the page
    EXPECT_EQ(IdsInView(), (Ids{L"a4", L"b2"}));
}

// Regression: from a page in view that held fewer records than asked (the end of the list), a
// move above it failed with (1, 0) or started a few positions off.
TEST_P(RequestPagesTest, MovesAboveAShortPageLandExactly) {
    InsertRequests(100);
    for (auto [nTop, nCount] : {std::pair{70, 20}, std::pair{75, 20}, std::pair{80, 30}}) {
        SCOPED_TRACE(nTop);
        MakeView(REQUEST_MODE);
        ASSERT_EQ(Fetch(0, 20), (Pair{0, 19}));
        ASSERT_TRUE(Fetch(85, 20).has_value());
        ASSERT_EQ(IdsInView(), Page(100, 85, 15));
        ASSERT_TRUE(Fetch(nTop, nCount).has_value());
        EXPECT_EQ(IdsInView(), Page(100, nTop, nCount));
    }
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
                  OdbcTime(Time(4)) + L"'} order by SUBMIT_TIME DESC, REQUEST_ID DESC limit 5");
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

// A reload reuses the records of the page before: nothing of a request page shows in the job
// page that follows, neither its key, its time key, nor a text where the job has NULL.
TEST_P(RequestPagesTest, ReusedRecordsCarryNothingOver) {
    InsertRequests(5);
    InsertJobs({7, 8, 9});
    MakeView(REQUEST_MODE);
    ASSERT_EQ(Fetch(0, 5), (Pair{0, 4}));
    View().SetMode(JOB_MODE);
    ASSERT_EQ(Fetch(0, 3, 1), (Pair{0, 2}));
    ASSERT_EQ(KeysInView(), (std::vector<long long>{9, 8, 7}));
    for (CRecord* p = View().GetNextRecord(1); p; p = View().GetNextRecord(0)) {
        EXPECT_EQ(p->m_strKey.str(), L"");
        EXPECT_EQ(p->m_strOdbcTime.str(), L"");
        ASSERT_EQ(p->m_arrColumns.GetSize(), 12);
        EXPECT_EQ(p->m_arrColumns[2].str(), L"");  // RequestLabel is NULL
        for (int i = 0; i < p->m_arrOdbcTimes.GetSize(); ++i)
            EXPECT_EQ(p->m_arrOdbcTimes[i].str(), L"");
    }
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
