// The history view: pages of the job or request history, filtered, newest first, fetched on a
// worker thread by key windows; and the record operations around the page in view.
//
// Threads. Construct, destroy and call every public operation on one thread, the caller's. A page
// request (SetRecords) is served on the view's worker thread, which then posts WM_WORK_DONE to the
// notification window and calls the work-done callback (on the worker thread). Read the page only
// after that notification. The worker fetches with a copy of the mode, the column list and the
// filter taken when the request was accepted, on that mode's connection, so SetMode, SetColFilter
// and filter edits may come at any time. The record operations, totals and GetSql wait up to
// 1000 ms for a running fetch to end and fail with their failure value if it does not; called
// from the work-done callback they run at once.
//
// Results follow one convention: 1 success, 0 failure; counts 0 on failure; the number forms of
// key queries -1. Nothing is thrown or logged.
//
// Busy. An operation that waits for a running fetch and gives up after 1000 ms runs nothing and
// answers its failure value, which may also be a real answer (a count of 0). It is told apart by
// IsBusyResult, 1 right after it, and by the last error, SQLSTATE "HYT00"; the count form of
// GetTotalRecords answers VIEW_BUSY. Asking again once the worker has notified may then succeed.
//
// Values. Every text value that an operation puts into a statement (a name or label of a filter
// list, a filter's contains text, a request id given as a key, a bound, a selection entry or a
// span end, a search text) must fit its column: at most MAX_TEXT_VALUE_LENGTH characters and no
// NUL character. An operation given a value that does not runs no statement at all and fails with
// its failure value; GetLastError names the value and the rule (SQLSTATE 22001 for a value too
// long, 22021 for a NUL). A filter holding such a value fails every operation that uses the
// filter (pages, totals, key queries, follows, searches, range and span deletes) until it is
// mended; CheckFilterValues tells beforehand.
#pragma once

#include <memory>
#include <vector>

#include "histview/filters/JobFilter.h"
#include "histview/filters/ReqFilter.h"
#include "histview/view_base/CAbstraction.h"

// Posted when a count run in the background ends (SetCountInBackground): wParam = the total, or
// TOTAL_COUNT_FAILED when the count could not be made (GetCountedTotal then answers -1).
constexpr UINT WM_TOTAL_DONE = WM_USER + 201;
constexpr WPARAM TOTAL_COUNT_FAILED = ~WPARAM{0};

// Posted as a summary (RequestSummary) makes progress: wParam = the groupings finished so far,
// lParam = 1 once the summary has ended (complete, or failed: GetSummary says which), else 0.
constexpr UINT WM_SUMMARY_DONE = WM_USER + 202;

// The groupings of a summary, any of them together (CSummaryRequest::nGroupings).
constexpr int SUMMARY_BY_STATUS = 1;
constexpr int SUMMARY_BY_APP = 2;
constexpr int SUMMARY_BY_TIME = 4;
// The size of a time bucket: local calendar minutes, hours or days (a day with a daylight-saving
// change holds 23 or 25 hours).
constexpr int SUMMARY_BUCKET_MINUTE = 1;
constexpr int SUMMARY_BUCKET_HOUR = 2;
constexpr int SUMMARY_BUCKET_DAY = 3;

// What a summary counts.
struct CSummaryRequest {
    int nGroupings = SUMMARY_BY_STATUS | SUMMARY_BY_APP | SUMMARY_BY_TIME;
    int nBucket = SUMMARY_BUCKET_HOUR;
    // The applications listed one by one, the rest folded into one group; 0 or less: all.
    int nTopApps = 10;
    // Nonzero: the top applications are those with the most failed records, else the most records.
    int bAppsByFailures = 0;
};

// One line of a summary. strGroup: a status ("ok", "failed", "running" for jobs; the Status value
// of requests), an application name, or a bucket's start as local ODBC time text
// ("yyyy-mm-dd hh:mm:ss"). bNull: the column was NULL (strGroup empty). nFolded > 0: the line is
// the rest of the applications, nFolded of them (strGroup empty). nFailed: the records with a last
// error other than 0 (blank or NULL is none); for the status lines the same as nCount or 0.
struct CSummaryGroup {
    CString strGroup;
    int bNull = 0;
    int nFolded = 0;
    long long nCount = 0;
    long long nFailed = 0;
};

// A summary as a value: the request it answers and the groupings finished so far.
struct CHistorySummary {
    unsigned int nMode = 1;
    CSummaryRequest request;
    int nGroupings = 0;  // the groupings asked for: how many statements in all
    int nDone = 0;       // the groupings finished
    // Jobs: ok, failed, running, always in this order (zeros included). Requests: each Status
    // value, most records first.
    std::vector<CSummaryGroup> arrStatus;
    // The applications, most records (or failures) first, then the rest as one line.
    std::vector<CSummaryGroup> arrApps;
    // The buckets in time order, every bucket of the range (empty ones with 0) from the filter's
    // time bounds, or where a bound is not set the first or last bucket that holds a record; at
    // most 100000 buckets are filled in, a longer range lists only the buckets with records.
    // Records without a time (bNull) come last.
    std::vector<CSummaryGroup> arrBuckets;
    // Why it failed: the SQLSTATE and message of its connect or statement; empty otherwise.
    CString strErrorState;
    CString strErrorMessage;
};

// The longest text value, in characters, that an operation accepts: the size of the name, label
// and request id columns (VARCHAR(64)), so no longer value can be stored in or match them.
constexpr int MAX_TEXT_VALUE_LENGTH = 64;

// The count form of GetTotalRecords when a fetch was still running after 1000 ms (see Busy above).
constexpr int VIEW_BUSY = -1;

// --- Retention (see CJobAbstraction::Prune) ---
// Which records of the current mode's history a prune removes. A record goes when it passes the
// view's filter and every rule that is on: older than the cutoff (bByAge), and not among the
// newest nKeep records (nKeep > 0; with bPerApp the newest nKeep of its application, JDName).
// Work still running stays unless bIncludeRunning: jobs without an EndTime, requests whose Status
// is "Running" or "Queued". Age: a job's EndTime (its StartTime when it has none and running work
// may go), a request's SUBMIT_TIME. Times are local time values as the filters take them.
struct PruneRule {
    int bByAge = 0;
    DWORD nCutoff = 0;  // with bByAge: records older than this go
    int nKeep = 0;      // > 0: the newest nKeep stay, overall or per application
    int bPerApp = 0;
    int bIncludeRunning = 0;
    // The time one batch should take, in milliseconds; the batch size follows the time the last
    // batches took (1 to 60000; other values: 50).
    int nBudgetMs = 50;
};

// What a dry run finds in one table: the rows that would go, their key range and time range
// (ODBC time text). nRows -1 when the table cannot be counted from here (the application report
// table on a data source of its own).
struct PruneTableSummary {
    CString strTable;
    long long nRows = 0;
    CString strMinKey, strMaxKey;
    CString strMinTime, strMaxTime;
};

// One committed batch: its key range (job numbers, or "submit time|request id"), the rows of the
// history and report rows it removed, and how long it took.
struct PruneBatch {
    int nBatch = 0;  // from 1
    long long nRows = 0;
    long long nReportRows = 0;
    CString strFirstKey, strLastKey;
    int nMilliseconds = 0;
};

// The rows of one table that a batch is about to remove, as text (times as ODBC time text;
// arrNull[i][j] 1 for NULL).
struct PruneRows {
    CString strTable;
    std::vector<CString> arrColumns;
    std::vector<std::vector<CString>> arrRows;
    std::vector<std::vector<int>> arrNull;
};

// What a prune tells its caller, on the caller's thread, as it goes. Either answer 0 stops the
// prune before the batch's delete (nothing of that batch is removed).
class PruneSink {
  public:
    virtual ~PruneSink() = default;
    // Before each batch's delete, when archiving was asked for: the rows it will remove, history
    // rows first, then (job mode) the application report rows of those jobs. The rows must be
    // safely stored when this returns 1.
    virtual int ArchiveRows(const PruneRows& rows) = 0;
    // After each batch's commit.
    virtual int BatchDone(const PruneBatch& batch) = 0;
};
// What GetTotalEstimate's total is: counted, the engine's estimate, or a bound it is at least.
constexpr int TOTAL_EXACT = 1;
constexpr int TOTAL_ESTIMATED = 2;
constexpr int TOTAL_AT_LEAST = 3;
// The most records GetTotalEstimate reads.
constexpr int TOTAL_ESTIMATE_BOUND = 10000;

constexpr unsigned int JOB_MODE = 1;
constexpr unsigned int REQUEST_MODE = 2;

class HISTVIEW_API CJobAbstraction : public CAbstraction {
  public:
    // Connects the three databases as the configuration says (falling back to "QRNReportsDB"),
    // starts in job mode and starts the worker. A view whose databases cannot be connected still
    // constructs; its fetches then notify (1, 0).
    CJobAbstraction();
    // Stops the worker (cancelling a running statement if it does not end within 1000 ms), waits
    // for it, disconnects and deletes every record. The worker never outlives the view.
    ~CJobAbstraction() override;

    // --- Lifecycle and modes ---
    // JOB_MODE or REQUEST_MODE (any other value uses the request connection). Nothing else changes.
    void SetMode(unsigned int nMode);
    unsigned int GetMode() const;
    // Requests the nCount records from position nTop (0 = highest key). 1 when accepted (the
    // worker will notify once) or when the same page is loaded (notifies (0, 0) at once);
    // 0 when refused: bad arguments, stopping, the previous fetch still running after 1000 ms, or
    // (at once) a call from the work-done callback, whose fetch is not over yet.
    int SetRecords(int nTop, int nCount, int bForce, int bRefreshOnTop);
    // Nonzero: a page that the caller would wait for anyway runs on the caller's thread. When the
    // worker is idle at the call and the page lies near the page in view (from position 0 without
    // a refresh, the end of the list, or at most 32 records beyond the page in view on either
    // side), SetRecords fetches it itself, with the same connection locks, statements and release
    // as the worker: WM_WORK_DONE is posted and the work-done callback runs on the caller's
    // thread, both before SetRecords returns, and operations called from that callback run at
    // once, as they do from the worker's. A busy worker, a reload (the first page, position 0 with
    // a refresh, nothing in view), a change of mode and a far jump (which may count, read the key
    // range or the jump sample: several statements) go to the worker as with 0. 0, the default:
    // every page goes to the worker. Taken by the next SetRecords; caller's thread.
    void SetPagesOnCallerThread(int bOn);
    int GetPagesOnCallerThread() const;
    // Runs one fetch for the accepted request; the worker calls it. 0 when the fetch saw the stop.
    int GetDataFromDb();
    // Deletes the records in view; nothing else changes.
    void ResetRecords();
    // The filters, owned by the view: edit them in place, never delete them.
    JobFilter* GetJobFilter();
    ReqFilter* GetReqFilter();

    // --- Positions ---
    // The page index of a position, or -1 when it is not in view.
    int ConvertIndexToViewIndex(int nIndex) override;
    // The position of the first record in view; -1 before the first fetch.
    int GetCurrentTopIndex() const;
    // Nonzero: a page asked away from the page in view holds exactly the records from the position
    // asked for, under any filter (found from a sample of every k-th key, read on the first such
    // jump after a reload or a change of the filter). 0, the default: the job history estimates
    // such a start from the key range, as if the job numbers had no gaps. Taken by the next
    // accepted SetRecords; caller's thread.
    void SetExactJumps(int bExact);
    int GetExactJumps() const;

    // --- Reloads that do not wait for the count (off by default) ---
    // Nonzero: a reload of either history reads the highest key under the filter and its page at
    // once, and counts the records on a connection of its own (made for the count, closed after
    // it) while the caller pages on; the lowest key is read with the count.
    // The exact total then arrives by WM_TOTAL_DONE (wParam: the total) and the total-done
    // callback, both on the count's thread; a count that fails (its connection or its statement)
    // is reported the same way, with wParam TOTAL_COUNT_FAILED. A newer reload cancels a count
    // still running where the driver allows it, and no count is reported once a newer reload
    // wants one. 0: a reload counts before it reads its page. Taken by the next accepted
    // SetRecords.
    void SetCountInBackground(int bOn);
    // Stored before requesting pages; called on the count's thread with pParam.
    void SetFuncTotalDone(PFNWORKDONE pfn, void* pParam);
    // The total of the last reload: 1 with nTotal its exact count; 0 while it is still being
    // counted, and -1 when its background count failed, both with nTotal the last exact count
    // known (-1 when there is none yet). After a failure the view pages on with its bound (see
    // GetLastTotals) until the next reload counts again; GetTotalRecords counts on the caller's
    // connection meanwhile. Any thread.
    int GetCountedTotal(int& nTotal) const;
    // A total to show until the exact one arrives, under the current filter (its clause rebuilt, as
    // GetTotalRecords(1, 1) does), without a full count: the statements read the newest
    // TOTAL_ESTIMATE_BOUND records of the history at most, whatever the filter, then, when the
    // history holds more and no filter is active, the engine's statistics of the table
    // (PostgreSQL's pg_class.reltuples, summed over the partitions of a partitioned table;
    // MariaDB's information_schema TABLE_ROWS). nKind says what nTotal is: TOTAL_EXACT when the
    // history holds fewer records than the bound (nTotal those passing the filter);
    // TOTAL_ESTIMATED when no filter is active and the statistics are above the bound (nTotal their
    // figure, off either way by what changed since the engine last sampled the table);
    // TOTAL_AT_LEAST otherwise (nTotal those among the newest TOTAL_ESTIMATE_BOUND that pass the
    // filter: a filter is active, or the engine keeps no such figure, as SQLite). 1 on success; 0
    // when a statement failed (nTotal 0) or a fetch was still running after 1000 ms
    // (IsBusyResult). Caller's thread.
    int GetTotalEstimate(int& nTotal, int& nKind);
    // Why the last reload's background count failed: the SQLSTATE and message of its connect or
    // statement; both empty when it did not fail. Any thread.
    void GetCountError(CString& strState, CString& strMessage) const;

    // --- Summaries (summary.cpp) ---
    // Starts a summary of the current mode's history under its filter as it is now: for each
    // grouping asked for, one aggregate statement, run one after another on a connection of
    // their own (made for the summary, closed after it) on a thread of their own, so pages asked
    // meanwhile are served as usual. Jobs count by status (failed: a last error other than 0;
    // running: a start time and no end time; ok: the others), requests by their Status column;
    // both by application (JDName) and by bucket of their start (jobs) or submit time (requests).
    // Requests without a submit time are left out, as the list leaves them out. Times are the
    // local wall-clock times the histories store, so the two passes of the hour that a
    // daylight-saving change repeats share one bucket and the hour it skips has none.
    // After each grouping WM_SUMMARY_DONE is posted and the summary-done callback called, on the
    // summary's thread. A newer RequestSummary, CancelSummary or the view's destruction supersedes
    // it: its statement is cancelled where the driver allows it, and nothing more of it is
    // reported. 1 when started; 0 when refused (no grouping or a bad bucket, a filter value that
    // may not reach a statement: GetLastError says why) with any earlier summary still superseded.
    // Caller's thread.
    int RequestSummary(const CSummaryRequest& request);
    // Supersedes the running summary, if any; GetSummary then answers 0 with nothing done.
    void CancelSummary();
    // Called on the summary's thread with pParam. Waits for a call of the callback it replaces
    // that is running on a summary's thread, so that once it returns the old pParam may go (from
    // within the callback it does not wait).
    void SetFuncSummaryDone(PFNWORKDONE pfn, void* pParam);
    // The last summary requested, as far as it has come: 1 complete; 0 still running (the
    // groupings finished so far are in summary) or none requested; -1 failed (strErrorState and
    // strErrorMessage say why; groupings finished before the failure stay). A copy: the caller owns
    // it. Caller's thread or the summary-done callback.
    int GetSummary(CHistorySummary& summary) const;

    // --- Connection sharing between the views of a process (off by default) ---
    // Nonzero: each view constructed from now on shares its read connections (job, request and
    // application report history) with the other sharing views of this process that connect the
    // same data source name as the same user with the same stored password and password key file,
    // so that N such views in job mode hold one server connection instead of N. A view never uses
    // a connection it could not have made itself: every connect goes by the view's own entry and
    // fall-back, and only the login decides whether it joins one that is already made. The last
    // view to leave a shared connection disconnects it. 0: each view connects its own, the
    // default. Views constructed before the call keep what they had. Returns the previous
    // setting; any thread.
    //
    // What it costs: the statements of the views that share a connection run one at a time on it.
    // Each operation on a shared connection (a page fetch on the worker, a total, a key read,
    // details, a search, a follow, a span count, its settings, a reconnect) holds the locks of
    // all the view's shared connections, taken in one process-wide order, from its first
    // statement to the release of its statement, so a page request or a total may wait for
    // the operations of the other views that asked before it (the locks go to their waiters in
    // turn). The lock is never held across the work-done or total-done callbacks, which may call
    // operations of any view.
    // Deletes never run on a shared connection (a manual-commit transaction there would be that
    // of every view on it): a sharing view deletes through its write data source when one is
    // configured, else through a private connection to the same data source, made on the first
    // delete and kept until the view is destroyed. A lost shared connection is made again once,
    // by the next operation of any of its views; background counts keep connections of their own.
    static int SetConnectionSharing(int bShare);
    // The setting views constructed now take (1 or 0).
    static int GetConnectionSharing();
    // At most nViews sharing views on one connection: a view that would be one more on every
    // connection of its login makes a new shared connection, and views join the one with the
    // fewest. 0 (the default) or less: no limit, one connection per login. A view's second and
    // third history on the same login join the connection its first one shares, whatever the
    // limit.
    // Trades connections for throughput: 50 views at 10 per connection hold 5 connections and
    // run 5 statements at a time. Taken by views connecting from now on; returns the previous
    // limit; any thread.
    static int SetSharedConnectionViews(int nViews);

    // --- Statement text ---
    // Copies the text of the last statement built into strSql.
    void GetSql(CString& strSql);
    // The column list of the page queries (SQL text, first column the key); null or empty: all.
    void SetColFilter(const wchar_t* pszColumns);
    // 1 when every name, label and text in force in the current mode's filter may reach a
    // statement (see Values above); 0 with GetLastError naming the first one that may not.
    // Caller's thread.
    int CheckFilterValues();

    // --- Selection (caller's thread) ---
    // Stores the state (0: the listed keys are selected; other: all but them) and empties the
    // current mode's list.
    void SetSelectionState(int nState);
    int GetSelectionState() const;
    // Appends the key; returns its index.
    int AddSelectionItem(unsigned int nJobNumber);
    int AddSelectionItem(CString strRequestId);
    // Removes the first equal entry, or all of them when bAll; 1 if any was removed.
    int RemoveSelectionItem(unsigned int nJobNumber, int bAll);
    int RemoveSelectionItem(CString strRequestId, int bAll);
    void RemoveAllUIntSelection();
    void RemoveAllCStringSelection();
    int GetUIntSelectionTotal() const;
    int GetCStringSelectionTotal() const;
    // The listed key at nIndex (from 0 to the total less one); 0 or empty outside the list.
    unsigned int GetUIntSelectionItem(int nIndex) const;
    CString GetCStringSelectionItem(int nIndex) const;
    // 1 if the row with this key is selected under the current state.
    int IsItemSelected(unsigned int nJobNumber);
    int IsItemSelected(CString strRequestId);

    // --- Record details (caller's thread); arrDetails gets one display text per column ---
    // The record at row nIndex of the viewer, which must be in view. pszTable null/empty: the
    // mode's table. strColumns empty: all columns.
    int GetRecordDetails(int nIndex, CStringArray& arrDetails, CString strColumns,
                         const wchar_t* pszTable);
    // nAppReportFields 1 in job mode: the application report row of the job, on its connection.
    int GetRecordDetails(int nIndex, CStringArray& arrDetails, CString strColumns,
                         int nAppReportFields);
    int GetJobRecordDetails(int nJobNumber, CStringArray& arrDetails, CString strColumns,
                            const wchar_t* pszTable);
    int GetJobRecordDetails(int nJobNumber, CStringArray& arrDetails, CString strColumns,
                            int nAppReportFields);
    int GetRequestRecordDetails(CString strRequestId, CStringArray& arrDetails, CString strColumns,
                                const wchar_t* pszTable);
    // The translator's answer; 0 with strName unchanged when there is no translator.
    int ConvertToMsgCodeName(CString strCode, CString& strName);

    // --- Deletes (caller's thread); the page in view and the selection stay as they are ---
    // In job mode the application report rows of the deleted jobs go too, in one transaction.
    int DeleteAllRecords(const wchar_t* pszCondition);
    int DeleteRecord(int nKey, const wchar_t* pszKeyColumn, int bDefaultKeyColumn);
    int DeleteRecord(CString strKey, const wchar_t* pszKeyColumn, int bDefaultKeyColumn);
    int DeleteRecords(int nUpper, int nLower, int bIncludeBounds, const wchar_t* pszKeyColumn,
                      int bDefaultKeyColumn);
    int DeleteRecords(CString strUpper, CString strLower, int bIncludeBounds,
                      const wchar_t* pszKeyColumn, int bDefaultKeyColumn);
    int DeleteSelectedRecords();
    // Every record of the current mode that passes the filter (its clause rebuilt when it was
    // last built for the other mode), except the listed keys of the selection, whatever the
    // selection state: what an inverted selection shows under a filter. One statement, so all of
    // them go or none (in job mode with their report rows, as for every delete). An empty filter
    // deletes everything but the listed keys.
    int DeleteFilteredExceptSelection();
    // Request mode: the requests from one record to another, both included, in the list's order
    // (submit time, then request id) and under the filter: exactly the records between two rows in
    // view, also where the span starts or ends inside a second. Each record is given by its
    // CRecord::m_strOdbcTime and m_strKey, in either order. The count, or 1 when the delete
    // succeeded; 0 in job mode, for a time that is not ODBC time text, or on failure.
    int CountRequestSpan(CString strTimeA, CString strIdA, CString strTimeB, CString strIdB);
    int DeleteRequestSpan(CString strTimeA, CString strIdA, CString strTimeB, CString strIdB);
    // The number of history records (rows of the mode's table) that the last delete operation
    // removed, as the driver counted its statements: 0 when it matched none, or when it failed and
    // nothing stayed deleted. Report rows are not counted.
    long long GetLastDeleteCount() const;
    // The application report rows that the last delete operation removed (job mode), counted
    // apart: also those left behind by an earlier delete whose report part had failed, which a
    // delete of the same records removes even when no job row is left to match.
    long long GetLastReportDeleteCount() const;
    // bReadOnly nonzero: every delete fails at once (result 0, GetLastError says why) without
    // touching a database, as it does on a data source the configuration marks read_only.
    void SetReadOnly(int bReadOnly);
    // 1 when a delete in the current mode would be refused as read-only.
    int IsReadOnly() const;
    // The data source name of the current mode's history connection.
    CString GetDataSourceName() const;

    // --- Retention (caller's thread, between fetches; retention.cpp) ---
    // Removes the records of the current mode's history that the rule and the view's filter
    // select (see PruneRule), in batches: each batch one transaction on a key range of the
    // history's key (job numbers; the pair submit time, request id), in job mode with the
    // application report rows of its jobs (in the same transaction, or right after it on the
    // report table's own data source, as the deletes do). A batch's size follows the time the
    // previous ones took, so that each takes about the rule's budget; between batches no
    // transaction, lock or cursor is held, so a writer waits at most about one batch. A cut-off
    // run leaves whole batches; running it again goes on where it stopped. With bArchive, each
    // batch's rows go to pSink->ArchiveRows before the delete, and the delete removes only rows
    // that were handed over. pSink may be null (no archive, no progress).
    // 1 when every selected record is gone (also when there were none); 0 on failure: a
    // read-only view or data source, a fall-back (as for the deletes), a filter holding a refused
    // value, a bad rule (nKeep < 0, no rule on), a failed statement (that batch rolled back), the
    // sink's stop, or a fetch still running after 1000 ms; GetLastError says why, and the batches
    // committed before stay removed. The counts so far: GetLastPruneCounts.
    int Prune(const PruneRule& rule, PruneSink* pSink, int bArchive);
    // The dry run of Prune: per table, what it would remove now; changes nothing. 1 on success
    // (arrTables: the history, and in job mode the application report table); 0 on failure as for
    // Prune, with arrTables empty.
    int PreviewPrune(const PruneRule& rule, std::vector<PruneTableSummary>& arrTables);
    // The history rows, application report rows and batches the last Prune committed (rows of
    // dropped partitions included).
    void GetLastPruneCounts(long long& nRows, long long& nReportRows, int& nBatches) const;
    // The partitions the last Prune detached and dropped whole: on PostgreSQL, where the history
    // is partitioned, a partition holding rows that all go (and not the newest key) goes in one
    // step before the batches, unless archiving or the report table is on a data source of its
    // own. 0 elsewhere.
    int GetLastPrunePartitions() const;

    // --- Fall-back to the default data source ---
    // Whether a history connection (nDatabase 0 job, 1 request, 2 application report history)
    // fell back to "QRNReportsDB" because what the configuration names for it could not be used:
    // its entry's data source failed to connect, or the configuration file exists but could not
    // be used (unreadable, not valid TOML, or without the subsystem "AgentSS0_12"). A database
    // that the configuration leaves to the default (no entry of its type, or no file at all) has
    // not fallen back. 1 when it fell back, with strFailedDsn the entry's data source (empty when
    // the file could not be used) and strReason why (the driver's SQLSTATE and message, or the
    // configuration's problem; never a secret); 0 when it did not, both empty; -1 when a fetch was
    // still running after 1000 ms. A database connected on demand is connected first, as
    // GetConnectionSettings does. Reads keep the fall-back; deletes do not follow it, see below.
    // Caller's thread.
    int GetConnectionFallback(int nDatabase, CString& strFailedDsn, CString& strReason);
    // A delete whose history connection fell back fails at once (result 0, nothing touched,
    // GetLastError names the failed data source, why, and "QRNReportsDB"): the records it would
    // remove are those of another database than the one configured. So does a job delete whose
    // application report connection fell back, since the report rows would go there. Allowed
    // when the fallen-back database's entry says delete_on_fallback = true, or after
    // SetDeleteOnFallback(1) (a flag of the tool's user); read-only refusals come first.
    void SetDeleteOnFallback(int bAllow);
    // 1 when a delete in the current mode would be refused for a fall-back (strWhy: the message
    // the delete would set), 0 when not. Connects the application report database when a job
    // delete would need it. Caller's thread, between fetches.
    int IsFallbackDeleteRefused(CString& strWhy);

    // --- Totals and key ranges of the current mode (caller's thread) ---
    int GetTotalRecords(int bUseFilter, int bRebuildFilter);
    // The same count, told apart from a failure and from a busy view: 1 with nTotal the count (0
    // for none); 0 when the statement failed (GetLastError says why); VIEW_BUSY (-1) when a fetch
    // was still running after 1000 ms and nothing was run. nTotal is 0 unless counted.
    int GetTotalRecords(int bUseFilter, int bRebuildFilter, int& nTotal);
    int GetMinRecordKey(int bUseFilter, int bRebuildFilter);  // -1 in request mode or on failure
    int GetMaxRecordKey(int bUseFilter, int bRebuildFilter);
    int GetMinRecordKey(CString& strKey, int bUseFilter, int bRebuildFilter);
    int GetMaxRecordKey(CString& strKey, int bUseFilter, int bRebuildFilter);
    // Follows records added at the top of the current mode's history since the last fetch counted
    // it: reads the highest key under the filter (one indexed lookup) and, when it grew, counts the
    // records above the last known highest key, adds them to the total and moves the key range's
    // top, so that the next page from position 0 (without a refresh) starts at the newest record
    // and GetLastTotals tells the new count. nNewer receives that count (0 when nothing came).
    // Requests that join the newest second are counted once a newer second begins. 1 on success; 0
    // when a statement failed, no fetch of this mode has run yet, or a fetch was still running
    // after 1000 ms. Caller's thread.
    int FollowNewRecords(int& nNewer);
    // The number of records and the lowest and highest key that the page queries last counted and
    // read (on a reload or a recount), under the filter of the fetch that read them: what
    // GetTotalRecords(1, 0) and the text forms would answer right after that fetch, without running
    // the statements again. Keys as text: job numbers in decimal, submit times as ODBC time text;
    // both empty when the count was 0. While a background count runs (SetCountInBackground) the
    // total is the reader's bound: in job mode the highest key plus one, with the lowest key 0; in
    // request mode INT_MAX, with the lowest key empty. Once the count has ended they are its total
    // and the lowest key read with it. 1 on success; 0 when a fetch
    // was still running after 1000 ms.
    int GetLastTotals(int& nTotal, CString& strMinKey, CString& strMaxKey);

    // --- Finding records (caller's thread, between fetches; search.cpp) ---
    // The first record after the record (strFromKey, strFromId) in list order, older with bOlder
    // and newer otherwise, up to the key strLimitKey included, that passes the filter of the
    // current mode and whose application name or request label contains pszText, ignoring the
    // case of ASCII letters. Keys as text: job numbers in decimal, submit times as ODBC time text;
    // strFromId is the request id of a request record (unused for jobs). One statement bounded on
    // the key on both sides, one row at most. 1 with the match's key (and request id) in
    // strFoundKey (and strFoundId); 0 when the range holds none; -1 for a bad key or text, a
    // failed statement, or a fetch still running after 1000 ms.
    int FindMatch(const wchar_t* pszText, int bOlder, const CString& strFromKey,
                  const CString& strFromId, const CString& strLimitKey, CString& strFoundKey,
                  CString& strFoundId);
    // The position of the record with this key (and request id) under the filter of the current
    // mode: the number of records before it in the newest-first list. -1 on failure.
    int GetPositionOfKey(const CString& strKey, const CString& strId);

    // The settings in force on one connection of the view (nDatabase 0 job, 1 request, 2
    // application report history): one "name: value" line each (engine, driver, literal rules,
    // driver options), connecting it first if it is connected on demand; empty when it cannot be
    // connected. bWholeResults 1 when its driver reads every statement's whole result into memory.
    // 1 on success; 0 when a fetch was still running after 1000 ms. Caller's thread.
    int GetConnectionSettings(int nDatabase, CString& strSettings, int& bWholeResults);

    // The last ODBC diagnostic of this view (SQLSTATE and message), for a viewer's error text:
    // of the calling thread's last failed operation, and on the caller's thread also of a fetch
    // that failed, handed over before its work-done notification; "HYT00" when the last failure
    // was a busy view. A background count's failure is GetCountError's alone.
    void GetLastError(CString& strState, CString& strMessage) const;
    // 1 when the last operation that waits for a running fetch (SetRecords, ResetRecords, GetSql,
    // details, deletes, span counts, totals and key reads, GetLastTotals, follows, searches,
    // positions, GetConnectionSettings, GetConnectionFallback) gave up after 1000 ms and ran
    // nothing: its result is its failure value, not an answer. 0 when it ran, whatever it
    // answered. Such an operation waits first and checks its arguments after. Caller's thread.
    int IsBusyResult() const;

  private:
    // Every field and private step lives in the implementation (job_view/view_impl.h, not
    // installed); the view is its public face and forwards each operation to it.
    class Impl;
    // The tests' one way in (tests/support/probe.h): it reaches the implementation only.
    friend struct CJobAbstractionProbe;
    std::unique_ptr<Impl> m_pImpl;
};
