// CJobAbstraction: the planner of the request history, found by submit time.
//
// A submit time cannot be estimated by arithmetic, so every page is one statement bounded on one
// side by a key of the page in view (or the range's end), reading away from it; a page apart from
// the page in view drops a counted number of rows first. Requests are ordered by the pair
// (SUBMIT_TIME, REQUEST_ID), so a burst of requests in one second still gives each of them one
// position, and a bound on a record in view is a bound on the pair.
#include "job_view/view_impl.h"

// Every page of the request history is exact: the shared plan serves as it is.
CJobAbstraction::Impl::PagePlan CJobAbstraction::Impl::PlanRequestPage(
    const FetchRequest& request) {
    return PlanPage(request);
}

// The latest and the earliest submit time, in that order; 1 when both were read.
int CJobAbstraction::Impl::ReadRequestKeyRange(const FetchRequest& request, PagePlan& plan) {
    const DbTarget target = TargetOf(request);
    CString strDisplay;
    const int bMax = TextKey(target, L"max", strDisplay, &m_strMaxSubmitTime, 1, 0);
    const int bMin = TextKey(target, L"min", strDisplay, &m_strMinSubmitTime, 1, 0);
    plan.maxKey.strTime = m_strMaxSubmitTime;
    plan.minKey.strTime = m_strMinSubmitTime;
    return (bMax && bMin) ? 1 : 0;
}
