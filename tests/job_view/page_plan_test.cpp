// Focus: the planner as a function of values (request, refreshed geometry, page in view): no view,
// no connection. What it leaves to the steps around it: a refresh that failed or found an empty
// list reads nothing, a recount that changed the history ends the page at the new total, and an
// exact jump far from the page in view is handed to the reader, which alone may run the sample's
// statements; without exact jumps the job numbers are estimated instead.
#include <gtest/gtest.h>

#include <tuple>

#include "support/probe.h"

namespace {

using P = CJobAbstractionProbe;

// A job history of 1000 numbers (position p holds job 1000 - p).
struct PlanCase {
    const char* pszName;
    int bRefreshOk, nTotal, bChanged;
    int nViewTop, nInView;  // the page in view: nInView records from position nViewTop
    int nTop, nCount, bExactJumps;
    // The plan
    int bResult;
    P::Move eMove;
    int nStart, bAscending, bInclusive, nSkip, bJump;
};

const PlanCase kCases[] = {
    {"FailedRefreshReadsNothing", 0, 1000, 0, 40, 20, 60, 20, 0, 0, P::Move::Below, 0, 0, 0, 0, 0},
    {"EmptyListReadsNothing", 1, 0, 0, 40, 20, 60, 20, 0, 0, P::Move::Below, 0, 0, 0, 0, 0},
    {"ChangedHistoryEndsAtTheNewTotal", 1, 1000, 1, 40, 0, 990, 20, 0, 1, P::Move::End, 1, 1, 1, 0,
     0},
    {"FarBelowIsEstimated", 1, 1000, 0, 40, 20, 500, 20, 0, 1, P::Move::Below, 500, 0, 1, 0, 0},
    {"FarBelowJumpIsTheReaders", 1, 1000, 0, 40, 20, 500, 20, 1, 1, P::Move::Below, 941, 0, 0, 440,
     1},
    {"NearBelowIsCountedNotJumped", 1, 1000, 0, 40, 20, 70, 20, 1, 1, P::Move::Below, 941, 0, 0, 10,
     0},
    {"FarAboveIsEstimated", 1, 1000, 0, 400, 20, 100, 20, 0, 1, P::Move::Apart, 881, 1, 1, 0, 0},
    {"WithoutViewJumpIsTheReaders", 1, 1000, 0, 40, 0, 300, 20, 1, 1, P::Move::WithoutView, 1000, 0,
     1, 300, 1},
};

class PagePlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PagePlanTest, PlansFromValuesAlone) {
    const PlanCase& c = GetParam();
    P::Request request;
    request.nMode = JOB_MODE;
    request.nTop = c.nTop;
    request.nCount = c.nCount;
    request.bExactJumps = c.bExactJumps;
    P::Refresh refreshed;
    refreshed.bOk = c.bRefreshOk;
    refreshed.bChanged = c.bChanged;
    refreshed.strWhere = L" where";
    refreshed.geometry.nTotal = c.nTotal;
    refreshed.geometry.nMinJob = 1;
    refreshed.geometry.nMaxJob = 1000;
    P::InView inView;
    inView.nTop = c.nViewTop;
    for (int i = 0; i < c.nInView; ++i) {
        histview::job_view::PageKey key;
        key.nNumber = 1000 - (c.nViewTop + i);
        inView.arrKeys.push_back(key);
    }
    const P::Plan plan = P::PlanFromValues(request, refreshed, inView);
    EXPECT_EQ(plan.bResult, c.bResult);
    if (!c.bResult)
        return;
    const auto& read = plan.arrReads[0];
    EXPECT_EQ(plan.eMove, c.eMove);
    EXPECT_EQ(
        std::make_tuple(read.start.nNumber, read.bAscending, read.bInclusive, read.nSkip),
        std::make_tuple(std::int64_t{c.nStart}, c.bAscending, c.bInclusive, std::int64_t{c.nSkip}));
    EXPECT_EQ(plan.bJump, c.bJump);
    if (c.bJump) {
        EXPECT_EQ(plan.nJumpTo, c.nTop);
    }
    EXPECT_EQ(plan.strWhere.str(), L" where");
}

std::string CaseName(const ::testing::TestParamInfo<PlanCase>& param) {
    return param.param.pszName;
}

INSTANTIATE_TEST_SUITE_P(Cases, PagePlanTest, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
