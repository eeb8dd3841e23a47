// CJobAbstraction: the text values that may reach a statement, checked before any is built.
//
// A value longer than its column can neither be stored there nor match anything there, and one
// that holds a NUL would be cut at the NUL on its way to the driver (statement texts travel
// NUL-terminated), leaving a statement other than the one built: "id\0' or 1=1" would become a
// match of "id". Both are refused up front, with an error that names the value's place, so that a
// statement is built whole from values that mean what they say, or not at all.
#include <string>

#include "job_view/view_impl.h"

namespace {

// The filter lists that count for a list criterion, as the clause takes them.
RWTValSlist<RWWString>* CountingList(FilterState eState, RWTValSlist<RWWString>* pOnly,
                                     RWTValSlist<RWWString>* pHide) {
    if (eState == FILTER_OFF)
        return nullptr;
    return eState == FILTER_ONLY ? pOnly : pHide;
}

}  // namespace

int CJobAbstraction::Impl::AcceptText(const CString& strValue, const wchar_t* pszWhat,
                                      const wchar_t* pszOutcome) {
    const std::wstring& s = strValue.str();
    const std::size_t nNul = s.find(L'\0');
    if (nNul != std::wstring::npos) {
        m_view.SetLastError(L"22021", CString(pszWhat) + L" holds a NUL character (at position " +
                                          std::to_wstring(nNul + 1) + L"), which no value may; " +
                                          pszOutcome);
        return 0;
    }
    if (s.size() > static_cast<std::size_t>(MAX_TEXT_VALUE_LENGTH)) {
        m_view.SetLastError(L"22001", CString(pszWhat) + L" is " + std::to_wstring(s.size()) +
                                          L" characters long, more than the " +
                                          std::to_wstring(MAX_TEXT_VALUE_LENGTH) +
                                          L" its column holds; " + pszOutcome);
        return 0;
    }
    return 1;
}

// Both filters offer the same criteria; pszWhose names the filter in the error.
template <class Filter>
int CJobAbstraction::Impl::AcceptFilterValues(Filter& f, const wchar_t* pszWhose) {
    const std::wstring strOf = std::wstring(L" of the ") + pszWhose + L" filter";
    const struct {
        RWTValSlist<RWWString>* pList;
        const wchar_t* pszWhat;
    } arrLists[] = {
        {CountingList(f.GetAppFilter(), f.GetOnlyAppList(), f.GetHideAppList()),
         L"an application name"},
        {CountingList(f.GetReqFilter(), f.GetOnlyReqList(), f.GetHideReqList()),
         L"a request label"},
    };
    for (const auto& list : arrLists) {
        if (list.pList == nullptr)
            continue;
        const std::wstring strWhat = list.pszWhat + strOf;
        for (const RWWString& strName : *list.pList)
            if (!AcceptText(strName, strWhat.c_str()))
                return 0;
    }
    if (f.GetAppContainsFilter() != FILTER_OFF &&
        !AcceptText(f.GetAppContainsText(), (L"the application text" + strOf).c_str()))
        return 0;
    if (f.GetReqContainsFilter() != FILTER_OFF &&
        !AcceptText(f.GetReqContainsText(), (L"the request label text" + strOf).c_str()))
        return 0;
    return 1;
}

int CJobAbstraction::Impl::AcceptJobFilterValues(JobFilter& f) {
    if (!AcceptFilterValues(f, L"job"))
        return 0;
    return f.GetRequestIdFilter() == FILTER_OFF ||
           AcceptText(f.GetRequestIdText(), L"the request id of the job filter");
}

int CJobAbstraction::Impl::AcceptReqFilterValues(ReqFilter& f) {
    if (!AcceptFilterValues(f, L"request"))
        return 0;
    RWTValSlist<RWWString>* pStatuses =
        CountingList(f.GetStatusFilter(), f.GetOnlyStatusList(), f.GetHideStatusList());
    if (pStatuses != nullptr)
        for (const RWWString& strStatus : *pStatuses)
            if (!AcceptText(strStatus, L"a status of the request filter"))
                return 0;
    return 1;
}

int CJobAbstraction::Impl::FilterClauseUsable() {
    if (!m_bFilterClauseRefused)
        return 1;
    // The build that refused set the error; a later operation says it again, in case another
    // error came in between.
    const int bAcceptedNow = m_nFilterClauseMode == JOB_MODE ? AcceptJobFilterValues(*m_pJobFilter)
                                                             : AcceptReqFilterValues(*m_pReqFilter);
    if (bAcceptedNow)
        m_view.SetLastError(
            L"22000",
            L"the filter was last built from a value that was refused; build it again "
            L"(nothing was run)");
    return 0;
}

int CJobAbstraction::Impl::CheckFilterValues() {
    return m_nMode == JOB_MODE ? AcceptJobFilterValues(*m_pJobFilter)
                               : AcceptReqFilterValues(*m_pReqFilter);
}
