// The ordered collections of the exported signatures: Rogue Wave's singly linked value list and the
// doubly linked list of record pointers that the record view keeps.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <vector>

#include "histview/platform/export.h"

// RWTValSlist<T>: an ordered list of values that owns its entries. Copying copies every entry.
template <class T>
class RWTValSlist {
  public:
    void append(const T& v) { m_list.push_back(v); }
    void prepend(const T& v) { m_list.push_front(v); }
    void insert(const T& v) { m_list.push_back(v); }  // as in Rogue Wave: adds at the end
    // Removes the first entry equal to v; returns whether one was found.
    bool remove(const T& v) {
        for (auto it = m_list.begin(); it != m_list.end(); ++it) {
            if (*it == v) {
                m_list.erase(it);
                return true;
            }
        }
        return false;
    }
    bool contains(const T& v) const {
        for (const T& e : m_list)
            if (e == v)
                return true;
        return false;
    }
    std::size_t entries() const { return m_list.size(); }
    bool isEmpty() const { return m_list.empty(); }
    void clear() { m_list.clear(); }

    auto begin() const { return m_list.begin(); }
    auto end() const { return m_list.end(); }
    auto begin() { return m_list.begin(); }
    auto end() { return m_list.end(); }
    std::size_t size() const { return m_list.size(); }

  private:
    std::list<T> m_list;
};

class CRecord;
struct CRecordNode;
// A position in a CRecordList; null is "no position" (before the head or past the tail).
using POSITION = CRecordNode*;

// CRecordList: the doubly linked list of CRecord pointers of the record view, with MFC-style
// positions. It does not own the records; CAbstraction deletes them. GetCount() may be read from
// any thread while another thread edits the list; everything else belongs to one thread at a time.
// Beside the links it keeps the nodes in order in two arrays (the ones added at the head, newest
// last, and the ones added at the tail), so FindIndex reaches any index without walking the list.
class HISTVIEW_API CRecordList {
  public:
    CRecordList() = default;
    CRecordList(const CRecordList&) = delete;
    CRecordList& operator=(const CRecordList&) = delete;
    ~CRecordList();  // frees the nodes, not the records

    int GetCount() const { return m_nCount.load(std::memory_order_acquire); }
    bool IsEmpty() const { return GetCount() == 0; }
    POSITION AddHead(CRecord* p);
    POSITION AddTail(CRecord* p);
    POSITION GetHeadPosition() const { return m_pHead; }
    POSITION GetTailPosition() const { return m_pTail; }
    // REQUIRES: the list is not empty.
    CRecord* GetHead() const;
    CRecord* GetTail() const;
    // Returns the record at pos and moves pos to the next node (null after the tail).
    // REQUIRES: pos is a valid position of this list.
    CRecord* GetNext(POSITION& pos) const;
    CRecord* GetPrev(POSITION& pos) const;
    CRecord* GetAt(POSITION pos) const;
    // Returns the position of the record at index i from the head, or null outside the list, in
    // constant time.
    POSITION FindIndex(int i) const;
    // Removes every node (keeping their memory for later additions); the records themselves are
    // left alone.
    void RemoveAll();

  private:
    CRecordNode* NewNode(CRecord* p, CRecordNode* pPrev, CRecordNode* pNext);

    CRecordNode* m_pHead = nullptr;
    CRecordNode* m_pTail = nullptr;
    CRecordNode* m_pFree = nullptr;  // nodes of earlier pages, chained by pNext
    // Index i from the head is m_arrHeads[m_arrHeads.size() - 1 - i] while i < m_arrHeads.size(),
    // else m_arrTails[i - m_arrHeads.size()]. RemoveAll empties both and keeps their memory.
    std::vector<CRecordNode*> m_arrHeads;
    std::vector<CRecordNode*> m_arrTails;
    std::atomic<int> m_nCount{0};
};
