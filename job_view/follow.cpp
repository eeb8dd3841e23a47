// CJobAbstraction: following records that arrive at the top of the history, without counting it
// again: one indexed lookup of the highest key per call, and counts of the records above the last
// known one only when there are any.
#include <algorithm>
#include <cstdint>
#include <string>

#include "histview/job_view/HistorySchema.h"
#include "job_view/caller_operation.h"
#include "job_view/view_impl.h"

// Counts the records of the mode's table under the filter clause and one condition more.
int CJobAbstraction::Impl::CountUnderFilter(const DbTarget& target, const CString& strCondition,
                                            int& nCount) {
    CString strSql = L"select count(*) from ";
    strSql += target.nMode == JOB_MODE ? histview::schema::kJobHistory.pszName
                                       : histview::schema::kRequestHistory.pszName;
    strSql += m_strFilterClause.IsEmpty() ? CString(L" where ")
                                          : L" where " + m_strFilterClause + L" and ";
    strSql += strCondition;
    m_strSql = strSql;
    nCount = 0;
    return m_view.ExecuteSql(target.Env(), target.Dbc(), target.Stmt(), m_strSql) &&
           m_view.GetSqlResult(target.Stmt(), nCount);
}

int CJobAbstraction::Impl::FollowNewRecords(int& nNewer) {
    nNewer = 0;
    CallerOperation op(*this);
    if (!op)
        return 0;
    // The count and key range belong to the last fetch; in another mode there is nothing to move.
    if (m_nFetchMode != m_nMode || !m_pRequest)
        return 0;
    const int bClause =
        ((m_nFilterClauseMode == JOB_MODE) != (m_nMode == JOB_MODE) || m_nFilterClauseMode == 0)
            ? ConstructFilterClause()
            : FilterClauseUsable();
    const DbTarget& target = op.Target();
    if (!bClause)
        return 0;  // a filter holding a refused value follows nothing
    // The geometry as a value, handed back whole at the end.
    ListGeometry geometry = m_geometry;
    const bool bEmpty = geometry.nTotal <= 0;
    int bRead = 1;
    int nCount = 0;
    if (m_nMode == JOB_MODE) {
        // No key is -1 for an empty history and for a failed statement alike; only the latter
        // is a failure (a lost connection must not read as "nothing new").
        const auto nErrorsBefore = m_view.GetErrorCount();
        const int nMaxJob = NumberKey(target, L"max", 1, 0);
        if (nMaxJob < 0 && m_view.GetErrorCount() != nErrorsBefore)
            bRead = 0;
        if (nMaxJob >= 0 && (bEmpty || nMaxJob > geometry.nMaxJob)) {
            // Bounded by the key just read: a job committed after that lookup lies above the
            // new top, so it is counted by the next call, not by this one and again by the next.
            const CString strAbove(L"JOB_NUMBER>" +
                                   std::to_wstring(bEmpty ? -1 : geometry.nMaxJob) +
                                   L" and JOB_NUMBER<=" + std::to_wstring(nMaxJob));
            bRead = CountUnderFilter(target, strAbove, nCount);
            if (bRead && nCount > 0) {
                if (bEmpty)
                    geometry.nMinJob = NumberKey(target, L"min", 1, 0);
                geometry.nMaxJob = nMaxJob;
            }
        }
    } else {
        // Many requests share a second: the records of the newest second are counted when it is
        // read, and those that join it later are found when a newer second begins.
        auto AtSecond = [](const CString& strTime) {
            return CString(L"SUBMIT_TIME={ts '" + strTime.str() + L"'}");
        };
        CString strMaxText, strMaxTime;
        bRead = TextKey(target, L"max", strMaxText, &strMaxTime, 1, 0);
        if (bRead && !bEmpty && m_strFollowSecond != geometry.strMaxTime) {
            bRead = CountUnderFilter(target, AtSecond(geometry.strMaxTime), m_nFollowSecondCount);
            m_strFollowSecond = geometry.strMaxTime;
            // While a background count runs this is the bound's second, which the count leaves
            // out: the records taken as counted here complete its total.
            if (bRead && !geometry.bExact && geometry.nBoundSecond < 0)
                geometry.nBoundSecond = m_nFollowSecondCount;
        }
        if (bRead && !strMaxTime.IsEmpty() &&
            (bEmpty || strMaxTime.str() > geometry.strMaxTime.str())) {
            // Up to the second just read, as for the jobs above.
            const CString strUpTo = L" and SUBMIT_TIME<={ts '" + strMaxTime + L"'}";
            bRead =
                CountUnderFilter(target,
                                 (bEmpty ? CString(L"SUBMIT_TIME IS NOT NULL")
                                         : L"SUBMIT_TIME>={ts '" + geometry.strMaxTime + L"'}") +
                                     strUpTo,
                                 nCount);
            if (bRead && !bEmpty)
                nCount -= m_nFollowSecondCount;
            if (bRead && bEmpty) {
                CString strMin;
                TextKey(target, L"min", strMin, &geometry.strMinTime, 1, 0);
            }
            if (bRead) {
                geometry.strMaxTime = strMaxTime;
                bRead = CountUnderFilter(target, AtSecond(strMaxTime), m_nFollowSecondCount);
                m_strFollowSecond = strMaxTime;
            }
        }
    }
    if (bRead && nCount > 0) {
        nNewer = nCount;
        // Above the bound of a background count still to be taken: its total leaves them out.
        if (!geometry.bExact)
            geometry.nFollowed += nCount;
        // In 64 bits: while a background count runs the total may be a bound near INT_MAX.
        geometry.nTotal = static_cast<int>(
            std::min<std::int64_t>(std::int64_t{bEmpty ? 0 : geometry.nTotal} + nCount, INT32_MAX));
    }
    if (!geometry.bExact)
        NoteFollowed(geometry);
    StoreGeometry(geometry);
    return bRead ? 1 : 0;
}
