// Focus: request histories written in bursts, many requests in one second. Paged down and up by
// pages, scrolled by rows and reached by jumps (with and without exact jumps), every request must
// appear exactly once, at the position that SQL counts for it: the number of requests with a later
// submit time, or the same submit time and a greater request id.
#include <map>
#include <random>

#include "job_view/page_fixture.h"

namespace {

using histview::test::Engine;
using histview::test::LocalTime;
using histview::test::OdbcTime;
using histview::test::PageFixture;
using histview::test::ScopedTimeZone;

class RequestBurstsTest : public PageFixture {
  protected:
    // nSeconds seconds, each holding nLow to nHigh requests; the ids are scrambled so that their
    // order within a second is not the order they were written in.
    void InsertBursts(unsigned nSeed, int nSeconds, int nLow, int nHigh) {
        std::mt19937 rng(nSeed);
        const DWORD nBase = LocalTime(2024, 5, 1, 8, 0, 0);
        std::vector<std::wstring> arrRows;
        unsigned nId = 0;
        for (int s = 0; s < nSeconds; ++s) {
            const int nInSecond = std::uniform_int_distribution<int>(nLow, nHigh)(rng);
            for (int i = 0; i < nInSecond; ++i, ++nId) {
                wchar_t szId[24];
                swprintf(szId, 24, L"q%08x", nId * 2654435761u);
                arrRows.push_back(L"('" + OdbcTime(nBase + static_cast<DWORD>(s) * 7u) + L"', '" +
                                  szId + L"')");
            }
        }
        ASSERT_TRUE(m_pDb->InsertRows(
            L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID) values", arrRows));
        // The position of each request, counted by the database.
        const auto rows = m_pDb->Query(
            L"select r.REQUEST_ID, (select count(*) from AgentSS0_12REQUESTHISTORY x where "
            L"x.SUBMIT_TIME>r.SUBMIT_TIME or (x.SUBMIT_TIME=r.SUBMIT_TIME and "
            L"x.REQUEST_ID>r.REQUEST_ID)) from AgentSS0_12REQUESTHISTORY r");
        m_arrAt.assign(rows.size(), L"");
        for (const auto& row : rows) {
            const std::size_t nAt = std::stoul(row.at(1).value());
            ASSERT_LT(nAt, m_arrAt.size());
            ASSERT_TRUE(m_arrAt[nAt].empty()) << "two requests at position " << nAt;
            m_arrAt[nAt] = row.at(0).value();
        }
    }
    int Total() const { return static_cast<int>(m_arrAt.size()); }

    // Fetches (nTop, nCount) and checks that the page holds the requests of those positions.
    void ExpectPage(int nTop, int nCount, int bForce = 0) {
        SCOPED_TRACE("page (" + std::to_string(nTop) + ", " + std::to_string(nCount) + ")");
        ASSERT_TRUE(Fetch(nTop, nCount, bForce).has_value());
        const std::vector<std::wstring> arrIds = IdsInView();
        const int nEnd = std::min(nTop + nCount, Total());
        ASSERT_EQ(static_cast<int>(arrIds.size()), nEnd - nTop);
        for (int p = nTop; p < nEnd; ++p)
            ASSERT_EQ(arrIds[p - nTop], m_arrAt[p]) << "position " << p;
        EXPECT_EQ(View().GetCurrentTopIndex(), nTop);
    }

    // Pages down from the top and up from the end, each page next to the last: each way shows
    // every request exactly once.
    void WalkByPages(int nCount) {
        std::vector<int> arrTops;
        for (int nTop = 0; nTop < Total(); nTop += nCount)
            arrTops.push_back(nTop);
        for (bool bDown : {true, false}) {
            SCOPED_TRACE(bDown ? "down" : "up");
            std::map<std::wstring, int> mapSeen;
            for (std::size_t i = 0; i < arrTops.size(); ++i) {
                // Upward the blocks are cut from the end, so the last one up is the short one.
                const int nTop = bDown ? arrTops[i] : std::max(0, Total() - (int(i) + 1) * nCount);
                const int nRows = bDown ? nCount : Total() - int(i) * nCount - nTop;
                ExpectPage(nTop, nRows);
                if (HasFatalFailure())
                    return;
                for (const std::wstring& strId : IdsInView())
                    ++mapSeen[strId];
            }
            ASSERT_EQ(static_cast<int>(mapSeen.size()), Total());
            for (const auto& [strId, nSeen] : mapSeen)
                ASSERT_EQ(nSeen, 1) << strId;
        }
    }

    std::vector<std::wstring> m_arrAt;  // request id by position
    ScopedTimeZone m_tz{"UTC0"};
};

TEST_P(RequestBurstsTest, BurstsOfOneToTwoHundredAMomentPagedEveryWay) {
    InsertBursts(11, 14, 1, 200);
    MakeView(REQUEST_MODE);
    WalkByPages(20);
    if (HasFatalFailure())
        return;
    // By rows: down one row at a time across several seconds, and back up.
    for (int nTop = 100; nTop < 400; ++nTop) {
        ExpectPage(nTop, 20);
        if (HasFatalFailure())
            return;
    }
    for (int nTop = 400; nTop >= 100; --nTop) {
        ExpectPage(nTop, 20);
        if (HasFatalFailure())
            return;
    }
    // Jumps of every length from wherever the last one landed, then with exact jumps.
    std::mt19937 rng(3);
    for (int bExact : {0, 1}) {
        View().SetExactJumps(bExact);
        for (int i = 0; i < 60; ++i) {
            const int nCount = std::uniform_int_distribution<int>(1, 40)(rng);
            ExpectPage(std::uniform_int_distribution<int>(0, Total() - 1)(rng), nCount);
            if (HasFatalFailure())
                return;
        }
    }
}

TEST_P(RequestBurstsTest, AllRequestsInOneSecond) {
    InsertBursts(12, 1, 300, 300);
    MakeView(REQUEST_MODE);
    WalkByPages(17);
    if (HasFatalFailure())
        return;
    std::mt19937 rng(4);
    for (int bExact : {0, 1}) {
        View().SetExactJumps(bExact);
        for (int i = 0; i < 30; ++i) {
            ExpectPage(std::uniform_int_distribution<int>(0, Total() - 1)(rng), 20);
            if (HasFatalFailure())
                return;
        }
    }
    // A page that holds the page in view and more on both sides of it.
    ExpectPage(150, 5);
    ExpectPage(140, 30);
}

// A range delete between two rows in view removes exactly the rows between them, both included,
// though each of the two shares its second with rows outside the span; the two in either order.
TEST_P(RequestBurstsTest, SpanDeleteBetweenTwoRowsTakesExactlyThem) {
    InsertBursts(13, 4, 60, 90);
    MakeView(REQUEST_MODE);
    auto RecordAt = [&](int nPosition) {
        EXPECT_TRUE(Fetch(nPosition, 1).has_value());
        CRecord* p = View().GetRecord(nPosition);
        EXPECT_NE(p, nullptr);
        return p ? std::pair{p->m_strOdbcTime, p->m_strKey} : std::pair{CString(), CString()};
    };
    const auto [strTimeA, strIdA] = RecordAt(37);
    const auto [strTimeB, strIdB] = RecordAt(150);
    ASSERT_EQ(strIdA.str(), m_arrAt[37]);
    EXPECT_EQ(View().CountRequestSpan(strTimeB, strIdB, strTimeA, strIdA), 150 - 37 + 1);
    EXPECT_EQ(View().CountRequestSpan(L"2024-05-01 08:00:00'} or {ts '", strIdA, strTimeB, strIdB),
              0)
        << "a time that is not time text";
    ASSERT_EQ(View().DeleteRequestSpan(strTimeA, strIdA, strTimeB, strIdB), 1);
    std::vector<std::wstring> arrLeft;
    for (const auto& row : m_pDb->Query(L"select REQUEST_ID from AgentSS0_12REQUESTHISTORY order "
                                        L"by SUBMIT_TIME DESC, REQUEST_ID DESC"))
        arrLeft.push_back(row.at(0).value());
    std::vector<std::wstring> arrExpected(m_arrAt.begin(), m_arrAt.begin() + 37);
    arrExpected.insert(arrExpected.end(), m_arrAt.begin() + 151, m_arrAt.end());
    EXPECT_EQ(arrLeft, arrExpected);
}

INSTANTIATE_TEST_SUITE_P(Engines, RequestBurstsTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

}  // namespace
