// The record list's nodes and operations.
#include "histview/platform/collections.h"

// One node of a CRecordList. A POSITION is a pointer to one of these.
struct CRecordNode {
    CRecord* pRecord;
    CRecordNode* pPrev;
    CRecordNode* pNext;
};

CRecordList::~CRecordList() {
    RemoveAll();
    while (m_pFree != nullptr) {
        CRecordNode* pNext = m_pFree->pNext;
        delete m_pFree;
        m_pFree = pNext;
    }
}

CRecordNode* CRecordList::NewNode(CRecord* p, CRecordNode* pPrev, CRecordNode* pNext) {
    if (m_pFree == nullptr)
        return new CRecordNode{p, pPrev, pNext};
    CRecordNode* pNode = m_pFree;
    m_pFree = pNode->pNext;
    *pNode = CRecordNode{p, pPrev, pNext};
    return pNode;
}

POSITION CRecordList::AddHead(CRecord* p) {
    auto* pNode = NewNode(p, nullptr, m_pHead);
    if (m_pHead != nullptr)
        m_pHead->pPrev = pNode;
    else
        m_pTail = pNode;
    m_pHead = pNode;
    m_arrHeads.push_back(pNode);
    m_nCount.fetch_add(1, std::memory_order_release);
    return pNode;
}

POSITION CRecordList::AddTail(CRecord* p) {
    auto* pNode = NewNode(p, m_pTail, nullptr);
    if (m_pTail != nullptr)
        m_pTail->pNext = pNode;
    else
        m_pHead = pNode;
    m_pTail = pNode;
    m_arrTails.push_back(pNode);
    m_nCount.fetch_add(1, std::memory_order_release);
    return pNode;
}

// An empty list answers null rather than failing: the record view treats "no record" that way.
CRecord* CRecordList::GetHead() const {
    return m_pHead != nullptr ? m_pHead->pRecord : nullptr;
}

CRecord* CRecordList::GetTail() const {
    return m_pTail != nullptr ? m_pTail->pRecord : nullptr;
}

CRecord* CRecordList::GetNext(POSITION& pos) const {
    if (pos == nullptr)
        return nullptr;
    CRecord* p = pos->pRecord;
    pos = pos->pNext;
    return p;
}

CRecord* CRecordList::GetPrev(POSITION& pos) const {
    if (pos == nullptr)
        return nullptr;
    CRecord* p = pos->pRecord;
    pos = pos->pPrev;
    return p;
}

CRecord* CRecordList::GetAt(POSITION pos) const {
    return pos != nullptr ? pos->pRecord : nullptr;
}

POSITION CRecordList::FindIndex(int i) const {
    if (i < 0)
        return nullptr;
    const auto n = static_cast<std::size_t>(i);
    if (n < m_arrHeads.size())
        return m_arrHeads[m_arrHeads.size() - 1 - n];
    if (n - m_arrHeads.size() < m_arrTails.size())
        return m_arrTails[n - m_arrHeads.size()];
    return nullptr;
}

void CRecordList::RemoveAll() {
    // The nodes are kept for the next page rather than freed: a reload refills the list at once.
    if (m_pTail != nullptr) {
        m_pTail->pNext = m_pFree;
        m_pFree = m_pHead;
    }
    m_pHead = nullptr;
    m_pTail = nullptr;
    m_arrHeads.clear();
    m_arrTails.clear();
    m_nCount.store(0, std::memory_order_release);
}
