#include "shared/page_client.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "shared/text.h"

namespace histview_cli {

namespace {

// The longest a key may wait for the viewer's answer.
constexpr auto kKeyBudget = std::chrono::milliseconds(50);

}  // namespace

bool PageClient::Issue(int nTop, int nCount, bool bForce, bool bRefresh) {
    const auto t0 = std::chrono::steady_clock::now();
    const int bAccepted = m_view.SetRecords(nTop, nCount, bForce ? 1 : 0, bRefresh ? 1 : 0);
    // Also a wait for a busy worker counts: either way this connection's pages are too slow to
    // be read while keys wait.
    if (m_view.GetPagesOnCallerThread() && std::chrono::steady_clock::now() - t0 > kKeyBudget)
        m_view.SetPagesOnCallerThread(0);
    if (!bAccepted)
        return false;
    m_nAsked = nCount;
    return true;
}

PageAnswer PageClient::Decode(const MSG& msg) const {
    // wParam holds the first and the last row of the page in view, as two signed halves.
    const int nFirst = static_cast<short>(msg.wParam & 0xFFFF);
    const int nLast = static_cast<short>((msg.wParam >> 16) & 0xFFFF);
    PageAnswer a;
    a.nInView = m_view.GetNumOfRecordsInView();
    // (1, 0) reports a failed fetch, also the one of an empty filtered list; a page of one record
    // shown from its only row gives the same pair, with that record in view.
    a.bFailed = nFirst == 1 && nLast == 0 && (m_nAsked > 1 || a.nInView == 0);
    return a;
}

std::optional<PageAnswer> PageClient::Wait(unsigned nTimeoutMs) {
    MSG msg;
    while (m_window.WaitMessage(msg, nTimeoutMs))
        if (msg.message == WM_WORK_DONE)
            return Decode(msg);
    return std::nullopt;
}

std::vector<Row> PageClient::CopyPage(unsigned nMode) const {
    std::vector<Row> arrRows;
    for (CRecord* p = m_view.GetNextRecord(1); p; p = m_view.GetNextRecord(0)) {
        Row row;
        for (const CString& s : p->m_arrColumns)
            row.arrColumns.push_back(s.str());
        for (const CString& s : p->m_arrOdbcTimes)
            row.arrOdbcTimes.push_back(s.str());
        row.arrOdbcTimes.resize(row.arrColumns.size());
        if (nMode == JOB_MODE) {
            auto n = row.arrColumns.empty() ? std::nullopt : ParseInteger(row.arrColumns[0]);
            row.nJobNumber = n ? static_cast<unsigned>(*n) : 0;
        }
        row.strKey = p->m_strKey.str();
        row.strOdbcTime = p->m_strOdbcTime.str();
        arrRows.push_back(std::move(row));
    }
    return arrRows;
}

bool PageClient::IsEnd(int nTop, int nCount, bool bEnd, bool bRefresh, int nTotal) const {
    return !bRefresh && nTop > 0 && nTotal > nCount && m_nLibTotal > nCount &&
           (bEnd || nTop >= nTotal - nCount);
}

bool PageClient::IssueAt(int nTop, int nCount, bool bForce, bool bRefresh, bool bEnd, int nTotal) {
    // The library's total as it plans with it now (it takes a background count that ended only
    // here), so that the end is asked of it as its end.
    if (nTotal >= 0 && m_bPlaced) {
        int nLibTotal = 0;
        CString a, b;
        if (m_view.GetLastTotals(nLibTotal, a, b))
            m_nLibTotal = nLibTotal;
    }
    // The top and the end of the list are read exactly from the key range; any other position is
    // asked relative to the page in view.
    const bool bAtEnd = IsEnd(nTop, nCount, bEnd, bRefresh, nTotal);
    int nLib = 0;
    if (bRefresh || nTop == 0) {
        nLib = 0;
    } else if (bAtEnd) {
        // The end as the library counts it, which outside deletes may have left above the true one.
        nLib = std::max(1, m_nLibTotal - nCount);
    } else {
        nLib = m_bPlaced ? nTop + (m_nLibTop - m_nTop) : nTop;
        // Never the end position by accident: that one is read as the last records.
        if (nTotal >= 0 && m_nLibTotal > nCount && nLib >= m_nLibTotal - nCount)
            nLib = m_nLibTotal - nCount - 1;
        // 0 from a page whose first row came after the library's newest key: the library's top.
        nLib = std::max(m_bPlaced ? 0 : 1, nLib);
    }
    if (!Issue(nLib, nCount, bForce, bRefresh))
        return false;
    m_nAskedLibTop = nLib;
    m_bAskedEnd = bAtEnd;
    return true;
}

PageClient::PlacedPage PageClient::TakePage(const PageAnswer& answer, unsigned nMode, bool bSettle,
                                            int nTotal) {
    PlacedPage page;
    page.arrRows = CopyPage(nMode);
    const int nInView = answer.nInView;
    // The estimate: the top and the end are read exactly, and a move within reach of the page in
    // view keeps its distance from it; a page further away is counted whatever bSettle says.
    int nTrue = -1;
    if (m_nAskedLibTop == 0)
        nTrue = 0;
    else if (nTotal >= 0 && m_nAskedLibTop + m_nAsked == m_nLibTotal)
        nTrue = std::max(0, nTotal - nInView);
    else if (m_bPlaced && m_nRows > 0 && std::abs(m_nAskedLibTop - m_nLibTop) < m_nRows)
        nTrue = m_nAskedLibTop - (m_nLibTop - m_nTop);
    if (!page.arrRows.empty() && m_nAskedLibTop != 0 && (nTrue < 0 || bSettle)) {
        const Row& first = page.arrRows[0];
        const int nCounted =
            nMode == JOB_MODE
                ? m_view.GetPositionOfKey(CString(std::to_wstring(first.nJobNumber)), CString())
                : m_view.GetPositionOfKey(CString(first.strOdbcTime), CString(first.strKey));
        page.bCounted = nCounted >= 0;
        if (page.bCounted)
            nTrue = nCounted;
    }
    if (nTrue < 0)
        nTrue = m_nAskedLibTop;  // the count failed: the library's word is all there is
    // A page that reaches the oldest record tells the true total, also after outside deletes.
    page.bEnd = page.bCounted && (m_bAskedEnd || (nInView < m_nAsked && nTrue + nInView > 0));
    page.nTop = nTrue;
    m_bPlaced = true;
    m_nLibTop = m_nAskedLibTop;
    m_nTop = nTrue;
    m_nRows = static_cast<int>(page.arrRows.size());
    return page;
}

}  // namespace histview_cli
