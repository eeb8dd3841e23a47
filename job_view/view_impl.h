// The implementation of CJobAbstraction: its state and its private steps, which the public
// header does not show. Not installed. The operations here carry the same names and contracts as
// the public ones that forward to them (see CJobAbstraction.h); the steps below are grouped by the
// file that defines them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "histview/job_view/CJobAbstraction.h"
#include "histview/job_view/HistorySchema.h"
#include "histview/outside/CMsgCodeTranslator.h"
#include "histview/platform/events.h"
#include "histview/platform/mutex.h"
#include "job_view/db_connection.h"
#include "job_view/geometry.h"

class ScPlugin;
struct CJobAbstractionProbe;

class CJobAbstraction::Impl {
  public:
    explicit Impl(CJobAbstraction& view);
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl();
    // The view's destructor: stops the worker and the background counts, waits for them,
    // disconnects and frees the filters, while the view is still whole, so that a work-done or
    // total-done callback still running may use it.
    void Shutdown();

    // --- Lifecycle and modes ---
    void SetMode(unsigned int nMode);
    unsigned int GetMode() const { return m_nMode; }
    int SetRecords(int nTop, int nCount, int bForce, int bRefreshOnTop);
    void SetPagesOnCallerThread(int bOn) { m_bPagesOnCaller = bOn ? 1 : 0; }
    int GetPagesOnCallerThread() const { return m_bPagesOnCaller; }
    int GetDataFromDb();
    void ResetRecords();
    JobFilter* GetJobFilter() { return m_pJobFilter; }
    ReqFilter* GetReqFilter() { return m_pReqFilter; }

    // --- Positions ---
    int ConvertIndexToViewIndex(int nIndex);
    int GetCurrentTopIndex() const { return m_nTopIndex.load(); }
    void SetExactJumps(int bExact) { m_bExactJumps = bExact ? 1 : 0; }
    int GetExactJumps() const { return m_bExactJumps; }

    // --- Reloads that do not wait for the count (off by default) ---
    void SetCountInBackground(int bOn) { m_bCountInBackground = bOn ? 1 : 0; }
    void SetFuncTotalDone(PFNWORKDONE pfn, void* pParam) {
        m_pfnTotalDone = pfn;
        m_pTotalDoneParam = pParam;
    }
    int GetCountedTotal(int& nTotal) const;
    int GetTotalEstimate(int& nTotal, int& nKind);
    void GetCountError(CString& strState, CString& strMessage) const;

    // --- Connection sharing between the views of a process (off by default) ---
    static int SetConnectionSharing(int bShare);
    static int GetConnectionSharing();
    static int SetSharedConnectionViews(int nViews);

    // --- Statement text ---
    void GetSql(CString& strSql);
    void SetColFilter(const wchar_t* pszColumns);
    int CheckFilterValues();

    // --- Selection (caller's thread) ---
    void SetSelectionState(int nState);
    int GetSelectionState() const { return m_nSelectionState; }
    int AddSelectionItem(unsigned int nJobNumber);
    int AddSelectionItem(CString strRequestId);
    int RemoveSelectionItem(unsigned int nJobNumber, int bAll);
    int RemoveSelectionItem(CString strRequestId, int bAll);
    void RemoveAllUIntSelection();
    void RemoveAllCStringSelection();
    int GetUIntSelectionTotal() const { return m_arrUIntSelection.GetSize(); }
    int GetCStringSelectionTotal() const { return m_arrStringSelection.GetSize(); }
    unsigned int GetUIntSelectionItem(int nIndex) const {
        return nIndex >= 0 && nIndex < m_arrUIntSelection.GetSize()
                   ? m_arrUIntSelection.GetAt(nIndex)
                   : 0u;
    }
    CString GetCStringSelectionItem(int nIndex) const {
        return nIndex >= 0 && nIndex < m_arrStringSelection.GetSize()
                   ? m_arrStringSelection.GetAt(nIndex)
                   : CString();
    }
    int IsItemSelected(unsigned int nJobNumber);
    int IsItemSelected(CString strRequestId);

    // --- Record details (caller's thread); arrDetails gets one display text per column ---
    int GetRecordDetails(int nIndex, CStringArray& arrDetails, CString strColumns,
                         const wchar_t* pszTable);
    int GetRecordDetails(int nIndex, CStringArray& arrDetails, CString strColumns,
                         int nAppReportFields);
    int GetJobRecordDetails(int nJobNumber, CStringArray& arrDetails, CString strColumns,
                            const wchar_t* pszTable);
    int GetJobRecordDetails(int nJobNumber, CStringArray& arrDetails, CString strColumns,
                            int nAppReportFields);
    int GetRequestRecordDetails(CString strRequestId, CStringArray& arrDetails, CString strColumns,
                                const wchar_t* pszTable);
    int ConvertToMsgCodeName(CString strCode, CString& strName);

    // --- Deletes (caller's thread); the page in view and the selection stay as they are ---
    int DeleteAllRecords(const wchar_t* pszCondition);
    int DeleteRecord(int nKey, const wchar_t* pszKeyColumn, int bDefaultKeyColumn);
    int DeleteRecord(CString strKey, const wchar_t* pszKeyColumn, int bDefaultKeyColumn);
    int DeleteRecords(int nUpper, int nLower, int bIncludeBounds, const wchar_t* pszKeyColumn,
                      int bDefaultKeyColumn);
    int DeleteRecords(CString strUpper, CString strLower, int bIncludeBounds,
                      const wchar_t* pszKeyColumn, int bDefaultKeyColumn);
    int DeleteSelectedRecords();
    std::vector<CString> SelectionLiterals() const;
    int DeleteFilteredExceptSelection();
    int CountRequestSpan(CString strTimeA, CString strIdA, CString strTimeB, CString strIdB);
    int DeleteRequestSpan(CString strTimeA, CString strIdA, CString strTimeB, CString strIdB);
    long long GetLastDeleteCount() const { return m_nLastDeleteCount; }
    long long GetLastReportDeleteCount() const { return m_nLastReportDeleteCount; }
    void SetReadOnly(int bReadOnly) { m_bReadOnly = bReadOnly; }
    int IsReadOnly() const;
    CString GetDataSourceName() const;

    // --- Retention (retention.cpp) ---
    int Prune(const PruneRule& rule, PruneSink* pSink, int bArchive);
    int PreviewPrune(const PruneRule& rule, std::vector<PruneTableSummary>& arrTables);
    void GetLastPruneCounts(long long& nRows, long long& nReportRows, int& nBatches) const {
        nRows = m_nPruneRows;
        nReportRows = m_nPruneReportRows;
        nBatches = m_nPruneBatches;
    }
    int GetLastPrunePartitions() const { return m_nPrunePartitions; }

    // --- Fall-back to the default data source ---
    int GetConnectionFallback(int nDatabase, CString& strFailedDsn, CString& strReason);
    void SetDeleteOnFallback(int bAllow) { m_bDeleteOnFallback = bAllow ? 1 : 0; }
    int IsFallbackDeleteRefused(CString& strWhy);

    // --- Totals and key ranges of the current mode (caller's thread) ---
    int GetTotalRecords(int bUseFilter, int bRebuildFilter);
    int GetTotalRecords(int bUseFilter, int bRebuildFilter, int& nTotal);
    int GetMinRecordKey(int bUseFilter, int bRebuildFilter);  // -1 in request mode or on failure
    int GetMaxRecordKey(int bUseFilter, int bRebuildFilter);
    int GetMinRecordKey(CString& strKey, int bUseFilter, int bRebuildFilter);
    int GetMaxRecordKey(CString& strKey, int bUseFilter, int bRebuildFilter);
    int FollowNewRecords(int& nNewer);
    int GetLastTotals(int& nTotal, CString& strMinKey, CString& strMaxKey);

    // --- Finding records (caller's thread, between fetches; search.cpp) ---
    int FindMatch(const wchar_t* pszText, int bOlder, const CString& strFromKey,
                  const CString& strFromId, const CString& strLimitKey, CString& strFoundKey,
                  CString& strFoundId);
    int GetPositionOfKey(const CString& strKey, const CString& strId);

    int GetConnectionSettings(int nDatabase, CString& strSettings, int& bWholeResults);

    // --- Summaries (summary.cpp) ---
    int RequestSummary(const CSummaryRequest& request);
    void CancelSummary();
    void SetFuncSummaryDone(PFNWORKDONE pfn, void* pParam);
    int GetSummary(CHistorySummary& summary) const;

    void GetLastError(CString& strState, CString& strMessage) const {
        m_view.GetLastOdbcError(strState, strMessage);
    }
    int IsBusyResult() const { return m_bBusyResult.load(); }

  private:
    friend struct ::CJobAbstractionProbe;  // the tests' seam (tests/support/probe.h)

    // The public view this implements: its base holds the record list, the notification targets
    // and the ODBC access operations.
    CJobAbstraction& m_view;

    // One page request, fixed when SetRecords accepts it and handed to the worker as a value: the
    // worker reads the caller's settings only through it, so SetMode, SetColFilter and filter edits
    // may come at any time.
    struct FetchRequest {
        unsigned int nMode = JOB_MODE;
        // The connection of the mode: its statement is asked for at each use, never copied.
        DbConnection* pDb = nullptr;
        SQLHENV Env() const { return pDb != nullptr ? pDb->Env() : nullptr; }
        SQLHDBC Dbc() const { return pDb != nullptr ? pDb->Dbc() : nullptr; }
        SQLHSTMT Stmt() const { return pDb != nullptr ? pDb->Stmt() : nullptr; }
        JobFilter jobFilter;
        ReqFilter reqFilter;
        CString strColFilter;
        int nTop = -1;
        int nCount = 0;
        int bRefreshOnTop = 1;
        int bColumnsChanged = 1;  // find the time-stamp columns again
        int bExactJumps = 0;
        int bCountInBackground = 0;
    };

    // The values a fetch hands from step to step (geometry.h).
    using PageKey = histview::job_view::PageKey;
    using PageRead = histview::job_view::PageRead;
    using Move = histview::job_view::Move;
    using PagePlan = histview::job_view::PagePlan;
    using ListGeometry = histview::job_view::ListGeometry;
    using PageInView = histview::job_view::PageInView;
    using JumpSample = histview::job_view::JumpSample;
    using GeometryRefresh = histview::job_view::GeometryRefresh;
    using PageResult = histview::job_view::PageResult;

    // The mode and connection one statement runs on: a fetch's, or the caller's own.
    struct DbTarget {
        unsigned int nMode = JOB_MODE;
        DbConnection* pDb = nullptr;
        SQLHENV Env() const { return pDb != nullptr ? pDb->Env() : nullptr; }
        SQLHDBC Dbc() const { return pDb != nullptr ? pDb->Dbc() : nullptr; }
        SQLHSTMT Stmt() const { return pDb != nullptr ? pDb->Stmt() : nullptr; }
    };

    // lifecycle and worker (lifecycle.cpp)
    void SpawnWorkerThread();
    static DWORD WorkerProc(Impl* pView);
    // True on the thread running the fetch: the worker's, or the caller's while SetRecords runs a
    // page itself (and its work-done callback).
    bool OnWorkerThread() const;
    // Whether the request (nTop, nCount) may run on the caller's thread (SetPagesOnCallerThread):
    // one that reads from a record in view or an end of the known key range, with few rows to
    // drop. With the worker idle.
    bool RunsOnCaller(int nTop, int nCount, int bRefreshOnTop) const;
    // Runs the accepted request on this thread, as the worker would, then marks the worker idle.
    void FetchOnCaller();
    // True when the caller may use the handles and shared texts now: on the worker thread, or the
    // worker became idle within 1000 ms (and the view is not stopping). Caller operations wait
    // through a CallerOperation (caller_operation.h).
    bool WaitForIdle();
    class CallerOperation;
    // Records whether the caller's last operation found the worker busy, and says so as the last
    // error when it did.
    void NoteBusy(bool bBusy);
    // The caller's current mode and its connection.
    DbTarget CallerTarget();
    // The read connection of a mode: the job history's, or the request history's for any other.
    DbConnection& ModeDb(unsigned int nMode) { return nMode == JOB_MODE ? m_jobDb : m_requestDb; }
    // A request for the page (nTop, nCount) with the caller's settings as they are now.
    FetchRequest CallerRequest(int nTop, int nCount, int bRefreshOnTop);
    static DbTarget TargetOf(const FetchRequest& request);

    // page fetch, shared by both histories (page_reader.cpp)
    // One page of the accepted request: the page in view and the geometry as values, the
    // geometry refreshed, the plan, the read, and its result applied; the notification pair into
    // nFirst, nLast ((1, 0): no page).
    void FetchPage(const FetchRequest& request, int& nFirst, int& nLast, int& bKeepRunning);
    // The keys of the page in view, for the history nMode.
    PageInView ViewNow(unsigned int nMode) const;
    // The step before planning: the arrived background count, the filter condition, and for a
    // reload or an empty page in view the count and key range (or the start of a background
    // count). Runs statements; writes no field of the view's geometry.
    GeometryRefresh RefreshGeometry(const FetchRequest& request, const PageInView& inView);
    // The one writer of the view's geometry.
    void StoreGeometry(const ListGeometry& geometry);
    // Reads every part of the plan; the sample is the jump sample to extend, bFindColumns asks
    // for the time-stamp columns again. Writes nothing of the view but the SQL text.
    PageResult ReadPage(const FetchRequest& request, const PagePlan& plan,
                        const ListGeometry& geometry, JumpSample sample, int bFindColumns);
    void ReadPart(const FetchRequest& request, const PagePlan& plan, const PageRead& part,
                  const ListGeometry& geometry, int& bColumnsPending, PageResult& result);
    // The one place a read's result reaches the view: records, geometry with the edges the read
    // met, jump sample, columns, statement count. bColumnsChanged: the request's. The result's
    // bOk.
    int ApplyPage(const ListGeometry& refreshed, int bColumnsChanged, PageResult result);

    // page plan (page_plan.cpp): a function of its arguments that runs no statement and reads
    // no field of the view.
    static PagePlan PlanPage(const FetchRequest& request, const GeometryRefresh& refreshed,
                             const PageInView& inView,
                             const histview::schema::HistoryTable& history);
    // One row of the result as a record (the appended request id as its key in the request mode);
    // null when a column could not be read.
    CRecord* ReadRow(SQLHSTMT hStmt, SQLSMALLINT nColumns, unsigned int nMode,
                     const CUIntArray& arrTimestampCols);
    // The next existing key from nFrom (included) in the reading direction, under the filter;
    // 0 when there is none or the lookup failed.
    int NextExistingKey(const FetchRequest& request, const CString& strWhere, int bAscending,
                        std::int64_t nFrom, std::int64_t& nKey, int& nStatements);
    // The lowest (bAscending) or highest key under the filter strWhere (" where ... and") and the
    // bound strBound (a condition on the key; empty: none), and the statement that finds it on any
    // connection; 0 when there is none or the statement failed.
    static CString EdgeKeyStatement(unsigned int nMode, const CString& strWhere, int bAscending,
                                    const CString& strBound = CString());
    int ReadEdgeKey(SQLHSTMT hStmt, unsigned int nMode, PageKey& key);
    int EdgeKey(const FetchRequest& request, const CString& strWhere, int bAscending, PageKey& key,
                const CString& strBound = CString());
    CString PageWhereText(int bBuilt) const;
    // The key of page index i (-1: the last record); nNumber -1 and empty texts when missing.
    PageKey KeyInView(unsigned int nMode, std::int64_t i) const;
    // The job or request form of a start: the near bound of a read and its order text.
    CString NearBound(unsigned int nMode, const PageRead& read, std::int64_t nNumber) const;
    static CString OrderText(unsigned int nMode, int bAscending);
    // Exact jumps: the key at every k-th position of the filtered list, read as far as the jumps
    // need it, again after the count or the filter changed.
    int JumpStart(const FetchRequest& request, const PagePlan& plan, int nTotal,
                  std::int64_t nPosition, JumpSample& sample, PageRead& read);
    int ExtendJumpSample(const FetchRequest& request, const PagePlan& plan, int nTotal,
                         std::int64_t nPosition, JumpSample& sample);
    int KeyAtOffset(const FetchRequest& request, const PagePlan& plan, const PageKey& from,
                    std::int64_t nOffset, PageKey& key);

    // following new records (follow.cpp)
    // select count(*) of the target's table under the filter clause and strCondition.
    int CountUnderFilter(const DbTarget& target, const CString& strCondition, int& nCount);

    // statements released after each read (connections.cpp)
    // A read's hold on the statement of one of the view's read connections: its end releases the
    // statement (ReleaseStatementOf), so that nothing the read left (the rest of a result, a read
    // lock or snapshot, a declared cursor and its transaction) stays in the database and in the
    // way of the program that writes the history. Moving it hands the release on.
    class HeldStatement {
      public:
        HeldStatement() = default;
        HeldStatement(Impl& view, DbConnection& db) : m_pView(&view), m_pDb(&db) {}
        ~HeldStatement() { Release(); }
        HeldStatement(HeldStatement&& other) noexcept
            : m_pView(other.m_pView), m_pDb(std::exchange(other.m_pDb, nullptr)) {}
        HeldStatement& operator=(HeldStatement&& other) noexcept {
            if (this != &other) {
                Release();
                m_pView = other.m_pView;
                m_pDb = std::exchange(other.m_pDb, nullptr);
            }
            return *this;
        }
        HeldStatement(const HeldStatement&) = delete;
        HeldStatement& operator=(const HeldStatement&) = delete;
        // Ends the hold now (nothing when it was ended or handed on).
        void Release() {
            if (DbConnection* pDb = std::exchange(m_pDb, nullptr))
                m_pView->ReleaseStatementOf(*pDb);
        }
        // Ends the hold without a release: the statement was released another way.
        void Forget() { m_pDb = nullptr; }
        DbConnection* Connection() const { return m_pDb; }

      private:
        Impl* m_pView = nullptr;
        DbConnection* m_pDb = nullptr;
    };
    // Releases the statement of db's link once a read on it is done (ReleaseSqlStatement); every
    // later use asks the link for the new one. Without a statement left, the link is connected
    // again at the next request.
    void ReleaseStatementOf(DbConnection& db);
    // Releases the statements of all three connections; with the worker idle.
    void ReleaseAllStatements();
    // On the worker: releases the statement that a notified page still holds (nothing when it
    // was released already), before an operation from the work-done callback and after it.
    void ReleaseNotifiedPage();

    // background counts (background_count.cpp)
    // A reload's count when it runs apart from the page: what to connect and what to run.
    struct CountJob {
        unsigned int nMode = JOB_MODE;
        DbSource source;
        CString strSql;
        CString strMinSql;  // the lowest key, read after the count on its connection
        int bWhere = 0;     // strSql has its where clause: the bound joins it
        // Requests: the records of the bound's second, read after the count (empty: none).
        CString strSecondSql;
        CString strBoundTime;
        std::uint64_t nGeneration = 0;
    };
    struct CountThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> pDone;
    };
    // On the worker, for a reload: counts in the background (1, with geometry's total set to a
    // bound the reader can work with until the count arrives, and the key range it knows), or 0
    // when the reload must count before its page. strWhere: the page's filter condition.
    int StartBackgroundCount(const FetchRequest& request, const CString& strWhere,
                             ListGeometry& geometry, int& bTopUnknown);
    void RunBackgroundCount(const CountJob& job);
    // On the worker once the page is notified: starts the count that the reload prepared, so its
    // connect does not compete with the page for the processor.
    // Inline: a page that is not a reload prepared no count and costs this test alone.
    void LaunchPendingCount() {
        if (m_pPendingCount)
            StartPendingCount();
    }
    void StartPendingCount();
    // After the reload's page: bounds the prepared count by the highest key the page found, so
    // that records arriving meanwhile are FollowNewRecords' to count, not the count's as well.
    void BoundPendingCount(const ListGeometry& geometry);
    // FollowNewRecords while the count runs: what it found beyond the bound, for GetCountedTotal.
    void NoteFollowed(const ListGeometry& geometry);
    // The arrived count with what FollowNewRecords found beyond its bound. m_mtxCount held.
    int CountedTotalLocked() const HISTVIEW_REQUIRES(m_mtxCount);
    // Before planning: the arrived count of the current reload becomes geometry's total.
    void TakeBackgroundCount(ListGeometry& geometry);
    // A reload counted before its page: the last exact total, for GetCountedTotal.
    void NoteExactTotal(int nTotal);
    // The first page of a reload found no record under the filter: the prepared count is not
    // needed (the page's result sets the total to 0).
    void EndCountWithoutRecords();
    // Any reload: a count still running for an older one is no longer wanted.
    std::uint64_t SupersedeCounts();
    // Destruction: cancel what may be cancelled, wait for every count thread.
    void StopBackgroundCounts();
    // The count statement of a mode, under the filter as last built; empty when the filter holds
    // a refused value.
    CString CountStatement(unsigned int nMode, int bUseFilter, int bRebuildFilter);
    // A count's text as sent to the driver: outside a declared cursor (totals.cpp).
    static CString UncursoredText(const CString& strSql);
    // The bounded count and the statistics behind GetTotalEstimate (total_estimate.cpp).
    int EstimateRecords(const DbTarget& target, int& nTotal, int& nKind);

    // summaries (summary.cpp)
    struct SummaryState;
    // Destruction: supersede the running summary and wait for every summary thread.
    void StopSummaries();
    // Made by the first RequestSummary (shared: the type is complete only in summary.cpp).
    std::shared_ptr<SummaryState> m_pSummary;

    // connections (connections.cpp)
    void ConnectDb();
    void DisconnectDb();
    // Connects db from db.source: decrypts the stored password (reading the key file again) just
    // for this connect and wipes the plain text and the key right after.
    void ConnectOne(DbConnection& db);
    // One connect attempt to db.source.strDsn, for ConnectOne.
    void ConnectOneSource(DbConnection& db);
    // Points db at the default data source after its entry failed or was missing: without the
    // entry's write source, keeping its read-only and delete_on_fallback settings. pszWhy non-null:
    // this is a fall-back (the entry in db.source failed, or the configuration could not be
    // used), remembered with the reason in db.
    void UseDefaultSource(DbConnection& db, const CString* pWhy = nullptr);
    // "SQLSTATE message" of the last ODBC diagnostic, for a fall-back's reason.
    CString LastConnectError() const;
    // Why a delete in the running mode would go to a fallen-back connection (its history's, or
    // in job mode the application report fields'), unless allowed; empty when it would not.
    CString FallbackRefusal();
    // Connects again, once, each connection that a failure showed lost (or whose reconnect failed
    // at the previous request), on the caller's thread while the worker is idle; the last error
    // says so.
    void ReconnectIfLost();
    // The driver attributes that ConnectOne adds for db's data source (empty: none, a plain
    // connect); strReport gets the driver options in force, one line each.
    CString DriverOptions(DbConnection& db, CString& strReport);
    // Puts a new connection into the literal rules that QuoteText assumes and notes its settings.
    void ApplyLiteralRules(DbConnection& db);
    // A text as the inside of an SQL string literal for the connection of the mode (job, or the
    // request history for any other): single quotes doubled, and backslashes too where that
    // engine reads them as escapes.
    CString QuoteText(const CString& strText, unsigned int nMode) const;

    // connection sharing (shared_connections.cpp)
    struct SharedConnection;
    struct SharedRegistry;
    // The slot of a read connection's shared connection (null in it: the view's own); null for a
    // connection that is never shared (write connections).
    std::shared_ptr<SharedConnection>* SharedSlot(const DbConnection& db);
    // Connects a read connection from db.source: joins (and, when it is not connected, connects)
    // the process's shared connection of that login when the view shares, else connects its own.
    // A shared connection's link is only used under a ConnectionLock.
    void ConnectRead(DbConnection& db);
    // Stops using db's shared connection (the last view to leave disconnects it); db is back on
    // its own link, not connected. Nothing for a connection of the view's own.
    void LeaveShared(DbConnection& db);
    // Held over one whole operation on the view's shared connections: locks every one of them in
    // one process-wide order, so that the view may use their links (DbConnection::pShared); on
    // unlock, marks a connection that the operation found lost for a reconnect by whichever of
    // its views comes next. Nested locks of the same view do nothing. The analysis cannot follow
    // a set of locks taken in a loop, so these two are not checked; every other use of what the
    // locks guard (SharedConnection::db) is.
    class ConnectionLock {
      public:
        explicit ConnectionLock(Impl& view) HISTVIEW_NO_THREAD_SAFETY_ANALYSIS;
        ~ConnectionLock() { Unlock(); }
        ConnectionLock(const ConnectionLock&) = delete;
        ConnectionLock& operator=(const ConnectionLock&) = delete;
        void Unlock() HISTVIEW_NO_THREAD_SAFETY_ANALYSIS;

      private:
        Impl& m_view;
        bool m_bLocked = true;
    };

    // connections on demand (connect_on_demand.cpp)
    // Connects a database whose connection was deferred at construction, by the construction's
    // rules: its entry, and the default data source if that fails. Nothing when it is not
    // deferred. Call it where the worker cannot be using the handles.
    void ConnectWhenNeeded(DbConnection& db);
    // The request database when the caller's mode needs it (caller's thread, worker idle).
    void ConnectModeDb();

    // write data sources (write_connections.cpp)
    // Where the deletes of one history go when its configuration entry names a write data source
    // (a primary behind the standby the pages read from). Connected on the first delete that needs
    // it; the password stays in its stored form until then.
    struct WriteSource {
        CString strDsn;  // empty: deletes use the history's read connection
        CString strUser;
        CString strStoredPassword;
        DbConnection db;
    };
    // The write source of a history database (null for one that has none: the reports).
    WriteSource* WriteSourceOf(const DbConnection& db);
    // Takes the entry's write data source for db, or clears it when the entry names none.
    void RememberWriteSource(const DbConnection& db, const ScPlugin& entry);
    void ForgetWriteSource(WriteSource& source);
    // The connection a delete of the running mode uses: the write connection when one is
    // configured or the read connection is shared (connecting it now if it is not yet), else the
    // read connection. Null when the write connection cannot be made; the last error tells why.
    DbConnection* DeleteTarget();
    // The connection the deletes of a read connection run on: its write data source's when one is
    // configured, a private one to the same data source when read is shared, else read itself.
    // Null when that connection cannot be made.
    DbConnection* DeleteConnection(DbConnection& read);

    // values (value_checks.cpp)
    // 1 when a text value may reach a statement: no NUL and at most MAX_TEXT_VALUE_LENGTH
    // characters; else 0 with the last error naming pszWhat, the rule and pszOutcome ("nothing
    // was run" and its kin).
    int AcceptText(const CString& strValue, const wchar_t* pszWhat,
                   const wchar_t* pszOutcome = L"nothing was run");
    // AcceptText for every text in force in a filter (an off criterion's lists never reach a
    // statement and are not looked at).
    int AcceptJobFilterValues(JobFilter& filter);
    int AcceptReqFilterValues(ReqFilter& filter);
    template <class Filter>
    int AcceptFilterValues(Filter& filter, const wchar_t* pszWhose);
    // 0 (with the last error set) when m_strFilterClause was last built from a filter holding a
    // value that was refused: the clause is then empty and must not stand for the filter.
    int FilterClauseUsable();

    // filter clause (filter_clause.cpp)
    // 0 when the filter holds a value that may not reach a statement (the clause is then empty and
    // the last error says why).
    int ConstructFilterClause();
    // The same for a fetch, from the request's own copy of the mode's filter.
    int ConstructFetchFilter(const FetchRequest& request);
    // The clause of the view's own filter of the job history (nMode JOB_MODE) or of the request
    // history (any other mode) into strClause.
    int ConstructModeFilter(CString& strClause, unsigned int nMode);
    int ConstructJobFilter(CString& strClause, JobFilter* pFilter);
    int ConstructReqFilter(CString& strClause, ReqFilter* pFilter);
    // nMode: the history whose connection the quoted names are for.
    void SetStringFilter(CString& strOut, CString strColumn, RWTValSlist<RWWString>* pList,
                         int bInclude, unsigned int nMode = JOB_MODE);
    void SetStringFilter(CString& strOut, CString strColumn, CString strValue, int bEqual,
                         unsigned int nMode = JOB_MODE);
    void SetUIntegerFilter(CString& strOut, CString strColumn, RWTValSlist<unsigned int>* pList,
                           int bInclude);
    void SetUIntegerFilter(CString& strOut, CString strColumn, unsigned int nValue,
                           int bUpperBound);
    void AppendListCriterion(CString& strClause, const wchar_t* pszColumn, FilterState eState,
                             RWTValSlist<RWWString>* pOnly, RWTValSlist<RWWString>* pHide,
                             unsigned int nMode = JOB_MODE);
    void SetTimeFilter(CString& strOut, CString strColumn, DWORD nTime, int bUpperBound);
    // "lower(col) like '%text%' escape '!'" with the text escaped and quoted for nMode's
    // connection.
    CString ContainsCondition(const wchar_t* pszColumn, const CString& strText,
                              unsigned int nMode) const;
    void AppendContainsCriterion(CString& strClause, const wchar_t* pszColumn, FilterState eState,
                                 const CString& strText, unsigned int nMode) const;
    // " and <key>" strictly beyond a record in list order (search.cpp).
    CString BeyondKey(unsigned int nMode, int bOlder, const CString& strKey,
                      const CString& strId) const;

    // job pages (job_pages.cpp): the key range of the job history into geometry (1 when both ends
    // were read), and the fields of a record in view (field 0 of a request row is its time key).
    int ReadJobKeyRange(const FetchRequest& request, ListGeometry& geometry);
    int GetRecordField(CString& strText, int i, int nCol);
    int GetRecordKey(CString& strText, int i);

    // request pages (request_pages.cpp): the same for the request history
    int ReadRequestKeyRange(const FetchRequest& request, ListGeometry& geometry);

    // details (details.cpp)
    // The first row of the result.
    int ReadFirstRow(const DbTarget& target, const CString& strSql, CStringArray& arrDetails);
    // The table of a chooser-form read; for the application report table the target becomes that
    // table's connection, for this one read.
    const wchar_t* ChooseDetailsTable(int nAppReportFields, DbTarget& target);
    // The report connection a chooser-form read will use, connected before the read takes its
    // connection locks.
    void ConnectReportsForDetails(int nAppReportFields);
    int RecordDetails(const DbTarget& target, int nIndex, CStringArray& arrDetails,
                      const CString& strColumns, const wchar_t* pszTable);
    int JobDetails(const DbTarget& target, int nJobNumber, CStringArray& arrDetails,
                   const CString& strColumns, const wchar_t* pszTable);

    // deletes (deletes.cpp)
    // Deletes the rows of the mode's table under each condition (one statement each, all in one
    // transaction when there are several), in job mode with the application report rows of the
    // same jobs. pUnfilteredRange: the conditions carry the filter clause, which names job history
    // columns, and this is the key range alone. Sets m_nLastDeleteCount.
    int ExecuteDelete(const std::vector<CString>& arrConditions, const CString* pUnfilteredRange);
    // The job-mode delete when the report table lives on another data source (see deletes.cpp).
    int DeleteJobsApart(const std::vector<CString>& arrConditions, const CString* pUnfilteredRange);
    // Runs the statements on one connection, in one transaction. Per statement: 1 its row count
    // adds to nCounted, 2 to m_nLastReportDeleteCount (report rows), 0 it is not counted, -1 it is
    // a query whose first column (job numbers) is appended to *pCollected. 1 when all succeeded
    // (and were committed); 0 after a rollback.
    int RunDeleteStatements(const DbConnection& db,
                            const std::vector<std::pair<CString, int>>& arrStatements,
                            long long& nCounted, std::vector<int>* pCollected = nullptr);
    int RunDeleteStatementsOnce(const DbConnection& db,
                                const std::vector<std::pair<CString, int>>& arrStatements,
                                long long& nCounted, std::vector<int>* pCollected);
    // 1 when the running mode's tables sit on a data source other than the report table's.
    int ReportsApart();
    // 1 (with the last error set) when a delete must not run: read-only view or data source, or
    // a history (or, for jobs, report) connection that fell back to the default data source.
    int DeleteRefused();
    // Appends " and <filter clause>" when the clause is not empty, after rebuilding it when it was
    // last built for a mode other than the running one (or for one not known); 1 when appended.
    int AppendRangeFilter(CString& strCondition);
    // Builds " where <span> and <filter clause>" for the requests between two records (the
    // worker idle); 0 when the mode is not the request mode or a time text is not one.
    int RequestSpanCondition(const CString& strTimeA, const CString& strIdA,
                             const CString& strTimeB, const CString& strIdB, CString& strCondition);

    // retention (retention.cpp)
    struct PrunePlan;
    // The rule's segments (one, or one per application for a per-application count) with the
    // filter clause, read with the handles given; 0 when the rule cannot be planned.
    int ResolvePrune(const PruneRule& rule, SQLHENV hEnv, SQLHDBC hDbc, SQLHSTMT hStmt,
                     PrunePlan& plan);
    // One batch of one segment: reads its rows, archives them, deletes them; nRead 0 at the end.
    int RunPruneBatch(const PrunePlan& plan, std::size_t nSegment, const DbConnection& db,
                      int nRows, CString& strAfter, PruneSink* pSink, int bArchive,
                      PruneBatch& batch, int& nRead);
    // PostgreSQL: detaches and drops the partitions of the history that the plan removes whole
    // (see retention.cpp); nothing on other engines or an unpartitioned history.
    int DropWholePartitions(const PrunePlan& plan, SQLHENV hEnv, SQLHDBC hDbc, SQLHSTMT hStmt);

    // totals (totals.cpp)
    int GetMinRecordKey(CString& strKey, CString& strOdbcKey, int bUseFilter, int bRebuildFilter);
    int GetMaxRecordKey(CString& strKey, CString& strOdbcKey, int bUseFilter, int bRebuildFilter);
    // 0 when the filter holds a refused value (the statement must not run).
    int AppendFilterStep(CString& strSql, int bUseFilter, int bRebuildFilter);
    // The count and the key aggregates on a given target; the page fetch calls them with its
    // request's, the public forms with the caller's, both under m_strFilterClause.
    int CountRecords(const DbTarget& target, int bUseFilter, int bRebuildFilter);  // -1: failed
    int ExecuteKeyAggregate(const DbTarget& target, const wchar_t* pszFunction, int bUseFilter,
                            int bRebuildFilter);
    int NumberKey(const DbTarget& target, const wchar_t* pszFunction, int bUseFilter,
                  int bRebuildFilter);
    int TextKey(const DbTarget& target, const wchar_t* pszFunction, CString& strKey,
                CString* pOdbcKey, int bUseFilter, int bRebuildFilter);

    CEvent m_hStartWorkEvent{FALSE, FALSE};
    CEvent m_hWorkIdleEvent{TRUE, TRUE};
    CEvent m_hStopEvent{TRUE, FALSE};
    CEvent m_hExitedEvent{TRUE, FALSE};
    unsigned int m_nMode;
    std::atomic<int> m_nTopIndex;
    // The list's geometry between fetches: the worker's during a fetch, the caller's while the
    // worker is idle; written whole, by StoreGeometry alone.
    ListGeometry m_geometry;
    CString m_strFilterClause;
    // The mode m_strFilterClause was last built for; 0 when not known.
    unsigned int m_nFilterClauseMode = 0;
    // 1 when the last build of m_strFilterClause refused a value of its filter.
    int m_bFilterClauseRefused = 0;
    JobFilter* m_pJobFilter;
    ReqFilter* m_pReqFilter;
    CString m_strColFilter;
    CUIntArray m_arrTimestampCols;
    int m_bColumnsChanged;
    CWorkerThread m_hWorkerThread;
    DWORD m_dwWorkerThreadId;
    int m_nRequestedTop;
    CString m_strSql;
    DbConnection m_jobDb;
    DbConnection m_requestDb;
    DbConnection m_appReportDb;
    CUIntArray m_arrUIntSelection;
    CStringArray m_arrStringSelection;
    int m_nSelectionState;
    CMsgCodeTranslator* m_pMsgCodeTranslator;
    WriteSource m_jobWrite;
    WriteSource m_requestWrite;
    // Never configured: the private connection for the application report deletes of a view
    // whose report connection is shared.
    WriteSource m_reportWrite;
    // Connection sharing: fixed at construction; the shared connections in use (null: own ones);
    // the nesting of ConnectionLocks on the thread running the view's operation, and the shared
    // connections the outermost one holds.
    int m_bShared = 0;
    std::shared_ptr<SharedConnection> m_pSharedJob;
    std::shared_ptr<SharedConnection> m_pSharedRequest;
    std::shared_ptr<SharedConnection> m_pSharedReport;
    int m_nLockDepth = 0;
    std::vector<std::shared_ptr<SharedConnection>> m_arrLocked;
    // The connection a running fetch reads on, for the destructor's cancel; null outside a fetch.
    DbConnection* m_pFetchDb HISTVIEW_GUARDED_BY(m_mtxStatementRelease) = nullptr;
    // The statement that still holds the page just notified, from the notification to the
    // release that follows it (empty: none).
    HeldStatement m_notifiedPage HISTVIEW_GUARDED_BY(m_mtxStatementRelease);
    long long m_nPruneRows = 0;
    long long m_nPruneReportRows = 0;
    int m_nPruneBatches = 0;
    int m_nPrunePartitions = 0;
    long long m_nLastDeleteCount = 0;
    long long m_nLastReportDeleteCount = 0;
    int m_bReadOnly = 0;
    int m_bDeleteOnFallback = 0;
    // The last operation that waits for the worker found it busy and ran nothing. Atomic: the
    // work-done callback may run such operations on the worker.
    std::atomic<int> m_bBusyResult{0};

    // The accepted request: written by SetRecords while the worker is idle, read by the fetch.
    std::shared_ptr<const FetchRequest> m_pRequest;
    // The newest submit time FollowNewRecords has counted the requests of, and their number.
    CString m_strFollowSecond;
    int m_nFollowSecondCount = 0;
    // Lock order of the view: a shared connection's lock (SharedConnection::mtx, several in the
    // order of their addresses), then m_mtxStatementRelease, then the error record's lock
    // (CAbstraction::m_mtxError, innermost). m_mtxCount is taken alone, never with another of
    // them, and the registry of shared connections' lock is never held with a connection's.
    //
    // Held while a statement is released, by the destructor while it cancels one, and while the
    // view joins or leaves a shared connection's link, so that the destructor's cancel never meets
    // a statement being freed. Guards m_pFetchDb and m_notifiedPage.
    CMutex m_mtxStatementRelease;
    int m_bExactJumps = 0;
    int m_bCountInBackground = 0;
    int m_bPagesOnCaller = 0;
    // The caller's thread while it runs a fetch itself (0 otherwise). Atomic: a total-done
    // callback on a count's thread may ask OnWorkerThread meanwhile.
    std::atomic<DWORD> m_dwCallerFetchThreadId{0};
    PFNWORKDONE m_pfnTotalDone = nullptr;
    void* m_pTotalDoneParam = nullptr;
    // Guards the background counts' state below: which reload's count is wanted, what it found,
    // and the statement of the one running (for a cancel).
    mutable CMutex m_mtxCount;
    std::uint64_t m_nCountGeneration HISTVIEW_GUARDED_BY(m_mtxCount) = 0;
    // The reload m_nCounted belongs to.
    std::uint64_t m_nCountedGeneration HISTVIEW_GUARDED_BY(m_mtxCount) = 0;
    int m_nCounted HISTVIEW_GUARDED_BY(m_mtxCount) = -1;
    // Requests: the records of the bound's second read after m_nCounted, and that second.
    int m_nCountedSecond HISTVIEW_GUARDED_BY(m_mtxCount) = 0;
    CString m_strCountedBound HISTVIEW_GUARDED_BY(m_mtxCount);
    // ListGeometry's nFollowed and nBoundSecond of the count running, as FollowNewRecords left
    // them: the count's total is complete with them.
    int m_nFollowed HISTVIEW_GUARDED_BY(m_mtxCount) = 0;
    int m_nBoundSecond HISTVIEW_GUARDED_BY(m_mtxCount) = -1;
    // The lowest key read with m_nCounted (nNumber -1: none).
    PageKey m_countedMin HISTVIEW_GUARDED_BY(m_mtxCount);
    // The history m_nCounted counted.
    unsigned int m_nCountedMode HISTVIEW_GUARDED_BY(m_mtxCount) = JOB_MODE;
    int m_nLastExactTotal HISTVIEW_GUARDED_BY(m_mtxCount) = -1;
    // The worker has made m_nCounted its total.
    int m_bCountTaken HISTVIEW_GUARDED_BY(m_mtxCount) = 1;
    int m_bCountPending HISTVIEW_GUARDED_BY(m_mtxCount) = 0;
    // The last reload's count ended without a total.
    int m_bCountFailed HISTVIEW_GUARDED_BY(m_mtxCount) = 0;
    CString m_strCountErrorState HISTVIEW_GUARDED_BY(m_mtxCount);
    CString m_strCountErrorMessage HISTVIEW_GUARDED_BY(m_mtxCount);
    // The running count's own connection, for a cancel of its statement.
    const DbConnection* m_pCountDb HISTVIEW_GUARDED_BY(m_mtxCount) = nullptr;
    int m_bCountCancelSafe HISTVIEW_GUARDED_BY(m_mtxCount) = 0;
    std::vector<CountThread> m_arrCountThreads;
    std::shared_ptr<CountJob> m_pPendingCount;  // prepared by a reload; the worker's
    // Owned by the worker during a fetch: the mode of the last fetch, a change of the column list
    // that no fetch has consumed yet, and the sample of the exact jumps with what it was read for.
    unsigned int m_nFetchMode = JOB_MODE;
    int m_bColumnsPending = 1;
    int m_nReadStatements = 0;  // statements the reader ran for the last page
    JumpSample m_jumpSample;
};
