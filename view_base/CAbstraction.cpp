// The record view base: construction, the page in view and the work-done notification.
#include "histview/view_base/CAbstraction.h"

#include <typeinfo>

CAbstraction::CAbstraction()
    : m_hWndNotify(nullptr),
      m_pfnWorkDone(nullptr),
      m_pfnDeleteDone(nullptr),
      m_pWorkDoneParam(nullptr),
      m_pDeleteDoneParam(nullptr),
      m_posNext(nullptr) {}

namespace {

// Spares kept beyond this are deleted: a viewer that once asked for a huge page does not keep
// its memory for ever.
constexpr std::size_t kMaxSpareRecords = 1024;

}  // namespace

CAbstraction::~CAbstraction() {
    EmptyRecordList();
    for (CRecord* pRecord : m_arrSpareRecords)
        delete pRecord;
    m_arrSpareRecords.clear();
}

int CAbstraction::NotifyWorkDone(int a, int b) {
    int nResult = 0;
    if (m_hWndNotify != nullptr) {
        // Only the low 16 bits of each value travel: a negative value arrives as 0xFFFF.
        const WPARAM wParam = (static_cast<WPARAM>(static_cast<unsigned>(b) & 0xFFFFu) << 16) |
                              (static_cast<unsigned>(a) & 0xFFFFu);
        nResult = PostMessageW(m_hWndNotify, WM_WORK_DONE, wParam, 0);
    }
    // The callback runs whether or not the post succeeded: a viewer without a window relies on it.
    if (m_pfnWorkDone != nullptr)
        m_pfnWorkDone(m_pWorkDoneParam);
    return nResult;
}

CRecord* CAbstraction::GetNextRecord(int bRestart) {
    if (bRestart != 0)
        m_posNext = m_recordList.GetHeadPosition();
    if (m_posNext == nullptr)
        return nullptr;
    return m_recordList.GetNext(m_posNext);
}

// FindIndex keeps an index beside the list, so reading a page row by row costs O(1) per row.
CRecord* CAbstraction::GetRecord(int nIndex) {
    const int nViewIndex = ConvertIndexToViewIndex(nIndex);
    if (nViewIndex < 0 || nViewIndex >= m_recordList.GetCount())
        return nullptr;
    return m_recordList.GetAt(m_recordList.FindIndex(nViewIndex));
}

void CAbstraction::EmptyRecordList() {
    m_posNext = m_recordList.GetHeadPosition();
    while (m_posNext != nullptr)
        RecycleRecord(m_recordList.GetNext(m_posNext));
    m_recordList.RemoveAll();
    m_posNext = nullptr;
}

CRecord* CAbstraction::NewRecord() {
    if (m_arrSpareRecords.empty())
        return new CRecord;
    CRecord* pRecord = m_arrSpareRecords.back();
    m_arrSpareRecords.pop_back();
    return pRecord;
}

void CAbstraction::RecycleRecord(CRecord* pRecord) {
    if (pRecord == nullptr)
        return;
    // A derived record may carry more than the texts: only a plain one is kept.
    if (typeid(*pRecord) != typeid(CRecord) || m_arrSpareRecords.size() >= kMaxSpareRecords) {
        delete pRecord;
        return;
    }
    // clear() keeps each text's memory for the next page.
    for (CString& str : pRecord->m_arrColumns)
        str.Empty();
    for (CString& str : pRecord->m_arrOdbcTimes)
        str.Empty();
    pRecord->m_strKey.Empty();
    pRecord->m_strOdbcTime.Empty();
    m_arrSpareRecords.push_back(pRecord);
}
