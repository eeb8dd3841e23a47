// The user's selection of rows, kept by key: job numbers in job mode, request ids in request mode.
// The worker thread never reads it, so these operations need no wait.
#include "job_view/view_impl.h"

namespace {

// Removes the first entry equal to the key, or every one when bAll; 1 if any went.
template <class T>
int RemoveFromList(CTypedArray<T>& arr, const T& key, int bAll) {
    int bRemoved = 0;
    for (int i = 0; i < arr.GetSize();) {
        if (!(arr.GetAt(i) == key)) {
            ++i;
            continue;
        }
        arr.RemoveAt(i);
        bRemoved = 1;
        if (!bAll)
            break;
    }
    return bRemoved;
}

template <class T>
int IsListed(const CTypedArray<T>& arr, const T& key) {
    for (const T& entry : arr)
        if (entry == key)
            return 1;
    return 0;
}

}  // namespace

void CJobAbstraction::Impl::SetSelectionState(int nState) {
    m_nSelectionState = nState;
    if (m_nMode == JOB_MODE)
        m_arrUIntSelection.RemoveAll();
    else
        m_arrStringSelection.RemoveAll();
}

int CJobAbstraction::Impl::AddSelectionItem(unsigned int nJobNumber) {
    return m_arrUIntSelection.Add(nJobNumber);
}

int CJobAbstraction::Impl::AddSelectionItem(CString strRequestId) {
    return m_arrStringSelection.Add(strRequestId);
}

int CJobAbstraction::Impl::RemoveSelectionItem(unsigned int nJobNumber, int bAll) {
    return RemoveFromList(m_arrUIntSelection, static_cast<UINT>(nJobNumber), bAll);
}

int CJobAbstraction::Impl::RemoveSelectionItem(CString strRequestId, int bAll) {
    return RemoveFromList(m_arrStringSelection, strRequestId, bAll);
}

void CJobAbstraction::Impl::RemoveAllUIntSelection() {
    m_arrUIntSelection.RemoveAll();
}

void CJobAbstraction::Impl::RemoveAllCStringSelection() {
    m_arrStringSelection.RemoveAll();
}

int CJobAbstraction::Impl::IsItemSelected(unsigned int nJobNumber) {
    const int bListed = IsListed(m_arrUIntSelection, static_cast<UINT>(nJobNumber));
    return m_nSelectionState == 0 ? bListed : !bListed;
}

int CJobAbstraction::Impl::IsItemSelected(CString strRequestId) {
    const int bListed = IsListed(m_arrStringSelection, strRequestId);
    return m_nSelectionState == 0 ? bListed : !bListed;
}
