// The details of one record, read afresh from the database, and message-code names.
//
// Each read waits for the worker to be idle, since it runs on the statement handle that page
// fetches use; from the work-done callback it runs at once on the fetch's handles.
#include "histview/job_view/CJobAbstraction.h"

namespace {

const wchar_t* const kJobTable = L"AgentSS0_12JOBHISTORY";
const wchar_t* const kRequestTable = L"AgentSS0_12REQUESTHISTORY";
const wchar_t* const kAppReportTable = L"AgentSS0_12APP_REPORT_FIELD";
const wchar_t* const kJobNumber = L"JOB_NUMBER";

// The page holds display texts, not checked numbers: only an optional sign and digits may reach
// the statement, so a stray text in the first column can never change what it says.
bool IsDecimalInteger(const CString& strText) {
    const std::wstring& s = strText.str();
    std::size_t i = (!s.empty() && (s[0] == L'+' || s[0] == L'-')) ? 1 : 0;
    if (i == s.size())
        return false;
    for (; i < s.size(); ++i)
        if (s[i] < L'0' || s[i] > L'9')
            return false;
    return true;
}

CString BuildSelect(const CString& strColumns, const wchar_t* pszTable,
                    const wchar_t* pszDefaultTable, const CString& strCondition) {
    CString strSql = L"select ";
    strSql += strColumns.IsEmpty() ? CString(L"*") : strColumns;
    strSql += L" from ";
    strSql += (pszTable && *pszTable) ? pszTable : pszDefaultTable;
    strSql += strCondition;
    return strSql;
}

// strQuotedId: the request id as QuoteText wrote it for the connection.
CString RequestCondition(const CString& strQuotedId) {
    CString strCondition;
    strCondition.Format(L" where REQUEST_ID='%s'", strQuotedId);
    return strCondition;
}

}  // namespace

int CJobAbstraction::ReadDetails(const CString& strSql, CStringArray& arrDetails) {
    m_strSql = strSql;
    SQLHSTMT hStmt = CurStmt();
    SQLSMALLINT nCount = 0;
    if (!ExecuteSql(CurEnv(), CurDbc(), hStmt, strSql) || !GetSqlColCount(hStmt, nCount))
        return 0;
    CUIntArray arrTimeCols;
    if (!GetSqlTimestampCol(hStmt, nCount, arrTimeCols) || !GetSqlRecord(hStmt))
        return 0;
    for (SQLSMALLINT nCol = 1; nCol <= nCount; ++nCol) {
        int bTimestamp = 0;
        for (UINT n : arrTimeCols)
            if (n == static_cast<UINT>(nCol))
                bTimestamp = 1;
        CString strText;
        CString strOdbcText;
        const int bRead =
            GetSqlColData(hStmt, static_cast<SQLUSMALLINT>(nCol), strText, strOdbcText, bTimestamp);
        arrDetails.Add(bRead ? strText : CString());
        if (!bRead)
            return 0;
    }
    return 1;
}

void CJobAbstraction::RestoreModeHandles() {
    if (!OnWorkerThread()) {
        SetMode(m_nMode);
        return;
    }
    const DbConnection& db = m_fetch.nMode == JOB_MODE ? m_jobDb : m_requestDb;
    m_fetch.hEnv = db.hEnv;
    m_fetch.hDbc = db.hDbc;
    m_fetch.hStmt = db.hStmt;
}

int CJobAbstraction::GetRecordDetails(int nIndex, CStringArray& arrDetails, CString strColumns,
                                      const wchar_t* pszTable) {
    arrDetails.RemoveAll();
    if (!WaitForIdle())
        return 0;
    const int nViewIndex = ConvertIndexToViewIndex(nIndex);
    if (nViewIndex < 0)
        return 0;
    CString strKey;
    CString strCondition;
    const bool bJob = CurMode() == JOB_MODE;
    if (bJob) {
        if (!GetRecordField(strKey, nViewIndex, 0) || !IsDecimalInteger(strKey))
            return 0;
        strCondition.Format(L" where %s=%s", kJobNumber, strKey);
    } else {
        if (!GetRecordKey(strKey, nViewIndex))
            return 0;
        strCondition = RequestCondition(QuoteText(strKey));
    }
    return ReadDetails(
        BuildSelect(strColumns, pszTable, bJob ? kJobTable : kRequestTable, strCondition),
        arrDetails);
}

int CJobAbstraction::GetJobRecordDetails(int nJobNumber, CStringArray& arrDetails,
                                         CString strColumns, const wchar_t* pszTable) {
    arrDetails.RemoveAll();
    if (!WaitForIdle())
        return 0;
    CString strCondition;
    strCondition.Format(L" where %s=%d", kJobNumber, nJobNumber);
    return ReadDetails(BuildSelect(strColumns, pszTable, kJobTable, strCondition), arrDetails);
}

int CJobAbstraction::GetRequestRecordDetails(CString strRequestId, CStringArray& arrDetails,
                                             CString strColumns, const wchar_t* pszTable) {
    arrDetails.RemoveAll();
    if (!WaitForIdle())
        return 0;
    return ReadDetails(
        BuildSelect(strColumns, pszTable, kRequestTable, RequestCondition(QuoteText(strRequestId))),
        arrDetails);
}

const wchar_t* CJobAbstraction::ChooseDetailsTable(int nAppReportFields) {
    if (CurMode() != JOB_MODE)
        return kRequestTable;
    if (nAppReportFields != 1)
        return kJobTable;
    CurEnv() = m_appReportDb.hEnv;
    CurDbc() = m_appReportDb.hDbc;
    CurStmt() = m_appReportDb.hStmt;
    return kAppReportTable;
}

// The chooser forms borrow the application report connection for the one read and give the
// current handles back on every path, so a failed read cannot leave the view on that connection.
int CJobAbstraction::GetRecordDetails(int nIndex, CStringArray& arrDetails, CString strColumns,
                                      int nAppReportFields) {
    arrDetails.RemoveAll();
    if (!WaitForIdle())
        return 0;
    const wchar_t* pszTable = ChooseDetailsTable(nAppReportFields);
    const int nResult = GetRecordDetails(nIndex, arrDetails, strColumns, pszTable);
    RestoreModeHandles();
    return nResult;
}

int CJobAbstraction::GetJobRecordDetails(int nJobNumber, CStringArray& arrDetails,
                                         CString strColumns, int nAppReportFields) {
    arrDetails.RemoveAll();
    if (!WaitForIdle())
        return 0;
    const wchar_t* pszTable = ChooseDetailsTable(nAppReportFields);
    const int nResult = GetJobRecordDetails(nJobNumber, arrDetails, strColumns, pszTable);
    RestoreModeHandles();
    return nResult;
}

int CJobAbstraction::ConvertToMsgCodeName(CString strCode, CString& strName) {
    if (!m_pMsgCodeTranslator)
        return 0;
    return m_pMsgCodeTranslator->GetQRNMsgCodeName(strCode, strName, 1);
}
