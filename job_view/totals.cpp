// CJobAbstraction: the number of records of the current mode and the lowest and highest key among
// them, each a single-value aggregate query, with or without the filter.
//
// The page queries call these on the worker thread (where WaitForIdle answers at once); a viewer
// calls them on its own thread, where they wait for a running fetch to end, because they share the
// statement handle, m_strSql and m_strFilterClause with it.
#include "histview/job_view/CJobAbstraction.h"

namespace {

constexpr const wchar_t* kMin = L"min";
constexpr const wchar_t* kMax = L"max";

const wchar_t* TableOfMode(unsigned int nMode) {
    return nMode == JOB_MODE ? L"AgentSS0_12JOBHISTORY" : L"AgentSS0_12REQUESTHISTORY";
}

// " min(JOB_NUMBER) from AgentSS0_12JOBHISTORY" and its kin, after "select".
CString KeyAggregate(unsigned int nMode, const wchar_t* pszFunction) {
    CString strText;
    strText.Format(L" %s(%s) from %s", pszFunction,
                   nMode == JOB_MODE ? L"JOB_NUMBER" : L"SUBMIT_TIME", TableOfMode(nMode));
    return strText;
}

}  // namespace

void CJobAbstraction::AppendFilterStep(CString& strSql, int bUseFilter, int bRebuildFilter) {
    if (!bUseFilter)
        return;
    // A rebuild stays in m_strFilterClause whether or not the statement then succeeds.
    if (bRebuildFilter)
        ConstructFilterClause();
    if (!m_strFilterClause.IsEmpty())
        strSql.AppendFormat(L" where %s", m_strFilterClause);
}

int CJobAbstraction::GetTotalRecords(int bUseFilter, int bRebuildFilter) {
    if (!WaitForIdle())
        return 0;
    int nTotal = 0;
    CString strSql(L"select count(*) from ");
    strSql += TableOfMode(CurMode());
    const int nLength = strSql.GetLength();
    AppendFilterStep(strSql, bUseFilter, bRebuildFilter);
    // Requests without a submit time cannot be placed in the newest-first list: never count them.
    if (CurMode() == REQUEST_MODE)
        strSql += strSql.GetLength() == nLength ? L" where SUBMIT_TIME IS NOT NULL"
                                                : L" and SUBMIT_TIME IS NOT NULL";
    m_strSql = strSql;
    if (!ExecuteSql(CurEnv(), CurDbc(), CurStmt(), m_strSql))
        return 0;
    if (!GetSqlResult(CurStmt(), nTotal))
        return 0;
    return nTotal;
}

// Builds "select <function>(<key>) from <table>" of nMode with the filter step, stores it in
// m_strSql and runs it on the current handles; 1 when it ran.
int CJobAbstraction::ExecuteKeyAggregate(unsigned int nMode, const wchar_t* pszFunction,
                                         int bUseFilter, int bRebuildFilter) {
    CString strSql(L"select");
    strSql += KeyAggregate(nMode, pszFunction);
    AppendFilterStep(strSql, bUseFilter, bRebuildFilter);
    m_strSql = strSql;
    return ExecuteSql(CurEnv(), CurDbc(), CurStmt(), m_strSql);
}

// The number forms serve job numbers only: in request mode nothing is built or executed, and
// m_strSql and m_strFilterClause keep their texts. No matching record gives NULL, which leaves
// the key at -1.
int CJobAbstraction::NumberKey(const wchar_t* pszFunction, int bUseFilter, int bRebuildFilter) {
    if (!WaitForIdle())
        return -1;
    if (CurMode() == REQUEST_MODE)
        return -1;
    int nKey = -1;
    if (!ExecuteKeyAggregate(JOB_MODE, pszFunction, bUseFilter, bRebuildFilter) ||
        !GetSqlResult(CurStmt(), nKey))
        return -1;
    return nKey;
}

// The text forms (pOdbcKey null) read the key as the driver's character data: a job number in
// decimal, a submit time as "yyyy-mm-dd hh:mm:ss[.f]"; no matching record gives 1 and an empty
// key. The time forms read it as a timestamp: display text in strKey, ODBC time text in
// *pOdbcKey, which only the read writes, so a failed statement leaves it as it was. In job mode
// the key is an integer, which the time read cannot convert: the result is 0.
int CJobAbstraction::TextKey(const wchar_t* pszFunction, CString& strKey, CString* pOdbcKey,
                             int bUseFilter, int bRebuildFilter) {
    strKey.Empty();
    if (!WaitForIdle())
        return 0;
    if (!ExecuteKeyAggregate(CurMode(), pszFunction, bUseFilter, bRebuildFilter))
        return 0;
    if (pOdbcKey != nullptr)
        return GetSqlResult(CurStmt(), strKey, *pOdbcKey, 1);
    CString strScratch;
    return GetSqlResult(CurStmt(), strKey, strScratch, 0);
}

int CJobAbstraction::GetMinRecordKey(int bUseFilter, int bRebuildFilter) {
    return NumberKey(kMin, bUseFilter, bRebuildFilter);
}

int CJobAbstraction::GetMaxRecordKey(int bUseFilter, int bRebuildFilter) {
    return NumberKey(kMax, bUseFilter, bRebuildFilter);
}

int CJobAbstraction::GetMinRecordKey(CString& strKey, int bUseFilter, int bRebuildFilter) {
    return TextKey(kMin, strKey, nullptr, bUseFilter, bRebuildFilter);
}

int CJobAbstraction::GetMaxRecordKey(CString& strKey, int bUseFilter, int bRebuildFilter) {
    return TextKey(kMax, strKey, nullptr, bUseFilter, bRebuildFilter);
}

int CJobAbstraction::GetMinRecordKey(CString& strKey, CString& strOdbcKey, int bUseFilter,
                                     int bRebuildFilter) {
    return TextKey(kMin, strKey, &strOdbcKey, bUseFilter, bRebuildFilter);
}

int CJobAbstraction::GetMaxRecordKey(CString& strKey, CString& strOdbcKey, int bUseFilter,
                                     int bRebuildFilter) {
    return TextKey(kMax, strKey, &strOdbcKey, bUseFilter, bRebuildFilter);
}

// The page queries keep the count and the key range they read; the mode of the last fetch says
// which pair of fields holds its keys.
int CJobAbstraction::GetLastTotals(int& nTotal, CString& strMinKey, CString& strMaxKey) {
    if (!WaitForIdle())
        return 0;
    nTotal = m_nTotalRecords;
    strMinKey.Empty();
    strMaxKey.Empty();
    if (m_nTotalRecords <= 0)
        return 1;
    if (m_fetch.nMode == JOB_MODE) {
        strMinKey.Format(L"%d", m_nMinJobNum);
        strMaxKey.Format(L"%d", m_nMaxJobNum);
    } else {
        strMinKey = m_strMinSubmitTime;
        strMaxKey = m_strMaxSubmitTime;
    }
    return 1;
}
