// CJobAbstraction: the pages of the job history, found by job number, and the accessors that read
// keys and fields from the page in view.
//
// The database has no row positions, so a page is found from the page in view and the key range:
// the where step picks a start job number and a direction, and the fill reads job-number windows
// of about one page each until the page is full. Only a reload counts the records and reads the
// key range; every other page costs a few indexed, two-sided window statements whatever its depth.
#include <algorithm>
#include <cstdint>

#include "histview/job_view/CJobAbstraction.h"

namespace {

constexpr const wchar_t* kJobTable = L"AgentSS0_12JOBHISTORY";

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

bool HasTimestamp(const CUIntArray& arrColumns, UINT nColumn) {
    return std::find(arrColumns.begin(), arrColumns.end(), nColumn) != arrColumns.end();
}

// A start key computed in 64 bits: negative (or beyond int) means there is no page to read.
int StartKeyOf(std::int64_t nKey) {
    return (nKey < 0 || nKey > INT32_MAX) ? -1 : static_cast<int>(nKey);
}

}  // namespace

// " where <clause> and" after a build that gave a clause, " where" otherwise: the text always ends
// where one more condition can follow. Both page queries start their statements with it.
CString CJobAbstraction::PageWhereText(int bBuilt) const {
    CString strWhere;
    if (bBuilt && !m_strFilterClause.IsEmpty()) {
        strWhere.Format(L" where %s", m_strFilterClause);
        strWhere += L" and";
    } else {
        strWhere = L" where";
    }
    return strWhere;
}

int CJobAbstraction::GetWhereClause(int nTop, int nCount, CString& strWhere, CString& strOrder,
                                    int& bAscending, int& nFirst, int& nLast, int& nMinKey,
                                    int& nMaxKey, int& nStartKey) {
    // Positions in 64 bits: nTop + nCount may pass INT_MAX for a request far beyond the end.
    const std::int64_t nTopIndex = m_nTopIndex.load();
    const std::int64_t nInView = GetNumOfRecordsInView();
    const std::int64_t nAfterView = nTopIndex + nInView;
    std::int64_t nAfterPage = std::int64_t{nTop} + nCount;
    std::int64_t nTotal = m_nTotalRecords;

    nLast = nCount - 1;

    strWhere = PageWhereText(ConstructJobFilter(m_strFilterClause, CurJobFilter()));
    strOrder = L" order by JOB_NUMBER";

    bAscending = 0;
    nMaxKey = m_nMaxJobNum;
    nMinKey = m_nMinJobNum;
    nStartKey = m_nMaxJobNum;
    nFirst = 0;

    if (nTopIndex < 0 || (m_bRefreshOnTop && nTop == 0)) {
        // Reload: the first fetch, or the first page asked with a refresh.
        m_nTotalRecords = GetTotalRecords(1, 0);
        if (m_nTotalRecords > 0) {
            m_nMaxJobNum = GetMaxRecordKey(1, 0);
            m_nMinJobNum = GetMinRecordKey(1, 0);
            nMaxKey = m_nMaxJobNum;
            nMinKey = m_nMinJobNum;
            nStartKey = nMaxKey;
            if (nTop != 0)
                StartWithoutPageInView(nTop, nAfterPage, m_nTotalRecords, nStartKey, bAscending);
        }
    } else {
        if (nInView == 0) {
            // Nothing in view to start from: recount, and when the history changed, read its end.
            nTotal = GetTotalRecords(1, 0);
            if (nTotal != m_nTotalRecords) {
                m_nTotalRecords = static_cast<int>(nTotal);
                if (nTotal <= 0)
                    return 0;
                m_nMaxJobNum = GetMaxRecordKey(1, 0);
                m_nMinJobNum = GetMinRecordKey(1, 0);
                nMaxKey = m_nMaxJobNum;
                nMinKey = m_nMinJobNum;
                nAfterPage = nTotal;
            }
        }

        if (nTop != 0 && nAfterPage == nTotal) {
            // End of the list: the nCount lowest job numbers, read upward.
            nStartKey = nMinKey;
            bAscending = 1;
        } else if (nTop != 0 && nInView == 0) {
            // No key in view to start from (after a failed fetch or ResetRecords).
            StartWithoutPageInView(nTop, nAfterPage, nTotal, nStartKey, bAscending);
        } else if (nTop != 0 && nTop == nTopIndex && nAfterPage == nAfterView) {
            nStartKey = GetJobNum(0);
            bAscending = 0;
            nFirst = -1;
            nLast = -1;
        } else if (nTop != 0 && nTopIndex <= nTop && nTop < nAfterView) {
            nStartKey = GetJobNum(static_cast<int>(nTop - nTopIndex));
            bAscending = 0;
            nFirst = static_cast<int>(nAfterView - nTop - 1);
        } else if (nTop != 0 && nTop >= nAfterView) {
            // Below the page: an estimate that takes the job numbers as consecutive.
            nStartKey = StartKeyOf(std::int64_t{GetLastJobNum()} - 1 - (nTop - nAfterView));
            bAscending = 0;
        } else if (nTop != 0 && nTop < nTopIndex && nAfterView == nTotal &&
                   nAfterPage == nTopIndex + 1) {
            // Above, ending on the first record in view while the page in view ends the list.
            nStartKey = GetFirstJobNum();
            bAscending = 1;
        } else if (nTop != 0 && nTop < nTopIndex && nTopIndex < nAfterPage) {
            // Above, overlapping: upward from the record that becomes the new page's last. That
            // index takes the page in view to hold nCount records; a shorter one (a page that met
            // an end of the list over gaps in the job numbers) may put it before the page, and
            // then the first record in view serves, so that scrolling up never fails.
            const std::int64_t nIndex = nInView - (nTopIndex - nTop) - 1;
            nStartKey = GetJobNum(static_cast<int>(std::max<std::int64_t>(nIndex, 0)));
            bAscending = 1;
            nLast = static_cast<int>(nTopIndex - nTop);
        } else if (nTop != 0 && nTop < nTopIndex && nAfterPage <= nTopIndex) {
            // Above, apart: an estimate from the top of the key range.
            nStartKey = StartKeyOf(std::int64_t{m_nMaxJobNum} - nAfterPage + 1);
            bAscending = 1;
        }
        // nTop 0: the first page, downward from the highest job number.
    }

    strOrder += bAscending ? L" ASC" : L" DESC";
    return (nStartKey >= 0 && m_nTotalRecords != 0) ? 1 : 0;
}

// A page away from the top with no page in view to start from: the first fetch of a view asked
// for a later position, or a request after a fetch that left the page empty. The keys of the page
// in view are missing, so the start is the estimate from the top of the key range (exact when the
// job numbers are consecutive), or the end of the list.
void CJobAbstraction::StartWithoutPageInView(std::int64_t nTop, std::int64_t nAfterPage,
                                             std::int64_t nTotal, int& nStartKey, int& bAscending) {
    if (nAfterPage == nTotal) {
        nStartKey = m_nMinJobNum;
        bAscending = 1;
    } else {
        nStartKey = StartKeyOf(std::int64_t{m_nMaxJobNum} - nTop);
        bAscending = 0;
    }
}

int CJobAbstraction::FillRecordList(const CString& strWhere, const CString& strOrder,
                                    int bAscending, int nMinKey, int nMaxKey, int nStartKey,
                                    int& bKeepRunning) {
    if (m_nTotalRecords == 0)
        return 0;
    // The mean distance between job numbers, plus one, times the page size. In 64 bits, and no
    // wider than the key range: a few records spread over a range near 2^31 would overflow it.
    const std::int64_t nMin = nMinKey;
    const std::int64_t nMax = nMaxKey;
    std::int64_t nWindow = ((nMax - nMin) / m_nTotalRecords + 1) * std::int64_t{m_nRequestedCount};
    nWindow = std::clamp<std::int64_t>(nWindow, 1, std::max<std::int64_t>(nMax - nMin + 1, 1));

    if (CurMode() != JOB_MODE)
        return 0;

    CString strBase = L"select ";
    strBase += CurColFilter().IsEmpty() ? CString(L"*") : CurColFilter();
    strBase += L" from ";
    strBase += kJobTable;
    strBase += strWhere;

    SQLHSTMT& hStmt = CurStmt();
    std::int64_t nCursor = nStartKey;
    int nRowsRead = 0;
    bool bDone = false;
    bool bOk = true;
    while (!bDone && bOk) {
        if (m_hStopEvent.IsSignalled()) {
            bKeepRunning = 0;
            break;
        }
        CString strWindow;
        if (bAscending) {
            const std::int64_t nLow = nCursor;
            nCursor = nLow + nWindow;
            if (nCursor > nMax) {
                nCursor = nMax + 1;
                bDone = true;
            }
            strWindow.Format(L" JOB_NUMBER>=%lld and JOB_NUMBER<%lld", static_cast<long long>(nLow),
                             static_cast<long long>(nCursor));
        } else {
            const std::int64_t nHigh = nCursor;
            nCursor = nHigh - nWindow;
            if (nCursor < nMin) {
                nCursor = nMin - 1;
                bDone = true;
            }
            strWindow.Format(L" JOB_NUMBER<=%lld and JOB_NUMBER>%lld",
                             static_cast<long long>(nHigh), static_cast<long long>(nCursor));
        }
        m_strSql = strBase + strWindow + strOrder;

        // Drivers may produce a one-sided or wide window's whole result up front; the row limit
        // keeps them to what the page still lacks. It is lifted again for the other statements.
        SetSqlMaxRows(hStmt, static_cast<SQLULEN>(m_nRequestedCount - nRowsRead));
        if (!ExecuteSql(CurEnv(), CurDbc(), hStmt, m_strSql)) {
            bOk = false;
            break;
        }
        SQLSMALLINT nColumns = 0;
        if (!GetSqlColCount(hStmt, nColumns))
            continue;
        int& bColumnsChanged = CurColumnsChanged();
        if (bColumnsChanged) {
            bOk = GetSqlTimestampCol(hStmt, nColumns, m_arrTimestampCols) != 0;
            if (bOk)
                bColumnsChanged = 0;
        }
        while (nRowsRead < m_nRequestedCount && bOk) {
            if (m_hStopEvent.IsSignalled()) {
                bOk = false;
                bKeepRunning = 0;
                break;
            }
            if (!GetSqlRecord(hStmt))
                break;
            auto* pRecord = new CRecord;
            bool bAllRead = true;
            for (SQLSMALLINT nCol = 1; nCol <= nColumns; ++nCol) {
                CString strText;
                CString strOdbcText;
                if (!GetSqlColData(hStmt, static_cast<SQLUSMALLINT>(nCol), strText, strOdbcText,
                                   HasTimestamp(m_arrTimestampCols, static_cast<UINT>(nCol)))) {
                    bAllRead = false;
                    break;
                }
                pRecord->m_arrColumns.Add(strText);
                pRecord->m_arrOdbcTimes.Add(strOdbcText);
            }
            if (!bAllRead) {
                delete pRecord;
                continue;
            }
            // Windows arrive in the reading direction: upward rows go before, downward after.
            if (bAscending)
                m_recordList.AddHead(pRecord);
            else
                m_recordList.AddTail(pRecord);
            ++nRowsRead;
        }
        if (nRowsRead >= m_nRequestedCount || nRowsRead >= m_nTotalRecords)
            bDone = true;
    }
    SetSqlMaxRows(hStmt, 0);
    return (bDone && bOk) ? 1 : 0;
}

int CJobAbstraction::GetJobNum(int i) {
    CString strText;
    if (!GetRecordField(strText, i, 0))
        return -1;
    return FieldAsInt(strText);
}

int CJobAbstraction::GetFirstJobNum() {
    CString strText;
    if (!GetFirstRecordField(strText, 0))
        return -1;
    return FieldAsInt(strText);
}

int CJobAbstraction::GetLastJobNum() {
    CString strText;
    if (!GetLastRecordField(strText, 0))
        return -1;
    return FieldAsInt(strText);
}

namespace {

// Field nCol of the record, or its time key for field 0 of a request row. A record without that
// field counts as missing.
int ReadField(const CRecord* pRecord, unsigned int nMode, int nCol, CString& strText) {
    if (pRecord == nullptr)
        return 0;
    if (nMode == REQUEST_MODE && nCol == 0) {
        strText = pRecord->m_strOdbcTime;
        return 1;
    }
    if (nCol < 0 || nCol >= pRecord->m_arrColumns.GetSize())
        return 0;
    strText = pRecord->m_arrColumns.GetAt(nCol);
    return 1;
}

}  // namespace

int CJobAbstraction::GetRecordField(CString& strText, int i, int nCol) {
    POSITION pos = m_recordList.FindIndex(i);
    return ReadField(pos ? m_recordList.GetAt(pos) : nullptr, CurMode(), nCol, strText);
}

int CJobAbstraction::GetFirstRecordField(CString& strText, int nCol) {
    return ReadField(m_recordList.IsEmpty() ? nullptr : m_recordList.GetHead(), CurMode(), nCol,
                     strText);
}

int CJobAbstraction::GetLastRecordField(CString& strText, int nCol) {
    return ReadField(m_recordList.IsEmpty() ? nullptr : m_recordList.GetTail(), CurMode(), nCol,
                     strText);
}

int CJobAbstraction::GetRecordKey(CString& strText, int i) {
    POSITION pos = m_recordList.FindIndex(i);
    if (pos == nullptr || m_recordList.GetAt(pos) == nullptr)
        return 0;
    strText = m_recordList.GetAt(pos)->m_strKey;
    return 1;
}

int CJobAbstraction::GetFirstKey(CString& strText) {
    if (m_recordList.IsEmpty() || m_recordList.GetHead() == nullptr)
        return 0;
    strText = m_recordList.GetHead()->m_strKey;
    return 1;
}

int CJobAbstraction::GetLastKey(CString& strText) {
    if (m_recordList.IsEmpty() || m_recordList.GetTail() == nullptr)
        return 0;
    strText = m_recordList.GetTail()->m_strKey;
    return 1;
}
