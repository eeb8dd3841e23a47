// CJobAbstraction: finding records by a text in their name or label, and the position of a key.
//
// A search runs one statement per call, bounded on the key on both sides, in list order and
// limited to one row: the caller walks the list window by window and can stop between them, so
// no statement reads more than one window of the history.
#include <string>

#include "histview/job_view/HistorySchema.h"
#include "job_view/caller_operation.h"
#include "job_view/view_impl.h"

namespace {

using histview::schema::HistoryTable;

const HistoryTable& TableOf(unsigned int nMode) {
    return nMode == JOB_MODE ? histview::schema::kJobHistory : histview::schema::kRequestHistory;
}

// The list order of a mode, one direction for both columns of the request key.
CString SearchOrder(unsigned int nMode, int bOlder) {
    const HistoryTable& table = TableOf(nMode);
    const wchar_t* pszDirection = bOlder ? L" DESC" : L" ASC";
    CString strOrder(L" order by ");
    strOrder += table.pszKey;
    strOrder += pszDirection;
    if (table.pszTieKey != nullptr) {
        strOrder += L", ";
        strOrder += table.pszTieKey;
        strOrder += pszDirection;
    }
    return strOrder;
}

}  // namespace

// " and <key beyond strKey/strId>": strictly older (bOlder) or newer than the record, in list
// order; the request key is the pair of submit time and request id.
CString CJobAbstraction::Impl::BeyondKey(unsigned int nMode, int bOlder, const CString& strKey,
                                         const CString& strId) const {
    const HistoryTable& table = TableOf(nMode);
    const wchar_t* pszOp = bOlder ? L"<" : L">";
    const std::wstring strColumn = table.pszKey;
    if (nMode == JOB_MODE)
        return CString(L" and " + strColumn + pszOp + strKey.str());
    const std::wstring strTime = L"{ts '" + strKey.str() + L"'}";
    return CString(L" and (" + strColumn + pszOp + strTime + L" or (" + strColumn + L"=" + strTime +
                   L" and " + table.pszTieKey + pszOp + L"'" +
                   QuoteText(strId, REQUEST_MODE).str() + L"'))");
}

// Keys arrive as the caller's texts: a job number must be digits and a time the ODBC form, so
// that nothing but a key can reach the statement.
static bool IsKeyText(unsigned int nMode, const CString& strKey) {
    const std::wstring& s = strKey.str();
    if (s.empty())
        return false;
    if (nMode == JOB_MODE) {
        for (wchar_t c : s)
            if (c < L'0' || c > L'9')
                return false;
        return s.size() <= 10;
    }
    static const wchar_t kForm[] = L"dddd-dd-dd dd:dd:dd";
    if (s.size() != 19)
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool bDigit = s[i] >= L'0' && s[i] <= L'9';
        if (kForm[i] == L'd' ? !bDigit : s[i] != kForm[i])
            return false;
    }
    return true;
}

int CJobAbstraction::Impl::FindMatch(const wchar_t* pszText, int bOlder, const CString& strFromKey,
                                     const CString& strFromId, const CString& strLimitKey,
                                     CString& strFoundKey, CString& strFoundId) {
    strFoundKey.Empty();
    strFoundId.Empty();
    CallerOperation op(*this);
    if (!op)
        return -1;
    const unsigned int nMode = m_nMode == JOB_MODE ? JOB_MODE : REQUEST_MODE;
    CString strText(pszText ? pszText : L"");
    if (strText.IsEmpty() || !IsKeyText(nMode, strFromKey) || !IsKeyText(nMode, strLimitKey))
        return -1;
    if (!AcceptText(strText, L"the search text") ||
        (nMode == REQUEST_MODE && !AcceptText(strFromId, L"the request id the search starts at")))
        return -1;
    const HistoryTable& table = TableOf(nMode);
    CString strFilter;
    if (!ConstructModeFilter(strFilter, nMode))
        return -1;

    CString strSql(L"select ");
    strSql += table.pszKey;
    if (table.pszTieKey != nullptr) {
        strSql += L", ";
        strSql += table.pszTieKey;
    }
    strSql += L" from ";
    strSql += table.pszName;
    strSql += L" where ";
    if (!strFilter.IsEmpty()) {
        strSql += strFilter;
        strSql += L" and ";
    }
    const wchar_t* pszLabel = nMode == JOB_MODE ? L"RequestLabel" : L"Request_Label";
    strSql += L"(";
    strSql += ContainsCondition(L"JDName", strText, nMode);
    strSql += L" or ";
    strSql += ContainsCondition(pszLabel, strText, nMode);
    strSql += L")";
    strSql += BeyondKey(nMode, bOlder, strFromKey, strFromId);
    // The far end of the window, included.
    const wchar_t* pszFar = bOlder ? L">=" : L"<=";
    strSql += L" and ";
    strSql += table.pszKey;
    strSql += pszFar;
    strSql += nMode == JOB_MODE ? strLimitKey : L"{ts '" + strLimitKey + L"'}";
    strSql += SearchOrder(nMode, bOlder);

    const DbTarget& target = op.Target();
    m_strSql = strSql;
    m_view.SetSqlMaxRows(target.Stmt(), 1);
    int nResult = -1;
    if (m_view.ExecuteSql(target.Env(), target.Dbc(), target.Stmt(), m_strSql)) {
        if (!m_view.GetSqlRecord(target.Stmt())) {
            nResult = 0;  // no row in the window (a fetch error is recorded as the last error)
        } else {
            CString strDisplay;
            nResult =
                m_view.GetSqlColData(target.Stmt(), 1, strDisplay, strFoundKey, nMode != JOB_MODE);
            if (nResult && nMode == JOB_MODE)
                strFoundKey = strDisplay;
            if (nResult && table.pszTieKey != nullptr) {
                CString strUnused;
                nResult = m_view.GetSqlColData(target.Stmt(), 2, strFoundId, strUnused, 0);
            }
            nResult = nResult ? 1 : -1;
        }
    }
    m_view.SetSqlMaxRows(target.Stmt(), 0);
    return nResult;
}

int CJobAbstraction::Impl::GetPositionOfKey(const CString& strKey, const CString& strId) {
    CallerOperation op(*this);
    if (!op)
        return -1;
    const unsigned int nMode = m_nMode == JOB_MODE ? JOB_MODE : REQUEST_MODE;
    if (!IsKeyText(nMode, strKey) || (nMode == REQUEST_MODE && strId.IsEmpty()))
        return -1;
    if (nMode == REQUEST_MODE && !AcceptText(strId, L"the request id"))
        return -1;
    CString strFilter;
    if (!ConstructModeFilter(strFilter, nMode))
        return -1;
    CString strSql(L"select count(*) from ");
    strSql += TableOf(nMode).pszName;
    strSql += L" where ";
    strSql += strFilter.IsEmpty() ? CString(L"1=1") : strFilter;
    strSql += BeyondKey(nMode, 0, strKey, strId);
    const DbTarget& target = op.Target();
    m_strSql = strSql;
    int nCount = -1;
    if (!m_view.ExecuteSql(target.Env(), target.Dbc(), target.Stmt(), m_strSql) ||
        !m_view.GetSqlResult(target.Stmt(), nCount))
        nCount = -1;
    return nCount;
}
