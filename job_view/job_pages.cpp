// CJobAbstraction: the key range of the job history, and the accessors that read keys and fields
// from the page in view.
//
// Only a reload counts the records and reads the key range (page_reader.cpp, before the plan);
// every other page costs a few indexed, two-sided window statements whatever its depth.
#include <algorithm>
#include <cstdint>

#include "job_view/view_impl.h"

int CJobAbstraction::Impl::ReadJobKeyRange(const FetchRequest& request, ListGeometry& geometry) {
    const DbTarget target = TargetOf(request);
    geometry.nMaxJob = NumberKey(target, L"max", 1, 0);
    geometry.nMinJob = NumberKey(target, L"min", 1, 0);
    // Read only when there are records, so -1 (the failure value) is a failed read, not an empty
    // history: a page planned from it would read as no records.
    return (geometry.nMaxJob >= 0 && geometry.nMinJob >= 0) ? 1 : 0;
}

namespace {

// Field nCol of the record, or its time key for field 0 of a request row. A record without that
// field counts as missing.
int ReadField(const CRecord* pRecord, unsigned int nMode, int nCol, CString& strText) {
    if (pRecord == nullptr)
        return 0;
    if (nMode == REQUEST_MODE && nCol == 0) {
        strText = pRecord->m_strOdbcTime;
        return 1;
    }
    if (nCol < 0 || nCol >= pRecord->m_arrColumns.GetSize())
        return 0;
    strText = pRecord->m_arrColumns.GetAt(nCol);
    return 1;
}

}  // namespace

int CJobAbstraction::Impl::GetRecordField(CString& strText, int i, int nCol) {
    POSITION pos = m_view.m_recordList.FindIndex(i);
    return ReadField(pos ? m_view.m_recordList.GetAt(pos) : nullptr, m_nMode, nCol, strText);
}

int CJobAbstraction::Impl::GetRecordKey(CString& strText, int i) {
    POSITION pos = m_view.m_recordList.FindIndex(i);
    if (pos == nullptr || m_view.m_recordList.GetAt(pos) == nullptr)
        return 0;
    strText = m_view.m_recordList.GetAt(pos)->m_strKey;
    return 1;
}
