// The filter settings of the job history view. A plain settings record: nothing is validated or
// normalised when stored, and the class knows no SQL. Not thread-safe; the view copies it when it
// accepts a page request, so edits on the caller's thread never meet a fetch.
#pragma once

#include "histview/filters/FilterState.h"
#include "histview/platform/collections.h"
#include "histview/platform/strings.h"

class HISTVIEW_API JobFilter {
  public:
    JobFilter();                        // every state FILTER_OFF, every list empty, every value 0
    JobFilter(const JobFilter& other);  // deep copy
    JobFilter& operator=(const JobFilter& other);  // deep copy, like the copy constructor
    virtual ~JobFilter();

    // Sets every state to FILTER_OFF; lists and values are kept.
    void ClearFilters();
    // 1 if any state is not FILTER_OFF, else 0 (lists and values are not looked at).
    int AreFiltersActive();
    // 1 if the list holds the name, compared without regard to case; 0 otherwise or for null.
    int InList(RWTValSlist<RWWString>* pList, const wchar_t* pszName) const;
    int InList(RWTValSlist<unsigned int>* pList, unsigned int nValue) const;
    // 1 if the list holds an entry; 0 if empty or null.
    int HasEntries(const RWTValSlist<RWWString>* pList) const;
    int HasEntries(const RWTValSlist<unsigned int>* pList) const;

    // The list getters return the filter's own lists, which stay owned by the filter.
    FilterState GetLastErrorFilter() const { return m_eLastErrorFilter; }
    void SetLastErrorFilter(FilterState e) { m_eLastErrorFilter = e; }
    int GetLastErrorValue() const { return m_nLastErrorValue; }
    void SetLastErrorValue(int n) { m_nLastErrorValue = n; }

    FilterState GetAppFilter() const { return m_eAppFilter; }
    void SetAppFilter(FilterState e) { m_eAppFilter = e; }
    RWTValSlist<RWWString>* GetOnlyAppList() { return &m_onlyAppList; }
    RWTValSlist<RWWString>* GetHideAppList() { return &m_hideAppList; }

    FilterState GetReqFilter() const { return m_eReqFilter; }
    void SetReqFilter(FilterState e) { m_eReqFilter = e; }
    RWTValSlist<RWWString>* GetOnlyReqList() { return &m_onlyReqList; }
    RWTValSlist<RWWString>* GetHideReqList() { return &m_hideReqList; }

    FilterState GetJobIdBeforeFilter() const { return m_eJobIdBeforeFilter; }
    void SetJobIdBeforeFilter(FilterState e) { m_eJobIdBeforeFilter = e; }
    unsigned int GetJobIdBeforeValue() const { return m_nJobIdBeforeValue; }
    void SetJobIdBeforeValue(unsigned int n) { m_nJobIdBeforeValue = n; }
    FilterState GetJobIdAfterFilter() const { return m_eJobIdAfterFilter; }
    void SetJobIdAfterFilter(FilterState e) { m_eJobIdAfterFilter = e; }
    unsigned int GetJobIdAfterValue() const { return m_nJobIdAfterValue; }
    void SetJobIdAfterValue(unsigned int n) { m_nJobIdAfterValue = n; }

    FilterState GetTrnIdBeforeFilter() const { return m_eTrnIdBeforeFilter; }
    void SetTrnIdBeforeFilter(FilterState e) { m_eTrnIdBeforeFilter = e; }
    unsigned int GetTrnIdBeforeValue() const { return m_nTrnIdBeforeValue; }
    void SetTrnIdBeforeValue(unsigned int n) { m_nTrnIdBeforeValue = n; }
    FilterState GetTrnIdAfterFilter() const { return m_eTrnIdAfterFilter; }
    void SetTrnIdAfterFilter(FilterState e) { m_eTrnIdAfterFilter = e; }
    unsigned int GetTrnIdAfterValue() const { return m_nTrnIdAfterValue; }
    void SetTrnIdAfterValue(unsigned int n) { m_nTrnIdAfterValue = n; }

    // Time values: seconds since 1901-01-01 00:00:00 UTC.
    FilterState GetStartBeforeFilter() const { return m_eStartBeforeFilter; }
    void SetStartBeforeFilter(FilterState e) { m_eStartBeforeFilter = e; }
    DWORD GetStartBeforeValue() const { return m_nStartBeforeValue; }
    void SetStartBeforeValue(DWORD n) { m_nStartBeforeValue = n; }
    FilterState GetStartAfterFilter() const { return m_eStartAfterFilter; }
    void SetStartAfterFilter(FilterState e) { m_eStartAfterFilter = e; }
    DWORD GetStartAfterValue() const { return m_nStartAfterValue; }
    void SetStartAfterValue(DWORD n) { m_nStartAfterValue = n; }

    FilterState GetEndBeforeFilter() const { return m_eEndBeforeFilter; }
    void SetEndBeforeFilter(FilterState e) { m_eEndBeforeFilter = e; }
    DWORD GetEndBeforeValue() const { return m_nEndBeforeValue; }
    void SetEndBeforeValue(DWORD n) { m_nEndBeforeValue = n; }
    FilterState GetEndAfterFilter() const { return m_eEndAfterFilter; }
    void SetEndAfterFilter(FilterState e) { m_eEndAfterFilter = e; }
    DWORD GetEndAfterValue() const { return m_nEndAfterValue; }
    void SetEndAfterValue(DWORD n) { m_nEndAfterValue = n; }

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

    // Keep only the jobs of one request: its REQUEST_ID, compared exactly. Every nonzero state
    // means on.
    FilterState GetRequestIdFilter() const { return m_eRequestIdFilter; }
    void SetRequestIdFilter(FilterState e) { m_eRequestIdFilter = e; }
    const RWWString& GetRequestIdText() const { return m_strRequestId; }
    void SetRequestIdText(const wchar_t* psz) { m_strRequestId = RWWString(psz); }

    // FILTER_ONLY keeps only the running jobs (started, no end time); any other nonzero state
    // hides them.
    FilterState GetRunningFilter() const { return m_eRunningFilter; }
    void SetRunningFilter(FilterState e) { m_eRunningFilter = e; }

    // The duration, end time minus start time in seconds: at least the minimum, at most the
    // maximum (both inclusive). A job without both times has no duration and fails either bound.
    FilterState GetDurationMinFilter() const { return m_eDurationMinFilter; }
    void SetDurationMinFilter(FilterState e) { m_eDurationMinFilter = e; }
    unsigned int GetDurationMinValue() const { return m_nDurationMinValue; }
    void SetDurationMinValue(unsigned int n) { m_nDurationMinValue = n; }
    FilterState GetDurationMaxFilter() const { return m_eDurationMaxFilter; }
    void SetDurationMaxFilter(FilterState e) { m_eDurationMaxFilter = e; }
    unsigned int GetDurationMaxValue() const { return m_nDurationMaxValue; }
    void SetDurationMaxValue(unsigned int n) { m_nDurationMaxValue = n; }

  private:
    FilterState m_eLastErrorFilter;
    int m_nLastErrorValue = 0;
    FilterState m_eAppFilter;
    RWTValSlist<RWWString> m_onlyAppList;
    RWTValSlist<RWWString> m_hideAppList;
    FilterState m_eReqFilter;
    RWTValSlist<RWWString> m_onlyReqList;
    RWTValSlist<RWWString> m_hideReqList;
    FilterState m_eJobIdBeforeFilter;
    unsigned int m_nJobIdBeforeValue = 0;
    FilterState m_eJobIdAfterFilter;
    unsigned int m_nJobIdAfterValue = 0;
    FilterState m_eTrnIdBeforeFilter;
    unsigned int m_nTrnIdBeforeValue = 0;
    FilterState m_eTrnIdAfterFilter;
    unsigned int m_nTrnIdAfterValue = 0;
    FilterState m_eStartBeforeFilter;
    DWORD m_nStartBeforeValue = 0;
    FilterState m_eStartAfterFilter;
    DWORD m_nStartAfterValue = 0;
    FilterState m_eEndBeforeFilter;
    DWORD m_nEndBeforeValue = 0;
    FilterState m_eEndAfterFilter;
    DWORD m_nEndAfterValue = 0;
    // The additions, after the fields of the exported layout.
    FilterState m_eAppContainsFilter;
    RWWString m_strAppContains;
    FilterState m_eReqContainsFilter;
    RWWString m_strReqContains;
    FilterState m_eRequestIdFilter;
    RWWString m_strRequestId;
    FilterState m_eRunningFilter;
    FilterState m_eDurationMinFilter;
    unsigned int m_nDurationMinValue = 0;
    FilterState m_eDurationMaxFilter;
    unsigned int m_nDurationMaxValue = 0;
};
