// The viewer's life: the session, the page requests and their work-done messages, the main loop
// and the dispatch of the list's keys.
#include "viewer/viewer.h"

#include <algorithm>

#include "shared/cli_options.h"
#include "viewer/keys.h"
#include "viewer/viewer_private.h"

namespace histview_cli {

using namespace viewer_detail;

Viewer::Viewer(const ViewerOptions& opts)
    : m_nMode(opts.nMode), m_strTitle(opts.strTitle), m_strMessage(opts.strFirstMessage) {}

Viewer::~Viewer() = default;

// ---------------------------------------------------------------------------------------------
// Views and fetches

void Viewer::OpenSession() {
    m_pSession = std::make_unique<Session>();
    m_arrConnectSeen[0] = m_arrConnectSeen[1] = false;
    m_pSession->SetMode(m_nMode, Mode().arrColumns);
    m_pSession->CountInBackground(true);
    NoteDatabaseState();
}

void Viewer::NoteDatabaseState() {
    // A fall-back stays on the status line for as long as the history is shown, and is told in
    // full once, after whatever the configuration's warning said.
    CString strFailed, strReason;
    m_strFallback.clear();
    if (m_pSession->View().GetConnectionFallback(m_nMode == JOB_MODE ? 0 : 1, strFailed,
                                                 strReason) == 1) {
        m_strFallback = L"FALL-BACK: " +
                        (strFailed.IsEmpty() ? std::wstring(L"configuration unusable")
                                             : strFailed.str() + L" failed") +
                        L", showing " + kDefaultDsn;
        const std::wstring strLine = DescribeFallback(m_pSession->View(), m_nMode);
        Message(m_strMessage.empty() ? strLine : m_strMessage + L" | " + strLine);
    }
    m_bNoDatabase = !m_pSession->Healthy();
    m_strProblem =
        m_bNoDatabase ? DescribeConnectionProblem(m_nMode, m_pSession->LastError()) : L"";
}

int Viewer::PageSize() const {
    return std::max(1, m_screen.Rows() - 3);
}

int Viewer::MaxTop() const {
    return m_nTotal < 0 ? 0x7FFFFFFF : std::max(0, m_nTotal - PageSize());
}

// Requests merge: while one is in flight the newest replaces any waiting one (a reload asked by
// either is kept), so a burst of keys costs one fetch after the running one, to the last place.
void Viewer::RequestPage(int nTop, bool bForce, bool bRefresh, bool bClamp) {
    if (bClamp && m_nTotal >= 0)
        nTop = std::min(nTop, MaxTop());
    Request r{std::max(0, nTop), bForce, bRefresh};
    if (m_queued) {
        r.bForce = r.bForce || m_queued->bForce;
        r.bRefresh = r.bRefresh || m_queued->bRefresh;
    }
    m_queued = r;
    m_nWantTop = r.nTop;
    m_nTries = 0;
    if (!m_bPending)
        IssueQueued();
}

void Viewer::Issue(Request req) {
    int nSize = PageSize();
    if (m_nTotal >= 0 && !req.bRefresh)
        req.nTop = std::max(0, std::min(req.nTop, MaxTop()));
    // The library finds a page above the one in view from that page's rows, assuming it holds
    // the requested count: after a resize, first ask for the same top with the new size.
    if (nSize != m_nPageSize && !m_arrRows.empty() && m_pSession->Client().PlaceKnown() &&
        req.nTop != m_nTop && req.nTop != 0 && !req.bRefresh) {
        m_queued = req;
        req = Request{m_nTop, false, false};
    }
    const unsigned long long nErrors = m_pSession->View().GetErrorCount();
    if (!m_pSession->Client().IssueAt(req.nTop, nSize, req.bForce || req.bRefresh, req.bRefresh,
                                      req.bEnd, m_nTotal)) {
        m_queued = req;
        Message(L"The view is busy; the page will be asked for again.");
        return;
    }
    m_nPageSize = nSize;
    m_bPending = true;
    m_current = Issued{req, nSize, nErrors};
    m_tPending = Clock::now();
}

void Viewer::IssueQueued() {
    Request r = *m_queued;
    m_queued.reset();
    Issue(r);
}

// The answer to the request in flight is of no use any more: it is taken and dropped. The
// library's page in view is then that dropped page, whose place is not known.
void Viewer::DiscardPending() {
    if (m_bPending)
        m_bDiscard = true;
}

void Viewer::PumpMessages() {
    MSG msg;
    while (m_pSession && m_pSession->Window().PeekMessage(msg))
        TakeMessage(msg);
    if (m_pSession && !m_bPending && m_queued)
        IssueQueued();
}

void Viewer::TakeMessage(const MSG& msg) {
    if (msg.message == WM_WORK_DONE)
        OnWorkDone(m_pSession->Client().Decode(msg));
    else if (msg.message == WM_TOTAL_DONE)
        OnTotalDone();
}

// The library reports only the count of the reload it still wants; its own word on the total
// (GetCountedTotal) is taken rather than the message's, which may belong to a reload left since.
void Viewer::OnTotalDone() {
    int nTotal = -1;
    if (!m_bCounting || !m_pSession)
        return;
    const int nState = m_pSession->View().GetCountedTotal(nTotal);
    if (nState == 0)
        return;
    if (nState < 0)
        return NoteCountFailed(nTotal);
    m_bCounting = false;
    m_nTotal = nTotal;
    m_pSession->Client().SetLibraryTotal(nTotal);
    m_nLastExactTotal = nTotal;
    m_tCounted = std::chrono::system_clock::now();
    m_bKeysPending = true;
    if (!m_bPending)
        ReadKeysAfterCount();
    if (nTotal == 0) {
        m_arrRows.clear();
        return Message(FilterActive() ? L"No records pass the filter (f edits it)."
                                      : L"The history is empty.");
    }
    // A page moved past the end while the count ran: the last page of the exact total.
    if (!m_bPending && !m_queued && m_nTop > MaxTop())
        RequestPage(MaxTop());
}

void Viewer::NoteCountFailed(int nLastExact) {
    m_bCounting = false;
    m_bCountFailed = true;
    if (nLastExact >= 0)
        m_nLastExactTotal = nLastExact;
    m_nTotal = -1;
    m_strMinKey.clear();
    m_strMaxKey.clear();
    CString strState, strMessage;
    m_pSession->View().GetCountError(strState, strMessage);
    std::wstring str = strState.str();
    if (!strMessage.IsEmpty())
        str += (str.empty() ? L"" : L": ") + strMessage.str();
    // One line, and short enough to leave the rest of the status line a place.
    std::replace(str.begin(), str.end(), L'\n', L' ');
    if (str.size() > 60)
        str = str.substr(0, 57) + L"...";
    m_strCountError = str;
}

// After a failed background count the total is counted here, on the view's own connection.
bool Viewer::CountNow() {
    if (!WaitIdleOrSayBusy())
        return false;
    Message(L"Counting...");
    Draw();
    int nTotal = 0;
    const int nCounted = m_pSession->View().GetTotalRecords(1, 1, nTotal);
    if (nCounted == VIEW_BUSY) {
        Message(L"The view is busy; try again.");
        return false;
    }
    if (nCounted != 1) {
        const std::wstring strDiag = m_pSession->LastError();
        Message(L"Counting failed" + (strDiag.empty() ? L"" : L": " + strDiag) +
                L" - r reloads and counts again.");
        return false;
    }
    m_bCountFailed = false;
    m_strCountError.clear();
    m_nTotal = nTotal;
    m_pSession->Client().SetLibraryTotal(nTotal);
    m_nLastExactTotal = nTotal;
    m_tCounted = std::chrono::system_clock::now();
    Message(L"");
    return true;
}

// The key range the library read with its count; the worker must be idle.
void Viewer::ReadKeysAfterCount() {
    int nTotal = 0;
    CString a, b;
    if (m_pSession->View().GetLastTotals(nTotal, a, b) && nTotal == m_nTotal) {
        m_strMinKey = a.str().substr(0, 19);
        m_strMaxKey = b.str().substr(0, 19);
        m_bKeysPending = false;
    }
}

bool Viewer::WaitForTotal() {
    if (!m_pSession)
        return m_nTotal >= 0;
    if (m_bCounting) {
        Message(L"Waiting for the count...");
        Draw();
        const auto tEnd = Clock::now() + std::chrono::seconds(60);
        while (m_bCounting && Clock::now() < tEnd) {
            MSG msg;
            if (m_pSession->Window().WaitMessage(msg, 100)) {
                TakeMessage(msg);
                continue;
            }
            int nTotal = -1;
            if (m_pSession->View().GetCountedTotal(nTotal) != 0)
                OnTotalDone();  // ended, and its message taken by someone else
        }
        if (m_bCounting) {
            Message(L"The count is still running; try again when the status line shows the total.");
            return false;
        }
        Message(L"");
    }
    if (m_bCountFailed)
        return CountNow();
    return m_nTotal >= 0;
}

// The library reports in its last error that it connected a lost connection again, ran a
// statement once more after a standby's recovery conflict, or that a server refused a connection
// which it then made to the default data source: the status line says so, once.
void Viewer::ShowLibraryNote() {
    // A mode's first page of a session is the one that made its connection.
    bool& bConnectSeen = m_arrConnectSeen[m_nMode == JOB_MODE ? 0 : 1];
    const bool bConnectPage = !bConnectSeen;
    bConnectSeen = true;
    const std::wstring strNote = m_pSession->LastError();
    if (strNote == m_strLibraryNote)
        return;
    m_strLibraryNote = strNote;
    if (strNote.rfind(L"01000", 0) == 0 || strNote.find(L"retried once") != std::wstring::npos)
        return Message(strNote);
    // The page came from the default data source with a connect error still standing: the
    // configured source refused, and the fall-back covered it.
    const std::wstring strDsn = m_pSession->View().GetDataSourceName().str();
    if (bConnectPage && !strNote.empty() && strDsn == kDefaultDsn)
        Message(L"A connection was refused; the data source " + strDsn + L" is used instead (" +
                strNote + L").");
}

void Viewer::OnWorkDone(const PageAnswer& answer) {
    m_bPending = false;
    Issued issued = m_current;
    const Request& req = issued.req;
    CJobAbstraction& view = m_pSession->View();
    if (m_bDiscard) {
        m_bDiscard = false;
        m_pSession->Client().ForgetPlace();
        return;
    }
    const int nInView = answer.nInView;
    if (answer.bFailed) {
        m_arrRows.clear();
        m_pSession->Client().ForgetPlace();
        m_nTop = req.bRefresh ? 0 : req.nTop;
        const bool bStatementFailed = view.GetErrorCount() != issued.nErrorsBefore;
        if (bStatementFailed || !m_pSession->Healthy()) {
            m_bFailing = true;
            std::wstring strDiag = m_pSession->LastError();
            Message(L"Fetching failed" + (strDiag.empty() ? L"" : L": " + strDiag) +
                    L" - press r to reconnect.");
            return;
        }
        if (m_bFailing)
            Message(L"");
        m_bFailing = false;
        if (req.bRefresh || m_nTotal < 0)
            ReadStatistics(req.bRefresh);
        if (m_nTotal < 0 && (m_bCounting || m_bCountFailed) && !m_queued && m_nTop > 0 &&
            WaitForTotal()) {
            // Past the end of the list while its count ran: the last page of the exact total.
            m_queued = Request{std::min(m_nTop, MaxTop()), false, false};
            m_nWantTop = m_queued->nTop;
        } else if (m_nTotal == 0) {
            m_nTotal = 0;
            Message(FilterActive() ? L"No records pass the filter (f edits it)."
                                   : L"The history is empty.");
            m_queued.reset();
        } else if (!m_queued && m_nTop > 0 && m_nTries < 3) {
            ++m_nTries;  // the page lay past the end: the last page of the new count
            m_queued = Request{std::min(m_nTop, MaxTop()), false, false};
            m_nWantTop = m_queued->nTop;
        } else if (!m_queued) {
            Message(L"The page could not be read.");
        }
        return;
    }
    if (m_bFailing)
        Message(L"");
    m_bFailing = false;
    ShowLibraryNote();
    if (req.bRefresh || m_nTotal < 0) {
        ReadStatistics(req.bRefresh);
    } else if (m_bKeysPending) {
        ReadKeysAfterCount();
    }
    // Placed by the page client: counted when the viewer stays on it, which no waiting request
    // would move it from.
    PageClient::PlacedPage page =
        m_pSession->Client().TakePage(answer, m_nMode, !m_queued, m_nTotal);
    std::vector<Row>& arrRows = page.arrRows;
    const int nTrue = page.nTop;
    const bool bLibraryTop = m_pSession->Client().AtLibraryTop();
    m_bAtEnd = page.bEnd;
    if (m_bAtEnd)
        m_nTotal = nTrue + nInView;
    // The same first row further down: records arrived above it that the follow tick did not
    // count (a reload counted them first). They are newer records all the same.
    if (m_nTop > 0 && nTrue > m_nTop && !m_arrRows.empty() && !arrRows.empty() &&
        m_arrRows[0].nJobNumber == arrRows[0].nJobNumber &&
        m_arrRows[0].strKey == arrRows[0].strKey &&
        m_arrRows[0].strOdbcTime == arrRows[0].strOdbcTime)
        m_nNewerArrived += nTrue - m_nTop;
    m_arrRows = std::move(arrRows);
    m_nTop = nTrue;
    if (m_nCursor >= static_cast<int>(m_arrRows.size()))
        m_nCursor = std::max(0, static_cast<int>(m_arrRows.size()) - 1);

    // Not yet where the user asked to be (an estimate across gaps in the keys, or the reload
    // before a position): ask again from here, which comes nearer each time.
    int nWanted = req.nTop;
    if (m_nTotal >= 0)
        nWanted = std::min(nWanted, MaxTop());
    // The top asked of the library is its newest key: records newer than that wait for the follow.
    const bool bAtTop = req.nTop == 0 && bLibraryTop;
    // A page past the end (asked while the total was not yet known) shows fewer rows than fit:
    // the last full page instead, the same record under the cursor.
    if (!m_queued && m_bAtEnd && m_nTop > MaxTop() && m_nTries < 8) {
        ++m_nTries;
        const int nCursorRow = m_nTop + m_nCursor;
        m_queued = Request{MaxTop(), false, false};
        m_nWantTop = m_queued->nTop;
        m_nCursor = std::max(0, nCursorRow - m_queued->nTop);
        return;
    }
    // A follow tick asks for the same rows, wherever they went.
    if (!m_queued && !bAtTop && !m_bAtEnd && !req.bFollow && nWanted != m_nTop && m_nTries < 8) {
        ++m_nTries;
        m_queued = Request{nWanted, false, false};
        m_nWantTop = nWanted;
        return;
    }
    if (m_strSeekRequest && !m_queued) {
        for (std::size_t i = 0; i < m_arrRows.size(); ++i)
            if (m_arrRows[i].strKey == *m_strSeekRequest)
                m_nCursor = static_cast<int>(i);
        m_strSeekRequest.reset();
    }
    if (m_nSeekJob && !m_queued) {
        unsigned nJob = *m_nSeekJob;
        m_nSeekJob.reset();
        int nBest = -1;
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
    if (!m_queued)
        m_nWantTop = m_nTop;
}

void Viewer::ReadStatistics(bool bReload) {
    CJobAbstraction& view = m_pSession->View();
    // Called after a reload: the page query has just counted and read the key range under the
    // filter, so the view hands those over instead of running the three statements again.
    int nTotal = 0;
    CString a, b;
    if (!view.GetLastTotals(nTotal, a, b))
        return;
    // A count still running leaves the library a bound, not a total: nothing here may rest on it.
    int nCounted = -1;
    const int nCountState = view.GetCountedTotal(nCounted);
    m_bCountFailed = false;
    if (nCountState < 0)
        return NoteCountFailed(nCounted);
    if (nCountState == 0) {
        // A reload's count has just begun and no total is known yet: a bounded read (or the
        // engine's statistics) says about how many, for the status line, until the exact total
        // comes. A total counted before stands as that figure otherwise.
        // It is read after the page is on the screen (EstimateTotal), which it must not delay.
        if ((bReload || !m_bCounting) && m_nLastExactTotal < 0 && nCounted < 0) {
            m_nEstimate = 0;
            m_nEstimateKind = 0;
            m_bEstimateWanted = true;
        }
        m_bCounting = true;
        if (nCounted >= 0)  // a new connection knows no count yet: the viewer's stays
            m_nLastExactTotal = nCounted;
        m_nTotal = -1;
        m_strMinKey.clear();
        m_strMaxKey.clear();
        return;
    }
    // Counted after the page was planned: the library's total is still its bound.
    if ((m_bCounting && !bReload) || (bReload && nCounted != nTotal)) {
        m_bCounting = false;
        m_nTotal = nCounted;
        m_pSession->Client().SetLibraryTotal(nCounted);
        m_nLastExactTotal = nCounted;
        m_bKeysPending = true;
        m_tCounted = std::chrono::system_clock::now();
        return;
    }
    m_bCounting = false;
    m_bKeysPending = false;
    m_nLastExactTotal = nTotal;
    m_nTotal = nTotal;
    m_pSession->Client().SetLibraryTotal(nTotal);
    m_strMinKey = a.str().substr(0, 19);
    m_strMaxKey = b.str().substr(0, 19);
    m_tCounted = std::chrono::system_clock::now();
}

bool Viewer::WaitIdle(int nTimeoutMs) {
    auto tEnd = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (m_bPending || m_queued) {
        if (!m_bPending && m_queued) {
            IssueQueued();
            if (!m_bPending)
                return false;
            continue;
        }
        MSG msg;
        if (m_pSession->Window().WaitMessage(msg, 100))
            TakeMessage(msg);
        if (Clock::now() > tEnd)
            return false;
    }
    return true;
}

bool Viewer::WaitIdleOrSayBusy() {
    if (WaitIdle())
        return true;
    Message(L"The view is busy; try again.");
    return false;
}

// Counts again and reads the top page, then goes to nReturnTop (within the new count).
void Viewer::Refresh(int nReturnTop) {
    RequestPage(std::max(0, nReturnTop), true, true, false);
}

// ---------------------------------------------------------------------------------------------
// Keys

int Viewer::Run() {
    OpenSession();
    LoadSettings();
    if (!m_bNoDatabase)
        RequestPage(0, true, true);
    while (!m_bQuit) {
        Draw();
        if (EstimateTotal())
            Draw();
        auto key = m_screen.ReadKey(Busy() ? 20 : 200);
        if (key) {
            // A message stays until the next key (not a resize or a mouse report).
            if (!key->bFunction || (key->nCode != KEY_RESIZE && key->nCode != KEY_MOUSE))
                m_strMessage.clear();
            HandleKey(*key);
        }
        PumpMessages();
        FollowTick();
    }
    SaveSettings();
    return EXIT_OK;
}

bool Viewer::EstimateTotal() {
    if (!m_bEstimateWanted)
        return false;
    m_bEstimateWanted = false;
    if (!m_pSession || !m_bCounting || m_nTotal >= 0)
        return false;
    int nEstimate = 0, nKind = 0;
    if (m_pSession->View().GetTotalEstimate(nEstimate, nKind) != 1)
        return false;
    m_nEstimate = nEstimate;
    m_nEstimateKind = nKind;
    return true;
}

void Viewer::HandleKey(const Key& k) {
    if (IsFn(k, KEY_RESIZE))
        return OnResize();
    const KeyBinding* pBinding = FindBinding(k);
    if (m_bNoDatabase && !(pBinding && pBinding->bWithoutDatabase)) {
        Message(L"No database: r retries, Tab tries the other history, q quits.");
        return;
    }
    if (!pBinding) {
        // Function keys and mouse reports without a meaning here (a button release, a key the
        // terminal sends on its own) pass silently; only a typed key is worth a word.
        if (!k.bFunction && k.nCode >= 32)
            Message(L"Unknown key - press ? for help.");
        return;
    }
    const int n = PageSize();
    switch (pBinding->eAction) {
        case Action::Quit:
            m_bQuit = true;
            return;
        case Action::Help:
            return ShowHelp();
        case Action::Reconnect:
            return Reconnect();
        case Action::SwitchMode:
            return SwitchMode();
        case Action::Redraw:
            clearok(stdscr, TRUE);
            return;
        case Action::CursorUp:
            return MoveCursor(-1);
        case Action::CursorDown:
            return MoveCursor(1);
        case Action::PageDown:
            return ScrollBy(n - 1);
        case Action::PageUp:
            return ScrollBy(-(n - 1));
        case Action::First:
            m_nCursor = 0;
            return RequestPage(0);
        case Action::Last:
            m_nCursor = n - 1;
            if (m_nTotal >= 0 || WaitForTotal())
                return RequestPage(MaxTop());
            return;
        case Action::ColumnsLeft:
            m_nColOffset = std::max(0, m_nColOffset - 1);
            return;
        case Action::ColumnsRight:
            m_nColOffset = std::min(m_nColOffset + 1, MaxColOffset());
            return;
        case Action::Mouse: {
            int nRow = -1;
            const int nWheel = m_screen.MouseWheel(&nRow);
            if (nWheel)
                return ScrollBy(3 * nWheel);
            if (nRow >= 1 && nRow - 1 < static_cast<int>(m_arrRows.size()))
                m_nCursor = nRow - 1;
            return;
        }
        case Action::Details:
            return ShowDetails();
        case Action::ToggleSelection:
            return ToggleSelection();
        case Action::InvertSelection:
            return InvertSelection();
        case Action::ClearSelection:
            return ClearSelection();
        case Action::Delete:
            return DeleteRecords();
        case Action::Mark:
            if (const Row* p = CursorRow()) {
                m_mark = *p;
                Message(L"Marked. Move to the other end and press R to delete the range.");
            }
            return;
        case Action::DeleteRange:
            return DeleteRange();
        case Action::Find:
            return Find(true, true);
        case Action::FindNext:
            return Find(false, true);
        case Action::FindPrevious:
            return Find(false, false);
        case Action::GoToPosition:
            return GoToPosition();
        case Action::GoToJob:
            return GoToJob();
        case Action::EditFilter:
            return EditFilter();
        case Action::ClearFilter:
            m_pSession->View().GetJobFilter()->ClearFilters();
            m_pSession->View().GetReqFilter()->ClearFilters();
            Message(L"Filter cleared.");
            DiscardPending();
            m_nCursor = 0;
            return RequestPage(0, true, true);
        case Action::ChooseColumns:
            return ChooseColumns();
        case Action::FailedOnly:
        case Action::RunningOnly:
        case Action::DrillDown:
        case Action::Back:
        case Action::Copy:
        case Action::Export:
        case Action::TimeForm:
            return RecordsAction(pBinding->eAction);
        case Action::Summary:
            return ShowSummary();
        case Action::ReportFields:
            if (m_nMode == JOB_MODE)
                return ShowDetails(true);
            return Message(L"Application report fields belong to jobs (Tab switches).");
    }
}

const Row* Viewer::CursorRow() const {
    if (m_nCursor < 0 || m_nCursor >= static_cast<int>(m_arrRows.size()))
        return nullptr;
    return &m_arrRows[static_cast<std::size_t>(m_nCursor)];
}

// The page in flight may replace the rows: the row at the cursor once it has come, if any.
const Row* Viewer::CursorRowWhenIdle() {
    if (!WaitIdleOrSayBusy())
        return nullptr;
    return CursorRow();
}

void Viewer::MoveCursor(int nDelta) {
    int nRows = static_cast<int>(m_arrRows.size());
    int nBase = Busy() ? m_nWantTop : m_nTop;
    if (nDelta > 0) {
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
    int nBase = Busy() ? m_nWantTop : m_nTop;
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
    m_nMode = m_nMode == JOB_MODE ? REQUEST_MODE : JOB_MODE;
    m_pSession->SetMode(m_nMode, Mode().arrColumns);
    m_arrRows.clear();
    m_nTotal = -1;
    m_bCounting = false;  // a count still reported belongs to the history left
    m_bCountFailed = false;
    m_nLastExactTotal = -1;
    m_strMinKey.clear();
    m_strMaxKey.clear();
    m_mark.reset();
    m_nColOffset = 0;
    m_nCursor = 0;
    m_nTop = 0;
    m_nSeekJob.reset();
    m_strSeekRequest.reset();
    DiscardPending();
    m_queued.reset();
    Message(L"");
    NoteDatabaseState();
    if (!m_bNoDatabase)
        RequestPage(0, true, true);
}

void Viewer::Reconnect() {
    JobFilter jf;
    ReqFilter rf;
    // The selection goes over to the new view.
    int nSelectionState = 0;
    std::vector<unsigned> arrJobs;
    std::vector<CString> arrRequests;
    if (m_pSession) {
        CJobAbstraction& view = m_pSession->View();
        jf = *view.GetJobFilter();
        rf = *view.GetReqFilter();
        nSelectionState = view.GetSelectionState();
        for (int i = 0; i < view.GetUIntSelectionTotal(); ++i)
            arrJobs.push_back(view.GetUIntSelectionItem(i));
        for (int i = 0; i < view.GetCStringSelectionTotal(); ++i)
            arrRequests.push_back(view.GetCStringSelectionItem(i));
    }
    int nTop = m_nTop;
    Message(L"Reconnecting...");
    Draw();
    m_pSession.reset();  // stops the worker and disconnects
    m_bPending = false;
    m_bDiscard = false;
    m_queued.reset();
    OpenSession();
    CJobAbstraction& view = m_pSession->View();
    *view.GetJobFilter() = jf;
    *view.GetReqFilter() = rf;
    view.SetSelectionState(nSelectionState);
    for (unsigned n : arrJobs)
        view.AddSelectionItem(n);
    for (const CString& s : arrRequests)
        view.AddSelectionItem(s);
    if (m_bNoDatabase)
        return Message(L"Still no database - see above.");
    m_bFailing = false;
    m_nTotal = -1;
    m_bCounting = false;  // a count still reported belongs to the session closed
    m_bCountFailed = false;
    Message(L"Reconnected.");
    Refresh(nTop);
}

void Viewer::OnResize() {
    if (m_nCursor >= PageSize())
        m_nCursor = PageSize() - 1;
    if (m_bNoDatabase || PageSize() == m_nPageSize)
        return;
    // The same top with the new size first (Issue sees to that for any later request).
    RequestPage(m_nTop, false, false, false);
}

}  // namespace histview_cli
