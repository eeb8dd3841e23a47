// CJobAbstraction: the number of records of the current mode and the lowest and highest key among
// them, each a single-value aggregate query, with or without the filter.
//
// The page queries call the steps below on the worker thread with their request's target; the
// public forms run them as caller operations (caller_operation.h), since they share the statement
// handle, m_strSql and m_strFilterClause with the fetch.
#include <algorithm>
#include <string>

#include "histview/job_view/HistorySchema.h"
#include "job_view/caller_operation.h"
#include "job_view/view_impl.h"

namespace {

constexpr const wchar_t* kMin = L"min";
constexpr const wchar_t* kMax = L"max";

const histview::schema::HistoryTable& HistoryOfMode(unsigned int nMode) {
    return nMode == JOB_MODE ? histview::schema::kJobHistory : histview::schema::kRequestHistory;
}

const wchar_t* TableOfMode(unsigned int nMode) {
    return HistoryOfMode(nMode).pszName;
}

// " min(JOB_NUMBER) from AgentSS0_12JOBHISTORY" and its kin, after "select".
CString KeyAggregate(unsigned int nMode, const wchar_t* pszFunction) {
    CString strText(L" ");
    strText += pszFunction;
    strText += L"(";
    strText += HistoryOfMode(nMode).pszKey;
    strText += L") from ";
    strText += TableOfMode(nMode);
    return strText;
}

}  // namespace

// 0 when the filter holds a value that was refused: the statement must then not run at all, since
// without its filter it would answer for every record.
int CJobAbstraction::Impl::AppendFilterStep(CString& strSql, int bUseFilter, int bRebuildFilter) {
    if (!bUseFilter)
        return 1;
    // A rebuild stays in m_strFilterClause whether or not the statement then succeeds.
    if (bRebuildFilter ? !ConstructFilterClause() : !FilterClauseUsable())
        return 0;
    if (!m_strFilterClause.IsEmpty()) {
        strSql += L" where ";
        strSql += m_strFilterClause;
    }
    return 1;
}

CString CJobAbstraction::Impl::CountStatement(unsigned int nMode, int bUseFilter,
                                              int bRebuildFilter) {
    CString strSql(L"select count(*) from ");
    strSql += TableOfMode(nMode);
    const int nLength = strSql.GetLength();
    if (!AppendFilterStep(strSql, bUseFilter, bRebuildFilter))
        return CString();
    // Requests without a submit time cannot be placed in the newest-first list: never count them.
    if (nMode == REQUEST_MODE)
        strSql += strSql.GetLength() == nLength ? L" where SUBMIT_TIME IS NOT NULL"
                                                : L" and SUBMIT_TIME IS NOT NULL";
    return strSql;
}

// The text a count runs as. psqlODBC with UseDeclareFetch=1 wraps every statement it reads as a
// SELECT in "declare ... cursor with hold", and PostgreSQL never runs a cursor's plan in parallel:
// a count of twenty million rows then scans on one core (1.9 s where the parallel plan takes a
// third of that). A statement that begins with a comment is not one the driver takes for a SELECT,
// so it sends it as it is, and the engine plans it as it would any query (a parallel aggregate
// where the table is large enough). Its one row is all the driver then reads. The other engines
// take the comment as a comment.
CString CJobAbstraction::Impl::UncursoredText(const CString& strSql) {
    if (strSql.IsEmpty())
        return strSql;
    return CString(L"/* count */ ") + strSql;
}

int CJobAbstraction::Impl::CountRecords(const DbTarget& target, int bUseFilter,
                                        int bRebuildFilter) {
    int nTotal = 0;
    m_strSql = CountStatement(target.nMode, bUseFilter, bRebuildFilter);
    if (m_strSql.IsEmpty() ||
        !m_view.ExecuteSql(target.Env(), target.Dbc(), target.Stmt(), UncursoredText(m_strSql)))
        return -1;
    if (!m_view.GetSqlResult(target.Stmt(), nTotal))
        return -1;
    return nTotal;
}

int CJobAbstraction::Impl::GetTotalRecords(int bUseFilter, int bRebuildFilter) {
    int nTotal = 0;
    GetTotalRecords(bUseFilter, bRebuildFilter, nTotal);
    return nTotal;
}

int CJobAbstraction::Impl::GetTotalRecords(int bUseFilter, int bRebuildFilter, int& nTotal) {
    nTotal = 0;
    CallerOperation op(*this);
    if (!op)
        return VIEW_BUSY;
    const int nCounted = CountRecords(op.Target(), bUseFilter, bRebuildFilter);
    if (nCounted < 0)
        return 0;
    nTotal = nCounted;
    return 1;
}

// Builds "select <function>(<key>) from <table>" of the target's mode with the filter step,
// stores it in m_strSql and runs it; 1 when it ran.
int CJobAbstraction::Impl::ExecuteKeyAggregate(const DbTarget& target, const wchar_t* pszFunction,
                                               int bUseFilter, int bRebuildFilter) {
    CString strSql(L"select");
    strSql += KeyAggregate(target.nMode, pszFunction);
    if (!AppendFilterStep(strSql, bUseFilter, bRebuildFilter))
        return 0;
    m_strSql = strSql;
    return m_view.ExecuteSql(target.Env(), target.Dbc(), target.Stmt(), m_strSql);
}

// The number forms serve job numbers only: in request mode nothing is built or executed, and
// m_strSql and m_strFilterClause keep their texts. No matching record gives NULL, which leaves
// the key at -1.
int CJobAbstraction::Impl::NumberKey(const DbTarget& target, const wchar_t* pszFunction,
                                     int bUseFilter, int bRebuildFilter) {
    if (target.nMode == REQUEST_MODE)
        return -1;
    DbTarget jobTarget = target;
    jobTarget.nMode = JOB_MODE;
    int nKey = -1;
    if (!ExecuteKeyAggregate(jobTarget, pszFunction, bUseFilter, bRebuildFilter) ||
        !m_view.GetSqlResult(target.Stmt(), nKey))
        return -1;
    return nKey;
}

// The text forms (pOdbcKey null) read the key as the driver's character data: a job number in
// decimal, a submit time as "yyyy-mm-dd hh:mm:ss[.f]"; no matching record gives 1 and an empty
// key. The time forms read it as a timestamp: display text in strKey, ODBC time text in
// *pOdbcKey, which only the read writes, so a failed statement leaves it as it was. In job mode
// the key is an integer, which the time read cannot convert: the result is 0.
int CJobAbstraction::Impl::TextKey(const DbTarget& target, const wchar_t* pszFunction,
                                   CString& strKey, CString* pOdbcKey, int bUseFilter,
                                   int bRebuildFilter) {
    strKey.Empty();
    if (!ExecuteKeyAggregate(target, pszFunction, bUseFilter, bRebuildFilter))
        return 0;
    if (pOdbcKey != nullptr)
        return m_view.GetSqlResult(target.Stmt(), strKey, *pOdbcKey, 1);
    CString strScratch;
    return m_view.GetSqlResult(target.Stmt(), strKey, strScratch, 0);
}

int CJobAbstraction::Impl::GetMinRecordKey(int bUseFilter, int bRebuildFilter) {
    CallerOperation op(*this);
    if (!op)
        return -1;
    return NumberKey(op.Target(), kMin, bUseFilter, bRebuildFilter);
}

int CJobAbstraction::Impl::GetMaxRecordKey(int bUseFilter, int bRebuildFilter) {
    CallerOperation op(*this);
    if (!op)
        return -1;
    return NumberKey(op.Target(), kMax, bUseFilter, bRebuildFilter);
}

int CJobAbstraction::Impl::GetMinRecordKey(CString& strKey, int bUseFilter, int bRebuildFilter) {
    strKey.Empty();
    CallerOperation op(*this);
    if (!op)
        return 0;
    return TextKey(op.Target(), kMin, strKey, nullptr, bUseFilter, bRebuildFilter);
}

int CJobAbstraction::Impl::GetMaxRecordKey(CString& strKey, int bUseFilter, int bRebuildFilter) {
    strKey.Empty();
    CallerOperation op(*this);
    if (!op)
        return 0;
    return TextKey(op.Target(), kMax, strKey, nullptr, bUseFilter, bRebuildFilter);
}

int CJobAbstraction::Impl::GetMinRecordKey(CString& strKey, CString& strOdbcKey, int bUseFilter,
                                           int bRebuildFilter) {
    strKey.Empty();
    CallerOperation op(*this);
    if (!op)
        return 0;
    return TextKey(op.Target(), kMin, strKey, &strOdbcKey, bUseFilter, bRebuildFilter);
}

int CJobAbstraction::Impl::GetMaxRecordKey(CString& strKey, CString& strOdbcKey, int bUseFilter,
                                           int bRebuildFilter) {
    strKey.Empty();
    CallerOperation op(*this);
    if (!op)
        return 0;
    return TextKey(op.Target(), kMax, strKey, &strOdbcKey, bUseFilter, bRebuildFilter);
}

// The page queries keep the count and the key range they read; the mode of the last fetch says
// which pair of fields holds its keys.
int CJobAbstraction::Impl::GetLastTotals(int& nTotal, CString& strMinKey, CString& strMaxKey) {
    const CallerOperation op(*this, CallerOperation::Use::IdleOnly);
    if (!op)
        return 0;
    // A background count that ended since the last page: its total and lowest key, now.
    ListGeometry geometry = m_geometry;
    if (!geometry.bExact) {
        TakeBackgroundCount(geometry);
        StoreGeometry(geometry);
    }
    nTotal = geometry.nTotal;
    strMinKey.Empty();
    strMaxKey.Empty();
    if (geometry.nTotal <= 0)
        return 1;
    if (m_nFetchMode == JOB_MODE) {
        strMinKey = std::to_wstring(geometry.nMinJob);
        strMaxKey = std::to_wstring(geometry.nMaxJob);
    } else {
        strMinKey = geometry.strMinTime;
        strMaxKey = geometry.strMaxTime;
    }
    return 1;
}
