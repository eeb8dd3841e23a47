// The viewer follows the history while it sits idle: records that arrive at the top appear there
// without a recount, further down the rows in view stay the same rows while their positions grow
// by the records that came above them, and rows another program deleted leave at the next tick.
#include <algorithm>
#include <ctime>
#include <cwchar>

#include "viewer/viewer.h"
#include "viewer/viewer_private.h"

namespace histview_cli {

using namespace viewer_detail;

namespace {

constexpr auto kTickInterval = std::chrono::milliseconds(1000);

}  // namespace

std::wstring viewer_detail::ClockTime(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    wchar_t sz[16];
    std::wcsftime(sz, 16, L"%H:%M:%S", &tm);
    return sz;
}

void Viewer::FollowTick() {
    // Nothing to follow from before the first count, and no place to keep without a page.
    if (!m_pSession || m_bNoDatabase || m_bFailing || Busy() || m_nTotal < 0 ||
        (m_nTop > 0 && (m_arrRows.empty() || !m_pSession->Client().PlaceKnown())))
        return;
    const auto tNow = Clock::now();
    if (tNow - m_tLastTick < kTickInterval)
        return;
    m_tLastTick = tNow;
    int nNewer = 0;
    if (!m_pSession->View().FollowNewRecords(nNewer))
        return;
    if (m_nTop == 0)
        m_nNewerArrived = 0;
    if (nNewer > 0) {
        CString a, b;
        int nTotal = 0;
        // The library's total grows by what came; the viewer's keeps what the end of the list
        // last told of outside deletes.
        PageClient& client = m_pSession->Client();
        const int nDrift = client.LibraryTotal() - m_nTotal;
        client.SetLibraryTotal(client.LibraryTotal() + nNewer);
        if (m_pSession->View().GetLastTotals(nTotal, a, b)) {
            client.SetLibraryTotal(nTotal);
            m_strMaxKey = b.str().substr(0, 19);
        }
        m_nTotal = std::max(0, client.LibraryTotal() - nDrift);
    }
    // The library's page keeps its place, so the request reads the same rows again by their keys
    // (at the library's top, the newest records) and counts where they stand now: records that
    // came or went above them move them, rows deleted meanwhile go. Not shown as loading.
    Request r{m_pSession->Client().AtLibraryTop() ? 0 : m_nTop, true, false, true, m_bAtEnd};
    m_queued = r;
    m_nWantTop = r.nTop;
    m_nTries = 0;
    IssueQueued();
}

}  // namespace histview_cli
