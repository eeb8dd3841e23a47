// Deleting history records: by key, by key range under the filter, all, or the selection.
//
// In job mode a job's application report rows go with it. Both deletes run in one transaction on
// the job connection, so a failure of either leaves both tables as they were.
#include <utility>

#include "histview/job_view/CJobAbstraction.h"

namespace {

const wchar_t* const kJobTable = L"AgentSS0_12JOBHISTORY";
const wchar_t* const kRequestTable = L"AgentSS0_12REQUESTHISTORY";
const wchar_t* const kAppReportTable = L"AgentSS0_12APP_REPORT_FIELD";
const wchar_t* const kJobNumber = L"JOB_NUMBER";
const wchar_t* const kRequestId = L"REQUEST_ID";

CString KeyColumn(const wchar_t* pszKeyColumn, int bDefaultKeyColumn, const wchar_t* pszDefault) {
    return bDefaultKeyColumn ? CString(pszDefault) : CString(pszKeyColumn);
}

}  // namespace

int CJobAbstraction::ExecuteDelete(const CString& strCondition, int bFiltered) {
    SQLHENV hEnv = nullptr;
    SQLHDBC hDbc = nullptr;
    SQLHSTMT hStmt = nullptr;
    if (!DeleteHandles(hEnv, hDbc, hStmt))
        return 0;
    CString strMain = L"delete from ";
    if (CurMode() != JOB_MODE) {
        strMain += kRequestTable;
        strMain += strCondition;
        m_strSql = strMain;
        return ExecuteSql(hEnv, hDbc, hStmt, strMain);
    }
    strMain += kJobTable;
    strMain += strCondition;

    // A filter clause names job history columns that the report table lacks: pick the report rows
    // through the job table, before the jobs themselves are gone.
    CString strCompanion;
    if (bFiltered)
        strCompanion.Format(L"delete from %s where JOB_NUMBER in (select JOB_NUMBER from %s%s)",
                            kAppReportTable, kJobTable, strCondition);
    else
        strCompanion = CString(L"delete from ") + kAppReportTable + strCondition;
    const CString* arrStatements[2] = {&strMain, &strCompanion};
    if (bFiltered)
        std::swap(arrStatements[0], arrStatements[1]);

    m_strSql = *arrStatements[0];
    if (!SetAutoCommit(hDbc, 0))
        return 0;
    int bOk = 1;
    for (const CString* pStatement : arrStatements) {
        m_strSql = *pStatement;
        if (!ExecuteSql(hEnv, hDbc, hStmt, *pStatement)) {
            bOk = 0;
            break;
        }
    }
    if (bOk)
        bOk = EndTransaction(hDbc, 1);
    if (!bOk)
        EndTransaction(hDbc, 0);
    SetAutoCommit(hDbc, 1);
    return bOk;
}

int CJobAbstraction::AppendRangeFilter(CString& strCondition) {
    if (m_nFilterClauseMode != CurMode())
        ConstructFilterClause();
    if (m_strFilterClause.IsEmpty())
        return 0;
    strCondition.AppendFormat(L" and %s", m_strFilterClause);
    return 1;
}

int CJobAbstraction::DeleteAllRecords(const wchar_t* pszCondition) {
    if (!WaitForIdle())
        return 0;
    return ExecuteDelete(CString(pszCondition), 0);
}

int CJobAbstraction::DeleteRecord(int nKey, const wchar_t* pszKeyColumn, int bDefaultKeyColumn) {
    if (!WaitForIdle())
        return 0;
    CString strCondition;
    strCondition.Format(L" where %s=%d", KeyColumn(pszKeyColumn, bDefaultKeyColumn, kJobNumber),
                        nKey);
    return ExecuteDelete(strCondition, 0);
}

int CJobAbstraction::DeleteRecord(CString strKey, const wchar_t* pszKeyColumn,
                                  int bDefaultKeyColumn) {
    if (!WaitForIdle())
        return 0;
    CString strCondition;
    strCondition.Format(L" where %s='%s'", KeyColumn(pszKeyColumn, bDefaultKeyColumn, kRequestId),
                        QuoteText(strKey));
    return ExecuteDelete(strCondition, 0);
}

int CJobAbstraction::DeleteRecords(int nUpper, int nLower, int bIncludeBounds,
                                   const wchar_t* pszKeyColumn, int bDefaultKeyColumn) {
    if (!WaitForIdle())
        return 0;
    const CString strColumn = KeyColumn(pszKeyColumn, bDefaultKeyColumn, kJobNumber);
    CString strCondition;
    strCondition.Format(bIncludeBounds ? L" where %s>=%d and %s<=%d" : L" where %s>%d and %s<%d",
                        strColumn, nLower, strColumn, nUpper);
    const int bFiltered = AppendRangeFilter(strCondition);
    return ExecuteDelete(strCondition, bFiltered);
}

int CJobAbstraction::DeleteRecords(CString strUpper, CString strLower, int bIncludeBounds,
                                   const wchar_t* pszKeyColumn, int bDefaultKeyColumn) {
    if (!WaitForIdle())
        return 0;
    const CString strColumn = KeyColumn(pszKeyColumn, bDefaultKeyColumn, kRequestId);
    CString strCondition;
    strCondition.Format(
        bIncludeBounds ? L" where %s>='%s' and %s<='%s'" : L" where %s>'%s' and %s<'%s'", strColumn,
        QuoteText(strLower), strColumn, QuoteText(strUpper));
    const int bFiltered = AppendRangeFilter(strCondition);
    return ExecuteDelete(strCondition, bFiltered);
}

int CJobAbstraction::DeleteSelectedRecords() {
    if (!WaitForIdle())
        return 0;
    const bool bJob = CurMode() == JOB_MODE;
    int nResult = 0;
    if (m_nSelectionState == 0) {
        // Each key is a delete (and, in job mode, a transaction) of its own; the last one decides.
        if (bJob) {
            for (UINT nJob : m_arrUIntSelection)
                nResult = DeleteRecord(static_cast<int>(nJob), nullptr, 1);
        } else {
            for (const CString& strId : m_arrStringSelection)
                nResult = DeleteRecord(strId, nullptr, 1);
        }
        return nResult;
    }
    CString strCondition;
    const wchar_t* pszJoin = L" where ";
    if (bJob) {
        for (UINT nJob : m_arrUIntSelection) {
            strCondition.AppendFormat(L"%s%s<>%d", pszJoin, kJobNumber, static_cast<int>(nJob));
            pszJoin = L" and ";
        }
    } else {
        for (const CString& strId : m_arrStringSelection) {
            strCondition.AppendFormat(L"%s%s<>'%s'", pszJoin, kRequestId, QuoteText(strId));
            pszJoin = L" and ";
        }
    }
    return DeleteAllRecords(strCondition.c_str());
}
