// CJobAbstraction: the key range of the request history, found by submit time.
//
// A submit time cannot be estimated by arithmetic, so every request page (page_plan.cpp) is one
// statement bounded on one side by a key of the page in view (or the range's end), reading away
// from it; a page apart from the page in view drops a counted number of rows first. Requests are
// ordered by the pair (SUBMIT_TIME, REQUEST_ID), so a burst of requests in one second still gives
// each of them one position, and a bound on a record in view is a bound on the pair.
#include "job_view/view_impl.h"

// The latest and the earliest submit time, in that order; 1 when both were read.
int CJobAbstraction::Impl::ReadRequestKeyRange(const FetchRequest& request,
                                               ListGeometry& geometry) {
    const DbTarget target = TargetOf(request);
    CString strDisplay;
    const int bMax = TextKey(target, L"max", strDisplay, &geometry.strMaxTime, 1, 0);
    const int bMin = TextKey(target, L"min", strDisplay, &geometry.strMinTime, 1, 0);
    return (bMax && bMin) ? 1 : 0;
}
