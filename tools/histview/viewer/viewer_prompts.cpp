// The viewer's small dialogs: the go-to prompts, the choice of columns and the key help.
#include "viewer/viewer.h"

#include <algorithm>

#include "viewer/keys.h"
#include "viewer/viewer_private.h"

namespace histview_cli {

using namespace viewer_detail;

// Takes the user to another place in the list, or changes which columns it shows. GoToPosition(),
// GoToJob() and Find() each reduce their target to a position counted from 0, clip the top row
// with MaxTop() and put the difference in m_nCursor before they call RequestPage(). The last two
// query the view directly, so they wait for it to be idle first, and they name the record in a
// seek target when a page is needed. ShowHelp() and ChooseColumns() run key loops of their own
// until the user leaves them.
void Viewer::GoToPosition() {
    if ((m_bCounting || m_bCountFailed) && !WaitForTotal())
        return;
    std::wstring strRange = m_nTotal >= 0 ? L" (1-" + GroupDigits(m_nTotal) + L")" : L"";
    auto s = m_screen.Prompt(m_screen.Rows() - 1, L"Go to position" + strRange + L": ", L"");
    if (!s || Trim(*s).empty())
        return;
    std::wstring t = *s;
    t.erase(std::remove(t.begin(), t.end(), L','), t.end());
    auto n = ParseInteger(t);
    if (!n || *n < 1 || (m_nTotal >= 0 && *n > m_nTotal))
        return Message(L"Not a position in the list: " + *s);
    int nPos = static_cast<int>(*n - 1);
    // A position near the end cannot be the top row, so the cursor takes up the difference: if the
    // last top is 80, position 95 is row 94 from 0 and gives top 80 and cursor 14. With the total
    // unknown there is nothing to clip to.
    int nTop = m_nTotal >= 0 ? std::min(nPos, MaxTop()) : nPos;
    m_nCursor = nPos - nTop;
    RequestPage(nTop);
}

void Viewer::GoToJob() {
    if (m_nMode != JOB_MODE)
        return Message(L"Job numbers belong to the job history (Tab switches).");
    auto s = m_screen.Prompt(m_screen.Rows() - 1, L"Go to job number: ", L"");
    if (!s || Trim(*s).empty())
        return;
    auto n = ParseInteger(*s);
    if (!n || *n < 0 || *n > 0x7FFFFFFF)
        return Message(L"Not a job number: " + *s);
    if (!WaitIdleOrSayBusy())
        return;
    unsigned nJob = static_cast<unsigned>(*n);
    // The number of jobs above this one is also its position from 0. If the job is not listed,
    // that is the place of the next lower one: with 50, 40 and 30 listed, 35 has two above it and
    // leads to 30. A negative result means the count failed.
    int nPos = CountJobsAbove(m_pSession->View(), nJob);
    if (nPos < 0)
        return Message(L"The position could not be counted: " + m_pSession->LastError());
    if ((m_bCounting || m_bCountFailed) && !WaitForTotal())
        return;
    if (m_nTotal >= 0 && nPos >= m_nTotal)
        return Message(L"No listed job has a number at or below " + *s + L".");
    int nTop = std::min(nPos, MaxTop());
    m_nCursor = nPos - nTop;
    m_nSeekJob = nJob;
    RequestPage(nTop);
}

// The search walks the list from the cursor in windows of about a sixteenth of the key range,
// one bounded statement each, so that a long search stays responsive to Esc and never asks the
// database to scan more than one window at a time.
// Esc typed while a long step runs; any other key is kept for afterwards.
bool Viewer::StopRequested() {
    auto k = m_screen.ReadKey(0);
    if (!k)
        return false;
    if (IsKey(*k, 27) || IsKey(*k, 3))
        return true;
    m_screen.UngetKey(*k);
    return false;
}

// The line under the status while a search walks its windows: how far it has come.
void Viewer::SearchProgress(long long nStart, long long nAt, long long nEnd) {
    // At least 1, so that a search starting at the end of the range does not divide by zero.
    // Distances are absolute because older searches walk downwards: from 5000 towards 1000, being
    // at 4000 gives 1000 * 100 / 4000 = 25 percent.
    const long long nSpan = std::max(1LL, std::abs(nEnd - nStart));
    const long long nPercent = std::min(99LL, std::abs(nAt - nStart) * 100 / nSpan);
    Message(L"Searching for \"" + m_strSearch + L"\"... " + std::to_wstring(nPercent) +
            L"% of the key range (Esc stops)");
    Draw();
}

void Viewer::Find(bool bPrompt, bool bOlder) {
    if (bPrompt) {
        auto s = m_screen.Prompt(m_screen.Rows() - 1, L"Find (name or label contains): ", L"");
        if (!s || s->empty())
            return;
        m_strSearch = *s;
    } else if (m_strSearch.empty()) {
        return Message(L"No search yet: / starts one.");
    }
    const Row* p = CursorRowWhenIdle();
    if (!p)
        return;
    CJobAbstraction& view = m_pSession->View();
    const bool bJob = m_nMode == JOB_MODE;
    const int nRow = m_nCursor;
    CString strFound, strFoundId;
    int nResult = 0;
    bool bStopped = false;
    if (bJob) {
        auto lo = ParseInteger(m_strMinKey), hi = ParseInteger(m_strMaxKey);
        if (!lo || !hi)
            return;
        // The added 1 makes up for the rounded division, so 16 windows cover the range; the least
        // size is 2000 numbers. Keys 1000 to 9000 would give 501, so 2000 is taken and a search
        // down from 9000 needs at most four windows.
        long long nWindow = std::max(2000LL, (*hi - *lo) / 16 + 1);
        long long nFrom = p->nJobNumber;
        const long long nStart = nFrom, nEnd = bOlder ? *lo : *hi;
        while (nResult == 0 && (bOlder ? nFrom > *lo : nFrom < *hi)) {
            SearchProgress(nStart, nFrom, nEnd);
            long long nLimit =
                bOlder ? std::max(*lo, nFrom - nWindow) : std::min(*hi, nFrom + nWindow);
            nResult =
                view.FindMatch(m_strSearch.c_str(), bOlder ? 1 : 0, CString(std::to_wstring(nFrom)),
                               CString(), CString(std::to_wstring(nLimit)), strFound, strFoundId);
            nFrom = nLimit;
            if (StopRequested()) {
                bStopped = true;
                break;
            }
        }
    } else {
        auto lo = ParseLocalTime(m_strMinKey), hi = ParseLocalTime(m_strMaxKey),
             at = ParseLocalTime(p->strOdbcTime);
        if (!lo || !hi || !at)
            return;
        long long nWindow = std::max(3600LL, (static_cast<long long>(*hi) - *lo) / 16 + 1);
        long long nFrom = *at;
        std::wstring strFromId = p->strKey;
        const long long nStart = nFrom, nEnd = bOlder ? *lo : *hi;
        // The end itself is included, unlike in the job loop: several requests can share a second,
        // so a cursor standing on the last second may still have others beside it.
        while (nResult == 0 && (bOlder ? nFrom >= *lo : nFrom <= *hi)) {
            SearchProgress(nStart, nFrom, nEnd);
            long long nLimit = bOlder ? std::max<long long>(*lo, nFrom - nWindow)
                                      : std::min<long long>(*hi, nFrom + nWindow);
            nResult = view.FindMatch(
                m_strSearch.c_str(), bOlder ? 1 : 0,
                CString(FormatLocalTime(static_cast<DWORD>(nFrom))), CString(strFromId),
                CString(FormatLocalTime(static_cast<DWORD>(nLimit))), strFound, strFoundId);
            // The next window starts past the second this one ended on: every request of that
            // second was in it.
            nFrom = bOlder ? nLimit : nLimit + 1;
            // Only the first window starts at a particular request, the one under the cursor;
            // later ones start at a whole second and name none.
            strFromId.clear();
            // Needed on the way down: nFrom now equals *lo, so the loop's condition still holds
            // and the same last window would be searched again without end.
            if (bOlder && nLimit == *lo)
                break;
            if (!bOlder && nLimit == *hi)
                break;
            if (StopRequested()) {
                bStopped = true;
                break;
            }
        }
    }
    if (bStopped)
        return Message(L"Search stopped.");
    if (nResult < 0)
        return Message(L"The search failed: " + m_pSession->LastError());
    if (nResult == 0)
        return Message(L"No " + std::wstring(bOlder ? L"older" : L"newer") +
                       L" record's name or label contains \"" + m_strSearch + L"\".");
    int nPos = view.GetPositionOfKey(strFound, strFoundId);
    if (nPos < 0)
        return Message(L"The search failed: " + m_pSession->LastError());
    Message(L"/" + m_strSearch + L": n the next, N the previous.");
    if (bJob) {
        auto n = ParseInteger(strFound.str());
        m_nSeekJob = n ? static_cast<unsigned>(*n) : 0u;
    } else {
        m_strSeekRequest = strFoundId.str();
    }
    // A match among the rows held needs no new page, only the cursor. The target set just above is
    // dropped again, so that it is not left over for a later page.
    if (nPos >= m_nTop && nPos < m_nTop + static_cast<int>(m_arrRows.size())) {
        m_nCursor = nPos - m_nTop;
        m_nSeekJob.reset();
        m_strSeekRequest.reset();
        return;
    }
    // The match on the cursor's row where the list allows it.
    int nTop = std::max(0, std::min(nPos - nRow, MaxTop()));
    m_nCursor = nPos - nTop;
    RequestPage(nTop);
}

// Every key of the list, in lines no wider than 78 columns; the screen scrolls when they do not
// fit its height.
void Viewer::ShowHelp() {
    std::vector<std::wstring> arrLines = HelpLines();
    for (const wchar_t* psz :
         {L"", L"Failed rows are red, running ones cyan (NO_COLOR=1: no colours; the Status",
          L"column says it too). While idle the list follows new records; scrolled down,",
          L"the status line counts them (g goes there). Status line: history, records",
          L"under the filter, row, filter, selection, key range."})
        arrLines.push_back(psz);
    const int nLines = static_cast<int>(arrLines.size());
    int nFirst = 0;
    for (;;) {
        m_screen.Clear();
        int W = m_screen.Cols(), H = m_screen.Rows();
        // Three rows go to the title, the gap under it and the footer. The sizes are taken again
        // on each pass because the screen may have been resized, and nFirst is clipped to the new
        // limit.
        int nShown = std::max(1, H - 3);
        int nMaxFirst = std::max(0, nLines - nShown);
        nFirst = std::min(nFirst, nMaxFirst);
        m_screen.Put(0, 0, L" histview - keys", W, Screen::Reverse());
        for (int i = 0; i < nShown && nFirst + i < nLines; ++i) {
            const std::wstring& strLine = arrLines[static_cast<std::size_t>(nFirst + i)];
            m_screen.Put(2 + i, 1, strLine, W - 1,
                         strLine.rfind(L" ", 0) != 0 ? Screen::Bold() : 0);
        }
        std::wstring strFooter =
            nMaxFirst > 0 ? L" Up/Down/PgUp/PgDn scroll (" + std::to_wstring(nFirst + 1) + L"-" +
                                std::to_wstring(std::min(nLines, nFirst + nShown)) + L" of " +
                                std::to_wstring(nLines) + L")   any other key returns"
                          : L" Press any key to return";
        m_screen.Put(H - 1, 0, strFooter, W, Screen::Reverse());
        m_screen.Show();
        auto k = m_screen.ReadKey(-1);
        if (!k || IsFn(*k, KEY_RESIZE))
            continue;
        if (IsFn(*k, KEY_DOWN) || IsKey(*k, L'j'))
            nFirst = std::min(nMaxFirst, nFirst + 1);
        else if (IsFn(*k, KEY_UP) || IsKey(*k, L'k'))
            nFirst = std::max(0, nFirst - 1);
        else if (IsFn(*k, KEY_NPAGE) || IsKey(*k, L' '))
            nFirst = std::min(nMaxFirst, nFirst + nShown - 1);
        else if (IsFn(*k, KEY_PPAGE))
            nFirst = std::max(0, nFirst - (nShown - 1));
        else if (IsFn(*k, KEY_MOUSE))
            continue;
        else
            return;
    }
}

void Viewer::ChooseColumns() {
    const auto& arrAll = TableColumns(m_nMode);
    // An empty list in the mode means all columns, so it ticks everything; otherwise only the
    // names in the list are ticked. These ticks are a copy, so leaving with Esc changes nothing.
    std::vector<bool> arrOn(arrAll.size(), Mode().arrColumns.empty());
    for (const auto& c : Mode().arrColumns)
        for (std::size_t i = 0; i < arrAll.size(); ++i)
            if (arrAll[i] == c)
                arrOn[i] = true;
    // The key is on whatever the list says, and Space does nothing on its row, so a choice holds
    // at least one name. An empty one would be read as all.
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
            for (std::size_t i = 0; i < arrAll.size(); ++i)
                if (arrOn[i])
                    arrChosen.push_back(arrAll[i]);
            if (arrChosen.size() == arrAll.size())
                arrChosen.clear();  // all: "*"
            Mode().arrColumns = arrChosen;
            m_pSession->SetMode(m_nMode, arrChosen);
            // The offset counted the old moving columns and may lie past the new ones. A page
            // still on its way was asked for with the old columns, so it is discarded before the
            // same top is read again.
            m_nColOffset = 0;
            DiscardPending();
            RequestPage(m_nTop, true, false, false);
            return;
        }
    }
}

}  // namespace histview_cli
