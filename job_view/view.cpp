// CJobAbstraction, the public face of the history view: each operation forwards to the
// implementation (view_impl.h), which holds every field. The base class's record list,
// notification and ODBC access stay on the view itself, where the implementation reaches them.
#include "job_view/view_impl.h"

// The implementation is made whole before the worker it starts can run a request: no request
// comes before the constructor returns.
CJobAbstraction::CJobAbstraction() : m_pImpl(std::make_unique<Impl>(*this)) {}

// Shutdown runs in the destructor's body, while the base class and m_pImpl are still whole. The
// implementation was built with a reference to this view and runs its statements through it, so it
// has to be stopped before members and base are torn down. Leaving this to the member's own
// destruction would change that order.
CJobAbstraction::~CJobAbstraction() {
    m_pImpl->Shutdown();
}

// The table and key lookups test for JOB_MODE alone, so any other value is taken as the request
// history. The filter check chooses its filter by the same test. Totals of pages already read keep
// the mode of the last fetch (see GetLastTotals).
void CJobAbstraction::SetMode(unsigned int nMode) {
    m_pImpl->SetMode(nMode);
}

unsigned int CJobAbstraction::GetMode() const {
    return m_pImpl->GetMode();
}

int CJobAbstraction::SetRecords(int nTop, int nCount, int bForce, int bRefreshOnTop) {
    return m_pImpl->SetRecords(nTop, nCount, bForce, bRefreshOnTop);
}

int CJobAbstraction::GetDataFromDb() {
    return m_pImpl->GetDataFromDb();
}

void CJobAbstraction::ResetRecords() {
    m_pImpl->ResetRecords();
}

JobFilter* CJobAbstraction::GetJobFilter() {
    return m_pImpl->GetJobFilter();
}

ReqFilter* CJobAbstraction::GetReqFilter() {
    return m_pImpl->GetReqFilter();
}

int CJobAbstraction::ConvertIndexToViewIndex(int nIndex) {
    return m_pImpl->ConvertIndexToViewIndex(nIndex);
}

int CJobAbstraction::GetCurrentTopIndex() const {
    return m_pImpl->GetCurrentTopIndex();
}

void CJobAbstraction::SetPagesOnCallerThread(int bOn) {
    m_pImpl->SetPagesOnCallerThread(bOn);
}

int CJobAbstraction::GetPagesOnCallerThread() const {
    return m_pImpl->GetPagesOnCallerThread();
}

void CJobAbstraction::SetExactJumps(int bExact) {
    m_pImpl->SetExactJumps(bExact);
}

int CJobAbstraction::GetExactJumps() const {
    return m_pImpl->GetExactJumps();
}

void CJobAbstraction::SetCountInBackground(int bOn) {
    m_pImpl->SetCountInBackground(bOn);
}

void CJobAbstraction::SetFuncTotalDone(PFNWORKDONE pfn, void* pParam) {
    m_pImpl->SetFuncTotalDone(pfn, pParam);
}

// Rebuilds the filter clause, then reads at most TOTAL_ESTIMATE_BOUND of the newest records. Were
// the bound 1000, a table of 600 with 40 passing gives 40 and TOTAL_EXACT; a larger table with 40
// passing among the newest 1000 gives 40 and TOTAL_AT_LEAST. With no filter, a statistics figure
// above the bound replaces it as TOTAL_ESTIMATED. On a result of 0 nothing was learnt, though
// nKind still reads TOTAL_EXACT, so test the result before the kind.
int CJobAbstraction::GetTotalEstimate(int& nTotal, int& nKind) {
    return m_pImpl->GetTotalEstimate(nTotal, nKind);
}

int CJobAbstraction::GetCountedTotal(int& nTotal) const {
    return m_pImpl->GetCountedTotal(nTotal);
}

void CJobAbstraction::GetCountError(CString& strState, CString& strMessage) const {
    m_pImpl->GetCountError(strState, strMessage);
}

// Called on the class Impl and not through m_pImpl, so it can reach no field of a single view. The
// same holds for the next two methods.
int CJobAbstraction::SetConnectionSharing(int bShare) {
    return Impl::SetConnectionSharing(bShare);
}

int CJobAbstraction::GetConnectionSharing() {
    return Impl::GetConnectionSharing();
}

int CJobAbstraction::SetSharedConnectionViews(int nViews) {
    return Impl::SetSharedConnectionViews(nViews);
}

void CJobAbstraction::GetSql(CString& strSql) {
    m_pImpl->GetSql(strSql);
}

void CJobAbstraction::SetColFilter(const wchar_t* pszColumns) {
    m_pImpl->SetColFilter(pszColumns);
}

// Checks the filter of the current mode only, and neither builds nor runs a statement. Criteria
// that are FILTER_OFF are passed over, whatever their lists hold. The first bad value ends the
// check with 0 and an error: state 22021 for a NUL, tested first, or 22001 for a text over
// MAX_TEXT_VALUE_LENGTH. A NUL as the second character is reported at position 2.
int CJobAbstraction::CheckFilterValues() {
    return m_pImpl->CheckFilterValues();
}

void CJobAbstraction::SetSelectionState(int nState) {
    m_pImpl->SetSelectionState(nState);
}

int CJobAbstraction::GetSelectionState() const {
    return m_pImpl->GetSelectionState();
}

// The type of the argument picks the overload, a number for jobs and a text for requests; nothing
// at this level compares it with the current mode.
int CJobAbstraction::AddSelectionItem(unsigned int nJobNumber) {
    return m_pImpl->AddSelectionItem(nJobNumber);
}

int CJobAbstraction::AddSelectionItem(CString strRequestId) {
    return m_pImpl->AddSelectionItem(strRequestId);
}

int CJobAbstraction::RemoveSelectionItem(unsigned int nJobNumber, int bAll) {
    return m_pImpl->RemoveSelectionItem(nJobNumber, bAll);
}

int CJobAbstraction::RemoveSelectionItem(CString strRequestId, int bAll) {
    return m_pImpl->RemoveSelectionItem(strRequestId, bAll);
}

unsigned int CJobAbstraction::GetUIntSelectionItem(int nIndex) const {
    return m_pImpl->GetUIntSelectionItem(nIndex);
}

CString CJobAbstraction::GetCStringSelectionItem(int nIndex) const {
    return m_pImpl->GetCStringSelectionItem(nIndex);
}

void CJobAbstraction::RemoveAllUIntSelection() {
    m_pImpl->RemoveAllUIntSelection();
}

void CJobAbstraction::RemoveAllCStringSelection() {
    m_pImpl->RemoveAllCStringSelection();
}

int CJobAbstraction::GetUIntSelectionTotal() const {
    return m_pImpl->GetUIntSelectionTotal();
}

int CJobAbstraction::GetCStringSelectionTotal() const {
    return m_pImpl->GetCStringSelectionTotal();
}

int CJobAbstraction::IsItemSelected(unsigned int nJobNumber) {
    return m_pImpl->IsItemSelected(nJobNumber);
}

int CJobAbstraction::IsItemSelected(CString strRequestId) {
    return m_pImpl->IsItemSelected(strRequestId);
}

// This overload and the next differ only in the last argument. A literal 0 there is an int and
// selects nAppReportFields; a null table name must be written as nullptr to arrive here.
int CJobAbstraction::GetRecordDetails(int nIndex, CStringArray& arrDetails, CString strColumns,
                                      const wchar_t* pszTable) {
    return m_pImpl->GetRecordDetails(nIndex, arrDetails, strColumns, pszTable);
}

int CJobAbstraction::GetRecordDetails(int nIndex, CStringArray& arrDetails, CString strColumns,
                                      int nAppReportFields) {
    return m_pImpl->GetRecordDetails(nIndex, arrDetails, strColumns, nAppReportFields);
}

int CJobAbstraction::GetJobRecordDetails(int nJobNumber, CStringArray& arrDetails,
                                         CString strColumns, const wchar_t* pszTable) {
    return m_pImpl->GetJobRecordDetails(nJobNumber, arrDetails, strColumns, pszTable);
}

int CJobAbstraction::GetJobRecordDetails(int nJobNumber, CStringArray& arrDetails,
                                         CString strColumns, int nAppReportFields) {
    return m_pImpl->GetJobRecordDetails(nJobNumber, arrDetails, strColumns, nAppReportFields);
}

int CJobAbstraction::GetRequestRecordDetails(CString strRequestId, CStringArray& arrDetails,
                                             CString strColumns, const wchar_t* pszTable) {
    return m_pImpl->GetRequestRecordDetails(strRequestId, arrDetails, strColumns, pszTable);
}

int CJobAbstraction::ConvertToMsgCodeName(CString strCode, CString& strName) {
    return m_pImpl->ConvertToMsgCodeName(strCode, strName);
}

int CJobAbstraction::DeleteAllRecords(const wchar_t* pszCondition) {
    return m_pImpl->DeleteAllRecords(pszCondition);
}

int CJobAbstraction::DeleteRecord(int nKey, const wchar_t* pszKeyColumn, int bDefaultKeyColumn) {
    return m_pImpl->DeleteRecord(nKey, pszKeyColumn, bDefaultKeyColumn);
}

int CJobAbstraction::DeleteRecord(CString strKey, const wchar_t* pszKeyColumn,
                                  int bDefaultKeyColumn) {
    return m_pImpl->DeleteRecord(strKey, pszKeyColumn, bDefaultKeyColumn);
}

// The upper bound comes first, here and in the text overload. Both bounds have the same type, so
// the compiler accepts them swapped.
int CJobAbstraction::DeleteRecords(int nUpper, int nLower, int bIncludeBounds,
                                   const wchar_t* pszKeyColumn, int bDefaultKeyColumn) {
    return m_pImpl->DeleteRecords(nUpper, nLower, bIncludeBounds, pszKeyColumn, bDefaultKeyColumn);
}

int CJobAbstraction::DeleteRecords(CString strUpper, CString strLower, int bIncludeBounds,
                                   const wchar_t* pszKeyColumn, int bDefaultKeyColumn) {
    return m_pImpl->DeleteRecords(strUpper, strLower, bIncludeBounds, pszKeyColumn,
                                  bDefaultKeyColumn);
}

int CJobAbstraction::DeleteSelectedRecords() {
    return m_pImpl->DeleteSelectedRecords();
}

int CJobAbstraction::DeleteFilteredExceptSelection() {
    return m_pImpl->DeleteFilteredExceptSelection();
}

// Each end is a time followed by its id. All four arguments are texts, so a wrong order compiles.
int CJobAbstraction::CountRequestSpan(CString strTimeA, CString strIdA, CString strTimeB,
                                      CString strIdB) {
    return m_pImpl->CountRequestSpan(strTimeA, strIdA, strTimeB, strIdB);
}

int CJobAbstraction::DeleteRequestSpan(CString strTimeA, CString strIdA, CString strTimeB,
                                       CString strIdB) {
    return m_pImpl->DeleteRequestSpan(strTimeA, strIdA, strTimeB, strIdB);
}

long long CJobAbstraction::GetLastDeleteCount() const {
    return m_pImpl->GetLastDeleteCount();
}

long long CJobAbstraction::GetLastReportDeleteCount() const {
    return m_pImpl->GetLastReportDeleteCount();
}

void CJobAbstraction::SetReadOnly(int bReadOnly) {
    m_pImpl->SetReadOnly(bReadOnly);
}

int CJobAbstraction::IsReadOnly() const {
    return m_pImpl->IsReadOnly();
}

CString CJobAbstraction::GetDataSourceName() const {
    return m_pImpl->GetDataSourceName();
}

int CJobAbstraction::GetConnectionFallback(int nDatabase, CString& strFailedDsn,
                                           CString& strReason) {
    return m_pImpl->GetConnectionFallback(nDatabase, strFailedDsn, strReason);
}

void CJobAbstraction::SetDeleteOnFallback(int bAllow) {
    m_pImpl->SetDeleteOnFallback(bAllow);
}

int CJobAbstraction::IsFallbackDeleteRefused(CString& strWhy) {
    return m_pImpl->IsFallbackDeleteRefused(strWhy);
}

// Drops the status of the form below: 0 can mean no records, a failed count or a busy view. Use
// the other form where these must be told apart.
int CJobAbstraction::GetTotalRecords(int bUseFilter, int bRebuildFilter) {
    return m_pImpl->GetTotalRecords(bUseFilter, bRebuildFilter);
}

// Gives 1 when counted, 0 when the statement failed or the filter was refused, and VIEW_BUSY when
// the operation could not start; nTotal is 0 unless the result is 1. With bRebuildFilter 0 the
// clause text of the last build is used, so later changes to the filter do not show. Without
// bUseFilter, bRebuildFilter has no effect. Requests lacking a submit time are left out either
// way.
int CJobAbstraction::GetTotalRecords(int bUseFilter, int bRebuildFilter, int& nTotal) {
    return m_pImpl->GetTotalRecords(bUseFilter, bRebuildFilter, nTotal);
}

int CJobAbstraction::IsBusyResult() const {
    return m_pImpl->IsBusyResult();
}

// For job numbers only: -1 stands for request mode, a busy view, a failed statement and no
// matching record alike.
int CJobAbstraction::GetMinRecordKey(int bUseFilter, int bRebuildFilter) {
    return m_pImpl->GetMinRecordKey(bUseFilter, bRebuildFilter);
}

int CJobAbstraction::GetMaxRecordKey(int bUseFilter, int bRebuildFilter) {
    return m_pImpl->GetMaxRecordKey(bUseFilter, bRebuildFilter);
}

// Serves both modes. The key is emptied first, so an empty key with 1 means that no record
// matched, and with 0 that nothing was read.
int CJobAbstraction::GetMinRecordKey(CString& strKey, int bUseFilter, int bRebuildFilter) {
    return m_pImpl->GetMinRecordKey(strKey, bUseFilter, bRebuildFilter);
}

int CJobAbstraction::GetMaxRecordKey(CString& strKey, int bUseFilter, int bRebuildFilter) {
    return m_pImpl->GetMaxRecordKey(strKey, bUseFilter, bRebuildFilter);
}

int CJobAbstraction::FollowNewRecords(int& nNewer) {
    return m_pImpl->FollowNewRecords(nNewer);
}

// A result of 0 leaves all three arguments untouched. A total of 0 gives 1 with both keys empty.
// The keys follow the mode of the last fetch, not the current one: after a job page with keys 101
// to 250 they stay "101" and "250" even if the mode has since changed. A total not yet exact is
// first brought up to date from a background count that has ended.
int CJobAbstraction::GetLastTotals(int& nTotal, CString& strMinKey, CString& strMaxKey) {
    return m_pImpl->GetLastTotals(nTotal, strMinKey, strMaxKey);
}

int CJobAbstraction::FindMatch(const wchar_t* pszText, int bOlder, const CString& strFromKey,
                               const CString& strFromId, const CString& strLimitKey,
                               CString& strFoundKey, CString& strFoundId) {
    return m_pImpl->FindMatch(pszText, bOlder, strFromKey, strFromId, strLimitKey, strFoundKey,
                              strFoundId);
}

int CJobAbstraction::GetPositionOfKey(const CString& strKey, const CString& strId) {
    return m_pImpl->GetPositionOfKey(strKey, strId);
}

int CJobAbstraction::GetConnectionSettings(int nDatabase, CString& strSettings,
                                           int& bWholeResults) {
    return m_pImpl->GetConnectionSettings(nDatabase, strSettings, bWholeResults);
}

// Reusing a clause whose build was refused sets the error again, so one from another call in
// between does not hide it. If the value is still bad, its own error returns; if it was corrected
// without a rebuild, the state is 22000.
void CJobAbstraction::GetLastError(CString& strState, CString& strMessage) const {
    m_pImpl->GetLastError(strState, strMessage);
}
