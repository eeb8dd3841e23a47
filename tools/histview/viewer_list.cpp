// Drawing the list screen: the header, the rows, the scroll bar, the message and status lines, and
// the explanation shown when there is no database.
#include "viewer.h"

#include <algorithm>
#include <map>

#include "viewer_private.h"

namespace histview_cli {

using namespace viewer_detail;

// Paints the whole list screen anew on each Draw call from state the viewer already holds: the
// loaded rows, the top position, the cursor row and the total. ColumnWidths fixes the widths once
// per drawing, and header and rows share them so that they line up. StatusText builds the bottom
// line and asks FilterActive about the filter of the current mode. A negative total means the
// count is not known yet. Without a database, Draw hands over to DrawNoDatabase before it touches
// the session.
bool Viewer::FilterActive() {
    if (!m_pSession)
        return false;
    return m_nMode == JOB_MODE ? m_pSession->View().GetJobFilter()->AreFiltersActive() != 0
                               : m_pSession->View().GetReqFilter()->AreFiltersActive() != 0;
}

// Returns one width per name, in the order of arrNames. The widths also depend on the rows now
// loaded, so a column can change width from one page to the next.
std::vector<int> Viewer::ColumnWidths(const std::vector<std::wstring>& arrNames) const {
    static const std::map<std::wstring, int> mapWidths = {{L"JOB_NUMBER", 10},
                                                          {L"JDName", 18},
                                                          {L"RequestLabel", 13},
                                                          {L"Request_Label", 13},
                                                          {L"Transaction_Number", 11},
                                                          {L"LastError", 9},
                                                          {L"StartTime", 19},
                                                          {L"EndTime", 19},
                                                          {L"SUBMIT_TIME", 19},
                                                          {L"REQUEST_ID", 19},
                                                          {L"UserName", 11},
                                                          {L"HostName", 12},
                                                          {L"ExitCode", 8},
                                                          {L"Message", 34},
                                                          {L"Priority", 8},
                                                          {L"Status", 10}};
    std::vector<int> arr;
    for (std::size_t i = 0; i < arrNames.size(); ++i) {
        auto it = mapWidths.find(arrNames[i]);
        // The table gives a minimum, and names it lacks get 16. Longer texts widen the column up
        // to 40: Message starts at 34, and a text of 60 cells raises it to 40, not 60.
        int w = it != mapWidths.end() ? it->second : 16;
        // Time texts are the locale's: widen the column when they are longer.
        for (const auto& r : m_arrRows)
            if (i < r.arrColumns.size())
                w = std::max(w, std::min(40, DisplayWidth(r.arrColumns[i])));
        arr.push_back(w);
    }
    return arr;
}

std::wstring Viewer::StatusText() const {
    std::wstring s = m_nMode == JOB_MODE ? L" JOBS " : L" REQUESTS ";
    s += L"| " + (m_nTotal >= 0 ? Plural(m_nTotal, L"record") : L"counting...") + L" ";
    if (!m_strMinKey.empty())
        s += L"| keys " + m_strMinKey + L" .. " + m_strMaxKey + L" ";
    // StatusText is const and FilterActive is not, hence the cast; FilterActive itself assigns no
    // member.
    bool bFilter = const_cast<Viewer*>(this)->FilterActive();
    s += std::wstring(L"| filter ") + (bFilter ? L"ON " : L"off ");
    const ModeState& m = m_arrModes[m_nMode == JOB_MODE ? 0 : 1];
    std::size_t nListed = m_nMode == JOB_MODE ? m.arrJobs.size() : m.arrRequests.size();
    // A nonzero state turns the list's meaning round: it then holds the exceptions. With the state
    // set and an empty list everything is selected, shown as all but 0; with it clear, an empty
    // list shows nothing.
    if (m.nSelectionState)
        s += L"| selected: all but " + GroupDigits(static_cast<long long>(nListed)) + L" ";
    else if (nListed)
        s += L"| selected " + GroupDigits(static_cast<long long>(nListed)) + L" ";
    // Top and cursor count from zero, the display from one: top 40 and cursor 2 give row 43.
    if (!m_arrRows.empty() && m_nTotal > 0)
        s += L"| row " + GroupDigits(m_nTop + m_nCursor + 1) + L"/" + GroupDigits(m_nTotal) + L" ";
    if (Busy())
        s += L"| loading ";
    if (m_bFailing)
        s += L"| FAILING (r reconnects) ";
    s += L"| ? help";
    return s;
}

// The explanation of why there is no database, wrapped to the screen, in place of the list.
void Viewer::DrawNoDatabase() {
    m_screen.Clear();
    int W = m_screen.Cols(), H = m_screen.Rows();
    m_screen.Put(0, 0, L" " + m_strTitle + L" - no database", W, Screen::Reverse());
    int y = 2;
    std::size_t b = 0;
    // The last two screen rows stay free for the message and the keys. A text without a final
    // newline ends the loop because b becomes size + 1. An empty line takes no screen row, as the
    // inner loop does not run for it.
    while (b < m_strProblem.size() && y < H - 2) {
        std::size_t e = m_strProblem.find(L'\n', b);
        if (e == std::wstring::npos)
            e = m_strProblem.size();
        std::wstring strLine = m_strProblem.substr(b, e - b);
        // Long lines wrap at the screen's width.
        while (!strLine.empty() && y < H - 2) {
            std::wstring strPart = strLine;
            int nw = W - 4;
            if (DisplayWidth(strPart) > nw) {
                std::size_t cut = static_cast<std::size_t>(nw);
                // The search goes back from nw, so a space right after a full part counts as a
                // break. A space within the first 11 characters is ignored and the line is cut
                // hard at nw, which avoids very short parts. With W = 80, nw is 76; a last space
                // at 70 leaves 70 characters on this row.
                std::size_t sp = strPart.rfind(L' ', cut);
                cut = (sp != std::wstring::npos && sp > 10) ? sp : cut;
                strPart = strLine.substr(0, cut);
                strLine = strLine.substr(cut);
                // Only the one space at the break is dropped.
                if (!strLine.empty() && strLine[0] == L' ')
                    strLine.erase(0, 1);
            } else {
                strLine.clear();
            }
            m_screen.Put(y++, 2, strPart, W - 3);
        }
        b = e + 1;
    }
    m_screen.Put(H - 2, 0, m_strMessage, W, Screen::Bold());
    m_screen.Put(H - 1, 0, L" r retry   Tab other history   ? help   q quit", W, Screen::Reverse());
    m_screen.Show();
}

// Screen row 0 is the header, rows 1 to n the list, H - 2 the message and H - 1 the status. Clear
// comes first and Show last.
void Viewer::Draw() {
    if (m_bNoDatabase)
        return DrawNoDatabase();
    m_screen.Clear();
    int W = m_screen.Cols(), H = m_screen.Rows();
    int n = PageSize();
    const auto& arrNames = m_pSession->Columns();
    std::vector<int> arrWidths = ColumnWidths(arrNames);
    // Columns shown: the key, then from the horizontal offset on.
    std::vector<std::size_t> arrShown;
    if (!arrNames.empty())
        arrShown.push_back(0);
    // The offset skips columns after the key: with an offset of 2, columns 0, 3, 4 and so on are
    // shown.
    for (std::size_t i = 1 + static_cast<std::size_t>(m_nColOffset); i < arrNames.size(); ++i)
        arrShown.push_back(i);
    int nListWidth = W - 1;  // the last column is the scroll bar
    auto rowText = [&](auto cell) {
        std::wstring s;
        int x = 0;
        for (std::size_t c : arrShown) {
            if (x >= nListWidth)
                break;
            int w = arrWidths[c];
            s += FitWidth(cell(c), w) + L" ";
            x += w + 1;
        }
        return s;
    };
    // The two leading spaces match the two marker characters before each row.
    m_screen.Put(0, 0, L"  " + rowText([&](std::size_t c) { return arrNames[c]; }), nListWidth,
                 Screen::Reverse() | Screen::Bold());
    CJobAbstraction& view = m_pSession->View();
    for (int i = 0; i < n; ++i) {
        if (i >= static_cast<int>(m_arrRows.size()))
            break;
        const Row& r = m_arrRows[static_cast<std::size_t>(i)];
        bool bSelected = m_nMode == JOB_MODE ? view.IsItemSelected(r.nJobNumber) != 0
                                             : view.IsItemSelected(CString(r.strKey)) != 0;
        // The mark is compared by the record's number or key, not by its position, so it stays
        // with its record when the list scrolls.
        bool bMark = m_mark && (m_nMode == JOB_MODE ? m_mark->nJobNumber == r.nJobNumber
                                                    : m_mark->strKey == r.strKey);
        std::wstring strMarker = std::wstring(1, bSelected ? L'*' : L' ') + (bMark ? L">" : L" ");
        // A row may hold fewer texts than there are column names; the rest are drawn empty.
        std::wstring s = strMarker + rowText([&](std::size_t c) {
                             return c < r.arrColumns.size() ? r.arrColumns[c] : std::wstring();
                         });
        int nAttr = (i == m_nCursor ? Screen::Reverse() : 0) | (bSelected ? Screen::Bold() : 0);
        m_screen.Put(1 + i, 0, s, nListWidth, nAttr);
    }
    if (m_arrRows.empty() && Busy())
        m_screen.Put(2, 2, L"Loading...", nListWidth - 2);
    // Scroll bar: where the page lies in the total.
    if (m_nTotal > 0) {
        // The thumb takes the page's share of the total, but at least one cell: n = 40 and a total
        // of 200 give 1600 / 200 = 8. The product is taken in long long so that it cannot overflow
        // int.
        int nThumb =
            std::max(1, static_cast<int>(static_cast<long long>(n) * n / std::max(1, m_nTotal)));
        nThumb = std::min(n, nThumb);
        // Scales the top so that the last page puts the thumb at the very bottom: with n = 40, a
        // total of 200 and a thumb of 8, top 80 gives 80 * 32 / 160 = 16 and top 160 gives 32.
        int nAt = static_cast<int>(static_cast<long long>(m_nTop) * (n - nThumb) /
                                   std::max(1, std::max(1, m_nTotal - n)));
        if (m_nTotal <= n)
            nAt = 0;
        // Keeps the thumb on the bar even when the top lies beyond the last full page.
        nAt = std::min(std::max(0, nAt), n - nThumb);
        for (int i = 0; i < n; ++i)
            m_screen.PutChar(1 + i, W - 1, (i >= nAt && i < nAt + nThumb) ? L'\u2588' : L'\u2591');
    }
    std::wstring strMessage = m_strMessage;
    // The hint goes into a local copy, so it never replaces a real message and vanishes once
    // nothing is pending.
    if (m_bPending && Clock::now() - m_tPending > std::chrono::seconds(5) && strMessage.empty())
        strMessage = L"Still waiting for the page...";
    m_screen.Put(H - 2, 0, strMessage, W, Screen::Bold());
    m_screen.Put(H - 1, 0, StatusText(), W, Screen::Reverse());
    m_screen.Show();
}

}  // namespace histview_cli
