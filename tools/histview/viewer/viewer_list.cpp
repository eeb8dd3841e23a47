// Drawing the list screen: the header, the rows, the scroll bar, the message and status lines, and
// the explanation shown when there is no database.
#include "viewer/viewer.h"

#include <algorithm>
#include <map>

#include "viewer/viewer_private.h"

namespace histview_cli {

using namespace viewer_detail;

// Composes each frame of the list screen in m_screen and brings it up with one Show() at the end.
// Draw() turns to DrawNoDatabase() before it touches m_pSession, which the list path uses
// unchecked. Otherwise Layout() looks up the session's columns afresh, and its result goes to
// RowTone() and CellText(), which turn a Row of m_arrRows into a tone and words. The indexes in it
// hold only for the columns and the mode it was built from, so it must not be kept across a change
// of either.
bool Viewer::FilterActive() {
    if (!m_pSession)
        return false;
    return m_nMode == JOB_MODE ? m_pSession->View().GetJobFilter()->AreFiltersActive() != 0
                               : m_pSession->View().GetReqFilter()->AreFiltersActive() != 0;
}

namespace {

// Compares without regard to case and returns the first match, or -1 when the page lacks the
// column. Layout() stores the -1 as it is, because Cell() and the index checks in CellText() treat
// it as a missing value.
int FindColumn(const std::vector<std::wstring>& arrNames, const wchar_t* pszName) {
    for (std::size_t i = 0; i < arrNames.size(); ++i)
        if (CString(arrNames[i]).CompareNoCase(CString(pszName)) == 0)
            return static_cast<int>(i);
    return -1;
}

// Gives null for -1 or an index past the row's end, so callers test the pointer instead of the
// index. It points into the row itself and must not outlive it.
const std::wstring* Cell(const Row& r, int nColumn) {
    if (nColumn < 0 || nColumn >= static_cast<int>(r.arrColumns.size()))
        return nullptr;
    return &r.arrColumns[static_cast<std::size_t>(nColumn)];
}

std::wstring ToLowerAscii(std::wstring s) {
    for (auto& ch : s)
        if (ch >= L'A' && ch <= L'Z')
            ch = static_cast<wchar_t>(ch - L'A' + L'a');
    return s;
}

}  // namespace

// Where the columns that the derived ones read stand in the page.
Viewer::ListLayout Viewer::Layout() const {
    const auto& arrNames = m_pSession->Columns();
    ListLayout l;
    l.nLastError = FindColumn(arrNames, L"LastError");
    l.nStart = FindColumn(arrNames, L"StartTime");
    l.nEnd = FindColumn(arrNames, L"EndTime");
    // In job mode the index stays -1 even if the page has a Status column: the fixed one shown
    // there is worked out by CellText(), and a table column of that name moves with the others.
    l.nStatus = m_nMode == JOB_MODE ? -1 : FindColumn(arrNames, L"Status");
    // The key, the status and (jobs) the duration stay in place; the rest shift with Left/Right.
    l.arrFixed.push_back({arrNames.empty() ? L"" : arrNames[0], 0});
    if (m_nMode == JOB_MODE) {
        l.arrFixed.push_back({L"Status", kStatusColumn});
        l.arrFixed.push_back({L"Duration", kDurationColumn});
    } else if (l.nStatus >= 0) {
        l.arrFixed.push_back({arrNames[static_cast<std::size_t>(l.nStatus)], l.nStatus});
    }
    // Starts at 1 because column 0 is already fixed, and passes over the request status for the
    // same reason, or it would show twice. With request columns key, JDName, Status, UserName the
    // fixed ones are 0 and 2 and the moving ones 1 and 3.
    for (std::size_t i = 1; i < arrNames.size(); ++i)
        if (static_cast<int>(i) != l.nStatus)
            l.arrMoving.push_back({arrNames[i], static_cast<int>(i)});
    return l;
}

// Failed: a last error other than 0 (jobs and requests) or a request status that says so.
// Running: a job started without an end, or a request whose status says it runs or waits.
Screen::Tone Viewer::RowTone(const ListLayout& l, const Row& r) const {
    // The last error is looked at first and wins over what follows: a request with error 5 and the
    // status "Running" is Failed. A missing column, blanks or "0" leave the decision to the tests
    // below.
    const std::wstring* pError = Cell(r, l.nLastError);
    if (pError && !Trim(*pError).empty() && Trim(*pError) != L"0")
        return Screen::Tone::Failed;
    if (m_nMode == JOB_MODE) {
        const std::wstring* pStart = Cell(r, l.nStart);
        const std::wstring* pEnd = Cell(r, l.nEnd);
        // Both columns must be in the page. With EndTime left out by the column choice, an open
        // job cannot be told from a finished one, so the row stays Normal.
        if (pStart && pEnd && !pStart->empty() && pEnd->empty())
            return Screen::Tone::Running;
        return Screen::Tone::Normal;
    }
    if (const std::wstring* pStatus = Cell(r, l.nStatus)) {
        std::wstring s = ToLowerAscii(*pStatus);
        if (s.find(L"fail") != std::wstring::npos || s.find(L"cancel") != std::wstring::npos)
            return Screen::Tone::Failed;
        if (s.find(L"run") != std::wstring::npos || s.find(L"queue") != std::wstring::npos)
            return Screen::Tone::Running;
    }
    return Screen::Tone::Normal;
}

// Tries the derived columns first, then the time text, then the plain cell. The job status word
// comes from RowTone(), as the colour does, so the two agree.
std::wstring Viewer::CellText(const ListLayout& l, const Row& r, int nSource) const {
    if (nSource == kStatusColumn) {
        switch (RowTone(l, r)) {
            case Screen::Tone::Failed:
                return L"FAILED";
            case Screen::Tone::Running:
                return L"running";
            default:
                return l.nLastError >= 0 || l.nEnd >= 0 ? L"ok" : L"";
        }
    }
    if (nSource == kDurationColumn) {
        if (l.nStart < 0 || static_cast<std::size_t>(l.nStart) >= r.arrOdbcTimes.size())
            return L"";
        auto tStart = ParseLocalTime(r.arrOdbcTimes[static_cast<std::size_t>(l.nStart)]);
        if (!tStart)
            return L"";
        // The end stays unset when its column is missing or its text does not parse. Only a
        // Running row then gets the time so far, marked "+"; a failed job without an end shows a
        // blank.
        std::optional<DWORD> tEnd;
        if (l.nEnd >= 0 && static_cast<std::size_t>(l.nEnd) < r.arrOdbcTimes.size())
            tEnd = ParseLocalTime(r.arrOdbcTimes[static_cast<std::size_t>(l.nEnd)]);
        if (!tEnd && RowTone(l, r) == Screen::Tone::Running)  // so far
            return FormatDuration(static_cast<long long>(NowTimeValue()) - *tStart) + L"+";
        // Widened before the subtraction because DWORD is unsigned: an end of 100 and a start of
        // 130 give -30 here, not a huge number.
        return tEnd ? FormatDuration(static_cast<long long>(*tEnd) - *tStart) : L"";
    }
    // Times from their ODBC text (ISO, four-digit year) or relative, not the locale's text.
    if (nSource >= 0 && static_cast<std::size_t>(nSource) < r.arrOdbcTimes.size() &&
        !r.arrOdbcTimes[static_cast<std::size_t>(nSource)].empty())
        return TimeCell(r.arrOdbcTimes[static_cast<std::size_t>(nSource)]);
    const std::wstring* p = Cell(r, nSource);
    return p ? *p : L"";
}

// Names are looked up exactly, case included, unlike in FindColumn(); unknown ones get 16. The
// cells of the rows now held can widen a column up to 40: a Message of 60 takes it from 34 to 40,
// while a 7-digit job number leaves 10 as it is. Widths can therefore differ from page to page.
int Viewer::ColumnWidth(const std::wstring& strName, int nSource) const {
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
                                                          {L"Status", 9},
                                                          {L"Duration", 10}};
    auto it = mapWidths.find(strName);
    int w = it != mapWidths.end() ? it->second : 16;
    // Time texts are the locale's: widen the column when they are longer.
    if (nSource >= 0)
        for (const auto& r : m_arrRows)
            if (const std::wstring* p = Cell(r, nSource))
                w = std::max(w, std::min(40, DisplayWidth(*p)));
    return w;
}

// The highest offset still leaves one moving column in view: with 5 of them it is 4. With one or
// none it is 0.
int Viewer::MaxColOffset() const {
    return std::max(0, static_cast<int>(Layout().arrMoving.size()) - 1);
}

// The parts of the status line in the order shown; those after the first nRequired are left out,
// last first, when the line does not fit the screen.
std::wstring Viewer::StatusText() const {
    std::vector<std::wstring> arrParts;
    arrParts.push_back(m_nMode == JOB_MODE ? L"JOBS" : L"REQUESTS");
    // The best knowledge of the total wins: the exact count, then the last exact one marked "~"
    // while a new count runs, then an estimate with its sign. After a failed count the old number
    // is shown with the reason beside it, so that it is not taken for current.
    if (m_nTotal >= 0)
        arrParts.push_back(Plural(m_nTotal, L"record"));
    else if (m_bCounting && m_nLastExactTotal >= 0)
        arrParts.push_back(L"~" + Plural(m_nLastExactTotal, L"record") + L" (counting...)");
    else if (m_bCounting && m_nEstimateKind != 0)
        arrParts.push_back(std::wstring(m_nEstimateKind == TOTAL_ESTIMATED  ? L"\u2248 "
                                        : m_nEstimateKind == TOTAL_AT_LEAST ? L"\u2265 "
                                                                            : L"") +
                           Plural(m_nEstimate, L"record") + L" (counting...)");
    else if (m_bCountFailed)
        arrParts.push_back(
            (m_nLastExactTotal >= 0 ? L"~" + Plural(m_nLastExactTotal, L"record") + L" " : L"") +
            L"(not current: the count failed, " + m_strCountError + L")");
    else
        arrParts.push_back(L"counting...");
    if (!m_arrRows.empty() && m_nTotal > 0)
        arrParts.push_back(L"row " + GroupDigits(m_nTop + m_nCursor + 1) + L"/" +
                           GroupDigits(m_nTotal));
    arrParts.push_back(FilterWords());
    CJobAbstraction& view = m_pSession->View();
    const int nListed =
        m_nMode == JOB_MODE ? view.GetUIntSelectionTotal() : view.GetCStringSelectionTotal();
    // In this state the listed keys are the exceptions, so the same number is worded the other way
    // round and is shown even when it is 0.
    if (view.GetSelectionState())
        arrParts.push_back(L"selected: all but " + GroupDigits(nListed));
    else if (nListed)
        arrParts.push_back(L"selected " + GroupDigits(nListed));
    if (view.IsReadOnly())
        arrParts.push_back(L"read-only");
    // The follow tick's page, read once a second while idle, does not shift the line.
    if (m_queued || (m_bPending && !m_current.req.bFollow))
        arrParts.push_back(L"loading");
    if (m_bFailing)
        arrParts.push_back(L"FAILING (r reconnects)");
    if (!m_strFallback.empty())
        arrParts.push_back(m_strFallback);
    if (m_nNewerArrived > 0 && m_nTop > 0)
        arrParts.push_back(GroupDigits(m_nNewerArrived) + L" newer (g goes there)");
    // Parts pushed from here on may be dropped, so one that must stay visible has to be added
    // above this line.
    std::size_t nRequired = arrParts.size();
    if (m_nTotal >= 0 && m_tCounted.time_since_epoch().count() != 0)
        arrParts.push_back(L"counted " + ClockTime(m_tCounted));
    if (!m_strMinKey.empty())
        arrParts.push_back(L"keys " + m_strMinKey + L" .. " + m_strMaxKey);
    if (!m_strSearch.empty())
        arrParts.push_back(L"/" + m_strSearch);
    auto join = [&](std::size_t n) {
        std::wstring s;
        for (std::size_t i = 0; i < n; ++i)
            s += (i ? L" | " : L" ") + arrParts[i];
        return s + L" ";
    };
    std::size_t n = arrParts.size();
    // Drops whole parts from the end, the search text first, then the key range, then the count
    // time, until the line fits. The width is in screen columns, since some characters take two.
    // The required parts are returned even when they are too wide.
    while (n > nRequired && DisplayWidth(join(n)) > m_screen.Cols())
        --n;
    return join(n);
}

// The keys most used, as short as fits: the line under the status, where messages and prompts
// also appear.
std::wstring Viewer::HintText() const {
    return m_nMode == JOB_MODE
               ? L" ? help  / find  f filter  Tab requests  Enter details  Space select  q quit"
               : L" ? help  / find  f filter  Tab jobs  Enter details  Space select  q quit";
}

// The explanation of why there is no database, wrapped to the screen, in place of the list.
void Viewer::DrawNoDatabase() {
    m_screen.Clear();
    int W = m_screen.Cols(), H = m_screen.Rows();
    m_screen.Put(0, 0, L" " + m_strTitle + L" - no database", W, Screen::Reverse());
    int y = 2;
    std::size_t b = 0;
    // The last two rows are kept for the message and the keys, so a long explanation is cut off
    // after row H - 3.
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
                std::size_t sp = strPart.rfind(L' ', cut);
                cut = (sp != std::wstring::npos && sp > 10) ? sp : cut;
                strPart = strLine.substr(0, cut);
                strLine = strLine.substr(cut);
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

void Viewer::Draw() {
    if (m_bNoDatabase)
        return DrawNoDatabase();
    m_screen.Clear();
    int W = m_screen.Cols(), H = m_screen.Rows();
    int n = PageSize();
    ListLayout l = Layout();
    // Columns shown: the fixed ones, then the others from the horizontal offset on.
    std::vector<ListColumn> arrShown = l.arrFixed;
    for (std::size_t i = static_cast<std::size_t>(m_nColOffset); i < l.arrMoving.size(); ++i)
        arrShown.push_back(l.arrMoving[i]);
    std::vector<int> arrWidths;
    for (const auto& c : arrShown)
        arrWidths.push_back(ColumnWidth(c.strName, c.nSource));
    int nListWidth = W - 1;  // the last column is the scroll bar
    m_screen.Put(0, 0, L"  ", 2, Screen::Reverse() | Screen::Bold());
    CJobAbstraction& view = m_pSession->View();
    // Each cell is written on its own, so that the status cell can carry its tone.
    auto putRow = [&](int y, int nAttr, auto cell, auto tone) {
        int x = 2;
        for (std::size_t c = 0; c < arrShown.size() && x < nListWidth; ++c) {
            // Each cell takes its width plus one blank, cut to what is left of the line. At x = 70
            // in a list 79 wide, a column of 19 gets min(20, 9) = 9: 8 for the text and the blank.
            int w = std::min(arrWidths[c] + 1, nListWidth - x);
            m_screen.Put(y, x, FitWidth(cell(c), w - 1) + L" ", w, nAttr | tone(c));
            x += w;
        }
        if (x < nListWidth)
            m_screen.Put(y, x, L"", nListWidth - x, nAttr);
    };
    putRow(
        0, Screen::Reverse() | Screen::Bold(), [&](std::size_t c) { return arrShown[c].strName; },
        [](std::size_t) { return 0; });
    for (int i = 0; i < n && i < static_cast<int>(m_arrRows.size()); ++i) {
        const Row& r = m_arrRows[static_cast<std::size_t>(i)];
        bool bSelected = m_nMode == JOB_MODE ? view.IsItemSelected(r.nJobNumber) != 0
                                             : view.IsItemSelected(CString(r.strKey)) != 0;
        bool bMark = m_mark && (m_nMode == JOB_MODE ? m_mark->nJobNumber == r.nJobNumber
                                                    : m_mark->strKey == r.strKey);
        int nAttr = (i == m_nCursor ? Screen::Reverse() : 0) | (bSelected ? Screen::Bold() : 0);
        std::wstring strMarker = std::wstring(1, bSelected ? L'*' : L' ') + (bMark ? L">" : L" ");
        m_screen.Put(1 + i, 0, strMarker, 2, nAttr);
        int nTone = Screen::ToneAttr(RowTone(l, r));
        putRow(
            1 + i, nAttr, [&](std::size_t c) { return CellText(l, r, arrShown[c].nSource); },
            [&](std::size_t c) {
                // A failed row is red throughout; the status cell carries the running tone.
                bool bStatus = arrShown[c].nSource == kStatusColumn ||
                               (arrShown[c].nSource >= 0 && arrShown[c].nSource == l.nStatus);
                return RowTone(l, r) == Screen::Tone::Failed || bStatus ? nTone : 0;
            });
    }
    // Shown only with no rows at all. While another page is on its way the old rows stay up and
    // the status line carries the word.
    if (m_arrRows.empty() && Busy())
        m_screen.Put(2, 2, L"Loading...", nListWidth - 2);
    // Scroll bar: where the page lies in the total.
    if (m_nTotal > 0) {
        // The thumb is to the bar as the page is to the total, but at least one cell. With n = 20
        // and 100 records it is 20 * 20 / 100 = 4 cells; at top 80 it starts at 80 * 16 / 80 = 16
        // and so ends on the bar's last cell. The products are taken as long long because top
        // times height can pass the range of int.
        int nThumb =
            std::max(1, static_cast<int>(static_cast<long long>(n) * n / std::max(1, m_nTotal)));
        nThumb = std::min(n, nThumb);
        int nAt = static_cast<int>(static_cast<long long>(m_nTop) * (n - nThumb) /
                                   std::max(1, std::max(1, m_nTotal - n)));
        if (m_nTotal <= n)
            nAt = 0;
        nAt = std::min(std::max(0, nAt), n - nThumb);
        for (int i = 0; i < n; ++i)
            m_screen.PutChar(1 + i, W - 1, (i >= nAt && i < nAt + nThumb) ? L'\u2588' : L'\u2591');
    }
    // A copy, so that the waiting text below disappears by itself once the page has come; it also
    // gives way to a message already set.
    std::wstring strMessage = m_strMessage;
    if (m_bPending && Clock::now() - m_tPending > std::chrono::seconds(5) && strMessage.empty())
        strMessage = L"Still waiting for the page...";
    m_screen.Put(H - 2, 0, StatusText(), W, Screen::Reverse());
    if (strMessage.empty())
        m_screen.Put(H - 1, 0, HintText(), W);
    else
        m_screen.Put(H - 1, 0, strMessage, W, Screen::Bold());
    m_screen.Show();
}

}  // namespace histview_cli
