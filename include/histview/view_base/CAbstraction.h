// The abstract record view: the page of records in view, the work-done notification, the ODBC
// access operations and the time conversions.
//
// Threads: the record list belongs to the worker thread while a fetch runs and to the caller's
// thread after the work-done notification; GetNumOfRecordsInView may be read at any time. The ODBC
// operations have no lock: two threads must not use one statement handle at the same time. Every
// SQL* call of the library is made here.
#pragma once

#include <sqltypes.h>

#include <functional>
#include <string>
#include <vector>

#include "histview/platform/collections.h"
#include "histview/platform/mutex.h"
#include "histview/platform/strings.h"
#include "histview/platform/window.h"
#include "histview/view_base/CRecord.h"

// Posted when a fetch ends: wParam = nFirst in the low and nLast in the high 16 bits, lParam = 0.
constexpr UINT WM_WORK_DONE = WM_USER + 200;

// A work-done or delete-done callback: called with the parameter given with it.
typedef void (*PFNWORKDONE)(void* pParam);

class HISTVIEW_API CAbstraction {
  public:
    CAbstraction();
    CAbstraction(const CAbstraction&) = delete;
    CAbstraction& operator=(const CAbstraction&) = delete;
    virtual ~CAbstraction();  // deletes every record still in view

    // Maps a row of the viewer's whole list to an index in the page in view, or a negative value
    // when that row is not loaded.
    virtual int ConvertIndexToViewIndex(int nIndex) = 0;

    // --- Notification targets (caller's thread, before requesting pages) ---
    void SetHwndNotify(HWND hWnd) { m_hWndNotify = hWnd; }
    void SetFuncWorkDone(PFNWORKDONE pfn, void* pParam) {
        m_pfnWorkDone = pfn;
        m_pWorkDoneParam = pParam;
    }
    // Stored only; no operation calls it.
    void SetFuncDeleteDone(PFNWORKDONE pfn, void* pParam) {
        m_pfnDeleteDone = pfn;
        m_pDeleteDoneParam = pParam;
    }

    // Posts WM_WORK_DONE with (a, b) to the window, if any, then calls the work-done callback, if
    // any. Returns what the post returned (0 without a window or when the post failed).
    int NotifyWorkDone(int a, int b);

    // --- The page in view (caller's thread, after the work-done notification) ---
    int GetNumOfRecordsInView() const { return m_recordList.GetCount(); }  // any thread
    // bRestart nonzero starts at the first record. Returns the next record, or null at the end.
    // Records stay owned by the view and valid until the next page reload.
    CRecord* GetNextRecord(int bRestart);
    // The record at row nIndex of the viewer's list (via ConvertIndexToViewIndex), or null.
    CRecord* GetRecord(int nIndex);

    // --- ODBC access operations: 1 on success, 0 on failure, unless noted ---
    // Allocates an ODBC 3 environment; returns the ODBC return code.
    static SQLRETURN AllocODBCEnv(SQLHENV& hEnv);
    // Connects to a data source and allocates one statement. After a failure the handles allocated
    // before the failing step stay in the variables (DisconnectODBC releases them).
    int ConnectODBC(SQLHENV& hEnv, SQLHDBC& hDbc, SQLHSTMT& hStmt, const RWWString& strDsn,
                    const RWWString& strUser, const RWWString& strPassword);
    // Releases whatever is allocated and nulls the variables; 0 if a release call failed.
    int DisconnectODBC(SQLHENV& hEnv, SQLHDBC& hDbc, SQLHSTMT& hStmt);
    // Closes the statement's previous cursor and executes the text. A statement that the driver
    // answers with SQL_NO_DATA (a searched delete that matched nothing) counts as success.
    int ExecuteSql(SQLHENV hEnv, SQLHDBC hDbc, SQLHSTMT hStmt, const RWWString& strSql);
    int GetSqlColCount(SQLHSTMT hStmt, SQLSMALLINT& nCount);
    // Fetches the next row; 0 also when there is none.
    int GetSqlRecord(SQLHSTMT hStmt);
    // As GetSqlRecord; bEnd becomes 1 when 0 means the end of the result rather than a failure.
    int GetSqlRecord(SQLHSTMT hStmt, int& bEnd);
    // Lists (from 1, ascending) the result columns of a timestamp type. 0 when the last description
    // failed or nothing was described.
    int GetSqlTimestampCol(SQLHSTMT hStmt, SQLSMALLINT nCount, CUIntArray& arrColumns);
    // Reads one column of the current row: text columns as at most 255 bytes of the locale's
    // encoding, widened; time columns as display text plus ODBC time text. NULL gives empty texts.
    int GetSqlColData(SQLHSTMT hStmt, SQLUSMALLINT nColumn, CString& strText, CString& strOdbcText,
                      int bTimestamp);
    // Reads a one-column, one-row result as an integer. A NULL value leaves nValue unchanged.
    int GetSqlResult(SQLHSTMT hStmt, int& nValue);
    // Reads a one-column, one-row result as text (see GetSqlColData).
    int GetSqlResult(SQLHSTMT hStmt, CString& strText, CString& strOdbcText, int bTimestamp);

    // --- Additions of this library to the access layer ---
    // Asks the driver to cancel what the statement is running; safe from another thread only for
    // drivers where IsCancelSafe says so. 1 when the driver accepted the request.
    static int CancelSql(SQLHSTMT hStmt);
    // Whether SQLCancel on this connection's statements may be called from another thread while a
    // statement runs (psqlODBC: yes; the SQLite3 driver: no).
    static int IsCancelSafe(SQLHDBC hDbc);
    // A key of a data source's section in odbc.ini (as the driver manager finds it: the user file,
    // then the system file), or of a driver's section in odbcinst.ini. 1 when the key is there
    // with a value, 0 (strValue empty) when it is not or is empty. Any thread.
    static int GetDataSourceSetting(const CString& strDsn, const wchar_t* pszKey,
                                    CString& strValue);
    static int GetDriverSetting(const CString& strDriver, const wchar_t* pszKey, CString& strValue);
    // As ConnectODBC, through SQLDriverConnectW: the data source, the user and the password (each
    // left out when empty, each braced when it holds connection-string characters) followed by
    // strOptions, driver attributes "Key=value;..." that take the place of the data source's. The
    // password never appears in the last error.
    int ConnectODBCWithOptions(SQLHENV& hEnv, SQLHDBC& hDbc, SQLHSTMT& hStmt,
                               const RWWString& strDsn, const RWWString& strUser,
                               const RWWString& strPassword, const RWWString& strOptions);
    // The database product and its version as the driver names them (SQL_DBMS_NAME, e.g.
    // "PostgreSQL", "MariaDB", "SQLite"); 0 with both texts empty when the driver does not answer.
    int GetDbmsName(SQLHDBC hDbc, CString& strName, CString& strVersion);
    // The driver's library name and version (SQL_DRIVER_NAME, e.g. "psqlodbcw.so"); 0 with both
    // texts empty when the driver does not answer.
    int GetDriverName(SQLHDBC hDbc, CString& strName, CString& strVersion);
    // Limits the rows the driver produces for the next statements on hStmt (0: no limit).
    int SetSqlMaxRows(SQLHSTMT hStmt, SQLULEN nMaxRows);
    // Ends everything the last statement on hStmt holds in the database: its result, the read
    // lock or declared cursor behind it, and, when auto-commit is off, the open transaction. Frees
    // the statement and allocates a new one into hStmt (null when that fails), so every copy of
    // the old handle is stale afterwards. 0 when a step failed or a handle is null.
    int ReleaseSqlStatement(SQLHDBC hDbc, SQLHSTMT& hStmt);
    // Switches auto-commit of the connection on or off.
    int SetAutoCommit(SQLHDBC hDbc, int bOn);
    // Commits (bCommit nonzero) or rolls back the connection's open transaction.
    int EndTransaction(SQLHDBC hDbc, int bCommit);
    // The SQLSTATE and message of the last failed ODBC call of this object, empty when none failed
    // since construction. Passwords never appear in them. Any thread: each thread has its own
    // record (see ErrorScope); on the caller's thread it also holds the failures of the fetches
    // whose work-done notification has come.
    void GetLastOdbcError(CString& strState, CString& strMessage) const;
    // How many failures this object has recorded as the calling thread's last error since
    // construction: every failed ODBC call, and every failure the library reports without one. An
    // operation that answers "nothing" (0, no row) and leaves the count as it was found nothing;
    // one that raised it failed. Any thread, as GetLastOdbcError.
    unsigned long long GetErrorCount() const;
    // 1 when an ODBC call on this connection or statement handle failed because the connection is
    // gone (link failure, session ended by the server) since the last call for them; the mark is
    // taken away. Any thread.
    int TakeConnectionLost(SQLHDBC hDbc, SQLHSTMT hStmt);
    // As GetSqlColData; bNull becomes 1 when the value is NULL and 0 otherwise, which the texts
    // alone cannot tell from an empty text.
    int GetSqlColData(SQLHSTMT hStmt, SQLUSMALLINT nColumn, CString& strText, CString& strOdbcText,
                      int bTimestamp, int& bNull);
    // Reads one text column of the current row whole, however long, by SQLGetData in parts
    // joined before they are widened (so a character split between two parts comes out whole),
    // in the encoding GetSqlColData reads (the locale's; the SQLite3 driver's UTF-8 in a UTF-8
    // locale). For values that must not be cut, such as an archive's copy of a row; the
    // 255-byte GetSqlColData stays the read of the pages. Not for a time column, nor for a
    // column bound by BindTextColumns; the columns of a row are read in ascending order, each
    // once. bNull becomes 1 when the value is NULL (strText empty), 0 otherwise. 0 when a read
    // failed (strText empty).
    int GetSqlColWholeText(SQLHSTMT hStmt, SQLUSMALLINT nColumn, CString& strText, int& bNull);
    // The number of rows the last insert, update or delete on hStmt changed, as the driver counts
    // them (0 for a delete that matched nothing). 0 on failure, with nRows unchanged.
    int GetSqlRowCount(SQLHSTMT hStmt, SQLLEN& nRows);

    // --- Time values: seconds since 1901-01-01 00:00:00 UTC; texts in local time ---
    // "%04u-%02u-%02u %02u:%02u:%02u" of the local time.
    static void GetODBCStringTime(DWORD nSeconds, CString& strText);
    // The locale's date (%x) and time (%X), joined by one blank.
    static void GetSystemStringTime(DWORD nSeconds, CString& strText);
    // The time value of a local timestamp read from the database; the fraction is ignored.
    static DWORD ConvertTimestamp(const TIMESTAMP_STRUCT* pTimestamp);

    // --- Process settings (call at the start of main, before any view exists) ---
    // Turns off the SQLite library's memory statistics for the whole process, as
    // sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) does. With them on, every allocation of every
    // SQLite connection in the process takes one process-wide mutex, so views on SQLite sources in
    // one process wait on each other; with them off they page side by side. The cost, for the
    // whole process: SQLite's memory counters (sqlite3_memory_used, sqlite3_memory_highwater,
    // sqlite3_status) read 0, and its heap limits (sqlite3_soft_heap_limit64,
    // sqlite3_hard_heap_limit64) are no longer enforced. It takes effect only before SQLite starts
    // in the process, and must not run while another thread uses SQLite. Returns 1 when applied,
    // 0 when SQLite had already started (nothing changes then).
    static int DisableSqliteMemoryStatistics();

  protected:
    // Empties the list; GetNextRecord is left at the end. The records go to a store of spares
    // that NewRecord hands out again, so a page reload reuses them and their texts' memory.
    void EmptyRecordList();
    // A record for the page: a spare with its texts emptied but their memory kept, or a new one.
    // The caller puts it into the list or gives it back with RecycleRecord.
    CRecord* NewRecord();
    void RecycleRecord(CRecord* pRecord);
    // Binds the text columns of hStmt's current result (every column not in arrTimestampCols) to
    // buffers of this object, so that each SQLFetch fills them and GetSqlColData reads them from
    // there instead of calling SQLGetData; time columns are still read with SQLGetData. Only where
    // the driver allows SQLGetData on any column beside bound ones. 1 when bound; 0 when nothing
    // was bound (GetSqlColData then reads every column as before). UnbindColumns must follow
    // before hStmt serves any other statement.
    int BindTextColumns(SQLHDBC hDbc, SQLHSTMT hStmt, SQLSMALLINT nColumns,
                        const CUIntArray& arrTimestampCols);
    void UnbindColumns(SQLHSTMT hStmt);
    // Makes strState and strMessage the last error, for a failure that no ODBC call reported.
    void SetLastError(const CString& strState, const CString& strMessage);

    // One thread's last error and how many failures it has recorded.
    struct ErrorRecord {
        CString strState;
        CString strMessage;
        unsigned long long nCount = 0;
    };
    // What a thread other than the caller's records while it works for the view: from
    // construction to its end, the failures that this thread records on the view go to a
    // record of the scope's own, which GetLastOdbcError and GetErrorCount answer on this thread,
    // instead of the caller's record; so the worker and the background counts never overwrite the
    // caller's last error, nor each other's. Scopes of one thread nest. Lives on the thread's
    // stack; only that thread uses it.
    class ErrorScope {
      public:
        explicit ErrorScope(CAbstraction& view);
        // Ends the scope, if HandOver has not: the thread records into what it recorded into
        // before, and what the scope recorded goes.
        ~ErrorScope();
        ErrorScope(const ErrorScope&) = delete;
        ErrorScope& operator=(const ErrorScope&) = delete;
        // Ends the scope and adds its failures to the caller's record, the last of them becoming
        // the caller's last error (nothing changes there when none failed): what a fetch failed
        // with, handed to the caller before its notification. REQUIRES: the thread's innermost
        // scope.
        void HandOver();

      private:
        friend class CAbstraction;
        void End();
        CAbstraction& m_view;
        ErrorScope* m_pOuter;
        bool m_bEnded = false;
        ErrorRecord m_record;
    };

    HWND m_hWndNotify;
    PFNWORKDONE m_pfnWorkDone;
    PFNWORKDONE m_pfnDeleteDone;
    void* m_pWorkDoneParam;
    void* m_pDeleteDoneParam;
    POSITION m_posNext;
    CRecordList m_recordList;

  private:
    // The owned connection of view_base/odbc_connection.h releases its handles through
    // ReleaseHandles when it goes.
    friend class COdbcConnection;
    // What RecordOdbcError found the failure to be.
    static constexpr int kOtherError = 0;
    static constexpr int kConnectionLost = 1;    // the handle is marked for TakeConnectionLost
    static constexpr int kRecoveryConflict = 2;  // a standby cancelled the statement (40001)
    static constexpr int kInjectedFault = 3;     // a test made the call fail (see Check)
    int RecordOdbcError(SQLSMALLINT nHandleType, SQLHANDLE hHandle);
    // The one way to the driver: runs call() (an SQL* call named pszCall), classifies its result
    // and, on failure and with pSelf, records the diagnostic of hHandle (nHandleType) as the last
    // error; *pKind (when given) becomes what RecordOdbcError found. A fault armed by the test seam
    // of view_base/odbc_faults.h makes the call fail as SQL_ERROR. Only odbc_access.cpp uses it.
    template <class Call>
    static SQLRETURN Check(CAbstraction* pSelf, const char* pszCall, SQLSMALLINT nHandleType,
                           SQLHANDLE hHandle, unsigned nFlags, Call&& call, int* pKind = nullptr);
    // DisconnectODBC, recording failures with pSelf (null: none recorded, no lost mark taken).
    static int ReleaseHandles(CAbstraction* pSelf, SQLHENV& hEnv, SQLHDBC& hDbc, SQLHSTMT& hStmt);
    // AllocODBCEnv, recording a failure with pSelf.
    static SQLRETURN AllocEnv(CAbstraction* pSelf, SQLHENV& hEnv);
    // GetInfoNameAndVersion and IsCancelSafe: a text-valued SQLGetInfoW answer; false when the
    // call failed (recorded with pSelf).
    static bool GetInfoText(CAbstraction* pSelf, SQLHDBC hDbc, SQLUSMALLINT nInfo,
                            std::wstring& strText);
    // ExecuteSql: whether the connection's driver is the SQLite3 driver, whose wide entry point
    // cannot take characters beyond U+FFFF (statements with non-ASCII text go to it as UTF-8).
    static bool IsUtf8Driver(SQLHDBC hDbc);
    // What every connect does around its driver call: allocates the environment and the
    // connection, runs connect on the new connection, then allocates one statement. The last error
    // of a failed connect never holds strPassword.
    int ConnectThrough(SQLHENV& hEnv, SQLHDBC& hDbc, SQLHSTMT& hStmt, const RWWString& strPassword,
                       const std::function<SQLRETURN(SQLHDBC)>& connect);
    // GetDbmsName and GetDriverName: two text information types of the connection.
    int GetInfoNameAndVersion(SQLHDBC hDbc, SQLUSMALLINT nNameInfo, SQLUSMALLINT nVersionInfo,
                              CString& strName, CString& strVersion);
    void NoteOnLastError(const wchar_t* pszNote);
    // The record of the calling thread: its innermost ErrorScope on this view, else the caller's.
    ErrorRecord& RecordOfThisThread() HISTVIEW_REQUIRES(m_mtxError);
    const ErrorRecord& RecordOfThisThread() const HISTVIEW_REQUIRES(m_mtxError);
    void MarkConnectionLost(SQLHANDLE hHandle);
    void MarkConnectionLostLocked(SQLHANDLE hHandle) HISTVIEW_REQUIRES(m_mtxError);
    static int InAutoCommit(SQLHDBC hDbc);
    int FetchSingleValue(SQLHSTMT hStmt);

    std::vector<CRecord*> m_arrSpareRecords;  // owned; deleted with the view
    // The text columns bound by BindTextColumns: 256 bytes and an indicator per column of the
    // result, m_arrBoundSlot[column - 1] >= 0 for a bound column. Used by the thread that bound
    // them, until UnbindColumns.
    SQLHSTMT m_hBoundStmt = nullptr;
    std::vector<char> m_arrBoundText;
    std::vector<SQLLEN> m_arrBoundIndicators;
    std::vector<int> m_arrBoundSlot;
    // Guards the caller's error record (its last error and count) and the handles found lost. The
    // innermost lock of the library: nothing else is taken while it is held. An ErrorScope's
    // record is its thread's alone; it is used under this lock too, for brevity.
    mutable CMutex m_mtxError;
    ErrorRecord m_callerErrors HISTVIEW_GUARDED_BY(m_mtxError);
    std::vector<SQLHANDLE> m_arrLostHandles HISTVIEW_GUARDED_BY(m_mtxError);
    // The calling thread's innermost ErrorScope, of whichever view.
    static thread_local ErrorScope* s_pErrorScope;
};
