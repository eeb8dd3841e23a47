// The filter settings of the request history view; the same rules as JobFilter.
#pragma once

#include "histview/filters/FilterState.h"
#include "histview/platform/collections.h"
#include "histview/platform/strings.h"

class HISTVIEW_API ReqFilter {
  public:
    ReqFilter();                        // every state FILTER_OFF, every list empty, every value 0
    ReqFilter(const ReqFilter& other);  // deep copy
    ReqFilter& operator=(const ReqFilter& other);  // deep copy, like the copy constructor
    virtual ~ReqFilter();

    void ClearFilters();
    int AreFiltersActive();
    int InList(RWTValSlist<RWWString>* pList, const wchar_t* pszName) const;
    int InList(RWTValSlist<unsigned int>* pList, unsigned int nValue) const;
    int HasEntries(const RWTValSlist<RWWString>* pList) const;
    int HasEntries(const RWTValSlist<unsigned int>* pList) const;

    FilterState GetAppFilter() const { return m_eAppFilter; }
    void SetAppFilter(FilterState e) { m_eAppFilter = e; }
    RWTValSlist<RWWString>* GetOnlyAppList() { return &m_onlyAppList; }
    RWTValSlist<RWWString>* GetHideAppList() { return &m_hideAppList; }

    FilterState GetReqFilter() const { return m_eReqFilter; }
    void SetReqFilter(FilterState e) { m_eReqFilter = e; }
    RWTValSlist<RWWString>* GetOnlyReqList() { return &m_onlyReqList; }
    RWTValSlist<RWWString>* GetHideReqList() { return &m_hideReqList; }

    FilterState GetSubmitBeforeFilter() const { return m_eSubmitBeforeFilter; }
    void SetSubmitBeforeFilter(FilterState e) { m_eSubmitBeforeFilter = e; }
    DWORD GetSubmitBeforeValue() const { return m_nSubmitBeforeValue; }
    void SetSubmitBeforeValue(DWORD n) { m_nSubmitBeforeValue = n; }
    FilterState GetSubmitAfterFilter() const { return m_eSubmitAfterFilter; }
    void SetSubmitAfterFilter(FilterState e) { m_eSubmitAfterFilter = e; }
    DWORD GetSubmitAfterValue() const { return m_nSubmitAfterValue; }
    void SetSubmitAfterValue(DWORD n) { m_nSubmitAfterValue = n; }

    // An addition to the exact lists: keep only the rows whose application name, or request
    // label, contains a text, ignoring the case of ASCII letters. On with an empty text, it
    // keeps every row.
    FilterState GetAppContainsFilter() const { return m_eAppContainsFilter; }
    void SetAppContainsFilter(FilterState e) { m_eAppContainsFilter = e; }
    const RWWString& GetAppContainsText() const { return m_strAppContains; }
    void SetAppContainsText(const wchar_t* psz) { m_strAppContains = RWWString(psz); }
    FilterState GetReqContainsFilter() const { return m_eReqContainsFilter; }
    void SetReqContainsFilter(FilterState e) { m_eReqContainsFilter = e; }
    const RWWString& GetReqContainsText() const { return m_strReqContains; }
    void SetReqContainsText(const wchar_t* psz) { m_strReqContains = RWWString(psz); }

    // The Status column: keep only the listed texts, or hide them, compared exactly like the
    // name lists.
    FilterState GetStatusFilter() const { return m_eStatusFilter; }
    void SetStatusFilter(FilterState e) { m_eStatusFilter = e; }
    RWTValSlist<RWWString>* GetOnlyStatusList() { return &m_onlyStatusList; }
    RWTValSlist<RWWString>* GetHideStatusList() { return &m_hideStatusList; }

  private:
    FilterState m_eAppFilter;
    RWTValSlist<RWWString> m_onlyAppList;
    RWTValSlist<RWWString> m_hideAppList;
    FilterState m_eReqFilter;
    RWTValSlist<RWWString> m_onlyReqList;
    RWTValSlist<RWWString> m_hideReqList;
    FilterState m_eSubmitBeforeFilter;
    DWORD m_nSubmitBeforeValue = 0;
    FilterState m_eSubmitAfterFilter;
    DWORD m_nSubmitAfterValue = 0;
    // The additions, after the fields of the exported layout.
    FilterState m_eAppContainsFilter;
    RWWString m_strAppContains;
    FilterState m_eReqContainsFilter;
    RWWString m_strReqContains;
    FilterState m_eStatusFilter;
    RWTValSlist<RWWString> m_onlyStatusList;
    RWTValSlist<RWWString> m_hideStatusList;
};
