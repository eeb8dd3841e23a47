// The record view base: construction, the page in view and the work-done notification.
#include "histview/view_base/CAbstraction.h"

CAbstraction::CAbstraction()
    : m_hWndNotify(nullptr),
      m_pfnWorkDone(nullptr),
      m_pfnDeleteDone(nullptr),
      m_pWorkDoneParam(nullptr),
      m_pDeleteDoneParam(nullptr),
      m_posNext(nullptr) {}

CAbstraction::~CAbstraction() {
    EmptyRecordList();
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

CRecord* CAbstraction::GetRecord(int nIndex) {
    const int nViewIndex = ConvertIndexToViewIndex(nIndex);
    if (nViewIndex < 0 || nViewIndex >= m_recordList.GetCount())
        return nullptr;
    return m_recordList.GetAt(m_recordList.FindIndex(nViewIndex));
}

void CAbstraction::EmptyRecordList() {
    m_posNext = m_recordList.GetHeadPosition();
    while (m_posNext != nullptr)
        delete m_recordList.GetNext(m_posNext);
    m_recordList.RemoveAll();
    m_posNext = nullptr;
}
