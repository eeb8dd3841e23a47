// The viewer's small dialogs: the go-to prompts, the choice of columns and the key help.
#include "viewer.h"

#include <algorithm>

#include "viewer_private.h"

namespace histview_cli {

using namespace viewer_detail;

// Runs the prompts and full-screen dialogs that hold the keyboard until the user answers. The two
// go-to commands turn a typed number into a zero-based position, split it into a page top and a
// cursor row, and request that page. The help and the column choice draw themselves and read keys
// in their own loops. Only the column choice changes the mode's settings, and only on Enter.
void Viewer::GoToPosition() {
    std::wstring strRange = m_nTotal >= 0 ? L" (1-" + GroupDigits(m_nTotal) + L")" : L"";
    auto s = m_screen.Prompt(m_screen.Rows() - 2, L"Go to position" + strRange + L": ", L"");
    if (!s || Trim(*s).empty())
        return;
    std::wstring t = *s;
    // Commas are dropped so that a grouped number such as 12,345 can be typed.
    t.erase(std::remove(t.begin(), t.end(), L','), t.end());
    auto n = ParseInteger(t);
    // With an unknown total only the lower bound is checked; with a total of 0 every number is
    // refused.
    if (!n || *n < 1 || (m_nTotal >= 0 && *n > m_nTotal))
        return Message(L"Not a position in the list: " + *s);
    int nPos = static_cast<int>(*n - 1);
    // Near the end the top stops at MaxTop and the cursor takes up the difference: if MaxTop is
    // 960, position 990 gives nPos 989, top 960 and cursor 29.
    int nTop = m_nTotal >= 0 ? std::min(nPos, MaxTop()) : nPos;
    m_nCursor = nPos - nTop;
    RequestPage(nTop);
}

// The number of listed jobs above the given one is its zero-based position. A number not in the
// list therefore lands on the next lower job: with 90, 80 and 70 listed, 75 has two above it and
// goes to position 2, job 70.
void Viewer::GoToJob() {
    if (m_nMode != JOB_MODE)
        return Message(L"Job numbers belong to the job history (Tab switches).");
    auto s = m_screen.Prompt(m_screen.Rows() - 2, L"Go to job number: ", L"");
    if (!s || Trim(*s).empty())
        return;
    auto n = ParseInteger(*s);
    if (!n || *n < 0 || *n > 0x7FFFFFFF)
        return Message(L"Not a job number: " + *s);
    // The count below uses the session's view directly, so it runs only once the wait has
    // succeeded.
    if (!WaitIdleOrSayBusy())
        return;
    unsigned nJob = static_cast<unsigned>(*n);
    int nPos = CountJobsAbove(m_pSession->View(), nJob);
    // Every listed job is above the number, so there is no row to land on. An empty list ends here
    // too.
    if (m_nTotal >= 0 && nPos >= m_nTotal)
        return Message(L"No listed job has a number at or below " + *s + L".");
    int nTop = std::min(nPos, MaxTop());
    m_nCursor = nPos - nTop;
    m_nSeekJob = nJob;
    RequestPage(nTop);
}

void Viewer::ShowHelp() {
    static const wchar_t* arrLines[] = {
        L"Up/Down, k/j   move the cursor (the list scrolls at the edges)",
        L"PgUp/PgDn      a page up or down      Home/End, g/G  first or last records",
        L"mouse wheel    scroll                 Left/Right, h/l  shift the columns",
        L":              go to a position       #          go to a job number",
        L"Tab            switch between the job and the request history",
        L"Enter          details of the record  a          its application report fields",
        L"f              edit the filter        F          clear the filter",
        L"c              choose the columns",
        L"Space          select or unselect     i          invert the selection",
        L"u              clear the selection",
        L"Delete or d    delete the selection (or the record at the cursor), after asking",
        L"m then R       delete the records between the mark and the cursor that pass the filter",
        L"r              reconnect (a new view, same position and filter)",
        L"? or F1        this help              q          quit",
        L"",
        L"Status line: history, records under the filter, key range, filter, selection, row.",
    };
    m_screen.Clear();
    int W = m_screen.Cols();
    m_screen.Put(0, 0, L" histview - keys", W, Screen::Reverse());
    int y = 2;
    for (const wchar_t* psz : arrLines)
        m_screen.Put(y++, 2, psz, W - 2);
    m_screen.Put(m_screen.Rows() - 1, 0, L" Press any key to return", W, Screen::Reverse());
    m_screen.Show();
    while (true) {
        auto k = m_screen.ReadKey(-1);
        // A resize arrives as a key as well and must not close the help.
        if (k && !IsFn(*k, KEY_RESIZE))
            break;
    }
}

// Edits a copy of the ticks, so Escape leaves the mode's columns as they were.
void Viewer::ChooseColumns() {
    const auto& arrAll = TableColumns(m_nMode);
    // An empty stored list stands for all columns, so every box then starts ticked.
    std::vector<bool> arrOn(arrAll.size(), Mode().arrColumns.empty());
    for (const auto& c : Mode().arrColumns)
        for (std::size_t i = 0; i < arrAll.size(); ++i)
            if (arrAll[i] == c)
                arrOn[i] = true;
    // The key stays ticked, since Space does nothing on row 0. The chosen list thus has at least
    // one name before the check for all, and cannot turn into the empty list by unticking.
    arrOn[0] = true;
    int nSel = 1;
    int nCount = static_cast<int>(arrAll.size());
    for (;;) {
        m_screen.Clear();
        int W = m_screen.Cols(), H = m_screen.Rows();
        m_screen.Put(0, 0, L" Columns", W, Screen::Reverse());
        for (int i = 0; i < nCount; ++i) {
            std::wstring s = std::wstring(arrOn[static_cast<std::size_t>(i)] ? L"[x] " : L"[ ] ") +
                             arrAll[static_cast<std::size_t>(i)] +
                             (i == 0 ? L"  (the key, always shown)" : L"");
            m_screen.Put(2 + i, 2, s, W - 3, i == nSel ? Screen::Reverse() : 0);
        }
        m_screen.Put(H - 1, 0, L" Up/Down move  Space toggle  Enter apply  Esc cancel", W,
                     Screen::Reverse());
        m_screen.Show();
        auto k = m_screen.ReadKey(-1);
        if (!k)
            continue;
        if (IsFn(*k, KEY_UP))
            nSel = std::max(0, nSel - 1);
        else if (IsFn(*k, KEY_DOWN))
            nSel = std::min(nCount - 1, nSel + 1);
        else if (IsKey(*k, L' ') && nSel > 0)
            arrOn[static_cast<std::size_t>(nSel)] = !arrOn[static_cast<std::size_t>(nSel)];
        else if (IsEscape(*k))
            return;
        else if (IsEnter(*k)) {
            std::vector<std::wstring> arrChosen;
            // Walking the table keeps its column order, whatever the order of ticking.
            for (std::size_t i = 0; i < arrAll.size(); ++i)
                if (arrOn[i])
                    arrChosen.push_back(arrAll[i]);
            if (arrChosen.size() == arrAll.size())
                arrChosen.clear();  // all: "*"
            Mode().arrColumns = arrChosen;
            m_pSession->SetMode(m_nMode, arrChosen);
            // The old offset may point past the end of a shorter column list.
            m_nColOffset = 0;
            // Pending work was asked for with the old columns, so it is dropped before the page at
            // the same top is requested again.
            DiscardPending();
            RequestPage(m_nTop, true, false, false);
            return;
        }
    }
}

}  // namespace histview_cli
