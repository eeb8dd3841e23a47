// CJobAbstraction: the planner of the job history, found by job number, and the accessors that read
// keys and fields from the page in view.
//
// The database has no row positions, so a page is found from the page in view and the key range
// (page_reader.cpp); the reader then reads job-number windows of about one page each until the page
// is full. Only a reload counts the records and reads the key range; every other page costs a few
// indexed, two-sided window statements whatever its depth.
#include <algorithm>
#include <cstdint>

#include "job_view/view_impl.h"

namespace {

// A start key computed in 64 bits: negative (or beyond int) means there is no page to read.
std::int64_t StartKeyOf(std::int64_t nKey) {
    return (nKey < 0 || nKey > INT32_MAX) ? -1 : nKey;
}

}  // namespace

// The exact plan, with the key-range estimates for the starts away from the page in view unless
// exact jumps are asked for: they take the job numbers as consecutive, and cost no counted skip.
CJobAbstraction::Impl::PagePlan CJobAbstraction::Impl::PlanJobPage(const FetchRequest& request) {
    PagePlan plan = PlanPage(request);
    if (request.bExactJumps || !plan.bResult)
        return plan;
    PageRead& read = plan.arrReads[0];
    const std::int64_t nTop = request.nTop;
    switch (plan.eMove) {
        case Move::WithoutView:
            read.start.nNumber = StartKeyOf(std::int64_t{m_nMaxJobNum} - nTop);
            break;
        case Move::Below:
            // From just under the last job number in view, as many numbers on as positions.
            read.start.nNumber = StartKeyOf(read.start.nNumber - 1 - read.nSkip);
            read.bInclusive = 1;
            break;
        case Move::Apart:
            read.start.nNumber = StartKeyOf(std::int64_t{m_nMaxJobNum} - nTop - request.nCount + 1);
            read.bInclusive = 1;
            break;
        default:
            return plan;
    }
    read.nSkip = 0;
    if (read.start.nNumber < 0)
        plan.bResult = 0;
    return plan;
}

int CJobAbstraction::Impl::ReadJobKeyRange(const FetchRequest& request, PagePlan& plan) {
    const DbTarget target = TargetOf(request);
    m_nMaxJobNum = NumberKey(target, L"max", 1, 0);
    m_nMinJobNum = NumberKey(target, L"min", 1, 0);
    plan.maxKey.nNumber = m_nMaxJobNum;
    plan.minKey.nNumber = m_nMinJobNum;
    // Read only when there are records, so -1 (the failure value) is a failed read, not an empty
    // history: a page planned from it would read as no records.
    return (m_nMaxJobNum >= 0 && m_nMinJobNum >= 0) ? 1 : 0;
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
