// CJobAbstraction: the filter of the current mode as SQL condition text, the text of the last
// statement and the column list of the page queries.
//
// A clause is a series of conditions joined by " and ", without a leading " where ": each caller
// adds its own joining word. Names from the filter lists are data, never SQL: every one becomes a
// single string literal with its quotes doubled, so no name can change what a statement does.
#include <cwctype>
#include <string>

#include "job_view/caller_operation.h"
#include "job_view/view_impl.h"

namespace {

// Appends one condition to the clause, with " and " when the clause already holds text. An empty
// condition adds nothing, so an on criterion with an empty list leaves no dangling " and ".
void AppendCondition(CString& strClause, const CString& strCondition) {
    if (strCondition.IsEmpty())
        return;
    if (!strClause.IsEmpty())
        strClause += L" and ";
    strClause += strCondition;
}

// Lists up to this length keep one comparison per name; longer ones become one "in" list (see
// SetStringFilter), well before SQLite's limit of 1000 levels for the whole statement.
constexpr std::size_t kMaxNameTerms = 100;

// Only one list of a list criterion counts: FILTER_ONLY keeps the only-list, every other nonzero
// state hides the hide-list.
RWTValSlist<RWWString>* ListOfState(FilterState eState, RWTValSlist<RWWString>* pOnly,
                                    RWTValSlist<RWWString>* pHide) {
    return eState == FILTER_ONLY ? pOnly : pHide;
}

// The job's duration in seconds, end time minus start time, as the engine of the job history's
// connection computes it: no expression of the three engines' SQL does it for all of them (an
// ODBC escape would, but the SQLite driver does not translate one), so the clause names the
// engine's own form. The engine is read from the connection's settings, which the connect writes
// ("engine: <DBMS name> <version>"); an engine not named there is taken as SQLite.
const wchar_t* DurationExpression(const CString& strSettings) {
    std::wstring strEngine = strSettings.str().substr(0, strSettings.str().find(L'\n'));
    for (wchar_t& c : strEngine)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    if (strEngine.find(L"postgres") != std::wstring::npos)
        return L"extract(epoch from (EndTime - StartTime))";
    if (strEngine.find(L"mariadb") != std::wstring::npos ||
        strEngine.find(L"mysql") != std::wstring::npos)
        return L"timestampdiff(second, StartTime, EndTime)";
    return L"(strftime('%s', EndTime) - strftime('%s', StartTime))";
}

}  // namespace

// A list criterion that is on adds the list form of its one list that counts (and nothing for an
// empty list).
void CJobAbstraction::Impl::AppendListCriterion(CString& strClause, const wchar_t* pszColumn,
                                                FilterState eState, RWTValSlist<RWWString>* pOnly,
                                                RWTValSlist<RWWString>* pHide, unsigned int nMode) {
    if (eState == FILTER_OFF)
        return;
    CString strCondition;
    SetStringFilter(strCondition, pszColumn, ListOfState(eState, pOnly, pHide),
                    eState == FILTER_ONLY, nMode);
    AppendCondition(strClause, strCondition);
}

// "lower(JDName) like '%text%' escape '!'". The text's ASCII letters are lowered here and the
// column's by lower(), so the match ignores their case on every engine; its wildcards and the
// escape character are escaped, so it matches as typed; and it is quoted like every text literal.
CString CJobAbstraction::Impl::ContainsCondition(const wchar_t* pszColumn, const CString& strText,
                                                 unsigned int nMode) const {
    CString strPattern;
    for (wchar_t c : strText.str()) {
        if (c == L'%' || c == L'_' || c == L'!')
            strPattern += L'!';
        strPattern += (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    }
    CString strCondition(L"lower(");
    strCondition += pszColumn;
    strCondition += L") like '%";
    strCondition += QuoteText(strPattern, nMode);
    strCondition += L"%' escape '!'";
    return strCondition;
}

// A contains criterion that is on adds its condition; with an empty text it adds nothing.
void CJobAbstraction::Impl::AppendContainsCriterion(CString& strClause, const wchar_t* pszColumn,
                                                    FilterState eState, const CString& strText,
                                                    unsigned int nMode) const {
    if (eState == FILTER_OFF || strText.IsEmpty())
        return;
    AppendCondition(strClause, ContainsCondition(pszColumn, strText, nMode));
}

int CJobAbstraction::Impl::ConstructFilterClause() {
    return ConstructModeFilter(m_strFilterClause, m_nMode);
}

int CJobAbstraction::Impl::ConstructFetchFilter(const FetchRequest& request) {
    // The builds check the values of the filter they are given, which they take as writable.
    if (request.nMode == JOB_MODE) {
        JobFilter filter = request.jobFilter;
        return ConstructJobFilter(m_strFilterClause, &filter);
    }
    ReqFilter filter = request.reqFilter;
    return ConstructReqFilter(m_strFilterClause, &filter);
}

int CJobAbstraction::Impl::ConstructModeFilter(CString& strClause, unsigned int nMode) {
    if (nMode == JOB_MODE)
        return ConstructJobFilter(strClause, m_pJobFilter);
    return ConstructReqFilter(strClause, m_pReqFilter);
}

int CJobAbstraction::Impl::ConstructJobFilter(CString& strClause, JobFilter* pFilter) {
    strClause.Empty();
    if (&strClause == &m_strFilterClause)
        m_nFilterClauseMode = JOB_MODE;  // a range delete must know whose clause this is
    if (pFilter == nullptr)
        return 0;
    const int bAccepted = AcceptJobFilterValues(*pFilter);
    if (&strClause == &m_strFilterClause)
        m_bFilterClauseRefused = bAccepted ? 0 : 1;
    if (!bAccepted)
        return 0;  // no clause may stand for a filter that holds a refused value
    if (!pFilter->AreFiltersActive())
        return 1;

    JobFilter& f = *pFilter;
    CString strCondition;
    // The order is fixed here, whatever order the caller set the criteria in.
    AppendListCriterion(strClause, L"JDName", f.GetAppFilter(), f.GetOnlyAppList(),
                        f.GetHideAppList());
    AppendListCriterion(strClause, L"RequestLabel", f.GetReqFilter(), f.GetOnlyReqList(),
                        f.GetHideReqList());
    AppendContainsCriterion(strClause, L"JDName", f.GetAppContainsFilter(), f.GetAppContainsText(),
                            JOB_MODE);
    AppendContainsCriterion(strClause, L"RequestLabel", f.GetReqContainsFilter(),
                            f.GetReqContainsText(), JOB_MODE);
    if (f.GetRequestIdFilter() != FILTER_OFF) {
        SetStringFilter(strCondition, L"REQUEST_ID", CString(f.GetRequestIdText()), 1, JOB_MODE);
        AppendCondition(strClause, strCondition);
    }
    if (f.GetRunningFilter() != FILTER_OFF)
        AppendCondition(strClause, f.GetRunningFilter() == FILTER_ONLY
                                       ? CString(L"( StartTime is not null and EndTime is null )")
                                       : CString(L"( StartTime is null or EndTime is not null )"));
    if (f.GetDurationMinFilter() != FILTER_OFF || f.GetDurationMaxFilter() != FILTER_OFF) {
        const CString strDuration(DurationExpression(m_jobDb.Link().strSettings));
        if (f.GetDurationMinFilter() != FILTER_OFF)
            AppendCondition(strClause,
                            strDuration + L">=" + std::to_wstring(f.GetDurationMinValue()));
        if (f.GetDurationMaxFilter() != FILTER_OFF)
            AppendCondition(strClause,
                            strDuration + L"<=" + std::to_wstring(f.GetDurationMaxValue()));
    }
    if (f.GetJobIdBeforeFilter() != FILTER_OFF) {
        SetUIntegerFilter(strCondition, L"JOB_NUMBER", f.GetJobIdBeforeValue(), 1);
        AppendCondition(strClause, strCondition);
    }
    if (f.GetJobIdAfterFilter() != FILTER_OFF) {
        SetUIntegerFilter(strCondition, L"JOB_NUMBER", f.GetJobIdAfterValue(), 0);
        AppendCondition(strClause, strCondition);
    }
    if (f.GetTrnIdBeforeFilter() != FILTER_OFF) {
        SetUIntegerFilter(strCondition, L"Transaction_Number", f.GetTrnIdBeforeValue(), 1);
        AppendCondition(strClause, strCondition);
    }
    if (f.GetTrnIdAfterFilter() != FILTER_OFF) {
        SetUIntegerFilter(strCondition, L"Transaction_Number", f.GetTrnIdAfterValue(), 0);
        AppendCondition(strClause, strCondition);
    }
    if (f.GetLastErrorFilter() != FILTER_OFF) {
        SetStringFilter(strCondition, L"LastError", CString(L"0"), f.GetLastErrorValue());
        AppendCondition(strClause, strCondition);
    }
    if (f.GetStartBeforeFilter() != FILTER_OFF) {
        SetTimeFilter(strCondition, L"StartTime", f.GetStartBeforeValue(), 1);
        AppendCondition(strClause, strCondition);
    }
    if (f.GetStartAfterFilter() != FILTER_OFF) {
        SetTimeFilter(strCondition, L"StartTime", f.GetStartAfterValue(), 0);
        AppendCondition(strClause, strCondition);
    }
    if (f.GetEndBeforeFilter() != FILTER_OFF) {
        SetTimeFilter(strCondition, L"EndTime", f.GetEndBeforeValue(), 1);
        AppendCondition(strClause, strCondition);
    }
    if (f.GetEndAfterFilter() != FILTER_OFF) {
        SetTimeFilter(strCondition, L"EndTime", f.GetEndAfterValue(), 0);
        AppendCondition(strClause, strCondition);
    }
    return 1;
}

int CJobAbstraction::Impl::ConstructReqFilter(CString& strClause, ReqFilter* pFilter) {
    strClause.Empty();
    if (&strClause == &m_strFilterClause)
        m_nFilterClauseMode = REQUEST_MODE;  // a range delete must know whose clause this is
    if (pFilter == nullptr)
        return 0;
    const int bAccepted = AcceptReqFilterValues(*pFilter);
    if (&strClause == &m_strFilterClause)
        m_bFilterClauseRefused = bAccepted ? 0 : 1;
    if (!bAccepted)
        return 0;  // no clause may stand for a filter that holds a refused value
    if (!pFilter->AreFiltersActive())
        return 1;

    ReqFilter& f = *pFilter;
    CString strCondition;
    AppendListCriterion(strClause, L"JDName", f.GetAppFilter(), f.GetOnlyAppList(),
                        f.GetHideAppList(), REQUEST_MODE);
    // The request history spells the label column with an underscore.
    AppendListCriterion(strClause, L"Request_Label", f.GetReqFilter(), f.GetOnlyReqList(),
                        f.GetHideReqList(), REQUEST_MODE);
    AppendContainsCriterion(strClause, L"JDName", f.GetAppContainsFilter(), f.GetAppContainsText(),
                            REQUEST_MODE);
    AppendContainsCriterion(strClause, L"Request_Label", f.GetReqContainsFilter(),
                            f.GetReqContainsText(), REQUEST_MODE);
    AppendListCriterion(strClause, L"Status", f.GetStatusFilter(), f.GetOnlyStatusList(),
                        f.GetHideStatusList(), REQUEST_MODE);
    if (f.GetSubmitBeforeFilter() != FILTER_OFF) {
        SetTimeFilter(strCondition, L"SUBMIT_TIME", f.GetSubmitBeforeValue(), 1);
        AppendCondition(strClause, strCondition);
    }
    if (f.GetSubmitAfterFilter() != FILTER_OFF) {
        SetTimeFilter(strCondition, L"SUBMIT_TIME", f.GetSubmitAfterValue(), 0);
        AppendCondition(strClause, strCondition);
    }
    return 1;
}

// The terms are concatenated rather than formatted: a name is copied as it is, whatever its
// length or characters, and a formatting failure can never drop a term.
//
// A list of more than kMaxNameTerms names is written as one "in" (or "not in") list instead:
// "( JDName in ('a','b') )" means what "( JDName='a' or JDName='b' )" means, a NULL name passing
// neither, and "not in" what the "<>" terms joined by " and " mean, with the same comparison of the
// column's text. The chain of terms nests one level deeper per name, and SQLite refuses an
// expression deeper than 1000 levels: a count, page or delete under a list of a thousand names
// failed there. An "in" list is one level whatever its length, on every engine.
void CJobAbstraction::Impl::SetStringFilter(CString& strOut, CString strColumn,
                                            RWTValSlist<RWWString>* pList, int bInclude,
                                            unsigned int nMode) {
    strOut.Empty();
    if (pList == nullptr)
        return;
    if (pList->entries() > kMaxNameTerms) {
        std::wstring& str = strOut.str();
        str = L"( ";
        str += strColumn.str();
        str += bInclude ? L" in (" : L" not in (";
        bool bFirst = true;
        for (const RWWString& strName : *pList) {
            if (!bFirst)
                str += L',';
            bFirst = false;
            str += L'\'';
            str += QuoteText(strName, nMode).str();
            str += L'\'';
        }
        str += L") )";
        return;
    }
    const wchar_t* pszCompare = bInclude ? L"=" : L"<>";
    const wchar_t* pszJoin = bInclude ? L" or " : L" and ";
    for (const RWWString& strName : *pList) {
        strOut += strOut.IsEmpty() ? L"( " : pszJoin;
        strOut += strColumn;
        strOut += pszCompare;
        strOut += L'\'';
        strOut += QuoteText(strName, nMode);
        strOut += L'\'';
    }
    if (!strOut.IsEmpty())
        strOut += L" )";
}

void CJobAbstraction::Impl::SetStringFilter(CString& strOut, CString strColumn, CString strValue,
                                            int bEqual, unsigned int nMode) {
    strOut = strColumn;
    strOut += bEqual ? L"='" : L"<>'";
    strOut += QuoteText(strValue, nMode);
    strOut += L'\'';
}

void CJobAbstraction::Impl::SetUIntegerFilter(CString& strOut, CString strColumn,
                                              RWTValSlist<unsigned int>* pList, int bInclude) {
    strOut.Empty();
    if (pList == nullptr)
        return;
    const wchar_t* pszCompare = bInclude ? L"=" : L"<>";
    const wchar_t* pszJoin = bInclude ? L" or " : L" and ";
    for (unsigned int nValue : *pList) {
        strOut += strOut.IsEmpty() ? L"( " : pszJoin;
        strOut += strColumn;
        strOut += pszCompare;
        strOut += std::to_wstring(nValue);
    }
    if (!strOut.IsEmpty())
        strOut += L" )";
}

void CJobAbstraction::Impl::SetUIntegerFilter(CString& strOut, CString strColumn,
                                              unsigned int nValue, int bUpperBound) {
    strOut = strColumn;
    strOut += bUpperBound ? L"<" : L">";
    strOut += std::to_wstring(nValue);
}

void CJobAbstraction::Impl::SetTimeFilter(CString& strOut, CString strColumn, DWORD nTime,
                                          int bUpperBound) {
    CString strTime;
    CAbstraction::GetODBCStringTime(nTime, strTime);
    strOut = strColumn;
    strOut += bUpperBound ? L"<{ts '" : L">{ts '";
    strOut += strTime;
    strOut += L"'}";
}

// m_strSql is written by the worker's page queries, so it is only read once the worker is idle;
// a fetch still running after the wait gives an empty text rather than a torn one.
void CJobAbstraction::Impl::GetSql(CString& strSql) {
    const CallerOperation op(*this, CallerOperation::Use::IdleOnly);
    if (!op) {
        strSql.Empty();
        return;
    }
    strSql = m_strSql;
}

// Only the caller's fields change: a fetch running now keeps the column list it was given, and the
// next accepted request carries the new list and the flag to the worker.
