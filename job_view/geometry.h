// The values a page fetch hands from step to step: the list's geometry, the page in view, the
// sample of the exact jumps, the plan and the reader's result. Each is owned by one thread at a
// time and handed over whole: the fetch takes the view's geometry and sample as values, refreshes
// the geometry, plans from values alone, reads, and stores what the read found in one place
// (CJobAbstraction::Impl::ApplyPage). Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "histview/platform/strings.h"
#include "histview/view_base/CRecord.h"

namespace histview::job_view {

// A key of the page queries: a job number, or a submit time (ODBC time text) with the request id
// that orders the requests of one second. An empty id stands for every request of that second:
// the end of the key range.
struct PageKey {
    std::int64_t nNumber = -1;
    CString strTime;
    CString strId;
};

// The filtered list's extent as the last fetch (or FollowNewRecords) found it. Both histories'
// key ranges are kept; the mode of the last fetch says which one is the list's.
struct ListGeometry {
    int nTotal = 0;
    // 0 while a background count runs: nTotal is then a bound of the positions, not a count.
    int bExact = 1;
    // The mean distance between job numbers (plus one) of the last exact count, which the
    // reader's windows take while the total is a bound.
    std::int64_t nBoundGap = 1;
    int nMinJob = 0;
    int nMaxJob = 0;
    CString strMinTime;
    CString strMaxTime;
    // While a background count runs: the records FollowNewRecords found above the count's bound
    // (the reload's highest key), which the count leaves to it.
    int nFollowed = 0;
    // Requests, while a background count runs: the records of the bound's second that
    // FollowNewRecords took as counted when it first read that second (-1: it has not yet). The
    // count reads the records below that second, so this number of them completes its total.
    int nBoundSecond = -1;
};

// The page in view as the planner sees it: the index of its first record (-1 before the first
// fetch) and the key of each record, in list order.
struct PageInView {
    std::int64_t nTop = -1;
    std::vector<PageKey> arrKeys;

    std::int64_t Count() const { return static_cast<std::int64_t>(arrKeys.size()); }
    // The key of index i (-1: the last record); nNumber -1 and empty texts when there is none.
    PageKey KeyAt(std::int64_t i) const {
        if (arrKeys.empty() || i >= Count())
            return PageKey{};
        return arrKeys[static_cast<std::size_t>(i < 0 ? Count() - 1 : i)];
    }
};

// The sample of the exact jumps: the key at every nStep-th position of the filtered list, read as
// far as the jumps needed it, with what it was read for.
struct JumpSample {
    std::vector<PageKey> arrKeys;
    std::int64_t nStep = 0;
    unsigned int nMode = 0;
    int nTotal = -1;
    int bEnded = 0;  // the list's end, or it ended sooner than counted
    CString strWhere;
};

// About this many keys, with a step between two of them of at least the minimum (small lists) and
// at most the maximum (very long ones): the rest of a jump is counted by the database within one
// step.
inline constexpr std::int64_t kJumpSampleKeys = 256;
inline constexpr std::int64_t kMinJumpStep = 32;
inline constexpr std::int64_t kMaxJumpStep = 4096;

// One read of a plan: from the start key, in one direction, dropping nSkip rows and keeping at
// most nRows.
struct PageRead {
    PageKey start;
    int bAscending = 0;
    int bInclusive = 1;
    std::int64_t nSkip = 0;
    int nRows = 0;
};

// How a requested page lies to the page in view; the first that applies, in this order.
enum class Move {
    First,        // nTop 0
    End,          // the page ends the list
    WithoutView,  // no record in view to start from
    Same,         // the page in view again
    Inside,       // starts inside the page in view
    Below,        // starts below it
    Adjoining,    // ends on its first record while it ends the list
    Overlapping,  // ends inside it
    Enclosing,    // starts above it and ends below it
    Apart,        // ends above it
};

// What the planner makes of a request, the geometry and the page in view, and what the reader
// executes.
struct PagePlan {
    Move eMove = Move::First;
    int bResult = 1;   // 0: no page can be read (the fetch notifies (1, 0))
    CString strWhere;  // " where <filter> and" or " where": one more condition may follow
    PageKey minKey;    // the key range that bounds the reader's windows
    PageKey maxKey;
    int nFirst = 0;  // the notification pair
    int nLast = 0;
    int nReads = 1;  // a page that encloses the page in view is read in two parts
    // A reload's first page with the count in the background: the reader's first statement finds
    // the highest key under the filter itself (maxKey is not yet known).
    int bTopUnknown = 0;
    // Exact jumps: the reader takes the first read's start from the sample when that leaves fewer
    // rows to drop than arrReads[0] (the sample is read by statements, which a plan never runs).
    int bJump = 0;
    std::int64_t nJumpTo = 0;
    PageRead arrReads[2];
};

// What the refresh before a plan found: the geometry to plan with, the filter condition, and
// what the refresh itself did.
struct GeometryRefresh {
    ListGeometry geometry;
    CString strWhere;
    int bOk = 1;       // 0: the count, the key range or the filter failed; no page is read
    int bReload = 0;   // counted (or started the count): the jump sample starts again
    int bChanged = 0;  // nothing was in view and the recount changed the total
    int bTopUnknown = 0;
};

// The ends of the key range a read met on its way, for the geometry (-1, empty: not met).
struct PageEdges {
    std::int64_t nLowest = -1;
    std::int64_t nHighest = -1;
    CString strHighestTime;
    // The first statement found the highest job number: the total's bound follows from it.
    int bTopFound = 0;
    // The first statement found nothing under the filter: the list is empty.
    int bEmpty = 0;
};

// What the reader returns. The records are the fetch's until ApplyPage puts them into the page in
// view: the first nAbove of them (upward reads) go before it, in reverse, the rest after it.
struct PageResult {
    std::deque<CRecord*> arrRecords;
    std::size_t nAbove = 0;
    PageEdges edges;
    int nStatements = 0;  // the statements the reader ran
    int bStopped = 0;     // a stop was seen: the worker ends
    int bOk = 0;          // the page was read to its end
    // The time-stamp columns, found again when the fetch asked for it (bColumnsFound).
    int bColumnsFound = 0;
    CUIntArray arrTimestampCols;
    JumpSample sample;
};

}  // namespace histview::job_view
