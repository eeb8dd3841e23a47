#include "shared/page_client.h"

#include <chrono>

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

}  // namespace histview_cli
