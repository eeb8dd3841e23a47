// Focus: paging against a reference read of the same filtered list. Seeded random walks (scroll by
// one, page up and down, jumps, home, end, refresh on top, resizes) compare every page the view
// shows with the list read directly in key order: exactly, pair included, where the keys are
// contiguous or the submit times distinct; as a run of consecutive records where job numbers
// have gaps.
#include <algorithm>
#include <random>

#include "job_view/page_fixture.h"

namespace {

using histview::test::Engine;
using histview::test::LocalTime;
using histview::test::OdbcTime;
using histview::test::PageFixture;
using histview::test::Pair;
using histview::test::ScopedTimeZone;

struct Request {
    int nTop, nCount, bForce, bRefreshOnTop;
};

// The next request of a viewer scrolling a list of nTotal records with the page (nTop, nCount).
Request NextRequest(std::mt19937& rng, int nTop, int nCount, int nTotal, bool bResize) {
    auto pick = [&rng](int nLow, int nHigh) {
        return std::uniform_int_distribution<int>(nLow, nHigh)(rng);
    };
    Request r{nTop, nCount, 0, pick(0, 1)};
    switch (pick(0, 10)) {
        case 0:
            r.nTop += 1;
            break;
        case 1:
            r.nTop -= 1;
            break;
        case 2:
            r.nTop += nCount;
            break;
        case 3:
            r.nTop -= nCount;
            break;
        case 4:
            r.nTop = pick(0, nTotal);
            break;
        case 5:
            r.nTop = 0;
            break;
        case 6:
            r.nTop = nTotal;
            break;  // the end, after the clamp below
        case 7:
            r.nTop = 0;
            r.bForce = 1;
            r.bRefreshOnTop = 1;
            break;
        case 8:
            r.nTop += pick(-3 * nCount, 3 * nCount);
            break;
        case 9:
            if (bResize)
                r.nCount = pick(1, 40);
            break;
        default:
            break;  // the same page again
    }
    r.nTop = std::clamp(r.nTop, 0, std::max(0, nTotal - r.nCount));
    return r;
}

// The pair the view notifies for a request served from the page (nOldTop, nInView) of nTotal.
Pair ExpectedPair(const Request& r, int nOldTop, int nInView, int nTotal) {
    const int V = nOldTop + nInView, E = r.nTop + r.nCount, T0 = nOldTop, nTop = r.nTop;
    if (nTop == 0)
        return {0, r.nCount - 1};
    if (E == nTotal)
        return {0, r.nCount - 1};
    if (nTop == T0 && E == V)
        return {-1, -1};
    if (T0 <= nTop && nTop < V)
        return {V - nTop - 1, r.nCount - 1};
    if (nTop >= V)
        return {0, r.nCount - 1};
    if (V == nTotal && E == T0 + 1)
        return {0, r.nCount - 1};
    if (T0 < E)
        return {0, T0 - nTop};
    return {0, r.nCount - 1};
}

class PagingDifferentialTest : public PageFixture {
  protected:
    // Keys of the records in view, as texts: job numbers, or request ids.
    std::vector<std::wstring> KeysAsText(bool bJobs) {
        std::vector<std::wstring> arr;
        for (CRecord* p = View().GetNextRecord(1); p; p = View().GetNextRecord(0))
            arr.push_back(bJobs ? p->m_arrColumns[0].str() : p->m_strKey.str());
        return arr;
    }
    std::vector<std::wstring> Reference(const std::wstring& strSql) {
        std::vector<std::wstring> arr;
        for (const auto& row : m_pDb->Query(strSql))
            arr.push_back(row.at(0).value_or(L"<null>"));
        return arr;
    }

    // Walks the view over the list ref with nMoves requests. bExact: every page is ref's page at
    // the requested position and every pair follows the case table; otherwise every page is a run
    // of consecutive records of ref, nCount long unless it reaches an end of ref.
    void Walk(unsigned nSeed, const std::vector<std::wstring>& ref, bool bJobs, bool bExact,
              int nMoves) {
        SCOPED_TRACE("seed " + std::to_string(nSeed));
        std::mt19937 rng(nSeed);
        const int nTotal = static_cast<int>(ref.size());
        int nCount = std::uniform_int_distribution<int>(1, 30)(rng);
        Request r{0, nCount, 0, 1};
        int nOldTop = -1, nInView = 0, nRequestedTop = -1;
        for (int nMove = 0; nMove < nMoves; ++nMove) {
            SCOPED_TRACE("move " + std::to_string(nMove) + ": (" + std::to_string(r.nTop) + ", " +
                         std::to_string(r.nCount) + ", " + std::to_string(r.bForce) + ", " +
                         std::to_string(r.bRefreshOnTop) + ") from (" + std::to_string(nOldTop) +
                         ", " + std::to_string(nInView) + ")");
            const bool bSame = r.nTop == nRequestedTop && r.nCount == nInView && !r.bForce;
            const auto pair = Fetch(r.nTop, r.nCount, r.bForce, r.bRefreshOnTop);
            ASSERT_TRUE(pair.has_value());
            const std::vector<std::wstring> arrKeys = KeysAsText(bJobs);
            ASSERT_LE(static_cast<int>(arrKeys.size()), r.nCount) << "more than one page in view";
            if (bSame) {
                EXPECT_EQ(*pair, (Pair{0, 0}));
            } else {
                // (1, 0) is also the pair of a one-record page inside the page in view.
                ASSERT_FALSE(*pair == (Pair{1, 0}) && arrKeys.empty()) << "failed fetch";
                nRequestedTop = r.nTop;
            }
            if (bExact) {
                if (!bSame) {
                    EXPECT_EQ(*pair, ExpectedPair(r, nOldTop < 0 ? 0 : nOldTop, nInView, nTotal));
                }
                const auto first = ref.begin() + std::min(r.nTop, nTotal);
                const auto last = ref.begin() + std::min(r.nTop + r.nCount, nTotal);
                ASSERT_EQ(arrKeys, std::vector<std::wstring>(first, last));
            } else {
                ASSERT_FALSE(arrKeys.empty());
                auto it = std::find(ref.begin(), ref.end(), arrKeys.front());
                ASSERT_NE(it, ref.end());
                const auto nAt = it - ref.begin();
                ASSERT_LE(nAt + static_cast<long>(arrKeys.size()), nTotal);
                ASSERT_TRUE(std::equal(arrKeys.begin(), arrKeys.end(), it));
                const bool bAtAnEnd = nAt == 0 || nAt + static_cast<long>(arrKeys.size()) == nTotal;
                ASSERT_TRUE(static_cast<int>(arrKeys.size()) == r.nCount || bAtAnEnd)
                    << arrKeys.size() << " records from position " << nAt;
            }
            nOldTop = View().GetCurrentTopIndex();
            nInView = View().GetNumOfRecordsInView();
            // A viewer sizes its list by the total; it resizes only between exact moves.
            r = NextRequest(rng, r.nTop, r.nCount, nTotal, true);
        }
    }
};

std::wstring JobReference(const wchar_t* pszCondition) {
    std::wstring strSql = L"select JOB_NUMBER from AgentSS0_12JOBHISTORY";
    if (*pszCondition)
        strSql += std::wstring(L" where ") + pszCondition;
    return strSql + L" order by JOB_NUMBER DESC";
}

TEST_P(PagingDifferentialTest, ContiguousJobNumbersGiveTheExactPages) {
    InsertJobs(PageFixture::Range(1, 400), 3);
    struct Variant {
        void (*pSet)(JobFilter&);
        const wchar_t* pszReference;
    };
    const Variant kVariants[] = {
        {[](JobFilter&) {}, L""},
        {[](JobFilter& f) {
             f.SetJobIdAfterFilter(FILTER_ONLY);
             f.SetJobIdAfterValue(57);
         },
         L"JOB_NUMBER>57"},
        {[](JobFilter& f) {
             f.SetJobIdBeforeFilter(FILTER_ONLY);
             f.SetJobIdBeforeValue(300);
         },
         L"JOB_NUMBER<300"},
    };
    unsigned nSeed = 1;
    for (const Variant& variant : kVariants) {
        const std::vector<std::wstring> ref = Reference(JobReference(variant.pszReference));
        for (int nWalk = 0; nWalk < 3; ++nWalk) {
            MakeView();
            variant.pSet(*View().GetJobFilter());
            Walk(nSeed++, ref, true, true, 120);
            if (HasFatalFailure())
                return;
        }
    }
}

TEST_P(PagingDifferentialTest, JobNumbersWithGapsGiveRunsOfConsecutiveRecords) {
    std::mt19937 rng(77);
    std::vector<long long> arrJobs;
    long long n = 1000;
    for (int i = 0; i < 500; ++i) {
        // Mostly small gaps, now and then a wide one.
        n += std::uniform_int_distribution<int>(0, 9)(rng) == 0
                 ? std::uniform_int_distribution<int>(50, 3000)(rng)
                 : std::uniform_int_distribution<int>(1, 6)(rng);
        arrJobs.push_back(n);
    }
    InsertJobs(arrJobs, 4);
    unsigned nSeed = 100;
    for (const wchar_t* pszApp : {L"", L"app1"}) {
        const std::wstring strCondition =
            *pszApp ? std::wstring(L"JDName='") + pszApp + L"'" : std::wstring();
        const std::vector<std::wstring> ref = Reference(JobReference(strCondition.c_str()));
        for (int nWalk = 0; nWalk < 3; ++nWalk) {
            MakeView();
            if (*pszApp) {
                View().GetJobFilter()->SetAppFilter(FILTER_ONLY);
                View().GetJobFilter()->GetOnlyAppList()->append(pszApp);
            }
            Walk(nSeed++, ref, true, false, 400);
            if (HasFatalFailure())
                return;
        }
    }
}

// With exact jumps every page is the list's page at the requested position, over gaps of every
// width and under a filter whose matches cluster in a few runs of job numbers.
TEST_P(PagingDifferentialTest, ExactJumpsOverGapsAndClusteredMatchesGiveTheExactPages) {
    std::mt19937 rng(78);
    std::vector<std::wstring> arrRows;
    long long n = 1000;
    for (int i = 0; i < 600; ++i) {
        n += std::uniform_int_distribution<int>(0, 9)(rng) == 0
                 ? std::uniform_int_distribution<int>(50, 20000)(rng)
                 : std::uniform_int_distribution<int>(1, 6)(rng);
        // Runs of "hot" jobs among many others.
        const bool bHot = (i / 40) % 5 == 2;
        arrRows.push_back(L"(" + std::to_wstring(n) + L", '" + (bHot ? L"hot" : L"cold") + L"')");
    }
    ASSERT_TRUE(m_pDb->InsertRows(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values",
                                  arrRows));
    unsigned nSeed = 300;
    for (const wchar_t* pszApp : {L"", L"hot"}) {
        const std::wstring strCondition =
            *pszApp ? std::wstring(L"JDName='") + pszApp + L"'" : std::wstring();
        const std::vector<std::wstring> ref = Reference(JobReference(strCondition.c_str()));
        for (int nWalk = 0; nWalk < 3; ++nWalk) {
            MakeView();
            View().SetExactJumps(1);
            if (*pszApp) {
                View().GetJobFilter()->SetAppFilter(FILTER_ONLY);
                View().GetJobFilter()->GetOnlyAppList()->append(pszApp);
            }
            Walk(nSeed++, ref, true, true, 150);
            if (HasFatalFailure())
                return;
        }
    }
}

// Requests written in bursts (up to 60 in one second) give the exact pages too: the list is
// ordered by submit time and then by request id.
TEST_P(PagingDifferentialTest, BurstsOfRequestsGiveTheExactPages) {
    ScopedTimeZone tz("UTC0");
    std::mt19937 rng(6);
    const DWORD nBase = LocalTime(2024, 2, 1, 0, 0, 0);
    std::vector<std::wstring> arrRows;
    for (int s = 0, nId = 0; s < 12; ++s) {
        const int nInSecond = std::uniform_int_distribution<int>(1, 60)(rng);
        for (int i = 0; i < nInSecond; ++i, ++nId) {
            wchar_t szId[16];
            swprintf(szId, 16, L"b%05x", (nId * 7919) % 65536);
            arrRows.push_back(L"('" + OdbcTime(nBase + static_cast<DWORD>(s)) + L"', '" + szId +
                              L"')");
        }
    }
    ASSERT_TRUE(m_pDb->InsertRows(
        L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID) values", arrRows));
    const std::vector<std::wstring> ref = Reference(
        L"select REQUEST_ID from AgentSS0_12REQUESTHISTORY order by SUBMIT_TIME DESC, "
        L"REQUEST_ID DESC");
    unsigned nSeed = 400;
    for (int bExact : {0, 1}) {
        for (int nWalk = 0; nWalk < 2; ++nWalk) {
            MakeView(REQUEST_MODE);
            View().SetExactJumps(bExact);
            Walk(nSeed++, ref, false, true, 150);
            if (HasFatalFailure())
                return;
        }
    }
}

TEST_P(PagingDifferentialTest, DistinctSubmitTimesGiveTheExactPages) {
    ScopedTimeZone tz("UTC0");
    std::mt19937 rng(5);
    const DWORD nBase = LocalTime(2024, 1, 1, 0, 0, 0);
    DWORD nTime = nBase;
    std::vector<std::wstring> arrRows;
    for (int i = 0; i < 300; ++i) {
        nTime += static_cast<DWORD>(std::uniform_int_distribution<int>(1, 5000)(rng));
        wchar_t szId[16];
        swprintf(szId, 16, L"q%04d", i);
        arrRows.push_back(L"('" + OdbcTime(nTime) + L"', '" + szId + L"')");
    }
    for (int i = 0; i < 15; ++i)
        arrRows.push_back(L"(NULL, 'n" + std::to_wstring(i) + L"')");
    ASSERT_TRUE(m_pDb->InsertRows(
        L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID) values", arrRows));
    const DWORD nCut = nBase + 300u * 2500u / 2u;
    unsigned nSeed = 200;
    for (bool bFiltered : {false, true}) {
        std::wstring strSql =
            L"select REQUEST_ID from AgentSS0_12REQUESTHISTORY where SUBMIT_TIME IS NOT NULL";
        if (bFiltered)
            strSql += L" and SUBMIT_TIME>{ts '" + OdbcTime(nCut) + L"'}";
        const std::vector<std::wstring> ref = Reference(strSql + L" order by SUBMIT_TIME DESC");
        for (int nWalk = 0; nWalk < 3; ++nWalk) {
            MakeView(REQUEST_MODE);
            if (bFiltered) {
                View().GetReqFilter()->SetSubmitAfterFilter(FILTER_ONLY);
                View().GetReqFilter()->SetSubmitAfterValue(nCut);
            }
            Walk(nSeed++, ref, false, true, 120);
            if (HasFatalFailure())
                return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, PagingDifferentialTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

}  // namespace
