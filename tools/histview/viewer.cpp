/*
 * Shows job and request records in a full-screen terminal, one page at a time, over a view that
 * fetches pages in the background. Run opens the session, then loops: draw, read a key, take in
 * finished fetches. Key handlers change the cursor, selection, columns or filter and ask for rows
 * through RequestPage; Issue passes the request to the view, and OnWorkDone takes over the rows
 * when WM_WORK_DONE arrives. One fetch is in flight at a time (m_bPending, m_current) and one more
 * may wait (m_queued). Handlers that delete, count a range or read details call WaitIdle before
 * they use the view directly.
 */
#include "viewer.h"

// Has to be defined before the ncurses header is read, because the header checks it to decide
// whether to declare the wide-character functions.
#define NCURSES_WIDECHAR 1
#include <ncursesw/ncurses.h>

#include <algorithm>
#include <map>

#include "cli_options.h"
#include "text.h"

namespace histview_cli {

namespace {

using Clock = std::chrono::steady_clock;

// Only 1 takes the singular: 0 gives "0 records", 1 gives "1 record". The s goes on the end of the
// whole phrase, so pszWord must end in its noun, as in "job record".
std::wstring Plural(long long n, const wchar_t* pszWord) {
    return GroupDigits(n) + L" " + pszWord + (n == 1 ? L"" : L"s");
}

// Splits at commas, trims each piece and drops empty ones: "a, ,b" gives a and b. The loop also
// runs for b == size(), which handles empty text and a trailing comma; their empty piece is
// dropped and b then moves past the end.
std::vector<std::wstring> SplitList(const std::wstring& str) {
    std::vector<std::wstring> arr;
    std::size_t b = 0;
    while (b <= str.size()) {
        std::size_t e = str.find(L',', b);
        if (e == std::wstring::npos)
            e = str.size();
        std::wstring s = Trim(str.substr(b, e - b));
        if (!s.empty())
            arr.push_back(s);
        b = e + 1;
    }
    return arr;
}

// The filter editor shows this text and later reads it back through SplitList, so the separator
// has to stay a comma.
std::wstring JoinList(RWTValSlist<RWWString>* pList) {
    std::wstring str;
    for (const auto& s : *pList)
        str += (str.empty() ? L"" : L", ") + s.str();
    return str;
}

// Replaces the whole list rather than adding to it; text without names leaves it empty.
void SetList(RWTValSlist<RWWString>* pList, const std::wstring& str) {
    pList->clear();
    for (const auto& s : SplitList(str))
        pList->append(CString(s));
}

// The numbers are shared inside EditFilter: they index arrStates, and 1 and 2 are also the row
// offsets of the "only" and "hide" lists. The listState lambda there is the way back.
int ListState(FilterState e) {
    return e == FILTER_OFF ? 0 : (e == FILTER_ONLY ? 1 : 2);
}

// Function keys and characters share one number range, so bFunction has to be tested as well:
// KEY_DOWN is 258, which is also the code of the letter U+0102.
bool IsKey(const Key& k, unsigned ch) {
    return !k.bFunction && k.nCode == ch;
}
bool IsFn(const Key& k, int code) {
    return k.bFunction && k.nCode == static_cast<unsigned>(code);
}
// Depending on terminal and input mode, Enter arrives as a carriage return, a line feed or
// KEY_ENTER.
bool IsEnter(const Key& k) {
    return IsKey(k, L'\r') || IsKey(k, L'\n') || IsFn(k, KEY_ENTER);
}
// 27 is Esc and 3 is Ctrl-C read as a character. The filter editor tests those two itself, because
// q does not cancel there.
bool IsEscape(const Key& k) {
    return IsKey(k, 27) || IsKey(k, L'q') || IsKey(k, 3);
}

}  // namespace

// Only takes over the options. m_pSession stays null until Run calls OpenSession, so handlers that
// use the view must not run earlier.
Viewer::Viewer(const ViewerOptions& opts) : m_nMode(opts.nMode), m_strTitle(opts.strTitle) {}

Viewer::~Viewer() = default;

// ---------------------------------------------------------------------------------------------
// Views and fetches

void Viewer::OpenSession() {
    // The assignment would build the new session before dropping an old one; Reconnect therefore
    // resets the pointer first, so that two sessions never exist together.
    m_pSession = std::make_unique<Session>();
    m_pSession->SetMode(m_nMode, Mode().arrColumns);
    ApplySelection();
    // While this flag is set, no page is requested and HandleKey lets through only the keys that
    // work without a database. The problem text is made once here and kept, because Draw shows it
    // on every pass.
    m_bNoDatabase = !m_pSession->Healthy();
    m_strProblem =
        m_bNoDatabase ? DescribeConnectionProblem(m_nMode, m_pSession->LastError()) : L"";
}

void Viewer::ApplySelection() {
    CJobAbstraction& view = m_pSession->View();
    // The state is one for both histories and setting it empties the current history's list:
    // the viewer keeps each history's selection and writes it back when the history is shown.
    view.SetSelectionState(Mode().nSelectionState);
    // Jobs are identified by number and requests by key text, so each history has its own list and
    // its own overload of AddSelectionItem.
    if (m_nMode == JOB_MODE)
        for (unsigned n : Mode().arrJobs)
            view.AddSelectionItem(n);
    else
        for (const auto& s : Mode().arrRequests)
            view.AddSelectionItem(CString(s));
}

// Three screen lines are not list rows: the header on top, the message and the status line at the
// bottom. A 24-line terminal gives 21 rows; a tiny one still gives 1, so callers can rely on a
// positive size.
int Viewer::PageSize() const {
    return std::max(1, m_screen.Rows() - 3);
}

// The highest top index that still fills the page: 100 records and 21 rows give 79, and a list
// shorter than the page gives 0. While the total is unknown (negative) the largest int is
// returned, so that a std::min against it changes nothing.
int Viewer::MaxTop() const {
    return m_nTotal < 0 ? 0x7FFFFFFF : std::max(0, m_nTotal - PageSize());
}

// The way in for page requests. With nothing outstanding the request goes straight to Issue;
// otherwise it takes the place of the waiting one, so holding a key down does not pile up fetches.
// bClamp is false where the given top must be asked for unchanged even if it lies past MaxTop.
void Viewer::RequestPage(int nTop, int bForce, int bRefresh, bool bClamp) {
    if (bClamp && m_nTotal >= 0)
        nTop = std::min(nTop, MaxTop());
    nTop = std::max(0, nTop);
    if (m_bPending || m_queued) {
        if (m_queued && m_queued->bRefresh && !bRefresh) {
            // A refresh is waiting: keep it (it recounts) and come back to this position after it.
            m_nReturnTop = nTop;
            // m_nWantTop is where the user has scrolled to, ahead of the rows on screen. ScrollBy
            // and MoveCursor count from it while a fetch is outstanding, so quick key presses add
            // up.
            m_nWantTop = nTop;
            return;
        }
        Request r{nTop, bForce, bRefresh};
        // The replaced request may have asked for a forced fetch after a filter or column change;
        // without this the newer plain request would lose it.
        if (m_queued)
            r.bForce |= m_queued->bForce;
        m_queued = r;
        m_nWantTop = nTop;
        // A request can wait with nothing in flight after SetRecords refused it. The slot is
        // emptied before Issue is called, because Issue may fill it again.
        if (!m_bPending) {
            m_queued.reset();
            Issue(r);
        }
        return;
    }
    m_nWantTop = nTop;
    Issue(Request{nTop, bForce, bRefresh});
}

void Viewer::Issue(const Request& reqIn) {
    Request req = reqIn;
    int nSize = PageSize();
    // The library finds a page above the one in view from that page's rows, assuming it holds
    // the requested count: after a resize, first ask for the same top with the new size.
    if (nSize != m_nPageSize && !m_arrRows.empty() && req.nTop != m_nTop && req.nTop != 0 &&
        !req.bRefresh) {
        // Example: the window grows from 24 to 30 lines at top 40 and PgDn asks for 66. Top 40 is
        // fetched first with 27 rows while 66 waits here; when 40 has arrived, m_nPageSize matches
        // and 66 goes out unchanged.
        m_queued = req;
        req = Request{m_nTop, 0, 0};
    }
    // A zero result is taken to mean that no fetch began: m_bPending stays false, so PumpMessages
    // sends the queued request in a later round.
    if (!m_pSession->View().SetRecords(req.nTop, nSize, req.bForce, req.bRefresh)) {
        m_queued = req;
        Message(L"The view is busy; the page will be asked for again.");
        return;
    }
    // This is the size of the last accepted request, which may differ from the screen's present
    // size. OnWorkDone needs it to read the result pair, and OnResize to see whether a new fetch
    // is due. m_current is kept because the completion message carries only two row numbers.
    m_nPageSize = nSize;
    m_bPending = true;
    m_current = req;
    m_tPending = Clock::now();
}

// Takes in what has already arrived without blocking. The waiting request is sent only after the
// messages are drained, since one of them may have just ended the fetch that held it up.
void Viewer::PumpMessages() {
    MSG msg;
    while (m_pSession && m_pSession->Window().PeekMessage(msg)) {
        if (msg.message != WM_WORK_DONE)
            continue;
        // The two row numbers are packed as 16-bit halves, first in the low one and last in the
        // high one. 0x00140000 unpacks to (0, 20) and 0x00000001 to (1, 0); the cast to short
        // restores the sign of a negative half.
        OnWorkDone(static_cast<short>(msg.wParam & 0xFFFF),
                   static_cast<short>((msg.wParam >> 16) & 0xFFFF));
    }
    if (m_pSession && !m_bPending && m_queued) {
        Request r = *m_queued;
        // Emptied before Issue, which may put a request back into the slot.
        m_queued.reset();
        Issue(r);
    }
}

void Viewer::OnWorkDone(int nFirst, int nLast) {
    // Cleared first, so that a RequestPage made further down can start its fetch at once. For the
    // same reason m_current is copied: a new fetch overwrites it while req is still needed.
    m_bPending = false;
    Request req = m_current;
    CJobAbstraction& view = m_pSession->View();
    // The history, filter or columns changed while this fetch was under way, so its rows answer an
    // old question. They are dropped, and the request that waited behind it brings the right ones.
    if (m_bDiscard) {
        m_bDiscard = false;
    } else {
        // The count settles the ambiguous pair (1, 0): with 21 rows per page it means failure,
        // with 1 row per page only if the view holds no records.
        int nInView = view.GetNumOfRecordsInView();
        // (1, 0) is the failure pair; a one-row page shown from its only row says the same.
        bool bFailed = nFirst == 1 && nLast == 0 && (m_nPageSize > 1 || nInView == 0);
        if (bFailed) {
            m_arrRows.clear();
            m_nTop = std::max(0, view.GetCurrentTopIndex());
            // The failure pair alone does not mean a broken connection. If the session is healthy,
            // the list is empty or the page started past its end, and the total tells which.
            if (!m_pSession->Healthy()) {
                m_bFailing = true;
                std::wstring strDiag = m_pSession->LastError();
                Message(L"Fetching failed" + (strDiag.empty() ? L"" : L": " + strDiag) +
                        L" - press r to reconnect.");
            } else {
                m_bFailing = false;
                // The total has to be read before the cases below are told apart. With 50 records,
                // 21 rows and a top of 60, the next request is for min(60, 29) = 29.
                if (req.bRefresh || m_nTotal < 0)
                    ReadStatistics();
                if (m_nTotal == 0)
                    Message(FilterActive() ? L"No records pass the filter (f edits it)."
                                           : L"The history is empty.");
                else if (m_nTop > 0 && m_nTotal > 0)
                    RequestPage(std::min(m_nTop, MaxTop()));  // the page lay past the end
                else
                    Message(L"The page could not be read.");
            }
        } else {
            // The first good page after a failure removes the "Fetching failed" text, which would
            // otherwise stay on the message line.
            if (m_bFailing)
                Message(L"");
            m_bFailing = false;
            m_pSession->CopyPage(m_arrRows);
            m_nTop = std::max(0, view.GetCurrentTopIndex());
            // The totals are read once per refresh, or when they are unknown, and not for each
            // page: scrolling does not change them.
            if ((req.bRefresh && req.nTop == 0) || m_nTotal < 0)
                ReadStatistics();
            if (m_nSeekJob) {
                unsigned nJob = *m_nSeekJob;
                // Taken out before use so that it steers this one page only; later pages leave the
                // cursor where the user puts it.
                m_nSeekJob.reset();
                int nBest = -1;
                // Job numbers fall from top to bottom, so the first row at or below the wanted
                // number is the job itself or the next lower one. Seeking 117 in 120, 118, 115
                // stops at index 2 and reports that 117 is not listed.
                for (std::size_t i = 0; i < m_arrRows.size(); ++i)
                    if (m_arrRows[i].nJobNumber <= nJob) {
                        nBest = static_cast<int>(i);
                        break;
                    }
                if (nBest >= 0) {
                    m_nCursor = nBest;
                    if (m_arrRows[static_cast<std::size_t>(nBest)].nJobNumber != nJob)
                        Message(L"Job " + std::to_wstring(nJob) +
                                L" is not listed; the cursor is on the next lower one.");
                }
            }
        }
        // A page may hold fewer rows than the last one, and End sets the cursor before the rows
        // are there. With no rows the cursor is 0 and CursorRow answers null.
        if (m_nCursor >= static_cast<int>(m_arrRows.size()))
            m_nCursor = std::max(0, static_cast<int>(m_arrRows.size()) - 1);
    }
    // Second half of Refresh: the refresh itself fetched from the top, and now that the total is
    // new the old position is asked for, clamped to it. A waiting request comes first and
    // postpones this.
    if (m_nReturnTop >= 0 && !m_queued && req.bRefresh) {
        int nTop = m_nReturnTop;
        m_nReturnTop = -1;
        if (nTop > 0)
            RequestPage(nTop);
    }
    // A larger window can leave the page starting too late: with 100 records at top 79, growing
    // from 21 to 27 rows lowers MaxTop to 73, and the page is fetched again from there to fill the
    // screen.
    if (!m_queued && !m_bPending && m_nTotal >= 0 && !m_arrRows.empty() && m_nTop > MaxTop())
        RequestPage(MaxTop());
    // Nothing is outstanding, so the wanted position falls back to the one on screen and later
    // scrolling counts from there.
    if (!m_queued && !m_bPending)
        m_nWantTop = m_nTop;
}

// Must follow a page fetch, as its callers in OnWorkDone see to, because the clause that fetch
// built is used again here.
void Viewer::ReadStatistics() {
    CJobAbstraction& view = m_pSession->View();
    // The page query just rebuilt the clause: the totals use it as it stands.
    m_nTotal = view.GetTotalRecords(1, 0);
    CString a, b;
    view.GetMinRecordKey(a, 1, 0);
    view.GetMaxRecordKey(b, 1, 0);
    // The status line shows at most 19 characters of each key. Shorter keys pass whole, and an
    // empty lowest key hides the range in StatusText.
    m_strMinKey = a.str().substr(0, 19);
    m_strMaxKey = b.str().substr(0, 19);
}

// Blocks until no fetch is running or waiting and handles the completion messages itself, since
// Run's loop stands still meanwhile. Rows and cursor can change during the wait, so a pointer from
// CursorRow must be fetched again afterwards. On false the view may still be busy, and the callers
// give up with a message.
bool Viewer::WaitIdle(int nTimeoutMs) {
    auto tEnd = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (m_bPending || m_queued) {
        if (!m_bPending && m_queued) {
            Request r = *m_queued;
            m_queued.reset();
            Issue(r);
            // The view refused the request. It is back in m_queued, and trying again at once would
            // only spin here.
            if (!m_bPending)
                return false;
            continue;
        }
        MSG msg;
        // Waits in slices of 100 ms so that the deadline below is checked even when no message
        // comes.
        if (m_pSession->Window().WaitMessage(msg, 100) && msg.message == WM_WORK_DONE)
            OnWorkDone(static_cast<short>(msg.wParam & 0xFFFF),
                       static_cast<short>((msg.wParam >> 16) & 0xFFFF));
        if (Clock::now() > tEnd)
            return false;
    }
    return true;
}

void Viewer::Refresh(int nReturnTop) {
    // Fetches from the top with force and refresh so that the totals are read again; OnWorkDone
    // then goes back to nReturnTop. A return position of 0 is stored as -1, since the refresh
    // already shows that page and needs no second fetch.
    RequestPage(0, 1, 1);
    m_nReturnTop = nReturnTop > 0 ? nReturnTop : -1;
}

// ---------------------------------------------------------------------------------------------
// Keys

int Viewer::Run() {
    OpenSession();
    // Force and refresh are both set, so the first page also brings the totals for the status line
    // and the scroll bar.
    if (!m_bNoDatabase)
        RequestPage(0, 1, 1);
    while (!m_bQuit) {
        Draw();
        // The timeout is the longest a finished page can lie unnoticed, since messages are taken
        // in only after ReadKey returns. It is 20 ms while something is outstanding and 200 ms
        // otherwise, which keeps an idle viewer from redrawing too often.
        auto key = m_screen.ReadKey(m_bPending || m_queued ? 20 : 200);
        if (key)
            HandleKey(*key);
        PumpMessages();
    }
    return EXIT_OK;
}

// The order matters: the keys tested before the m_bNoDatabase check work without a connection,
// among them r and Tab as ways out of that state. A key whose handler needs records belongs below
// the check.
void Viewer::HandleKey(const Key& k) {
    if (IsFn(k, KEY_RESIZE))
        return OnResize();
    if (IsKey(k, L'q') || IsKey(k, 3) || IsFn(k, KEY_F(10))) {
        m_bQuit = true;
        return;
    }
    if (IsKey(k, L'?') || IsFn(k, KEY_F(1)) || IsKey(k, L'h'))
        return ShowHelp();
    if (IsKey(k, L'r'))
        return Reconnect();
    if (IsKey(k, L'\t') || IsFn(k, KEY_BTAB))
        return SwitchMode();
    if (IsKey(k, 12)) {  // ^L
        // Makes curses repaint every cell at the next update, which repairs a screen that other
        // output has written over.
        clearok(stdscr, TRUE);
        return;
    }
    if (m_bNoDatabase) {
        Message(L"No database: r retries, Tab tries the other history, q quits.");
        return;
    }
    int n = PageSize();
    if (IsFn(k, KEY_UP))
        return MoveCursor(-1);
    if (IsFn(k, KEY_DOWN))
        return MoveCursor(1);
    // One row less than a page, so that a row of the old page stays visible: with 21 rows the list
    // moves by 20.
    if (IsFn(k, KEY_NPAGE))
        return ScrollBy(n - 1);
    if (IsFn(k, KEY_PPAGE))
        return ScrollBy(-(n - 1));
    if (IsFn(k, KEY_HOME)) {
        m_nCursor = 0;
        return RequestPage(0);
    }
    if (IsFn(k, KEY_END)) {
        // The cursor may point past the loaded rows until the last page arrives; CursorRow checks
        // for that and OnWorkDone pulls it back. With the total still unknown there is no last
        // page to ask for, and only the cursor moves.
        m_nCursor = n - 1;
        if (m_nTotal >= 0)
            return RequestPage(MaxTop());
        return;
    }
    if (IsFn(k, KEY_LEFT)) {
        m_nColOffset = std::max(0, m_nColOffset - 1);
        return;
    }
    if (IsFn(k, KEY_RIGHT)) {
        // Leaves at least one column beside the fixed key: with 10 columns the offset stops at 8,
        // and Draw then starts at column 9, the last. The cast to int comes before the
        // subtraction, because an unsigned size below 2 would wrap around.
        m_nColOffset = std::min(m_nColOffset + 1,
                                std::max(0, static_cast<int>(m_pSession->Columns().size()) - 2));
        return;
    }
    if (IsFn(k, KEY_MOUSE)) {
        int nRow = -1;
        int nWheel = m_screen.MouseWheel(&nRow);
        if (nWheel)
            return ScrollBy(3 * nWheel);
        // Screen row 0 is the header, so a click on row 1 means the first list row. Clicks below
        // the last loaded row are ignored.
        if (nRow >= 1 && nRow - 1 < static_cast<int>(m_arrRows.size()))
            m_nCursor = nRow - 1;
        return;
    }
    if (IsEnter(k))
        return ShowDetails();
    if (IsKey(k, L' '))
        return ToggleSelection();
    if (IsKey(k, L'i'))
        return InvertSelection();
    if (IsKey(k, L'u'))
        return ClearSelection();
    if (IsFn(k, KEY_DC) || IsKey(k, L'd'))
        return DeleteRecords();
    if (IsKey(k, L'm')) {
        if (const Row* p = CursorRow()) {
            // Keeps a copy of the row, not its index or address, so the mark outlives scrolling,
            // when the rows of the page are replaced.
            m_mark = *p;
            Message(L"Marked. Move to the other end and press R to delete the range.");
        }
        return;
    }
    if (IsKey(k, L'R'))
        return DeleteRange();
    if (IsKey(k, L'g'))
        return GoToPosition();
    if (IsKey(k, L'j'))
        return GoToJob();
    if (IsKey(k, L'f'))
        return EditFilter();
    if (IsKey(k, L'F')) {
        // Clears the filters of both histories, not just the one on screen.
        m_pSession->View().GetJobFilter()->ClearFilters();
        m_pSession->View().GetReqFilter()->ClearFilters();
        Message(L"Filter cleared.");
        // A fetch already under way still used the old filter, so its rows must not be shown when
        // it ends.
        if (m_bPending)
            m_bDiscard = true;
        m_nCursor = 0;
        return RequestPage(0, 1, 1);
    }
    if (IsKey(k, L'c'))
        return ChooseColumns();
    if (IsKey(k, L'a')) {
        if (m_nMode == JOB_MODE)
            return ShowDetails();
        return;
    }
    Message(L"Unknown key - press ? for help.");
}

// Null when the page is empty or the cursor lies past the loaded rows. The pointer leads into
// m_arrRows and is good only until the rows are next replaced or cleared.
const Row* Viewer::CursorRow() const {
    if (m_nCursor < 0 || m_nCursor >= static_cast<int>(m_arrRows.size()))
        return nullptr;
    return &m_arrRows[static_cast<std::size_t>(m_nCursor)];
}

void Viewer::MoveCursor(int nDelta) {
    int nRows = static_cast<int>(m_arrRows.size());
    // The cursor moves inside the page only if the rows on screen are the ones wanted. While
    // another top is on its way, the step is added to that top instead.
    int nBase = (m_bPending || m_queued) ? m_nWantTop : m_nTop;
    if (nDelta > 0) {
        // At the edge the list scrolls under a standing cursor: with 21 rows, top 0 and cursor 20,
        // Down asks for top 1 and the cursor stays on screen row 20, now one record further.
        if (m_nCursor < nRows - 1 && nBase == m_nTop)
            ++m_nCursor;
        else if (m_nTotal < 0 || nBase + PageSize() < m_nTotal)
            ScrollBy(1);
    } else {
        if (m_nCursor > 0 && nBase == m_nTop)
            --m_nCursor;
        else if (nBase > 0)
            ScrollBy(-1);
    }
}

void Viewer::ScrollBy(int nDelta) {
    // Counting from the wanted top lets fast key presses add up: two quick PgDn from 0 with 21
    // rows ask for 20 and then 40, even if the first page has not arrived.
    int nBase = (m_bPending || m_queued) ? m_nWantTop : m_nTop;
    int nTop = std::max(0, nBase + nDelta);
    if (m_nTotal >= 0)
        nTop = std::min(nTop, MaxTop());
    if (nTop == nBase) {
        // Already at an end: move the cursor there instead.
        if (nDelta > 0)
            m_nCursor = std::max(0, static_cast<int>(m_arrRows.size()) - 1);
        if (nDelta < 0)
            m_nCursor = 0;
        return;
    }
    RequestPage(nTop);
}

void Viewer::SwitchMode() {
    Mode().nTop = m_nTop;
    Mode().nCursor = m_nCursor;
    // From here on Mode() refers to the other history, so the calls below set the view up with
    // that history's columns and selection.
    m_nMode = m_nMode == JOB_MODE ? REQUEST_MODE : JOB_MODE;
    m_pSession->SetMode(m_nMode, Mode().arrColumns);
    ApplySelection();
    m_arrRows.clear();
    // All that was counted or remembered for the former history is dropped. A total of -1 shows as
    // "counting..." and makes OnWorkDone read the totals, and a mark left over would pair a job
    // with a request in DeleteRange.
    m_nTotal = -1;
    m_strMinKey.clear();
    m_strMaxKey.clear();
    m_mark.reset();
    m_nColOffset = 0;
    m_nCursor = 0;
    m_nTop = 0;
    m_nSeekJob.reset();
    m_nReturnTop = -1;
    // The fetch in flight belongs to the former history, so its result is thrown away; a request
    // waiting behind it is dropped as well.
    if (m_bPending)
        m_bDiscard = true;
    m_queued.reset();
    Message(L"");
    m_bNoDatabase = !m_pSession->Healthy();
    m_strProblem =
        m_bNoDatabase ? DescribeConnectionProblem(m_nMode, m_pSession->LastError()) : L"";
    if (!m_bNoDatabase)
        RequestPage(0, 1, 1);
}

void Viewer::ToggleSelection() {
    const Row* p = CursorRow();
    if (!p)
        return;
    CJobAbstraction& view = m_pSession->View();
    // The marks live in two places that must change together: the view's list, which Draw asks
    // about each row, and the list in ModeState, from which ApplySelection restores the view after
    // a switch or reconnect.
    ModeState& m = Mode();
    if (m_nMode == JOB_MODE) {
        auto it = std::find(m.arrJobs.begin(), m.arrJobs.end(), p->nJobNumber);
        if (it != m.arrJobs.end()) {
            m.arrJobs.erase(it);
            view.RemoveSelectionItem(p->nJobNumber, 1);
        } else {
            m.arrJobs.push_back(p->nJobNumber);
            view.AddSelectionItem(p->nJobNumber);
        }
    } else {
        auto it = std::find(m.arrRequests.begin(), m.arrRequests.end(), p->strKey);
        if (it != m.arrRequests.end()) {
            m.arrRequests.erase(it);
            view.RemoveSelectionItem(CString(p->strKey), 1);
        } else {
            m.arrRequests.push_back(p->strKey);
            view.AddSelectionItem(CString(p->strKey));
        }
    }
    // Steps to the next row, so pressing Space repeatedly marks a run of records.
    MoveCursor(1);
}

void Viewer::InvertSelection() {
    // Flips only the meaning of the list: with 3 of 100 records marked, the selection becomes the
    // other 97, and a second press returns to the 3. ApplySelection has to follow, because setting
    // the state empties the view's list.
    Mode().nSelectionState = Mode().nSelectionState ? 0 : 1;
    ApplySelection();
    Message(Mode().nSelectionState
                ? L"Selection inverted: every record but the marked ones is selected."
                : L"Selection: the marked records.");
}

void Viewer::ClearSelection() {
    // The state must go back to 0 too: under the inverted state an empty list means that every
    // record is selected.
    Mode().nSelectionState = 0;
    Mode().arrJobs.clear();
    Mode().arrRequests.clear();
    ApplySelection();
    Message(L"Selection cleared.");
}

void Viewer::DeleteRecords() {
    // The counts and deletes below call the view directly, so no page fetch may be running beside
    // them.
    if (!WaitIdle())
        return Message(L"The view is busy; try again.");
    CJobAbstraction& view = m_pSession->View();
    bool bJob = m_nMode == JOB_MODE;
    const wchar_t* pszWord = bJob ? L"job record" : L"request record";
    ModeState& m = Mode();
    int nListed = static_cast<int>(bJob ? m.arrJobs.size() : m.arrRequests.size());
    // Counted again after the delete; the difference is the number reported, because nResult
    // serves only as a success flag.
    int nBefore = view.GetTotalRecords(0, 0);
    int nResult = 0;
    int y = m_screen.Rows() - 2;
    // An inverted selection counts even with an empty list, since it then covers all records. Only
    // without any selection does the record at the cursor become the target.
    if (m.nSelectionState || nListed > 0) {
        std::wstring q = m.nSelectionState
                             ? L"Delete ALL " + Plural(nBefore, pszWord) + L" except " +
                                   GroupDigits(nListed) + L"? The filter does not limit this."
                             : L"Delete " + GroupDigits(nListed) + L" selected " + pszWord +
                                   (nListed == 1 ? L"?" : L"s?");
        if (!m_screen.Confirm(y, q))
            return Message(L"Nothing deleted.");
        nResult = view.DeleteSelectedRecords();
        // Reset together with the lists, or the emptied list would select every record.
        // ApplySelection then brings the view into line.
        m.nSelectionState = 0;
        m.arrJobs.clear();
        m.arrRequests.clear();
        ApplySelection();
    } else {
        const Row* p = CursorRow();
        if (!p)
            return;
        std::wstring q =
            bJob ? L"Delete job " + std::to_wstring(p->nJobNumber) + L" and its report fields?"
                 : L"Delete request " + p->strKey + L"?";
        if (!m_screen.Confirm(y, q))
            return Message(L"Nothing deleted.");
        nResult = bJob ? view.DeleteRecord(static_cast<int>(p->nJobNumber), nullptr, 1)
                       : view.DeleteRecord(CString(p->strKey), nullptr, 1);
    }
    int nRemoved = nBefore - view.GetTotalRecords(0, 0);
    if (nResult)
        Message(L"Deleted " + Plural(nRemoved, pszWord) + L".");
    else
        Message(L"The delete did not complete (" + Plural(nRemoved, pszWord) + L" removed): " +
                m_pSession->LastError());
    // Recounts and returns to the same top; if the list has become shorter, the return is clamped
    // to the new last page.
    Refresh(m_nTop);
}

void Viewer::DeleteRange() {
    const Row* p = CursorRow();
    if (!m_mark || !p)
        return Message(L"Mark one end of the range with m, move to the other end, then press R.");
    if (!WaitIdle())
        return Message(L"The view is busy; try again.");
    // Fetched again because WaitIdle may have replaced the rows that the first pointer led into.
    p = CursorRow();
    if (!p)
        return;
    CJobAbstraction& view = m_pSession->View();
    int y = m_screen.Rows() - 2;
    int nBefore = view.GetTotalRecords(0, 0);
    int nResult = 0;
    if (m_nMode == JOB_MODE) {
        // The mark may lie above or below the cursor; min and max make the order irrelevant, so a
        // mark on 120 and a cursor on 100 give 100 to 120. The same two numbers go to the count,
        // the question and the delete.
        unsigned a = std::min(m_mark->nJobNumber, p->nJobNumber),
                 b = std::max(m_mark->nJobNumber, p->nJobNumber);
        int n = CountJobRange(view, a, b);
        if (!m_screen.Confirm(y, L"Delete " + Plural(n, L"job record") + L" from job " +
                                     std::to_wstring(a) + L" to " + std::to_wstring(b) +
                                     L" that pass the filter (report fields too)?"))
            return Message(L"Nothing deleted.");
        nResult = DeleteJobRange(view, a, b);
    } else {
        // Request keys are text, so the range is bounded by the submit times of the two rows. A
        // row whose time cannot be parsed cannot bound a range, and nothing is deleted.
        auto ta = ParseLocalTime(m_mark->strOdbcTime), tb = ParseLocalTime(p->strOdbcTime);
        if (!ta || !tb)
            return Message(L"These rows have no submit time to bound a range.");
        DWORD a = std::min(*ta, *tb), b = std::max(*ta, *tb);
        int n = CountRequestRange(view, a, b);
        if (!m_screen.Confirm(y, L"Delete " + Plural(n, L"request record") + L" submitted from " +
                                     FormatLocalTime(a) + L" to " + FormatLocalTime(b) +
                                     L" that pass the filter?"))
            return Message(L"Nothing deleted.");
        nResult = DeleteRequestRange(view, a, b);
    }
    int nRemoved = nBefore - view.GetTotalRecords(0, 0);
    // The marked record is probably among those just deleted, so the mark is dropped.
    m_mark.reset();
    Message(nResult ? L"Deleted " + Plural(nRemoved, L"record") + L"."
                    : L"The range delete did not complete (" + Plural(nRemoved, L"record") +
                          L" removed): " + m_pSession->LastError());
    Refresh(m_nTop);
}

void Viewer::GoToPosition() {
    std::wstring strRange = m_nTotal >= 0 ? L" (1-" + GroupDigits(m_nTotal) + L")" : L"";
    auto s = m_screen.Prompt(m_screen.Rows() - 2, L"Go to position" + strRange + L": ", L"");
    if (!s || Trim(*s).empty())
        return;
    std::wstring t = *s;
    // The prompt shows the total with grouped digits, so a number typed the same way, such as
    // 1,234, is accepted.
    t.erase(std::remove(t.begin(), t.end(), L','), t.end());
    auto n = ParseInteger(t);
    if (!n || *n < 1 || (m_nTotal >= 0 && *n > m_nTotal))
        return Message(L"Not a position in the list: " + *s);
    // Positions are typed from 1 and indexed from 0. With 100 records and 21 rows, 95 becomes
    // index 94; the top is held at 79 and the cursor goes to row 15, as 79 + 15 = 94.
    int nPos = static_cast<int>(*n - 1);
    int nTop = m_nTotal >= 0 ? std::min(nPos, MaxTop()) : nPos;
    m_nCursor = nPos - nTop;
    RequestPage(nTop);
}

void Viewer::GoToJob() {
    if (m_nMode != JOB_MODE)
        return Message(L"Job numbers belong to the job history (Tab switches).");
    auto s = m_screen.Prompt(m_screen.Rows() - 2, L"Go to job number: ", L"");
    if (!s || Trim(*s).empty())
        return;
    auto n = ParseInteger(*s);
    if (!n || *n < 0 || *n > 0x7FFFFFFF)
        return Message(L"Not a job number: " + *s);
    if (!WaitIdle())
        return Message(L"The view is busy; try again.");
    unsigned nJob = static_cast<unsigned>(*n);
    // The list runs from high to low, so the number of listed jobs above nJob is the index where
    // it stands or would stand. If that equals the total, all listed jobs are higher and there is
    // nothing to go to.
    int nPos = CountJobsAbove(m_pSession->View(), nJob);
    if (m_nTotal >= 0 && nPos >= m_nTotal)
        return Message(L"No listed job has a number at or below " + *s + L".");
    int nTop = std::min(nPos, MaxTop());
    m_nCursor = nPos - nTop;
    // The computed cursor is an estimate from the count. OnWorkDone searches the arrived page for
    // the job and corrects the cursor, in case the list shifted in between.
    m_nSeekJob = nJob;
    RequestPage(nTop);
}

void Viewer::Reconnect() {
    JobFilter jf;
    ReqFilter rf;
    if (m_pSession) {
        // The filters live in the view and go away with the session, so they are saved here and
        // written into the new view. The selection needs no saving: ModeState holds it and
        // OpenSession applies it again.
        jf = *m_pSession->View().GetJobFilter();
        rf = *m_pSession->View().GetReqFilter();
    }
    int nTop = m_nTop;
    Message(L"Reconnecting...");
    // Drawn by hand, because the main loop stands still until OpenSession returns and the message
    // would not be seen.
    Draw();
    m_pSession.reset();  // stops the worker and disconnects
    // The completion message of a fetch in flight went away with the old session. If m_bPending
    // stayed set, later requests would wait behind it forever.
    m_bPending = false;
    m_bDiscard = false;
    m_queued.reset();
    m_nReturnTop = -1;
    OpenSession();
    *m_pSession->View().GetJobFilter() = jf;
    *m_pSession->View().GetReqFilter() = rf;
    // The filters are already in the new view at this point, even without a database, so the next
    // r can carry them over again.
    if (m_bNoDatabase)
        return Message(L"Still no database - see above.");
    m_bFailing = false;
    m_nTotal = -1;
    Message(L"Reconnected.");
    Refresh(nTop);
}

void Viewer::OnResize() {
    // A lower window has fewer rows, and the cursor must stay on one that is still drawn.
    if (m_nCursor >= PageSize())
        m_nCursor = PageSize() - 1;
    // A change in width alone needs no fetch, since Draw reads the screen size anew on each pass.
    if (m_bNoDatabase || PageSize() == m_nPageSize)
        return;
    // The same top with the new size first (Issue sees to that for any later request).
    RequestPage(m_nTop, 0, 0, false);
}

// ---------------------------------------------------------------------------------------------
// Dialogs

void Viewer::ShowDetails() {
    const Row* p = CursorRow();
    if (!p)
        return;
    if (!WaitIdle())
        return Message(L"The view is busy; try again.");
    // WaitIdle may have replaced the rows, so the earlier pointer is no longer good.
    p = CursorRow();
    if (!p)
        return;
    CJobAbstraction& view = m_pSession->View();
    int nIndex = m_nTop + m_nCursor;
    bool bReport = false;
    std::wstring strName =
        m_nMode == JOB_MODE ? L"Job " + std::to_wstring(p->nJobNumber) : L"Request " + p->strKey;
    // The outer loop reads one kind of details, and the inner one shows and scrolls them. The a
    // key flips bReport and breaks out of the inner loop, which reads the other kind.
    for (;;) {
        CStringArray arr;
        // The type of the last argument picks the overload: the int asks for the report fields,
        // the null text pointer for the record's own columns. The cast is there to name that
        // pointer type.
        int nOk = bReport ? view.GetRecordDetails(nIndex, arr, CString(), 1)
                          : view.GetRecordDetails(nIndex, arr, CString(),
                                                  static_cast<const wchar_t*>(nullptr));
        const auto& arrKnown = bReport ? ReportFieldColumns() : TableColumns(m_nMode);
        std::vector<std::wstring> arrLines;
        if (!nOk) {
            // A zero result with a healthy session means that there is no such row; only otherwise
            // is the session's error text worth showing.
            bool bHealthy = m_pSession->Healthy();
            if (bReport && bHealthy)
                arrLines.push_back(L"This job has no application report fields.");
            else if (bHealthy)
                arrLines.push_back(L"The record is gone (deleted since the page was read?).");
            else
                arrLines.push_back(L"The record could not be read: " + m_pSession->LastError());
        } else {
            int nWidth = 0;
            for (const auto& s : arrKnown)
                nWidth = std::max(nWidth, DisplayWidth(s));
            for (int i = 0; i < arr.GetSize(); ++i) {
                // Names are used only if there is one for each value; on a mismatch they could
                // label the wrong value, so "column 1", "column 2" and so on stand in.
                std::wstring strLabel = static_cast<std::size_t>(arr.GetSize()) == arrKnown.size()
                                            ? arrKnown[static_cast<std::size_t>(i)]
                                            : L"column " + std::to_wstring(i + 1);
                std::wstring strValue = arr[i].str();
                // Zero means no error and stays a bare number. Other codes get their name in
                // brackets if the view can supply one.
                if (strLabel == L"LastError" && !strValue.empty() && strValue != L"0") {
                    CString strCode;
                    if (view.ConvertToMsgCodeName(arr[i], strCode))
                        strValue += L"  (" + strCode.str() + L")";
                }
                arrLines.push_back(FitWidth(strLabel, nWidth) + L"  " + strValue);
            }
            if (bReport)
                arrLines.push_back(L"(the first report field row of the job)");
        }
        std::wstring strKeys = m_nMode == JOB_MODE ? (bReport ? L"a: job details   Esc: back"
                                                              : L"a: report fields   Esc: back")
                                                   : L"Esc: back";
        // The details screen.
        int nFirst = 0;
        for (;;) {
            m_screen.Clear();
            // Read on every pass, so a resize only needs to go round the loop to be drawn at the
            // new size.
            int W = m_screen.Cols(), H = m_screen.Rows();
            m_screen.Put(
                0, 0, L" " + strName + (bReport ? L" - application report fields" : L" - details"),
                W, Screen::Reverse());
            for (int i = 0; i + 1 < H - 1 && nFirst + i < static_cast<int>(arrLines.size()); ++i)
                m_screen.Put(i + 2, 2, arrLines[static_cast<std::size_t>(nFirst + i)], W - 2);
            m_screen.Put(H - 1, 0, L" " + strKeys, W, Screen::Reverse());
            m_screen.Show();
            auto k = m_screen.ReadKey(-1);
            if (!k)
                continue;
            if (IsFn(*k, KEY_DOWN) && nFirst + 1 < static_cast<int>(arrLines.size()))
                ++nFirst;
            else if (IsFn(*k, KEY_UP) && nFirst > 0)
                --nFirst;
            else if (IsFn(*k, KEY_RESIZE))
                continue;
            else if (IsKey(*k, L'a') && m_nMode == JOB_MODE) {
                bReport = !bReport;
                break;
            } else if (IsEscape(*k) || IsEnter(*k) || IsFn(*k, KEY_BACKSPACE)) {
                if (IsFn(*k, KEY_RESIZE))
                    continue;
                return;
            }
        }
    }
}

void Viewer::ShowHelp() {
    static const wchar_t* arrLines[] = {
        L"Up/Down        move the cursor (the list scrolls at the edges)",
        L"PgUp/PgDn      a page up or down      Home/End   first or last records",
        L"mouse wheel    scroll                 Left/Right  shift the columns",
        L"g              go to a position       j          go to a job number",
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
        // A resize arrives as a key too and must not close the help.
        if (k && !IsFn(*k, KEY_RESIZE))
            break;
    }
}

void Viewer::EditFilter() {
    CJobAbstraction& view = m_pSession->View();
    // The dialog edits plain local texts and flags. These copies are filled from them, and the
    // view's filter written, only on a or F2, so cancelling has nothing to undo.
    JobFilter jf = *view.GetJobFilter();
    ReqFilter rf = *view.GetReqFilter();
    bool bJob = m_nMode == JOB_MODE;

    // The editable criteria: list criteria (state and two lists), bounds (on/off and a value).
    struct ListCrit {
        std::wstring strLabel;
        int nState;
        std::wstring strOnly, strHide;
    };
    struct BoundCrit {
        std::wstring strLabel;
        bool bOn;
        std::wstring strValue;
        bool bTime;
    };
    std::vector<ListCrit> arrLists;
    std::vector<BoundCrit> arrBounds;
    int nLastError = 0;  // 0 off, 1 with an error, 2 without
    // A stored time of 0 stands for no value and is shown as empty text rather than as a date.
    auto timeText = [](DWORD n) { return n ? FormatLocalTime(n) : std::wstring(); };
    if (bJob) {
        arrLists.push_back({L"Application", ListState(jf.GetAppFilter()),
                            JoinList(jf.GetOnlyAppList()), JoinList(jf.GetHideAppList())});
        arrLists.push_back({L"Request label", ListState(jf.GetReqFilter()),
                            JoinList(jf.GetOnlyReqList()), JoinList(jf.GetHideReqList())});
        // The order of these entries is fixed: when the filter is applied, arrBounds and arrValues
        // are read by position, 0 for "Job number below" up to 7 for "Ended after". A new bound
        // has to be added in both places.
        arrBounds.push_back({L"Job number below", jf.GetJobIdBeforeFilter() != FILTER_OFF,
                             std::to_wstring(jf.GetJobIdBeforeValue()), false});
        arrBounds.push_back({L"Job number above", jf.GetJobIdAfterFilter() != FILTER_OFF,
                             std::to_wstring(jf.GetJobIdAfterValue()), false});
        arrBounds.push_back({L"Transaction below", jf.GetTrnIdBeforeFilter() != FILTER_OFF,
                             std::to_wstring(jf.GetTrnIdBeforeValue()), false});
        arrBounds.push_back({L"Transaction above", jf.GetTrnIdAfterFilter() != FILTER_OFF,
                             std::to_wstring(jf.GetTrnIdAfterValue()), false});
        arrBounds.push_back({L"Started before", jf.GetStartBeforeFilter() != FILTER_OFF,
                             timeText(jf.GetStartBeforeValue()), true});
        arrBounds.push_back({L"Started after", jf.GetStartAfterFilter() != FILTER_OFF,
                             timeText(jf.GetStartAfterValue()), true});
        arrBounds.push_back({L"Ended before", jf.GetEndBeforeFilter() != FILTER_OFF,
                             timeText(jf.GetEndBeforeValue()), true});
        arrBounds.push_back({L"Ended after", jf.GetEndAfterFilter() != FILTER_OFF,
                             timeText(jf.GetEndAfterValue()), true});
        // With the filter on, a stored value of 0 means jobs with an error and any other value
        // jobs without. Applying writes the same coding back.
        nLastError =
            jf.GetLastErrorFilter() == FILTER_OFF ? 0 : (jf.GetLastErrorValue() == 0 ? 1 : 2);
    } else {
        arrLists.push_back({L"Application", ListState(rf.GetAppFilter()),
                            JoinList(rf.GetOnlyAppList()), JoinList(rf.GetHideAppList())});
        arrLists.push_back({L"Request label", ListState(rf.GetReqFilter()),
                            JoinList(rf.GetOnlyReqList()), JoinList(rf.GetHideReqList())});
        // Here too the position counts on applying: 0 is "Submitted before" and 1 is "Submitted
        // after".
        arrBounds.push_back({L"Submitted before", rf.GetSubmitBeforeFilter() != FILTER_OFF,
                             timeText(rf.GetSubmitBeforeValue()), true});
        arrBounds.push_back({L"Submitted after", rf.GetSubmitAfterFilter() != FILTER_OFF,
                             timeText(rf.GetSubmitAfterValue()), true});
    }
    // Rows of the editor: per list criterion 3 (state, only, hide), then the bounds, then last
    // error.
    int nRows =
        static_cast<int>(arrLists.size()) * 3 + static_cast<int>(arrBounds.size()) + (bJob ? 1 : 0);
    // The job filter has 2 * 3 + 8 + 1 = 15 rows and the request filter 2 * 3 + 2 = 8. nSel runs
    // over them from 0.
    int nSel = 0;
    std::wstring strNote;
    static const wchar_t* arrStates[] = {L"off", L"only the listed", L"hide the listed"};
    static const wchar_t* arrErrors[] = {L"off", L"only jobs with an error (LastError not 0)",
                                         L"only jobs without (LastError 0)"};
    for (;;) {
        m_screen.Clear();
        int W = m_screen.Cols(), H = m_screen.Rows();
        m_screen.Put(0, 0,
                     std::wstring(L" Filter of the ") + (bJob ? L"job" : L"request") + L" history",
                     W, Screen::Reverse());
        int y = 2;
        int nRow = 0;
        // Each call draws one row and advances nRow, so the order of the calls gives the rows
        // their numbers. The key handling below decodes nSel by the same order.
        auto line = [&](const std::wstring& strLabel, const std::wstring& strValue) {
            int a = nRow == nSel ? Screen::Reverse() : 0;
            m_screen.Put(y, 2, FitWidth(strLabel, 22) + strValue, W - 3, a);
            ++y;
            ++nRow;
        };
        for (auto& l : arrLists) {
            line(l.strLabel, L"[" + std::wstring(arrStates[l.nState]) + L"]");
            line(L"  only these", l.strOnly);
            line(L"  hide these", l.strHide);
        }
        for (auto& b : arrBounds)
            line(b.strLabel, std::wstring(b.bOn ? L"[on]  " : L"[off] ") + b.strValue);
        if (bJob)
            line(L"Last error", L"[" + std::wstring(arrErrors[nLastError]) + L"]");
        m_screen.Put(y + 1, 2,
                     L"Names are separated by commas; times are local: YYYY-MM-DD[ HH:MM[:SS]].",
                     W - 3);
        m_screen.Put(y + 2, 2, L"Bounds are strict (below: <, above/after: >, before: <).", W - 3);
        if (!strNote.empty())
            m_screen.Put(H - 2, 0, strNote, W, Screen::Bold());
        m_screen.Put(H - 1, 0,
                     L" Up/Down move  Space toggle  Enter edit  a apply  x all off  Esc cancel", W,
                     Screen::Reverse());
        m_screen.Show();
        auto k = m_screen.ReadKey(-1);
        if (!k)
            continue;
        strNote.clear();
        // Wraps around at both ends: from row 0 of 15, Up gives (0 + 14) % 15 = 14. nRows is added
        // first because % of a negative number would be negative.
        if (IsFn(*k, KEY_UP))
            nSel = (nSel + nRows - 1) % nRows;
        else if (IsFn(*k, KEY_DOWN))
            nSel = (nSel + 1) % nRows;
        else if (IsKey(*k, 27) || IsKey(*k, 3)) {
            Message(L"Filter unchanged.");
            return;
        } else if (IsKey(*k, L'x')) {
            // Only switches the criteria off; the names and values stay in the editor and can be
            // switched on again.
            for (auto& l : arrLists)
                l.nState = 0;
            for (auto& b : arrBounds)
                b.bOn = false;
            nLastError = 0;
        } else if (IsKey(*k, L' ') || IsFn(*k, KEY_LEFT) || IsFn(*k, KEY_RIGHT) || IsEnter(*k)) {
            // Finds the criterion from the row: row 4 is list 1, part 1, the "only" names of the
            // request label. Row 6 gives 2, which is past the two lists, so it is bound 0; in the
            // job filter row 14 is past the eight bounds and means the last error.
            int nList = nSel / 3;
            bool bEdit = IsEnter(*k);
            if (nList < static_cast<int>(arrLists.size())) {
                ListCrit& l = arrLists[static_cast<std::size_t>(nList)];
                int nPart = nSel % 3;
                if (nPart == 0) {
                    // Adding 2 modulo 3 is one step back, so Left goes from off (0) to hide (2)
                    // and the other keys go forward.
                    l.nState = (l.nState + (IsFn(*k, KEY_LEFT) ? 2 : 1)) % 3;
                } else {
                    // A reference, so the text typed at the prompt lands in the criterion itself.
                    // On these rows all the accepted keys open the prompt, since there is nothing
                    // to toggle.
                    std::wstring& str = nPart == 1 ? l.strOnly : l.strHide;
                    auto s = m_screen.Prompt(
                        H - 2, l.strLabel + (nPart == 1 ? L", only: " : L", hide: "), str);
                    if (s) {
                        str = *s;
                        // Typing a list switches the criterion to that list.
                        if (!SplitList(str).empty())
                            l.nState = nPart;
                    }
                }
            } else {
                int i = nSel - static_cast<int>(arrLists.size()) * 3;
                if (i < static_cast<int>(arrBounds.size())) {
                    BoundCrit& b = arrBounds[static_cast<std::size_t>(i)];
                    // Enter asks for a value and sets the switch from it: text turns the bound on,
                    // empty text turns it off. The other keys only flip the switch and keep the
                    // value.
                    if (bEdit) {
                        auto s = m_screen.Prompt(
                            H - 2, b.strLabel + (b.bTime ? L" (local time): " : L": "), b.strValue);
                        if (s) {
                            b.strValue = Trim(*s);
                            b.bOn = !b.strValue.empty();
                        }
                    } else {
                        b.bOn = !b.bOn;
                    }
                } else {
                    nLastError = (nLastError + (IsFn(*k, KEY_LEFT) ? 2 : 1)) % 3;
                }
            }
        } else if (IsKey(*k, L'a') || IsFn(*k, KEY_F(2))) {
            // Check every value that is on, then write the filter.
            bool bOk = true;
            std::vector<DWORD> arrValues;
            // All bounds are checked before anything is written, so a bad value leaves the filter
            // as it was and the editor open with a note. arrValues gets one number per bound, also
            // for empty ones, to keep its positions in step with arrBounds.
            for (const auto& b : arrBounds) {
                DWORD n = 0;
                // A bound that is off but has text is parsed too, so its value is stored with the
                // filter; if the text cannot be read it becomes 0 without complaint. A bound
                // switched on with no text is also parsed, not skipped.
                if (b.bOn || !b.strValue.empty()) {
                    if (b.bTime) {
                        auto t = ParseLocalTime(b.strValue);
                        if (!t && b.bOn) {
                            strNote = b.strLabel + L": '" + b.strValue +
                                      L"' is not a local time YYYY-MM-DD[ HH:MM[:SS]]";
                            bOk = false;
                            break;
                        }
                        n = t.value_or(0);
                    } else {
                        auto v = ParseInteger(b.strValue);
                        // The value is stored as a 32-bit DWORD, so 4294967295 is the largest
                        // number accepted.
                        if ((!v || *v < 0 || *v > 0xFFFFFFFFLL) && b.bOn) {
                            strNote = b.strLabel + L": '" + b.strValue +
                                      L"' is not a number from 0 to 4294967295";
                            bOk = false;
                            break;
                        }
                        n = v ? static_cast<DWORD>(*v) : 0;
                    }
                }
                arrValues.push_back(n);
            }
            if (!bOk)
                continue;
            // Bounds and the last-error criterion know only on and off; FILTER_ONLY serves as "on"
            // for them.
            auto st = [](bool b) { return b ? FILTER_ONLY : FILTER_OFF; };
            auto listState = [](int n) {
                return n == 0 ? FILTER_OFF : (n == 1 ? FILTER_ONLY : FILTER_HIDE);
            };
            if (bJob) {
                SetList(jf.GetOnlyAppList(), arrLists[0].strOnly);
                SetList(jf.GetHideAppList(), arrLists[0].strHide);
                jf.SetAppFilter(listState(arrLists[0].nState));
                SetList(jf.GetOnlyReqList(), arrLists[1].strOnly);
                SetList(jf.GetHideReqList(), arrLists[1].strHide);
                jf.SetReqFilter(listState(arrLists[1].nState));
                jf.SetJobIdBeforeFilter(st(arrBounds[0].bOn));
                jf.SetJobIdBeforeValue(arrValues[0]);
                jf.SetJobIdAfterFilter(st(arrBounds[1].bOn));
                jf.SetJobIdAfterValue(arrValues[1]);
                jf.SetTrnIdBeforeFilter(st(arrBounds[2].bOn));
                jf.SetTrnIdBeforeValue(arrValues[2]);
                jf.SetTrnIdAfterFilter(st(arrBounds[3].bOn));
                jf.SetTrnIdAfterValue(arrValues[3]);
                jf.SetStartBeforeFilter(st(arrBounds[4].bOn));
                jf.SetStartBeforeValue(arrValues[4]);
                jf.SetStartAfterFilter(st(arrBounds[5].bOn));
                jf.SetStartAfterValue(arrValues[5]);
                jf.SetEndBeforeFilter(st(arrBounds[6].bOn));
                jf.SetEndBeforeValue(arrValues[6]);
                jf.SetEndAfterFilter(st(arrBounds[7].bOn));
                jf.SetEndAfterValue(arrValues[7]);
                jf.SetLastErrorFilter(st(nLastError != 0));
                jf.SetLastErrorValue(nLastError == 2 ? 1 : 0);
                *view.GetJobFilter() = jf;
            } else {
                SetList(rf.GetOnlyAppList(), arrLists[0].strOnly);
                SetList(rf.GetHideAppList(), arrLists[0].strHide);
                rf.SetAppFilter(listState(arrLists[0].nState));
                SetList(rf.GetOnlyReqList(), arrLists[1].strOnly);
                SetList(rf.GetHideReqList(), arrLists[1].strHide);
                rf.SetReqFilter(listState(arrLists[1].nState));
                rf.SetSubmitBeforeFilter(st(arrBounds[0].bOn));
                rf.SetSubmitBeforeValue(arrValues[0]);
                rf.SetSubmitAfterFilter(st(arrBounds[1].bOn));
                rf.SetSubmitAfterValue(arrValues[1]);
                *view.GetReqFilter() = rf;
            }
            // A fetch in flight still used the old filter, so its rows are dropped when it ends.
            if (m_bPending)
                m_bDiscard = true;
            // Rows that may not pass the new filter leave the screen at once, and the unknown
            // total shows as "counting..." until the refresh has read it.
            m_arrRows.clear();
            m_nCursor = 0;
            m_nTotal = -1;
            Message(FilterActive() ? L"Filter applied." : L"Filter off.");
            RequestPage(0, 1, 1);
            return;
        }
    }
}

void Viewer::ChooseColumns() {
    const auto& arrAll = TableColumns(m_nMode);
    // An empty column list means all columns, so every box then starts out ticked. Otherwise only
    // the listed names are ticked, and names that the table does not have are ignored.
    std::vector<bool> arrOn(arrAll.size(), Mode().arrColumns.empty());
    for (const auto& c : Mode().arrColumns)
        for (std::size_t i = 0; i < arrAll.size(); ++i)
            if (arrAll[i] == c)
                arrOn[i] = true;
    arrOn[0] = true;
    // Starts on the second row, because column 0 is the key and cannot be switched off.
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
        else if (IsKey(*k, 27) || IsKey(*k, L'q') || IsKey(*k, 3))
            return;
        else if (IsEnter(*k)) {
            // Collected in table order, whatever order the earlier list had. A full choice is
            // stored as an empty list, the same form that was read as "all" above.
            std::vector<std::wstring> arrChosen;
            for (std::size_t i = 0; i < arrAll.size(); ++i)
                if (arrOn[i])
                    arrChosen.push_back(arrAll[i]);
            if (arrChosen.size() == arrAll.size())
                arrChosen.clear();  // all: "*"
            // Kept per history, so that switching histories or reconnecting applies the same
            // columns again.
            Mode().arrColumns = arrChosen;
            m_pSession->SetMode(m_nMode, arrChosen);
            m_nColOffset = 0;
            // Rows still on their way were asked for with the old columns.
            if (m_bPending)
                m_bDiscard = true;
            // The same top is forced without a refresh, since the choice of columns does not
            // change how many records there are.
            RequestPage(m_nTop, 1, 0, false);
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Drawing

bool Viewer::FilterActive() {
    if (!m_pSession)
        return false;
    return m_nMode == JOB_MODE ? m_pSession->View().GetJobFilter()->AreFiltersActive() != 0
                               : m_pSession->View().GetReqFilter()->AreFiltersActive() != 0;
}

// Starts from a fixed width per known name, or 16, and widens it to the longest text on the loaded
// page, but to no more than 40. A StartTime text of 22 cells gives 22, a Message of 60 gives 40.
// Only the current page is looked at, so widths can change while scrolling.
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
    // FilterActive is not declared const, which is the reason for the cast.
    bool bFilter = const_cast<Viewer*>(this)->FilterActive();
    s += std::wstring(L"| filter ") + (bFilter ? L"ON " : L"off ");
    // Slot 0 holds the state of the job history and slot 1 that of the request history.
    const ModeState& m = m_arrModes[m_nMode == JOB_MODE ? 0 : 1];
    std::size_t nListed = m_nMode == JOB_MODE ? m.arrJobs.size() : m.arrRequests.size();
    if (m.nSelectionState)
        s += L"| selected: all but " + GroupDigits(static_cast<long long>(nListed)) + L" ";
    else if (nListed)
        s += L"| selected " + GroupDigits(static_cast<long long>(nListed)) + L" ";
    // Counted from 1 as in GoToPosition: top 79 and cursor 15 show as row 95.
    if (!m_arrRows.empty() && m_nTotal > 0)
        s += L"| row " + GroupDigits(m_nTop + m_nCursor + 1) + L"/" + GroupDigits(m_nTotal) + L" ";
    if (m_bPending || m_queued)
        s += L"| loading ";
    if (m_bFailing)
        s += L"| FAILING (r reconnects) ";
    s += L"| ? help";
    return s;
}

void Viewer::Draw() {
    m_screen.Clear();
    int W = m_screen.Cols(), H = m_screen.Rows();
    int n = PageSize();
    if (m_bNoDatabase) {
        m_screen.Put(0, 0, L" " + m_strTitle + L" - no database", W, Screen::Reverse());
        int y = 2;
        std::size_t b = 0;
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
                    // Breaks at the last space that fits, unless it lies within the first 11
                    // characters; then the line is cut at the full width. On 80 columns (nw = 76),
                    // a 100-character line with its last fitting space at 70 gives a part of 70
                    // characters, and the 29 after the space go on to the next line.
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
        m_screen.Put(H - 1, 0, L" r retry   Tab other history   ? help   q quit", W,
                     Screen::Reverse());
        m_screen.Show();
        return;
    }
    const auto& arrNames = m_pSession->Columns();
    std::vector<int> arrWidths = ColumnWidths(arrNames);
    // Columns shown: the key, then from the horizontal offset on.
    std::vector<std::size_t> arrShown;
    if (!arrNames.empty())
        arrShown.push_back(0);
    // Column 0 is already in the list, so an offset of 0 starts at column 1 and an offset of 3 at
    // column 4.
    for (std::size_t i = 1 + static_cast<std::size_t>(m_nColOffset); i < arrNames.size(); ++i)
        arrShown.push_back(i);
    int nListWidth = W - 1;  // the last column is the scroll bar
    // Header and rows are built by the same lambda with the same widths, which keeps them lined
    // up; only the function giving a cell's text differs. Columns that would start beyond the
    // list's width are left out.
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
    // The two blanks stand above the two marker characters that begin each row.
    m_screen.Put(0, 0, L"  " + rowText([&](std::size_t c) { return arrNames[c]; }), nListWidth,
                 Screen::Reverse() | Screen::Bold());
    CJobAbstraction& view = m_pSession->View();
    for (int i = 0; i < n; ++i) {
        if (i >= static_cast<int>(m_arrRows.size()))
            break;
        const Row& r = m_arrRows[static_cast<std::size_t>(i)];
        bool bSelected = m_nMode == JOB_MODE ? view.IsItemSelected(r.nJobNumber) != 0
                                             : view.IsItemSelected(CString(r.strKey)) != 0;
        // Compares the record's identity rather than its position, so the mark is found again
        // after scrolling or a refresh.
        bool bMark = m_mark && (m_nMode == JOB_MODE ? m_mark->nJobNumber == r.nJobNumber
                                                    : m_mark->strKey == r.strKey);
        std::wstring strMarker = std::wstring(1, bSelected ? L'*' : L' ') + (bMark ? L">" : L" ");
        // After a change of columns the old rows stay on screen until the new page comes and may
        // have fewer cells than the header; the missing ones are drawn blank.
        std::wstring s = strMarker + rowText([&](std::size_t c) {
                             return c < r.arrColumns.size() ? r.arrColumns[c] : std::wstring();
                         });
        int nAttr = (i == m_nCursor ? Screen::Reverse() : 0) | (bSelected ? Screen::Bold() : 0);
        m_screen.Put(1 + i, 0, s, nListWidth, nAttr);
    }
    if (m_arrRows.empty() && (m_bPending || m_queued))
        m_screen.Put(2, 2, L"Loading...", nListWidth - 2);
    // Scroll bar: where the page lies in the total.
    if (m_nTotal > 0) {
        // The thumb takes the page's share of the list: 21 rows of 100 records give 21 * 21 / 100
        // = 4 cells, and at least 1. The products are formed in long long, because a top index in
        // a very long list times the rows could overflow an int.
        int nThumb =
            std::max(1, static_cast<int>(static_cast<long long>(n) * n / std::max(1, m_nTotal)));
        nThumb = std::min(n, nThumb);
        // Scales the top index to the free part of the bar: at top 79 of 100 with 21 rows and a
        // thumb of 4, 79 * 17 / 79 = 17, so the thumb covers cells 17 to 20 and touches the bottom
        // on the last page.
        int nAt = static_cast<int>(static_cast<long long>(m_nTop) * (n - nThumb) /
                                   std::max(1, std::max(1, m_nTotal - n)));
        if (m_nTotal <= n)
            nAt = 0;
        // Holds the thumb inside the bar while the top index still lies past the last full page,
        // as it can just after the window has grown.
        nAt = std::min(std::max(0, nAt), n - nThumb);
        for (int i = 0; i < n; ++i)
            m_screen.PutChar(1 + i, W - 1, (i >= nAt && i < nAt + nThumb) ? L'\u2588' : L'\u2591');
    }
    // A local copy: the waiting text appears only while there is no other message, and it goes
    // away by itself when the page arrives.
    std::wstring strMessage = m_strMessage;
    if (m_bPending && Clock::now() - m_tPending > std::chrono::seconds(5) && strMessage.empty())
        strMessage = L"Still waiting for the page...";
    m_screen.Put(H - 2, 0, strMessage, W, Screen::Bold());
    m_screen.Put(H - 1, 0, StatusText(), W, Screen::Reverse());
    m_screen.Show();
}

}  // namespace histview_cli
