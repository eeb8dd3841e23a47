// The request history view's filter settings.
#include "histview/filters/ReqFilter.h"

#include "filters/list_search.h"

ReqFilter::ReqFilter() {
    ClearFilters();
}

// Members are copied in declaration order; each list copies its entries in order, so a copy
// never shares a name with its source. Assignment copies the same way: a filter assigned from
// another must filter like it.
ReqFilter::ReqFilter(const ReqFilter& other) = default;
ReqFilter& ReqFilter::operator=(const ReqFilter& other) = default;

ReqFilter::~ReqFilter() = default;

void ReqFilter::ClearFilters() {
    m_eAppFilter = FILTER_OFF;
    m_eReqFilter = FILTER_OFF;
    m_eSubmitBeforeFilter = FILTER_OFF;
    m_eSubmitAfterFilter = FILTER_OFF;
    m_eAppContainsFilter = FILTER_OFF;
    m_eReqContainsFilter = FILTER_OFF;
    m_eStatusFilter = FILTER_OFF;
}

int ReqFilter::AreFiltersActive() {
    const FilterState arrStates[] = {
        m_eAppFilter,         m_eReqFilter,         m_eSubmitBeforeFilter, m_eSubmitAfterFilter,
        m_eAppContainsFilter, m_eReqContainsFilter, m_eStatusFilter};
    for (FilterState e : arrStates)
        if (e != FILTER_OFF)
            return 1;
    return 0;
}

int ReqFilter::InList(RWTValSlist<RWWString>* pList, const wchar_t* pszName) const {
    return histview::detail::InNameList(pList, pszName);
}

int ReqFilter::InList(RWTValSlist<unsigned int>* pList, unsigned int nValue) const {
    return histview::detail::InValueList(pList, nValue);
}

int ReqFilter::HasEntries(const RWTValSlist<RWWString>* pList) const {
    return histview::detail::HasListEntries(pList);
}

int ReqFilter::HasEntries(const RWTValSlist<unsigned int>* pList) const {
    return histview::detail::HasListEntries(pList);
}
