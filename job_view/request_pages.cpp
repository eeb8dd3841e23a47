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

int CJobAbstraction::Impl::GetReqWhereClause(int nTop, int nCount, CString& strWhere,
                                             CString& strOrder, int& bAscending, int& nFirst,
                                             int& nLast, int& nSkip, CString& strMinTime,
                                             CString& strMaxTime, CString& strStartTime,
                                             int& bInclusive) {
    const PagePlan plan = PlanRequestPage(CallerRequest(nTop, nCount, m_bRefreshOnTop));
    const PageRead& read =
        DesignStepOutputs(REQUEST_MODE, plan, strWhere, strOrder, bAscending, nFirst, nLast);
    nSkip = static_cast<int>(read.nSkip);
    strMinTime = plan.minKey.strTime;
    strMaxTime = plan.maxKey.strTime;
    strStartTime = read.start.strTime;
    bInclusive = read.bInclusive;
    return plan.bResult;
}

// The design's form of a read: a start time without a request id, so every request of that second
// lies on the included side of the bound.
int CJobAbstraction::Impl::FillReqRecordList(const CString& strWhere, const CString& /*strOrder*/,
                                             int nSkip, int bAscending, const CString& strStartTime,
                                             int bInclusive, int& bKeepRunning) {
    PagePlan plan;
    plan.strWhere = strWhere;
    PageRead& read = plan.arrReads[0];
    read.start.nNumber = 0;
    read.start.strTime = strStartTime;
    read.bAscending = bAscending;
    read.bInclusive = bInclusive;
    read.nSkip = nSkip;
    return FillFromPlan(REQUEST_MODE, plan, bKeepRunning);
}
