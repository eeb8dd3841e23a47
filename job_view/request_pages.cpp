// CJobAbstraction: the pages of the request history, found by submit time.
//
// A submit time cannot be estimated by arithmetic, so every page is one statement bounded on one
// side by a time key of the page in view (or the range's end), reading away from it; a page apart
// from the page in view drops a counted number of rows first. The row limit of each statement is
// the rows dropped plus the page, so no driver produces more of the result than that.
#include <algorithm>
#include <cstdint>

#include "histview/job_view/CJobAbstraction.h"

namespace {

constexpr const wchar_t* kRequestTable = L"AgentSS0_12REQUESTHISTORY";

bool HasTimestamp(const CUIntArray& arrColumns, UINT nColumn) {
    return std::find(arrColumns.begin(), arrColumns.end(), nColumn) != arrColumns.end();
}

}  // namespace

int CJobAbstraction::GetReqWhereClause(int nTop, int nCount, CString& strWhere, CString& strOrder,
                                       int& bAscending, int& nFirst, int& nLast, int& nSkip,
                                       CString& strMinTime, CString& strMaxTime,
                                       CString& strStartTime, int& bInclusive) {
    const std::int64_t nTopIndex = m_nTopIndex.load();
    const std::int64_t nInView = GetNumOfRecordsInView();
    const std::int64_t nAfterView = nTopIndex + nInView;
    std::int64_t nAfterPage = std::int64_t{nTop} + nCount;
    std::int64_t nTotal = m_nTotalRecords;
    int bResult = 1;

    nLast = nCount - 1;
    bInclusive = 1;

    strWhere = PageWhereText(ConstructReqFilter(m_strFilterClause, CurReqFilter()));
    strOrder = L" order by SUBMIT_TIME";

    bAscending = 0;
    strMaxTime = m_strMaxSubmitTime;
    strMinTime = m_strMinSubmitTime;
    strStartTime = strMaxTime;
    nSkip = 0;
    nFirst = 0;

    // The latest and the earliest submit time, in that order; 1 when both were read.
    auto ReadTimeRange = [&]() {
        CString strDisplay;
        const int bMax = GetMaxRecordKey(strDisplay, m_strMaxSubmitTime, 1, 0);
        const int bMin = GetMinRecordKey(strDisplay, m_strMinSubmitTime, 1, 0);
        strMaxTime = m_strMaxSubmitTime;
        strMinTime = m_strMinSubmitTime;
        return (bMax && bMin) ? 1 : 0;
    };

    if (nTopIndex < 0 || (m_bRefreshOnTop && nTop == 0)) {
        m_nTotalRecords = GetTotalRecords(1, 0);
        if (m_nTotalRecords > 0) {
            bResult = ReadTimeRange();
            strStartTime = strMaxTime;
            if (nTop != 0)
                StartWithoutPageInView(nTop, nAfterPage, m_nTotalRecords, strStartTime, bAscending,
                                       nSkip);
        }
    } else {
        if (nInView == 0) {
            nTotal = GetTotalRecords(1, 0);
            if (nTotal != m_nTotalRecords) {
                m_nTotalRecords = static_cast<int>(nTotal);
                if (nTotal <= 0)
                    return 0;
                bResult = ReadTimeRange();
                nAfterPage = nTotal;
            }
        }

        if (nTop != 0 && nAfterPage == nTotal) {
            strStartTime = strMinTime;
            bAscending = 1;
        } else if (nTop != 0 && nInView == 0) {
            // No time key in view to start from (after a failed fetch or ResetRecords).
            StartWithoutPageInView(nTop, nAfterPage, nTotal, strStartTime, bAscending, nSkip);
        } else if (nTop != 0 && nTop == nTopIndex && nAfterPage == nAfterView) {
            bResult = GetRecordField(strStartTime, 0, 0);
            nFirst = -1;
            nLast = -1;
        } else if (nTop != 0 && nTopIndex <= nTop && nTop < nAfterView) {
            bResult = GetRecordField(strStartTime, static_cast<int>(nTop - nTopIndex), 0);
            nFirst = static_cast<int>(nAfterView - nTop - 1);
        } else if (nTop != 0 && nTop >= nAfterView) {
            // Just below the last time in view, dropping the rows between it and nTop.
            bResult = GetLastRecordField(strStartTime, 0);
            bInclusive = 0;
            nSkip = static_cast<int>(nTop - nAfterView);
        } else if (nTop != 0 && nTop < nTopIndex && nAfterView == nTotal &&
                   nAfterPage == nTopIndex + 1) {
            bResult = GetFirstRecordField(strStartTime, 0);
            bAscending = 1;
        } else if (nTop != 0 && nTop < nTopIndex && nTopIndex < nAfterPage) {
            bResult =
                GetRecordField(strStartTime, static_cast<int>(nInView - (nTopIndex - nTop) - 1), 0);
            bAscending = 1;
            nLast = static_cast<int>(nTopIndex - nTop);
        } else if (nTop != 0 && nTop < nTopIndex && nAfterPage <= nTopIndex) {
            // Just above the first time in view, dropping the rows up to the new page's last.
            bResult = GetFirstRecordField(strStartTime, 0);
            bAscending = 1;
            bInclusive = 0;
            nSkip = static_cast<int>(nTopIndex - nAfterPage);
        }
        // nTop 0: the first page, downward from the latest submit time.
    }

    strOrder += bAscending ? L" ASC" : L" DESC";
    if (m_nTotalRecords == 0)
        return 0;
    return bResult;
}

// A page away from the top with no page in view: downward from the latest submit time, start
// included, dropping the nTop rows above the page (exact), or the end of the list.
void CJobAbstraction::StartWithoutPageInView(std::int64_t nTop, std::int64_t nAfterPage,
                                             std::int64_t nTotal, CString& strStartTime,
                                             int& bAscending, int& nSkip) {
    if (nAfterPage == nTotal) {
        strStartTime = m_strMinSubmitTime;
        bAscending = 1;
    } else {
        strStartTime = m_strMaxSubmitTime;
        bAscending = 0;
        nSkip = static_cast<int>(nTop);
    }
}

int CJobAbstraction::FillReqRecordList(const CString& strWhere, const CString& strOrder, int nSkip,
                                       int bAscending, const CString& strStartTime, int bInclusive,
                                       int& bKeepRunning) {
    if (CurMode() != REQUEST_MODE)
        return 0;

    const wchar_t* pszBound =
        bAscending ? (bInclusive ? L" SUBMIT_TIME>={ts '%s'}" : L" SUBMIT_TIME>{ts '%s'}")
                   : (bInclusive ? L" SUBMIT_TIME<={ts '%s'}" : L" SUBMIT_TIME<{ts '%s'}");
    CString strBound;
    strBound.Format(pszBound, strStartTime);
    CString strSql = L"select ";
    strSql += CurColFilter().IsEmpty() ? CString(L"*") : CurColFilter();
    strSql += L", REQUEST_ID";
    strSql += L" from ";
    strSql += kRequestTable;
    strSql += strWhere;
    strSql += strBound;
    strSql += strOrder;
    m_strSql = strSql;

    SQLHSTMT& hStmt = CurStmt();
    // The one-sided bound would let a driver produce the rest of the history; stop it at the
    // rows dropped plus the page, and lift the limit again for the other statements.
    SetSqlMaxRows(hStmt, static_cast<SQLULEN>(std::max(nSkip, 0)) +
                             static_cast<SQLULEN>(std::max(m_nRequestedCount, 0)));
    if (!ExecuteSql(CurEnv(), CurDbc(), hStmt, m_strSql)) {
        SetSqlMaxRows(hStmt, 0);
        return 0;
    }
    SQLSMALLINT nColumns = 0;
    if (!GetSqlColCount(hStmt, nColumns)) {
        SetSqlMaxRows(hStmt, 0);
        return 1;
    }
    bool bOk = true;
    int& bColumnsChanged = CurColumnsChanged();
    if (bColumnsChanged) {
        bOk = GetSqlTimestampCol(hStmt, nColumns, m_arrTimestampCols) != 0;
        if (bOk)
            bColumnsChanged = 0;
    }
    int nKept = 0;
    while (nKept < m_nRequestedCount && bOk) {
        if (m_hStopEvent.IsSignalled()) {
            bKeepRunning = 0;
            break;
        }
        if (!GetSqlRecord(hStmt))
            break;
        if (nSkip > 0) {
            --nSkip;
            continue;
        }
        auto* pRecord = new CRecord;
        bool bAllRead = true;
        for (SQLSMALLINT nCol = 1; nCol < nColumns && bAllRead; ++nCol) {
            CString strText;
            CString strOdbcText;
            if (!GetSqlColData(hStmt, static_cast<SQLUSMALLINT>(nCol), strText, strOdbcText,
                               HasTimestamp(m_arrTimestampCols, static_cast<UINT>(nCol)))) {
                bAllRead = false;
                break;
            }
            pRecord->m_arrColumns.Add(strText);
            pRecord->m_arrOdbcTimes.Add(strOdbcText);
            if (nCol == 1)
                pRecord->m_strOdbcTime = strOdbcText;
        }
        if (bAllRead) {
            CString strOdbcText;
            bAllRead = GetSqlColData(hStmt, static_cast<SQLUSMALLINT>(nColumns), pRecord->m_strKey,
                                     strOdbcText, 0) != 0;
        }
        if (!bAllRead) {
            delete pRecord;
            break;
        }
        if (bAscending)
            m_recordList.AddHead(pRecord);
        else
            m_recordList.AddTail(pRecord);
        ++nKept;
    }
    SetSqlMaxRows(hStmt, 0);
    return 1;
}
