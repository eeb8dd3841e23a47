// The job history view's filter settings.
#include "histview/filters/JobFilter.h"

#include "filters/list_search.h"

JobFilter::JobFilter() {
    ClearFilters();
}

// Members are copied in declaration order; each list copies its entries in order, so a copy
// never shares a name with its source. Assignment copies the same way: a filter assigned from
// another must filter like it.
JobFilter::JobFilter(const JobFilter& other) = default;
JobFilter& JobFilter::operator=(const JobFilter& other) = default;

JobFilter::~JobFilter() = default;

void JobFilter::ClearFilters() {
    m_eLastErrorFilter = FILTER_OFF;
    m_eAppFilter = FILTER_OFF;
    m_eReqFilter = FILTER_OFF;
    m_eJobIdBeforeFilter = FILTER_OFF;
    m_eJobIdAfterFilter = FILTER_OFF;
    m_eTrnIdBeforeFilter = FILTER_OFF;
    m_eTrnIdAfterFilter = FILTER_OFF;
    m_eStartBeforeFilter = FILTER_OFF;
    m_eStartAfterFilter = FILTER_OFF;
    m_eEndBeforeFilter = FILTER_OFF;
    m_eEndAfterFilter = FILTER_OFF;
    m_eAppContainsFilter = FILTER_OFF;
    m_eReqContainsFilter = FILTER_OFF;
    m_eRequestIdFilter = FILTER_OFF;
    m_eRunningFilter = FILTER_OFF;
    m_eDurationMinFilter = FILTER_OFF;
    m_eDurationMaxFilter = FILTER_OFF;
}

int JobFilter::AreFiltersActive() {
    const FilterState arrStates[] = {
        m_eLastErrorFilter,   m_eAppFilter,         m_eReqFilter,        m_eJobIdBeforeFilter,
        m_eJobIdAfterFilter,  m_eTrnIdBeforeFilter, m_eTrnIdAfterFilter, m_eStartBeforeFilter,
        m_eStartAfterFilter,  m_eEndBeforeFilter,   m_eEndAfterFilter,   m_eAppContainsFilter,
        m_eReqContainsFilter, m_eRequestIdFilter,   m_eRunningFilter,    m_eDurationMinFilter,
        m_eDurationMaxFilter,
    };
    for (FilterState e : arrStates)
        if (e != FILTER_OFF)
            return 1;
    return 0;
}

int JobFilter::InList(RWTValSlist<RWWString>* pList, const wchar_t* pszName) const {
    return histview::detail::InNameList(pList, pszName);
}

int JobFilter::InList(RWTValSlist<unsigned int>* pList, unsigned int nValue) const {
    return histview::detail::InValueList(pList, nValue);
}

int JobFilter::HasEntries(const RWTValSlist<RWWString>* pList) const {
    return histview::detail::HasListEntries(pList);
}

int JobFilter::HasEntries(const RWTValSlist<unsigned int>* pList) const {
    return histview::detail::HasListEntries(pList);
}
