// The details of one record, read afresh from the database, and message-code names.
//
// Each read is a caller operation (caller_operation.h), since it runs on the statement handle
// that page fetches use; from the work-done callback it runs at once.
#include <string>

#include "histview/job_view/HistorySchema.h"
#include "job_view/caller_operation.h"
#include "job_view/view_impl.h"

namespace {

namespace schema = histview::schema;
const wchar_t* const kJobTable = schema::kJobHistory.pszName;
const wchar_t* const kRequestTable = schema::kRequestHistory.pszName;
const wchar_t* const kAppReportTable = schema::kAppReportField.pszName;
const wchar_t* const kJobNumber = schema::kJobHistory.pszKey;

// The page holds display texts, not checked numbers: only an optional sign and digits may reach
// the statement, so a stray text in the first column can never change what it says.
bool IsDecimalInteger(const CString& strText) {
    const std::wstring& s = strText.str();
    // A sign moves the start to 1, so the length test below rejects a lone "-" as well as an empty
    // text, where the start stays 0. "-12" passes, while "1 2" and "12a" fail in the loop.
    std::size_t i = (!s.empty() && (s[0] == L'+' || s[0] == L'-')) ? 1 : 0;
    if (i == s.size())
        return false;
    for (; i < s.size(); ++i)
        if (s[i] < L'0' || s[i] > L'9')
            return false;
    return true;
}

// Joins the parts without adding a space before strCondition, so the condition must bring its own
// leading " where ". An empty column list reads every column, and a null or empty pszTable falls
// back to the default table. With columns "A,B", no table and " where K=7", the result is "select
// A,B from", the default table's name, then " where K=7".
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
    // Doubles no quotes itself, so an id that has not been through QuoteText must not be passed
    // here.
    return CString(L" where REQUEST_ID='" + strQuotedId.str() + L"'");
}

}  // namespace

// Appends one text per column of the first row to arrDetails, in select order, and returns 1 only
// when every column was read. It never clears the array, so the public entry points do that first.
int CJobAbstraction::Impl::ReadFirstRow(const DbTarget& target, const CString& strSql,
                                        CStringArray& arrDetails) {
    // Stored before the statement runs, so GetSql also reports a statement that then failed.
    m_strSql = strSql;
    const SQLHSTMT hStmt = target.Stmt();
    SQLSMALLINT nCount = 0;
    if (!m_view.ExecuteSql(target.Env(), target.Dbc(), hStmt, strSql) ||
        !m_view.GetSqlColCount(hStmt, nCount))
        return 0;
    CUIntArray arrTimeCols;
    if (!m_view.GetSqlTimestampCol(hStmt, nCount, arrTimeCols) || !m_view.GetSqlRecord(hStmt))
        return 0;
    // Column numbers start at 1 here, while the texts land in arrDetails from index 0. The
    // timestamp list is matched by the same numbering: with 2 and 5 in it, columns 2 and 5 are
    // read with bTimestamp set to 1.
    for (SQLSMALLINT nCol = 1; nCol <= nCount; ++nCol) {
        int bTimestamp = 0;
        for (UINT n : arrTimeCols)
            if (n == static_cast<UINT>(nCol))
                bTimestamp = 1;
        CString strText;
        CString strOdbcText;
        const int bRead = m_view.GetSqlColData(hStmt, static_cast<SQLUSMALLINT>(nCol), strText,
                                               strOdbcText, bTimestamp);
        // A failed column still adds an empty text before the return, so on a 0 result the array
        // may hold the columns read so far, with an empty last entry. Callers must go by the
        // return value, not by the array's size.
        arrDetails.Add(bRead ? strText : CString());
        if (!bRead)
            return 0;
    }
    return 1;
}

// Turns a record index into a key from the view's own data, then reads that record again by this
// key. The mode decides both the key and the default table.
int CJobAbstraction::Impl::RecordDetails(const DbTarget& target, int nIndex,
                                         CStringArray& arrDetails, const CString& strColumns,
                                         const wchar_t* pszTable) {
    const int nViewIndex = ConvertIndexToViewIndex(nIndex);
    if (nViewIndex < 0)
        return 0;
    CString strKey;
    CString strCondition;
    const bool bJob = m_nMode == JOB_MODE;
    if (bJob) {
        // Job mode takes the key from field 0 of the record, which is text and is placed in the
        // statement without quotes, hence the digit check first.
        if (!GetRecordField(strKey, nViewIndex, 0) || !IsDecimalInteger(strKey))
            return 0;
        strCondition = CString(L" where ") + kJobNumber + L"=" + strKey;
    } else {
        if (!GetRecordKey(strKey, nViewIndex) || !AcceptText(strKey, L"the request id"))
            return 0;
        // The request id is a string literal in the statement, so it is quoted for the current
        // mode rather than checked for digits.
        strCondition = RequestCondition(QuoteText(strKey, m_nMode));
    }
    return ReadFirstRow(
        target, BuildSelect(strColumns, pszTable, bJob ? kJobTable : kRequestTable, strCondition),
        arrDetails);
}

int CJobAbstraction::Impl::JobDetails(const DbTarget& target, int nJobNumber,
                                      CStringArray& arrDetails, const CString& strColumns,
                                      const wchar_t* pszTable) {
    // The number is an int, so its text is at most a minus sign and digits and needs no check: 42
    // ends the condition with "=42".
    const CString strCondition =
        CString(L" where ") + kJobNumber + L"=" + std::to_wstring(nJobNumber);
    return ReadFirstRow(target, BuildSelect(strColumns, pszTable, kJobTable, strCondition),
                        arrDetails);
}

int CJobAbstraction::Impl::GetRecordDetails(int nIndex, CStringArray& arrDetails,
                                            CString strColumns, const wchar_t* pszTable) {
    // Cleared before the operation is tried, so a refused one leaves an empty array and not the
    // details of an earlier record.
    arrDetails.RemoveAll();
    CallerOperation op(*this);
    if (!op)
        return 0;
    return RecordDetails(op.Target(), nIndex, arrDetails, strColumns, pszTable);
}

int CJobAbstraction::Impl::GetJobRecordDetails(int nJobNumber, CStringArray& arrDetails,
                                               CString strColumns, const wchar_t* pszTable) {
    arrDetails.RemoveAll();
    CallerOperation op(*this);
    if (!op)
        return 0;
    return JobDetails(op.Target(), nJobNumber, arrDetails, strColumns, pszTable);
}

int CJobAbstraction::Impl::GetRequestRecordDetails(CString strRequestId, CStringArray& arrDetails,
                                                   CString strColumns, const wchar_t* pszTable) {
    arrDetails.RemoveAll();
    CallerOperation op(*this);
    if (!op || !AcceptText(strRequestId, L"the request id"))
        return 0;
    // Uses REQUEST_MODE and the request table whatever the view's current mode is, because the
    // caller names a request directly.
    return ReadFirstRow(op.Target(),
                        BuildSelect(strColumns, pszTable, kRequestTable,
                                    RequestCondition(QuoteText(strRequestId, REQUEST_MODE))),
                        arrDetails);
}

// Returns the default table for the read and may also redirect target, so it has to run before
// target is used. Only job mode with nAppReportFields equal to 1 selects the application report
// table; a value such as 2 still reads the job table.
const wchar_t* CJobAbstraction::Impl::ChooseDetailsTable(int nAppReportFields, DbTarget& target) {
    if (m_nMode != JOB_MODE)
        return kRequestTable;
    if (nAppReportFields != 1)
        return kJobTable;
    ConnectReportsForDetails(nAppReportFields);
    // Changes only the target of the running operation, so the read that follows goes to the
    // connection that holds the report table.
    target.pDb = &m_appReportDb;
    return kAppReportTable;
}

void CJobAbstraction::Impl::ConnectReportsForDetails(int nAppReportFields) {
    // The same test as in ChooseDetailsTable, so a connection is attempted only when the report
    // table will be read.
    if (m_nMode == JOB_MODE && nAppReportFields == 1)
        ConnectWhenNeeded(m_appReportDb);
}

// The chooser forms read the application report table on its own connection; the view's current
// handles never change, so no path can leave the view on that connection.
int CJobAbstraction::Impl::GetRecordDetails(int nIndex, CStringArray& arrDetails,
                                            CString strColumns, int nAppReportFields) {
    arrDetails.RemoveAll();
    CallerOperation op(*this, CallerOperation::Use::Reads,
                       [&] { ConnectReportsForDetails(nAppReportFields); });
    if (!op)
        return 0;
    // op.Target() is passed by reference and may come back pointing at the report connection; the
    // read below must use that same target.
    const wchar_t* pszTable = ChooseDetailsTable(nAppReportFields, op.Target());
    return RecordDetails(op.Target(), nIndex, arrDetails, strColumns, pszTable);
}

int CJobAbstraction::Impl::GetJobRecordDetails(int nJobNumber, CStringArray& arrDetails,
                                               CString strColumns, int nAppReportFields) {
    arrDetails.RemoveAll();
    CallerOperation op(*this, CallerOperation::Use::Reads,
                       [&] { ConnectReportsForDetails(nAppReportFields); });
    if (!op)
        return 0;
    const wchar_t* pszTable = ChooseDetailsTable(nAppReportFields, op.Target());
    return JobDetails(op.Target(), nJobNumber, arrDetails, strColumns, pszTable);
}

// Returns 0 and leaves strName as it was when no translator is set; otherwise the translator's own
// result is passed on.
int CJobAbstraction::Impl::ConvertToMsgCodeName(CString strCode, CString& strName) {
    if (!m_pMsgCodeTranslator)
        return 0;
    return m_pMsgCodeTranslator->GetQRNMsgCodeName(strCode, strName, 1);
}
