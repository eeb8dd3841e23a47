// The terminal viewer: a virtual list over the job or request history that fills the terminal,
// fed page by page by the history view's worker thread. The keyboard is read with a short
// time-out and the work-done messages are taken between keys, so a page in flight never blocks
// the keys; requests made meanwhile are merged into one that follows.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/session.h"
#include "viewer/keys.h"
#include "viewer/screen.h"

namespace histview_cli {

struct ViewerOptions {
    unsigned nMode = JOB_MODE;
    std::wstring strTitle = L"histview";
    std::wstring strFirstMessage;  // shown until the first key, e.g. a configuration warning
};

class Viewer {
  public:
    explicit Viewer(const ViewerOptions& opts);
    ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    // Runs until the user quits; returns the exit code.
    int Run();

  private:
    // What the user asked for: the position of the first row, and whether the history is to be
    // counted again first (a reload of the top page, then nTop).
    struct Request {
        int nTop = 0;
        bool bForce = false;
        bool bRefresh = false;
        bool bFollow = false;  // the follow tick's: not shown as loading
        bool bEnd = false;     // the last page, wherever the total has gone meanwhile
    };
    // A request handed to the view.
    struct Issued {
        Request req;
        int nSize = 0;
        // The view's error count when it was issued: a failure pair after a new error is a
        // failed statement, not an empty list.
        unsigned long long nErrorsBefore = 0;
    };
    // What each history keeps while the other one is shown.
    struct ModeState {
        std::vector<std::wstring> arrColumns;  // empty: all
        int nTop = 0;
        int nCursor = 0;
    };

    // views and fetches
    void OpenSession();
    void NoteDatabaseState();
    void ForgetSelection();
    // The keys listed in the view's selection for the history shown.
    std::vector<std::wstring> SelectedKeys();
    int PageSize() const;
    int MaxTop() const;
    void RequestPage(int nTop, bool bForce = false, bool bRefresh = false, bool bClamp = true);
    void Issue(Request req);
    void IssueQueued();
    void DiscardPending();
    void PumpMessages();
    void TakeMessage(const MSG& msg);
    void OnWorkDone(const PageAnswer& answer);
    void ShowLibraryNote();
    // bReload: the page of a reload, whose count may still run on the library's own thread.
    void ReadStatistics(bool bReload);
    void OnTotalDone();
    // The background count of the last reload failed: the status line keeps the last exact total,
    // marked as not current, with the count's error.
    void NoteCountFailed(int nLastExact);
    // Counts on the view's own connection (GetTotalRecords); true when m_nTotal is then exact.
    bool CountNow();
    void ReadKeysAfterCount();
    // Until the background count of the last reload arrives (bounded), or after it failed a count
    // of the viewer's own: true when m_nTotal is then exact. End, the go-to prompts and clamping
    // at the end rest on it.
    bool WaitForTotal();
    bool WaitIdle(int nTimeoutMs = 8000);
    bool WaitIdleOrSayBusy();
    void Refresh(int nReturnTop);
    // Once a second while idle: the records that came at the top since (one lookup of the newest
    // key), and the page in view read again by its keys (viewer_follow.cpp).
    void FollowTick();
    bool Busy() const { return m_bPending || m_queued.has_value(); }

    // keys
    void HandleKey(const Key& key);
    // Reads the estimate a reload asked for (ReadStatistics); true when the screen changed.
    bool EstimateTotal();
    void MoveCursor(int nDelta);
    void ScrollBy(int nDelta);
    void SwitchMode();
    void ToggleSelection();
    void InvertSelection();
    void ClearSelection();
    void DeleteRecords();
    void DeleteInvertedUnderFilter();
    void DeleteRange();
    // strTyped: what is to be typed for a delete of more than a page (its count, or a word);
    // empty or a count within a page: y/n.
    bool ConfirmDelete(const std::wstring& strQuestion, const std::wstring& strTyped = L"");
    // Runs a confirmed delete; when it met another writer's lock, says so and runs it again on r.
    int RunDelete(const std::function<int()>& fnDelete);
    // Right before a confirmed delete runs: refuses it when its history fell back to the default
    // data source (unless allowed), and writes its intent to the audit log, flushed. False (with
    // the message shown) when the delete must not run.
    bool IntendDelete(const std::wstring& strCondition, bool bUnderFilter);
    // nRemoved -1: the count of the view's last delete call. The outcome line carries the id of
    // the intent IntendDelete wrote.
    void FinishDelete(int nResult, const wchar_t* pszWord, const wchar_t* pszWhat,
                      const std::wstring& strCondition, long long nRemoved = -1);
    void GoToPosition();
    void GoToJob();
    // Finds the next record older (bOlder) or newer than the cursor's whose name or label holds
    // the search text, asking for the text first with bPrompt, and puts the cursor on it.
    void Find(bool bPrompt, bool bOlder);
    bool StopRequested();
    void SearchProgress(long long nStart, long long nAt, long long nEnd);
    void Reconnect();
    void OnResize();

    // dialogs
    void ShowDetails(bool bReport = false);  // bReport: the job's report fields first
    void ShowHelp();
    void EditFilter();
    void ChooseColumns();
    // The summary panel over the list (viewer_summary.cpp).
    void ShowSummary();
    // After the filter changed: the list from the top under it, with the message.
    void ReloadUnderNewFilter(const std::wstring& strMessage);

    // records (viewer_records.cpp): the one-key status filters, the way from a request to its jobs
    // and back, copying, export, the time form and the settings kept between sessions
    void RecordsAction(Action eAction);
    void ToggleStatusFilter(bool bFailed);
    void DrillDown();
    void GoBack();
    void CopyRow();
    void ExportList();
    // Copies a text to the terminal's clipboard (OSC 52) and shows it, for terminals that ignore
    // the sequence.
    void CopyText(const std::wstring& strWhat, const std::wstring& strText);
    void ReloadFromTop();
    // The filter in words for the status line: "filter off", "filter: failed, app=CRM_SYNC".
    std::wstring FilterWords() const;
    // A time cell: the ODBC text (ISO, four-digit year) or, by the setting, relative ("5m ago").
    std::wstring TimeCell(const std::wstring& strOdbcTime) const;
    void LoadSettings();
    void SaveSettings();
    // The fields of one record, wrapped to the screen, scrolled, one field under a cursor (y
    // copies it); true when the user pressed a (switch to the report fields).
    bool ShowFields(const std::wstring& strTitle,
                    const std::vector<std::pair<std::wstring, std::wstring>>& arrFields,
                    const std::wstring& strKeys, bool bOfferReport);

    // drawing: the list shows the key, a status and (jobs) a duration in place, then the page's
    // other columns from the horizontal offset on
    static constexpr int kStatusColumn = -1;    // derived from the last error and the end time
    static constexpr int kDurationColumn = -2;  // end time minus start time
    struct ListColumn {
        std::wstring strName;
        int nSource;  // the page column, or one of the derived kinds above
    };
    struct ListLayout {
        std::vector<ListColumn> arrFixed, arrMoving;
        int nLastError = -1, nStart = -1, nEnd = -1, nStatus = -1;  // page columns, -1: absent
    };
    ListLayout Layout() const;
    Screen::Tone RowTone(const ListLayout& l, const Row& r) const;
    std::wstring CellText(const ListLayout& l, const Row& r, int nSource) const;
    int ColumnWidth(const std::wstring& strName, int nSource) const;
    int MaxColOffset() const;
    void Draw();
    void DrawNoDatabase();
    std::wstring StatusText() const;
    std::wstring HintText() const;
    void Message(const std::wstring& str) { m_strMessage = str; }
    bool FilterActive();
    ModeState& Mode() { return m_arrModes[m_nMode == JOB_MODE ? 0 : 1]; }
    const Row* CursorRow() const;
    const Row* CursorRowWhenIdle();

    Screen m_screen;
    std::unique_ptr<Session> m_pSession;
    unsigned m_nMode;
    ModeState m_arrModes[2];
    std::wstring m_strTitle;

    std::vector<Row> m_arrRows;  // the page shown, copied at its notification
    int m_nTop = 0;              // its position
    int m_nCursor = 0;           // the highlighted row of the page
    int m_nColOffset = 0;        // first column shown after the key column
    int m_nTotal = -1;           // records under the filter; -1 until counted
    // A reload leaves the count to the library's thread: until its total comes
    // (WM_TOTAL_DONE) m_nTotal stays -1 and the status line shows the last exact total known.
    bool m_bCounting = false;
    int m_nLastExactTotal = -1;
    // While the count runs: the library's estimate under the filter of the reload
    // (GetTotalEstimate) and its kind, TOTAL_ESTIMATED or TOTAL_AT_LEAST; 0 when there is none.
    int m_nEstimate = 0;
    int m_nEstimateKind = 0;
    bool m_bEstimateWanted = false;  // a reload's count began with no total known
    bool m_bCountFailed = false;     // the count ended without a total: End and the prompts count
    std::wstring m_strCountError;
    bool m_bKeysPending = false;  // the key range is read again once the library took the count
    std::wstring m_strMinKey, m_strMaxKey;
    std::chrono::system_clock::time_point m_tCounted;   // when m_nTotal was last counted
    std::chrono::steady_clock::time_point m_tLastTick;  // the last FollowTick that read
    long long m_nNewerArrived = 0;  // records that came above the page since it was left
    int m_nPageSize = 0;            // the page size of the last request

    // Positions: m_nTop is where the rows shown stand in the filtered list, as the page client
    // placed them (it keeps the library's place of its page in view next to the true one).
    bool m_bAtEnd = false;  // the page in view holds the oldest records
    int m_nTries = 0;       // requests made to reach the position last asked for

    bool m_bPending = false;  // a request is accepted and its notification not yet taken
    Issued m_current;
    std::optional<Request> m_queued;  // the one request waiting: later ones replace it
    int m_nWantTop = 0;       // where the user asked to be: the last requested or queued top
    bool m_bDiscard = false;  // the pending answer belongs to a mode or filter left since
    std::optional<unsigned> m_nSeekJob;  // after the next page, put the cursor on this job
    std::optional<std::wstring> m_strSeekRequest;  // ... or on the request with this id
    std::chrono::steady_clock::time_point m_tPending;

    bool m_bFailing = false;  // fetches fail and the database does not answer
    bool m_bNoDatabase = false;
    std::wstring m_strProblem;  // the long explanation when the database cannot be used
    // The status line's part when the mode's history fell back to the default data source
    // ("FALL-BACK: JobsDB failed, showing QRNReportsDB"); empty when it did not.
    std::wstring m_strFallback;
    std::wstring m_strAuditId;  // the intent of the delete running now; empty: none written
    std::wstring m_strMessage;
    std::wstring m_strLibraryNote;  // the library's last error when it was last looked at
    bool m_arrConnectSeen[2] = {false, false};  // per mode: a page came in this session
    bool m_bQuit = false;

    // Where J left: the history, its position, the record at the cursor and both filters.
    struct BackState {
        unsigned nMode = JOB_MODE;
        int nTop = 0;
        int nCursor = 0;
        JobFilter jobFilter;
        ReqFilter reqFilter;
        std::optional<unsigned> nJob;
        std::optional<std::wstring> strRequest;
    };
    std::vector<BackState> m_arrBack;
    bool m_bRelativeTimes = false;  // the time form of the list (setting "times")
    std::optional<Row> m_mark;      // one end of a range delete
    std::wstring m_strSearch;       // the text of the last search
};

}  // namespace histview_cli
