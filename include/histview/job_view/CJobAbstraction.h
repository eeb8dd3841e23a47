// The history view: pages of the job or request history, filtered, newest first, fetched on a
// worker thread by key windows; and the record operations around the page in view.
//
// Threads. Construct, destroy and call every public operation on one thread, the caller's. A page
// request (SetRecords) is served on the view's worker thread, which then posts WM_WORK_DONE to the
// notification window and calls the work-done callback (on the worker thread). Read the page only
// after that notification. The worker fetches with a copy of the mode, the handles, the column
// list and the filter taken when the request was accepted, so SetMode, SetColFilter and filter
// edits may come at any time. The record operations, totals and GetSql wait up to 1000 ms for a
// running fetch to end and fail with their failure value if it does not; called from the
// work-done callback they run at once.
//
// Results follow one convention: 1 success, 0 failure; counts 0 on failure; the number forms of
// key queries -1. Nothing is thrown or logged.
#pragma once

#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "histview/filters/JobFilter.h"
#include "histview/filters/ReqFilter.h"
#include "histview/job_view/DbConnection.h"
#include "histview/outside/CMsgCodeTranslator.h"
#include "histview/platform/events.h"
#include "histview/view_base/CAbstraction.h"

class ScPlugin;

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
    unsigned int GetMode() const { return m_nMode; }
    // Requests the nCount records from position nTop (0 = highest key). 1 when accepted (the
    // worker will notify once) or when the same page is loaded (notifies (0, 0) at once);
    // 0 when refused: bad arguments, stopping, or the previous fetch still running after 1000 ms.
    int SetRecords(int nTop, int nCount, int bForce, int bRefreshOnTop);
    // Runs one fetch for the accepted request; the worker calls it. 0 when the fetch saw the stop.
    int GetDataFromDb();
    // Deletes the records in view; nothing else changes.
    void ResetRecords();
    // The filters, owned by the view: edit them in place, never delete them.
    JobFilter* GetJobFilter() { return m_pJobFilter; }
    ReqFilter* GetReqFilter() { return m_pReqFilter; }

    // --- Positions ---
    // The page index of a position, or -1 when it is not in view.
    int ConvertIndexToViewIndex(int nIndex) override;
    // The position of the first record in view; -1 before the first fetch.
    int GetCurrentTopIndex() const { return m_nTopIndex.load(); }

    // --- Statement text ---
    // Copies the text of the last statement built into strSql.
    void GetSql(CString& strSql);
    // The column list of the page queries (SQL text, first column the key); null or empty: all.
    void SetColFilter(const wchar_t* pszColumns);

    // --- Selection (caller's thread) ---
    // Stores the state (0: the listed keys are selected; other: all but them) and empties the
    // current mode's list.
    void SetSelectionState(int nState);
    int GetSelectionState() const { return m_nSelectionState; }
    // Appends the key; returns its index.
    int AddSelectionItem(unsigned int nJobNumber);
    int AddSelectionItem(CString strRequestId);
    // Removes the first equal entry, or all of them when bAll; 1 if any was removed.
    int RemoveSelectionItem(unsigned int nJobNumber, int bAll);
    int RemoveSelectionItem(CString strRequestId, int bAll);
    void RemoveAllUIntSelection();
    void RemoveAllCStringSelection();
    int GetUIntSelectionTotal() const { return m_arrUIntSelection.GetSize(); }
    int GetCStringSelectionTotal() const { return m_arrStringSelection.GetSize(); }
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
    // The number of history records (rows of the mode's table) that the last delete operation
    // removed, as the driver counted its statements: 0 when it matched none, or when it failed and
    // nothing stayed deleted. Report rows are not counted.
    long long GetLastDeleteCount() const { return m_nLastDeleteCount; }
    // bReadOnly nonzero: every delete fails at once (result 0, GetLastError says why) without
    // touching a database, as it does on a data source the configuration marks read_only.
    void SetReadOnly(int bReadOnly) { m_bReadOnly = bReadOnly; }
    // 1 when a delete in the current mode would be refused as read-only.
    int IsReadOnly() const;
    // The data source name of the current mode's history connection.
    CString GetDataSourceName() const;

    // --- Totals and key ranges of the current mode (caller's thread) ---
    int GetTotalRecords(int bUseFilter, int bRebuildFilter);
    int GetMinRecordKey(int bUseFilter, int bRebuildFilter);  // -1 in request mode or on failure
    int GetMaxRecordKey(int bUseFilter, int bRebuildFilter);
    int GetMinRecordKey(CString& strKey, int bUseFilter, int bRebuildFilter);
    int GetMaxRecordKey(CString& strKey, int bUseFilter, int bRebuildFilter);
    // The number of records and the lowest and highest key that the page queries last counted and
    // read (on a reload or a recount), under the filter of the fetch that read them: what
    // GetTotalRecords(1, 0) and the text forms would answer right after that fetch, without running
    // the statements again. Keys as text: job numbers in decimal, submit times as ODBC time text;
    // both empty when the count was 0. 1 on success; 0 when a fetch was still running after
    // 1000 ms.
    int GetLastTotals(int& nTotal, CString& strMinKey, CString& strMaxKey);

    // The last ODBC diagnostic of this view (SQLSTATE and message), for a viewer's error text.
    void GetLastError(CString& strState, CString& strMessage) const {
        GetLastOdbcError(strState, strMessage);
    }

  private:
    friend struct CJobAbstractionProbe;  // white-box access for the tests

    // What a fetch reads, copied from the caller's fields when SetRecords accepts a request.
    struct FetchContext {
        unsigned int nMode = JOB_MODE;
        SQLHENV hEnv = nullptr;
        SQLHDBC hDbc = nullptr;
        SQLHSTMT hStmt = nullptr;
        int bCancelSafe = 0;
        CString strColFilter;
        int bColumnsChanged = 1;
        JobFilter jobFilter;
        ReqFilter reqFilter;
    };

    // lifecycle and worker (lifecycle.cpp)
    void SpawnWorkerThread();
    static DWORD WorkerProc(CJobAbstraction* pView);
    bool OnWorkerThread() const;
    // True when the caller may use the handles and shared texts now: on the worker thread, or the
    // worker became idle within 1000 ms (and the view is not stopping).
    bool WaitForIdle();
    // The mode, handles, filters and column list of the running thread: the fetch copies on the
    // worker thread, the caller's fields otherwise.
    unsigned int& CurMode();
    SQLHENV& CurEnv();
    SQLHDBC& CurDbc();
    SQLHSTMT& CurStmt();
    JobFilter* CurJobFilter();
    ReqFilter* CurReqFilter();
    const CString& CurColFilter();
    int& CurColumnsChanged();

    // connections (connections.cpp)
    void ConnectDb();
    void DisconnectDb();
    // Connects db from db.source: decrypts the stored password (reading the key file again) just
    // for this connect and wipes the plain text and the key right after.
    void ConnectOne(DbConnection& db);
    // Puts a new connection into the literal rules that QuoteText assumes and notes its settings.
    void ApplyLiteralRules(DbConnection& db);
    // The connection behind the running thread's current handles, or null.
    const DbConnection* CurDb();
    // A text as the inside of an SQL string literal for the current connection: single quotes
    // doubled, and backslashes too where that engine reads them as escapes.
    CString QuoteText(const CString& strText);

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
    // The handles a delete of the running mode uses: the write connection when one is configured
    // (connecting it now if it is not yet), else the current ones. 0 when the write connection
    // cannot be made; the last error tells why.
    int DeleteHandles(SQLHENV& hEnv, SQLHDBC& hDbc, SQLHSTMT& hStmt);

    // filter clause (filter_clause.cpp)
    int ConstructFilterClause();
    int ConstructJobFilter(CString& strClause, JobFilter* pFilter);
    int ConstructReqFilter(CString& strClause, ReqFilter* pFilter);
    void SetStringFilter(CString& strOut, CString strColumn, RWTValSlist<RWWString>* pList,
                         int bInclude);
    void SetStringFilter(CString& strOut, CString strColumn, CString strValue, int bEqual);
    void SetUIntegerFilter(CString& strOut, CString strColumn, RWTValSlist<unsigned int>* pList,
                           int bInclude);
    void SetUIntegerFilter(CString& strOut, CString strColumn, unsigned int nValue,
                           int bUpperBound);
    void AppendListCriterion(CString& strClause, const wchar_t* pszColumn, FilterState eState,
                             RWTValSlist<RWWString>* pOnly, RWTValSlist<RWWString>* pHide);
    void SetTimeFilter(CString& strOut, CString strColumn, DWORD nTime, int bUpperBound);

    // job pages (job_pages.cpp)
    int GetWhereClause(int nTop, int nCount, CString& strWhere, CString& strOrder, int& bAscending,
                       int& nFirst, int& nLast, int& nMinKey, int& nMaxKey, int& nStartKey);
    int FillRecordList(const CString& strWhere, const CString& strOrder, int bAscending,
                       int nMinKey, int nMaxKey, int nStartKey, int& bKeepRunning);
    void StartWithoutPageInView(std::int64_t nTop, std::int64_t nAfterPage, std::int64_t nTotal,
                                int& nStartKey, int& bAscending);
    CString PageWhereText(int bBuilt) const;
    int GetJobNum(int i);
    int GetFirstJobNum();
    int GetLastJobNum();
    int GetRecordField(CString& strText, int i, int nCol);
    int GetFirstRecordField(CString& strText, int nCol);
    int GetLastRecordField(CString& strText, int nCol);
    int GetRecordKey(CString& strText, int i);
    int GetFirstKey(CString& strText);
    int GetLastKey(CString& strText);

    // request pages (request_pages.cpp)
    int GetReqWhereClause(int nTop, int nCount, CString& strWhere, CString& strOrder,
                          int& bAscending, int& nFirst, int& nLast, int& nSkip, CString& strMinTime,
                          CString& strMaxTime, CString& strStartTime, int& bInclusive);
    void StartWithoutPageInView(std::int64_t nTop, std::int64_t nAfterPage, std::int64_t nTotal,
                                CString& strStartTime, int& bAscending, int& nSkip);
    int FillReqRecordList(const CString& strWhere, const CString& strOrder, int nSkip,
                          int bAscending, const CString& strStartTime, int bInclusive,
                          int& bKeepRunning);

    // selection (selection.cpp)
    int GetSelectedItem(int nIndex, unsigned int& nJobNumber);
    int GetSelectedItem(int nIndex, CString& strRequestId);

    // details (details.cpp)
    int ReadDetails(const CString& strSql, CStringArray& arrDetails);
    // The table of a chooser-form read; for the application report table it also points the
    // current handles at that table's connection (RestoreModeHandles gives them back).
    const wchar_t* ChooseDetailsTable(int nAppReportFields);
    // Points the running thread's current handles at the connection of its mode again.
    void RestoreModeHandles();

    // deletes (deletes.cpp)
    // Deletes the rows of the mode's table under each condition (one statement each, all in one
    // transaction when there are several), in job mode with the application report rows of the
    // same jobs. pUnfilteredRange: the conditions carry the filter clause, which names job history
    // columns, and this is the key range alone. Sets m_nLastDeleteCount.
    int ExecuteDelete(const std::vector<CString>& arrConditions, const CString* pUnfilteredRange);
    // The job-mode delete when the report table lives on another data source (see deletes.cpp).
    int DeleteJobsApart(const std::vector<CString>& arrConditions, const CString* pUnfilteredRange);
    // Runs the statements on one connection, in one transaction when there is more than one or
    // pCollected is given. Per statement: 1 its row count adds to nCounted, 0 it is not counted,
    // -1 it is a query whose first column (job numbers) is appended to *pCollected. 1 when all
    // succeeded (and were committed); 0 after a rollback.
    int RunDeleteStatements(SQLHENV hEnv, SQLHDBC hDbc, SQLHSTMT hStmt,
                            const std::vector<std::pair<CString, int>>& arrStatements,
                            long long& nCounted, std::vector<int>* pCollected = nullptr);
    // 1 when the running mode's tables sit on a data source other than the report table's.
    int ReportsApart();
    // 1 (with the last error set) when a delete must not run: read-only view or data source.
    int DeleteRefused();
    // Appends " and <filter clause>" when the clause is not empty, after rebuilding it when it was
    // last built for a mode other than the running one (or for one not known); 1 when appended.
    int AppendRangeFilter(CString& strCondition);

    // totals (totals.cpp)
    int GetMinRecordKey(CString& strKey, CString& strOdbcKey, int bUseFilter, int bRebuildFilter);
    int GetMaxRecordKey(CString& strKey, CString& strOdbcKey, int bUseFilter, int bRebuildFilter);
    void AppendFilterStep(CString& strSql, int bUseFilter, int bRebuildFilter);
    int ExecuteKeyAggregate(unsigned int nMode, const wchar_t* pszFunction, int bUseFilter,
                            int bRebuildFilter);
    int NumberKey(const wchar_t* pszFunction, int bUseFilter, int bRebuildFilter);
    int TextKey(const wchar_t* pszFunction, CString& strKey, CString* pOdbcKey, int bUseFilter,
                int bRebuildFilter);

    CEvent m_hStartWorkEvent{FALSE, FALSE};
    CEvent m_hWorkIdleEvent{TRUE, TRUE};
    CEvent m_hStopEvent{TRUE, FALSE};
    CEvent m_hExitedEvent{TRUE, FALSE};
    unsigned int m_nMode;
    std::atomic<int> m_nTopIndex;
    int m_nTotalRecords;
    int m_nMinJobNum;
    int m_nMaxJobNum;
    CString m_strMinSubmitTime;
    CString m_strMaxSubmitTime;
    int m_bRefreshOnTop;
    CString m_strFilterClause;
    // The mode m_strFilterClause was last built for; 0 when not known.
    unsigned int m_nFilterClauseMode = 0;
    JobFilter* m_pJobFilter;
    ReqFilter* m_pReqFilter;
    CString m_strColFilter;
    CUIntArray m_arrTimestampCols;
    int m_bColumnsChanged;
    CWorkerThread m_hWorkerThread;
    DWORD m_dwWorkerThreadId;
    int m_nRequestedTop;
    int m_nRequestedCount;
    CString m_strSql;
    SQLHENV m_hEnv;
    SQLHDBC m_hDbc;
    SQLHSTMT m_hStmt;
    DbConnection m_jobDb;
    DbConnection m_requestDb;
    DbConnection m_appReportDb;
    CUIntArray m_arrUIntSelection;
    CStringArray m_arrStringSelection;
    int m_nSelectionState;
    CMsgCodeTranslator* m_pMsgCodeTranslator;
    WriteSource m_jobWrite;
    WriteSource m_requestWrite;
    long long m_nLastDeleteCount = 0;
    int m_bReadOnly = 0;

    FetchContext m_fetch;
};
