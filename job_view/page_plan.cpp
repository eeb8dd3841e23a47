// CJobAbstraction: the planner of both histories. The database has no row positions, so a page
// is found from the page in view and the key range; the plan says from which key, in which
// direction, how many rows to drop and how many to keep. The planner is a function of the
// request, the refreshed geometry, the page in view and the history's table: it runs no statement
// and reads no field of the view (page_reader.cpp refreshes the geometry before it and reads the
// plan after it).
//
// Every record has one position: job numbers are unique, and requests are ordered by the pair
// (SUBMIT_TIME, REQUEST_ID). A start taken from a record in view is therefore exact, and a counted
// skip from it lands exactly on the position asked for. Job numbers are whole and may be
// estimated: a start away from the page in view is taken as that many numbers down from the
// highest (unless exact jumps are asked for), which costs no counted skip. A submit time cannot be
// estimated by arithmetic: a request page apart from the page in view drops a counted number of
// rows.
#include <algorithm>
#include <cstdint>

#include "job_view/view_impl.h"

namespace {

using histview::job_view::kMinJumpStep;

// A start key computed in 64 bits: negative (or beyond int) means there is no page to read.
std::int64_t StartKeyOf(std::int64_t nKey) {
    return (nKey < 0 || nKey > INT32_MAX) ? -1 : nKey;
}

}  // namespace

CJobAbstraction::Impl::PagePlan CJobAbstraction::Impl::PlanPage(
    const FetchRequest& request, const GeometryRefresh& refreshed, const PageInView& inView,
    const histview::schema::HistoryTable& history) {
    PagePlan plan;
    const ListGeometry& geometry = refreshed.geometry;
    const bool bJob = request.nMode == JOB_MODE;
    // Whole keys (job numbers) may be estimated from the key range; keys ordered by a pair may not.
    const bool bWholeKeys = history.pszTieKey == nullptr;
    // Positions in 64 bits: nTop + nCount may pass INT_MAX for a request far beyond the end.
    const std::int64_t nTopIndex = inView.nTop;
    const std::int64_t nInView = inView.Count();
    const std::int64_t nAfterView = nTopIndex + nInView;
    const std::int64_t nTop = request.nTop;
    const std::int64_t nTotal = geometry.nTotal;
    // With nothing in view and a history that changed, the page ends at the new total.
    const std::int64_t nAfterPage = refreshed.bChanged ? nTotal : nTop + request.nCount;
    const bool bReload = refreshed.bReload;

    plan.nLast = request.nCount - 1;
    plan.strWhere = refreshed.strWhere;
    plan.bTopUnknown = refreshed.bTopUnknown;
    if (bJob) {
        plan.minKey.nNumber = geometry.nMinJob;
        plan.maxKey.nNumber = geometry.nMaxJob;
    } else {
        plan.minKey.nNumber = 0;
        plan.minKey.strTime = geometry.strMinTime;
        plan.maxKey.nNumber = 0;
        plan.maxKey.strTime = geometry.strMaxTime;
    }
    if (!refreshed.bOk) {
        plan.bResult = 0;
        return plan;
    }
    PageRead& read = plan.arrReads[0];
    read.nRows = request.nCount;
    read.start = plan.maxKey;

    // The first case that applies. Starts taken from a record in view are exact, and so are the
    // counted skips; for whole keys some of them are replaced by estimates below.
    auto FromView = [&](std::int64_t i, int bAscending, int bInclusive, std::int64_t nSkip) {
        read.start = inView.KeyAt(i);
        read.bAscending = bAscending;
        read.bInclusive = bInclusive;
        read.nSkip = nSkip;
        if (read.start.nNumber < 0)
            plan.bResult = 0;
    };
    if (nTop == 0) {
        plan.eMove = Move::First;
    } else if (nAfterPage == nTotal && (bJob || !plan.minKey.strTime.IsEmpty())) {
        // From the lowest key upward; while a background count has not yet found the lowest submit
        // time the page is found from the page in view or the top instead.
        plan.eMove = Move::End;
        read.start = plan.minKey;
        read.bAscending = 1;
    } else if (nInView == 0 || bReload) {
        // Downward from the top of the key range, all of its records included, dropping nTop.
        plan.eMove = Move::WithoutView;
        read.nSkip = nTop;
    } else if (nTop == nTopIndex && nAfterPage == nAfterView) {
        plan.eMove = Move::Same;
        FromView(0, 0, 1, 0);
        plan.nFirst = -1;
        plan.nLast = -1;
    } else if (nTopIndex <= nTop && nTop < nAfterView) {
        plan.eMove = Move::Inside;
        FromView(nTop - nTopIndex, 0, 1, 0);
        plan.nFirst = static_cast<int>(nAfterView - nTop - 1);
    } else if (nTop >= nAfterView) {
        // Just below the last record in view, dropping the records between it and nTop.
        plan.eMove = Move::Below;
        FromView(-1, 0, 0, nTop - nAfterView);
    } else if (nAfterView == nTotal && nAfterPage == nTopIndex + 1) {
        plan.eMove = Move::Adjoining;
        FromView(0, 1, 1, 0);
    } else if (nTopIndex < nAfterPage) {
        plan.nLast = static_cast<int>(nTopIndex - nTop);
        if (nAfterPage <= nAfterView) {
            // Upward from the record that becomes the new page's last, wherever the page in view
            // ends: index E - 1 - T0 holds it whatever the number of records in view.
            plan.eMove = Move::Overlapping;
            FromView(nAfterPage - 1 - nTopIndex, 1, 1, 0);
        } else {
            // The new page holds the page in view and more below it: downward from its first
            // record, and the records above it upward.
            plan.eMove = Move::Enclosing;
            FromView(0, 0, 1, 0);
            read.nRows = static_cast<int>(nAfterPage - nTopIndex);
            PageRead& above = plan.arrReads[1];
            above = read;
            above.bAscending = 1;
            above.bInclusive = 0;
            above.nRows = static_cast<int>(nTopIndex - nTop);
            plan.nReads = 2;
        }
    } else {
        // Just above the first record in view, dropping the records up to the new page's last.
        plan.eMove = Move::Apart;
        FromView(0, 1, 0, nTopIndex - nAfterPage);
    }
    const bool bFar =
        plan.eMove == Move::WithoutView || plan.eMove == Move::Below || plan.eMove == Move::Apart;

    if (nTotal == 0)
        plan.bResult = 0;
    if (request.bExactJumps) {
        // A start far from every record in view may come from the sample instead, which leaves
        // fewer rows to drop; the reader decides, since the sample is read by statements.
        if (plan.bResult && read.nSkip > kMinJumpStep && bFar) {
            plan.bJump = 1;
            plan.nJumpTo = nTop;
        }
    } else if (bWholeKeys && plan.bResult && bFar) {
        // The estimates: the job numbers taken as consecutive.
        const std::int64_t nMaxKey = geometry.nMaxJob;
        if (plan.eMove == Move::WithoutView) {
            read.start.nNumber = StartKeyOf(nMaxKey - nTop);
        } else if (plan.eMove == Move::Below) {
            // From just under the last job number in view, as many numbers on as positions.
            read.start.nNumber = StartKeyOf(read.start.nNumber - 1 - read.nSkip);
            read.bInclusive = 1;
        } else {
            read.start.nNumber = StartKeyOf(nMaxKey - nTop - request.nCount + 1);
            read.bInclusive = 1;
        }
        read.nSkip = 0;
        if (read.start.nNumber < 0)
            plan.bResult = 0;
    }
    return plan;
}
