// CJobAbstraction: the page fetch that both histories share, in four steps that hand values to
// each other. The refresh takes the view's geometry as a value and brings it up to date (the
// arrived background count; for a reload or an empty page in view the count and key range, or the
// start of a count in the background). The planner (page_plan.cpp) turns the request, that
// geometry and the page in view into a plan: the filter condition, the key range and one or two
// reads, each a start key, a direction, rows to drop and rows to keep. The one reader here
// executes any plan, parameterised by the mode's table, key column and the column that orders
// records of one key value, and returns what it read and met as a value; ApplyPage is the one
// place that value reaches the view.
//
// Every record has one position: job numbers are unique, and requests are ordered by the pair
// (SUBMIT_TIME, REQUEST_ID). A start taken from a record in view is therefore exact, and a counted
// skip from it lands exactly on the position asked for.
#include <algorithm>
#include <cstdint>
#include <string>

#include "histview/job_view/HistorySchema.h"
#include "job_view/view_impl.h"

namespace {

using histview::schema::HistoryTable;

const HistoryTable& TableOfMode(unsigned int nMode) {
    return nMode == JOB_MODE ? histview::schema::kJobHistory : histview::schema::kRequestHistory;
}

bool HasTimestamp(const CUIntArray& arrColumns, UINT nColumn) {
    return std::find(arrColumns.begin(), arrColumns.end(), nColumn) != arrColumns.end();
}

// The integer value of a field: leading blanks and one sign, then digits up to the first other
// character; no digits give 0. Values beyond the int range are clamped rather than wrapped.
int FieldAsInt(const CString& strText) {
    const std::wstring& s = strText.str();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == L' ' || s[i] == L'\t'))
        ++i;
    bool bNegative = false;
    if (i < s.size() && (s[i] == L'+' || s[i] == L'-')) {
        bNegative = s[i] == L'-';
        ++i;
    }
    std::int64_t nValue = 0;
    for (; i < s.size() && s[i] >= L'0' && s[i] <= L'9'; ++i) {
        nValue = nValue * 10 + (s[i] - L'0');
        if (nValue > INT32_MAX + std::int64_t{1})
            nValue = INT32_MAX + std::int64_t{1};
    }
    if (bNegative)
        nValue = -nValue;
    return static_cast<int>(std::clamp<std::int64_t>(nValue, INT32_MIN, INT32_MAX));
}

using histview::job_view::kJumpSampleKeys;
using histview::job_view::kMaxJumpStep;
using histview::job_view::kMinJumpStep;

// The key of a record of the history nMode; nNumber -1 when it has none.
histview::job_view::PageKey KeyOfRecord(const CRecord* pRecord, unsigned int nMode) {
    histview::job_view::PageKey key;
    if (pRecord == nullptr)
        return key;
    if (nMode == JOB_MODE) {
        if (!pRecord->m_arrColumns.IsEmpty())
            key.nNumber = FieldAsInt(pRecord->m_arrColumns.GetAt(0));
    } else {
        key.nNumber = 0;
        key.strTime = pRecord->m_strOdbcTime;
        key.strId = pRecord->m_strKey;
    }
    return key;
}

}  // namespace

// " where <clause> and" after a build that gave a clause, " where" otherwise: the text always ends
// where one more condition can follow.
CString CJobAbstraction::Impl::PageWhereText(int bBuilt) const {
    CString strWhere;
    if (bBuilt && !m_strFilterClause.IsEmpty()) {
        strWhere = L" where ";
        strWhere += m_strFilterClause;
        strWhere += L" and";
    } else {
        strWhere = L" where";
    }
    return strWhere;
}

CJobAbstraction::Impl::PageKey CJobAbstraction::Impl::KeyInView(unsigned int nMode,
                                                                std::int64_t i) const {
    const CRecord* pRecord = nullptr;
    if (i < 0) {
        pRecord = m_view.m_recordList.IsEmpty() ? nullptr : m_view.m_recordList.GetTail();
    } else if (i <= INT32_MAX) {
        POSITION pos = m_view.m_recordList.FindIndex(static_cast<int>(i));
        pRecord = pos ? m_view.m_recordList.GetAt(pos) : nullptr;
    }
    return KeyOfRecord(pRecord, nMode);
}

CJobAbstraction::Impl::PageInView CJobAbstraction::Impl::ViewNow(unsigned int nMode) const {
    PageInView inView;
    inView.nTop = m_nTopIndex.load();
    inView.arrKeys.reserve(static_cast<std::size_t>(m_view.m_recordList.GetCount()));
    for (POSITION pos = m_view.m_recordList.GetHeadPosition(); pos != nullptr;)
        inView.arrKeys.push_back(KeyOfRecord(m_view.m_recordList.GetNext(pos), nMode));
    return inView;
}

CString CJobAbstraction::Impl::OrderText(unsigned int nMode, int bAscending) {
    const HistoryTable& table = TableOfMode(nMode);
    const wchar_t* pszDirection = bAscending ? L" ASC" : L" DESC";
    CString strOrder(L" order by ");
    strOrder += table.pszKey;
    if (table.pszTieKey == nullptr) {
        strOrder += pszDirection;
    } else {
        strOrder += pszDirection;
        strOrder += L", ";
        strOrder += table.pszTieKey;
        strOrder += pszDirection;
    }
    return strOrder;
}

// Job numbers: " JOB_NUMBER<=n" downward, " JOB_NUMBER>=n" upward, the number already the included
// end. Requests: " SUBMIT_TIME<={ts 't'}" for a start without request id (every request of that
// second), and for a record's pair the bound on the time together with the order of the ids
// within that second: " SUBMIT_TIME<={ts 't'} and (SUBMIT_TIME<{ts 't'} or REQUEST_ID<='id')",
// or with "<" for an excluded start, and the mirror images upward. The time bound alone leads, so
// that an index on the pair serves the statement as a range on its first column.
CString CJobAbstraction::Impl::NearBound(unsigned int nMode, const PageRead& read,
                                         std::int64_t nNumber) const {
    const HistoryTable& table = TableOfMode(nMode);
    const wchar_t* pszOp = read.bAscending ? L">" : L"<";
    CString strBound;
    // Appended, not formatted: the id is a value of the history, copied whole whatever it holds.
    const std::wstring strKey = table.pszKey;
    if (nMode == JOB_MODE)
        return CString(L" " + strKey + pszOp + L"=" + std::to_wstring(nNumber));
    const wchar_t* pszEqual = read.bInclusive ? L"=" : L"";
    const std::wstring strTime = L"{ts '" + read.start.strTime.str() + L"'}";
    if (read.start.strId.IsEmpty())
        return CString(L" " + strKey + pszOp + pszEqual + strTime);
    strBound = L" " + strKey + pszOp + L"=" + strTime + L" and (" + strKey + pszOp + strTime +
               L" or " + table.pszTieKey + pszOp + pszEqual + L"'" +
               QuoteText(read.start.strId, nMode).str() + L"')";
    return strBound;
}

void CJobAbstraction::Impl::FetchPage(const FetchRequest& request, int& nFirst, int& nLast,
                                      int& bKeepRunning) {
    // The planner reads the keys of the old page, so they are taken before the page goes.
    const PageInView inView = ViewNow(request.nMode);
    const GeometryRefresh refreshed = RefreshGeometry(request, inView);
    const PagePlan plan = PlanPage(request, refreshed, inView, TableOfMode(request.nMode));
    m_view.EmptyRecordList();
    // The sample is the fetch's until ApplyPage hands it back; a reload starts it again, whether
    // or not its page is read.
    JumpSample sample = refreshed.bReload ? JumpSample{} : std::move(m_jumpSample);
    PageResult result;
    const bool bRead = plan.bResult && (request.nMode == JOB_MODE || request.nMode == REQUEST_MODE);
    if (bRead)
        result = ReadPage(request, plan, refreshed.geometry, std::move(sample),
                          m_bColumnsPending || request.bColumnsChanged);
    else
        result.sample = std::move(sample);
    if (result.bStopped)
        bKeepRunning = 0;
    const int bOk = ApplyPage(refreshed.geometry, request.bColumnsChanged, std::move(result));
    nFirst = plan.nFirst;
    nLast = plan.nLast;
    if (!bRead || !bOk) {
        nFirst = 1;
        nLast = 0;
    }
}

CJobAbstraction::Impl::GeometryRefresh CJobAbstraction::Impl::RefreshGeometry(
    const FetchRequest& request, const PageInView& inView) {
    GeometryRefresh refreshed;
    ListGeometry& geometry = refreshed.geometry;
    geometry = m_geometry;
    // Only a total that is a bound waits for a count.
    if (!geometry.bExact)
        TakeBackgroundCount(geometry);
    const bool bJob = request.nMode == JOB_MODE;
    const int bBuilt = ConstructFetchFilter(request);
    if (!bBuilt) {
        refreshed.bOk = 0;  // a filter holding a refused value reads no page at all
        return refreshed;
    }
    refreshed.strWhere = PageWhereText(bBuilt);
    const DbTarget target = TargetOf(request);
    refreshed.bReload = inView.nTop < 0 || (request.bRefreshOnTop && request.nTop == 0);
    if (refreshed.bReload) {
        // The first fetch, or the first page asked with a refresh: count and read the key range,
        // or read the range alone and leave the count to a thread of its own.
        if (StartBackgroundCount(request, refreshed.strWhere, geometry, refreshed.bTopUnknown))
            return refreshed;
        // A count that fails leaves the last total standing: stored as 0 it would read as a
        // history that changed on the next recount, and turn that page into the last one.
        const int nCounted = CountRecords(target, 1, 0);
        if (nCounted < 0) {
            refreshed.bOk = 0;
            return refreshed;
        }
        geometry.nTotal = nCounted;
        NoteExactTotal(nCounted);
        if (nCounted > 0)
            refreshed.bOk =
                bJob ? ReadJobKeyRange(request, geometry) : ReadRequestKeyRange(request, geometry);
    } else if (inView.Count() == 0) {
        // Nothing in view to start from: recount, and when the history changed, read its ends.
        const int nCounted = CountRecords(target, 1, 0);
        if (nCounted < 0) {
            refreshed.bOk = 0;
            return refreshed;
        }
        if (nCounted != geometry.nTotal) {
            geometry.nTotal = nCounted;
            refreshed.bChanged = 1;
            refreshed.bOk = nCounted > 0 && (bJob ? ReadJobKeyRange(request, geometry)
                                                  : ReadRequestKeyRange(request, geometry));
        }
    }
    return refreshed;
}

void CJobAbstraction::Impl::StoreGeometry(const ListGeometry& geometry) {
    m_geometry = geometry;
}

int CJobAbstraction::Impl::ApplyPage(const ListGeometry& refreshed, int bColumnsChanged,
                                     PageResult result) {
    ListGeometry geometry = refreshed;
    const histview::job_view::PageEdges& edges = result.edges;
    if (edges.nLowest >= 0)
        geometry.nMinJob = static_cast<int>(edges.nLowest);
    if (edges.nHighest >= 0)
        geometry.nMaxJob = static_cast<int>(edges.nHighest);
    // Job numbers are whole: no more records than numbers up to the highest.
    if (edges.bTopFound)
        geometry.nTotal = static_cast<int>(std::min<std::int64_t>(edges.nHighest + 1, INT32_MAX));
    if (!edges.strHighestTime.IsEmpty())
        geometry.strMaxTime = edges.strHighestTime;
    if (edges.bEmpty) {
        EndCountWithoutRecords();
        geometry.nTotal = 0;
        geometry.bExact = 1;
    }
    BoundPendingCount(geometry);
    StoreGeometry(geometry);
    m_jumpSample = std::move(result.sample);
    m_nReadStatements = result.nStatements;
    // A column change that a failed fetch did not consume stays pending for the next one.
    if (result.bColumnsFound) {
        m_arrTimestampCols = std::move(result.arrTimestampCols);
        m_bColumnsPending = 0;
    } else {
        m_bColumnsPending |= bColumnsChanged;
    }
    // Upward reads arrived in the reading direction and go before the page, downward ones after.
    for (std::size_t i = result.nAbove; i > 0; --i)
        m_view.m_recordList.AddHead(result.arrRecords[i - 1]);
    for (std::size_t i = result.nAbove; i < result.arrRecords.size(); ++i)
        m_view.m_recordList.AddTail(result.arrRecords[i]);
    result.arrRecords.clear();
    return result.bOk;
}

int CJobAbstraction::Impl::JumpStart(const FetchRequest& request, const PagePlan& plan, int nTotal,
                                     std::int64_t nPosition, JumpSample& sample, PageRead& read) {
    if (!ExtendJumpSample(request, plan, nTotal, nPosition, sample))
        return 0;
    const auto nIndex = static_cast<std::size_t>(std::min<std::int64_t>(
        nPosition / sample.nStep, static_cast<std::int64_t>(sample.arrKeys.size()) - 1));
    read = PageRead{};
    read.start = sample.arrKeys[nIndex];
    read.bAscending = 0;
    read.bInclusive = 1;
    read.nRows = request.nCount;
    // The rest of the way the database counts, in one statement, rather than the rows crossing
    // the connection to be dropped.
    const std::int64_t nRest = nPosition - static_cast<std::int64_t>(nIndex) * sample.nStep;
    PageKey key;
    if (nRest > 0 && KeyAtOffset(request, plan, read.start, nRest, key))
        read.start = key;
    else
        read.nSkip = nRest;
    return 1;
}

// The key nOffset positions below the key from (which counts as position 0), under the filter;
// 0 when there is none or the statement failed.
int CJobAbstraction::Impl::KeyAtOffset(const FetchRequest& request, const PagePlan& plan,
                                       const PageKey& from, std::int64_t nOffset, PageKey& key) {
    const HistoryTable& table = TableOfMode(request.nMode);
    CString strSql(L"select ");
    strSql += table.pszKey;
    if (table.pszTieKey != nullptr) {
        strSql += L", ";
        strSql += table.pszTieKey;
    }
    PageRead down;
    down.start = from;
    strSql += L" from ";
    strSql += table.pszName;
    strSql += plan.strWhere;
    strSql += NearBound(request.nMode, down, from.nNumber);
    strSql += OrderText(request.nMode, 0);
    strSql += L" limit 1 offset " + std::to_wstring(nOffset);
    m_strSql = strSql;
    CString strText;
    CString strOdbcText;
    const bool bJob = request.nMode == JOB_MODE;
    int bRead = m_view.ExecuteSql(request.Env(), request.Dbc(), request.Stmt(), m_strSql) &&
                m_view.GetSqlRecord(request.Stmt()) &&
                m_view.GetSqlColData(request.Stmt(), 1, strText, strOdbcText, bJob ? 0 : 1);
    key = PageKey{};
    if (bRead && bJob) {
        key.nNumber = FieldAsInt(strText);
    } else if (bRead) {
        key.nNumber = 0;
        key.strTime = strOdbcText;
        bRead = m_view.GetSqlColData(request.Stmt(), 2, key.strId, strOdbcText, 0);
    }
    return bRead && (!bJob || key.nNumber >= 0) && (bJob || !key.strTime.IsEmpty()) ? 1 : 0;
}

// The keys at positions 0, k, 2k, ... of the filtered list, each k positions below the last, the
// database stepping over the positions between: only the sample crosses the connection. The sample
// is read as far as the jumps need it, so the first jump costs a pass over the positions above it,
// and a later one only the stretch beyond what was read before; it starts again after a reload, a
// changed total, another filter or another mode. 1 when the sample reaches the key at or above
// nPosition.
int CJobAbstraction::Impl::ExtendJumpSample(const FetchRequest& request, const PagePlan& plan,
                                            int nTotal, std::int64_t nPosition,
                                            JumpSample& sample) {
    if (sample.nMode != request.nMode || sample.nTotal != nTotal ||
        sample.strWhere != plan.strWhere || sample.arrKeys.empty()) {
        sample = JumpSample{};
        sample.nStep =
            std::clamp<std::int64_t>(nTotal / kJumpSampleKeys + 1, kMinJumpStep, kMaxJumpStep);
        PageKey key;
        if (!KeyAtOffset(request, plan, plan.maxKey, 0, key))
            return 0;
        sample.arrKeys.push_back(key);
        sample.nMode = request.nMode;
        sample.nTotal = nTotal;
        sample.strWhere = plan.strWhere;
    }
    const std::int64_t nIndex = nPosition / sample.nStep;
    while (!sample.bEnded && static_cast<std::int64_t>(sample.arrKeys.size()) <= nIndex) {
        if (m_hStopEvent.IsSignalled())
            return 0;
        PageKey key;
        if (static_cast<std::int64_t>(sample.arrKeys.size()) * sample.nStep >= nTotal ||
            !KeyAtOffset(request, plan, sample.arrKeys.back(), sample.nStep, key)) {
            sample.bEnded = 1;  // the list's end, or it ended sooner than counted
            break;
        }
        sample.arrKeys.push_back(key);
    }
    return 1;
}

CJobAbstraction::Impl::PageResult CJobAbstraction::Impl::ReadPage(const FetchRequest& request,
                                                                  const PagePlan& plan,
                                                                  const ListGeometry& geometry,
                                                                  JumpSample sample,
                                                                  int bFindColumns) {
    PageResult result;
    result.sample = std::move(sample);
    result.arrTimestampCols = m_arrTimestampCols;
    int bColumnsPending = bFindColumns;
    PagePlan exact = plan;
    if (plan.bJump) {
        PageRead& read = exact.arrReads[0];
        PageRead jump;
        if (JumpStart(request, plan, geometry.nTotal, plan.nJumpTo, result.sample, jump) &&
            jump.nSkip < read.nSkip)
            read = jump;
    }
    result.bOk = 1;
    for (int i = 0; i < exact.nReads && result.bOk; ++i)
        ReadPart(request, exact, exact.arrReads[i], geometry, bColumnsPending, result);
    result.bColumnsFound = bFindColumns && !bColumnsPending;
    return result;
}

CRecord* CJobAbstraction::Impl::ReadRow(SQLHSTMT hStmt, SQLSMALLINT nColumns, unsigned int nMode,
                                        const CUIntArray& arrTimestampCols) {
    // The request pages append the request id as the last column: the record's key.
    const bool bKeyColumn = nMode != JOB_MODE;
    const SQLSMALLINT nShown = bKeyColumn ? static_cast<SQLSMALLINT>(nColumns - 1) : nColumns;
    // A record of an earlier page, when there is one: its texts are written in place.
    CRecord* pRecord = m_view.NewRecord();
    pRecord->m_arrColumns.SetSize(nShown);
    pRecord->m_arrOdbcTimes.SetSize(nShown);
    for (SQLSMALLINT nCol = 1; nCol <= nShown; ++nCol) {
        CString& strOdbcText = pRecord->m_arrOdbcTimes[nCol - 1];
        if (!m_view.GetSqlColData(hStmt, static_cast<SQLUSMALLINT>(nCol),
                                  pRecord->m_arrColumns[nCol - 1], strOdbcText,
                                  HasTimestamp(arrTimestampCols, static_cast<UINT>(nCol)))) {
            m_view.RecycleRecord(pRecord);
            return nullptr;
        }
        if (bKeyColumn && nCol == 1)
            pRecord->m_strOdbcTime = strOdbcText;
    }
    if (bKeyColumn) {
        CString strOdbcText;
        if (!m_view.GetSqlColData(hStmt, static_cast<SQLUSMALLINT>(nColumns), pRecord->m_strKey,
                                  strOdbcText, 0)) {
            m_view.RecycleRecord(pRecord);
            return nullptr;
        }
    }
    return pRecord;
}

int CJobAbstraction::Impl::NextExistingKey(const FetchRequest& request, const CString& strWhere,
                                           int bAscending, std::int64_t nFrom, std::int64_t& nKey,
                                           int& nStatements) {
    ++nStatements;
    const CString strFrom = TableOfMode(request.nMode).pszKey +
                            std::wstring(bAscending ? L">=" : L"<=") + std::to_wstring(nFrom);
    PageKey key;
    if (!EdgeKey(request, strWhere, bAscending, key, strFrom))
        return 0;
    nKey = key.nNumber;
    return 1;
}

// "select KEY from TABLE<where> <bound> order by ... limit 1" in index order, not min() or max():
// under a filter on other columns an engine may compute the aggregate over the whole range (SQLite
// does), where the ordered read stops at the first match. Without a bound, "KEY IS NOT NULL":
// records without a key have no place in the list and are never its end.
CString CJobAbstraction::Impl::EdgeKeyStatement(unsigned int nMode, const CString& strWhere,
                                                int bAscending, const CString& strBound) {
    const HistoryTable& table = TableOfMode(nMode);
    CString strSql(L"select ");
    strSql += table.pszKey;
    strSql += L" from ";
    strSql += table.pszName;
    strSql += strWhere;
    strSql += L" ";
    if (strBound.IsEmpty()) {
        strSql += table.pszKey;
        strSql += L" IS NOT NULL";
    } else {
        strSql += strBound;
    }
    strSql += OrderText(nMode, bAscending);
    strSql += L" limit 1";
    return strSql;
}

// The key column of the one row of an edge-key statement: a job number, or a submit time as ODBC
// time text. Neither read touches the buffers bound for the worker's pages, so any thread may
// read its own statement with it.
int CJobAbstraction::Impl::ReadEdgeKey(SQLHSTMT hStmt, unsigned int nMode, PageKey& key) {
    key = PageKey{};
    if (nMode == JOB_MODE) {
        int nKey = -1;
        if (!m_view.GetSqlResult(hStmt, nKey) || nKey < 0)
            return 0;
        key.nNumber = nKey;
        return 1;
    }
    CString strDisplay;
    if (!m_view.GetSqlResult(hStmt, strDisplay, key.strTime, 1) || key.strTime.IsEmpty())
        return 0;
    key.nNumber = 0;
    return 1;
}

int CJobAbstraction::Impl::EdgeKey(const FetchRequest& request, const CString& strWhere,
                                   int bAscending, PageKey& key, const CString& strBound) {
    m_strSql = EdgeKeyStatement(request.nMode, strWhere, bAscending, strBound);
    return m_view.ExecuteSql(request.Env(), request.Dbc(), request.Stmt(), m_strSql) &&
                   ReadEdgeKey(request.Stmt(), request.nMode, key)
               ? 1
               : 0;
}

// One read of a plan. Job numbers are read in windows of about one page each, bounded on both
// sides; after an empty window one indexed lookup finds the next existing job number under the
// filter ("select JOB_NUMBER ... order by JOB_NUMBER DESC limit 1"), so a gap costs two
// statements whatever its width. A request read is one statement
// bounded on the near side only.
void CJobAbstraction::Impl::ReadPart(const FetchRequest& request, const PagePlan& plan,
                                     const PageRead& part, const ListGeometry& geometry,
                                     int& bColumnsPending, PageResult& result) {
    const HistoryTable& table = TableOfMode(request.nMode);
    const bool bWindows = request.nMode == JOB_MODE;
    const int bAscending = part.bAscending;

    CString strBase = L"select ";
    strBase += request.strColFilter.IsEmpty() ? CString(L"*") : request.strColFilter;
    if (table.pszTieKey != nullptr) {
        strBase += L", ";
        strBase += table.pszTieKey;
    }
    strBase += L" from ";
    strBase += table.pszName;
    strBase += plan.strWhere;
    const CString strOrder = OrderText(request.nMode, bAscending);

    // A reload's first page whose highest key is not read before it (a count in the background):
    // the first statement finds that key itself, and its first row says what it is. Job numbers
    // read a first window anchored on the highest number under the filter by a subquery, as wide
    // as a page at the mean distance between numbers of the last exact count (one page of numbers
    // without one); the window always holds the highest record, and further windows go on from
    // there. Requests read from the newest one on, as from the top of a known range.
    bool bTopUnknown = plan.bTopUnknown && &part == &plan.arrReads[0];
    // The total the windows go by; the first statement of an unknown top bounds it anew.
    std::int64_t nTotal = geometry.nTotal;
    const std::int64_t nMin = plan.minKey.nNumber;
    std::int64_t nMax = plan.maxKey.nNumber;
    // The mean distance between job numbers, plus one, times the page size (or the rows to drop
    // and keep, when more). In 64 bits, and no wider than the key range: a few records spread over
    // a range near 2^31 would overflow it. While a background count runs the total is a bound,
    // which makes the mean distance 1: the distance of the last exact count stands in for it.
    const std::int64_t nGap =
        std::max<std::int64_t>((nMax - nMin) / std::max<std::int64_t>(nTotal, 1) + 1,
                               geometry.bExact ? 1 : geometry.nBoundGap);
    const std::int64_t nRowsWanted =
        std::max<std::int64_t>(request.nCount, part.nSkip + part.nRows);
    std::int64_t nWindow =
        std::clamp<std::int64_t>(nGap * nRowsWanted, 1, std::max<std::int64_t>(nMax - nMin + 1, 1));
    if (bTopUnknown)
        nWindow =
            std::max<std::int64_t>((geometry.bExact ? 1 : geometry.nBoundGap) * nRowsWanted, 1);
    // Job numbers are whole: an excluded start is the included start next to it.
    std::int64_t nCursor = part.start.nNumber;
    if (bWindows && !part.bInclusive)
        nCursor += bAscending ? 1 : -1;
    // A read that starts at an end of the key range refreshes that end from what it finds, so the
    // range follows records that were deleted since it was read.
    const bool bFromEdge =
        bWindows && (bTopUnknown || (part.bInclusive && nCursor == (bAscending ? nMin : nMax)));

    const SQLHSTMT hStmt = request.Stmt();
    std::int64_t nSkip = part.nSkip;
    std::int64_t nRowsSeen = 0;
    int nKept = 0;
    bool bDone = false;
    bool bOk = true;
    bool bFirstWindow = true;
    while (!bDone && bOk) {
        if (m_hStopEvent.IsSignalled()) {
            result.bStopped = 1;
            bOk = false;
            break;
        }
        CString strCondition;
        std::int64_t nFar = 0;
        if (bTopUnknown) {
            const CString strTop = L"(" + EdgeKeyStatement(request.nMode, plan.strWhere, 0) + L")";
            // One between, not two comparisons: MariaDB reads a range only for the between (the
            // two comparisons scanned the whole index), and PostgreSQL plans it as two bounds.
            // The subquery holds the filter clause: appended whole, never formatted.
            strCondition = L" ";
            strCondition += table.pszKey;
            if (bWindows)
                strCondition +=
                    L" between " + strTop + L"-" + std::to_wstring(nWindow - 1) + L" and " + strTop;
            else
                strCondition += L" IS NOT NULL";
            bDone = !bWindows;
        } else if (bWindows) {
            strCondition = NearBound(request.nMode, part, nCursor);
            if (bAscending) {
                nFar = nCursor + nWindow;
                if (nFar > nMax) {
                    nFar = nMax + 1;
                    bDone = true;
                }
            } else {
                nFar = nCursor - nWindow;
                if (nFar < nMin) {
                    nFar = nMin - 1;
                    bDone = true;
                }
            }
            const wchar_t* pszFarOp = bAscending ? L"<" : L">";
            strCondition += L" and ";
            strCondition += table.pszKey;
            strCondition += pszFarOp;
            strCondition += std::to_wstring(nFar);
        } else {
            strCondition = NearBound(request.nMode, part, nCursor);
            bDone = true;  // one statement, to the end of the list
        }
        m_strSql = strBase + strCondition + strOrder;
        // The rows still to drop and what the page still lacks, as a limit in the text: a driver
        // may produce a one-sided or wide window's whole result up front, and one that fetches
        // from a cursor asks for its own block size (psqlODBC's declared cursors: "fetch 100"),
        // so the server would scan the whole window of a clustered filter. The statement
        // attribute stays unset: MariaDB's driver writes it into the text as a limit of its own,
        // which would clash with this one.
        const std::int64_t nLimit = nSkip + part.nRows - nKept;
        if (nLimit > 0)
            m_strSql += L" limit " + std::to_wstring(nLimit);
        ++result.nStatements;
        if (!m_view.ExecuteSql(request.Env(), request.Dbc(), hStmt, m_strSql)) {
            bOk = false;
            break;
        }
        std::int64_t nRowsInWindow = 0;
        SQLSMALLINT nColumns = 0;
        if (!m_view.GetSqlColCount(hStmt, nColumns))
            bOk = false;
        if (bOk) {
            if (bColumnsPending) {
                bOk = m_view.GetSqlTimestampCol(hStmt, nColumns, result.arrTimestampCols) != 0;
                if (bOk)
                    bColumnsPending = 0;
            }
            // Each fetch then fills the text columns; only the time columns need a call each.
            if (bOk)
                m_view.BindTextColumns(request.Dbc(), hStmt, nColumns, result.arrTimestampCols);
            while (nKept < part.nRows && bOk) {
                if (m_hStopEvent.IsSignalled()) {
                    bOk = false;
                    result.bStopped = 1;
                    break;
                }
                // A fetch or a column that fails fails the page: read as the end of the window,
                // it would show fewer records than there are.
                int bEnd = 0;
                if (!m_view.GetSqlRecord(hStmt, bEnd)) {
                    bOk = bOk && bEnd;
                    break;
                }
                ++nRowsInWindow;
                if (nSkip > 0) {
                    --nSkip;
                    continue;
                }
                CRecord* pRecord = ReadRow(hStmt, nColumns, request.nMode, result.arrTimestampCols);
                if (pRecord == nullptr) {
                    bOk = false;
                    break;
                }
                if (bFromEdge && bFirstWindow && nKept == 0 && nRowsInWindow == 1) {
                    const std::int64_t nFound = FieldAsInt(pRecord->m_arrColumns.GetAt(0));
                    (bAscending ? result.edges.nLowest : result.edges.nHighest) = nFound;
                }
                // Reads arrive in the reading direction: upward rows go before, downward after.
                if (bAscending) {
                    result.arrRecords.push_front(pRecord);
                    ++result.nAbove;
                } else {
                    result.arrRecords.push_back(pRecord);
                }
                ++nKept;
            }
        }
        m_view.UnbindColumns(hStmt);
        if (bTopUnknown && bOk) {
            bTopUnknown = false;
            // Nothing under the filter: the list is empty, counted by this statement. A first row
            // that could not be read leaves the top unknown: the page fails.
            if (nRowsInWindow == 0 || result.arrRecords.empty()) {
                if (nRowsInWindow == 0)
                    result.edges.bEmpty = 1;
                bOk = false;
                break;
            }
            const PageKey top = KeyOfRecord(result.arrRecords.front(), request.nMode);
            if (bWindows) {
                nMax = top.nNumber;
                result.edges.nHighest = nMax;
                result.edges.bTopFound = 1;
                nTotal = std::min<std::int64_t>(nMax + 1, INT32_MAX);
                nFar = nMax - nWindow;
                if (nFar < nMin) {
                    nFar = nMin - 1;
                    bDone = true;
                }
            } else {
                result.edges.strHighestTime = top.strTime;
            }
        }
        nRowsSeen += nRowsInWindow;
        if (nKept >= part.nRows || nRowsSeen >= nTotal)
            bDone = true;
        if (bOk && !bDone && bWindows && nRowsInWindow == 0) {
            // An empty window: continue from the next job number that exists, if any does.
            std::int64_t nNext = 0;
            if (NextExistingKey(request, plan.strWhere, bAscending, nFar, nNext,
                                result.nStatements)) {
                nCursor = nNext;
                if (bFromEdge && bFirstWindow)
                    (bAscending ? result.edges.nLowest : result.edges.nHighest) = nNext;
                bFirstWindow = false;
                continue;
            }
            bDone = true;
        }
        nCursor = nFar;
        bFirstWindow = false;
    }
    if (!(bDone && bOk))
        result.bOk = 0;
}
