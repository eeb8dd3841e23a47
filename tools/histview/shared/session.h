// A history view with its notification window and page client, as the commands and the viewer
// use it: synchronous page fetches, the columns of the two tables as the library describes them,
// and the texts that say why a database cannot be used (what was tried, what to fix).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <histview/histview.h>

#include "shared/page_client.h"

namespace histview_cli {

// The subsystem whose tables the library reads.
inline constexpr const wchar_t* kSubsystem = L"AgentSS0_12";
inline constexpr const wchar_t* kDefaultDsn = L"QRNReportsDB";

// The columns of the history tables in table order (what "select *" delivers), from the library's
// description of its tables.
const std::vector<std::wstring>& TableColumns(unsigned nMode);
const std::vector<std::wstring>& ReportFieldColumns();
// Whether a column of the tables holds integers, times or text (for typed output).
enum class ColumnType { Text, Integer, Time };
ColumnType TypeOfColumn(const std::wstring& strName);

// The key column, which a column list must begin with: JOB_NUMBER or SUBMIT_TIME.
const wchar_t* KeyColumn(unsigned nMode);
const wchar_t* ModeName(unsigned nMode);  // "job" or "request"
// Checks a column list against the table's columns (names only, no SQL). The key column must come
// first; duplicates are refused.
bool CheckColumnList(unsigned nMode, const std::vector<std::wstring>& arrColumns,
                     std::wstring& strWhy);
// "A, B, C": the text for SetColFilter.
std::wstring JoinColumns(const std::vector<std::wstring>& arrColumns);

// The outcome of one page request.
enum class FetchResult { Ok, Empty, Failed, TimedOut, Refused };

// Every Session made after SetSessionsReadOnly(true) refuses deletes (--read-only).
void SetSessionsReadOnly(bool bReadOnly);
// Every Session made after SetSessionsAllowFallback(true) deletes also on a history that fell
// back to the default data source (--allow-fallback).
void SetSessionsAllowFallback(bool bAllow);

class Session {
  public:
    Session();  // constructs the view (which connects) and the window
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CJobAbstraction& View() { return *m_pView; }
    MessageWindow& Window() { return m_window; }
    PageClient& Client() { return m_client; }

    // Switches the mode and the column list (empty: all columns of the mode's table). The column
    // list is shared by the modes, so it is set on every switch; that also makes the next page
    // query find its time columns again.
    void SetMode(unsigned nMode, const std::vector<std::wstring>& arrColumns);
    unsigned Mode() const { return m_nMode; }
    const std::vector<std::wstring>& Columns() const;  // the names of the page's columns

    // True when the mode's table can be read on its connection (an aggregate without filter).
    bool Healthy();
    // Reloads of either history count on a thread of the library's own; the total (or the
    // count's failure) arrives later by WM_TOTAL_DONE on Window().
    void CountInBackground(bool bOn) { m_pView->SetCountInBackground(bOn ? 1 : 0); }
    static bool Answers(CJobAbstraction& view);
    // True when the mode's list under its filter counts no record; false when it holds some or
    // the count fails.
    bool ListIsEmpty();
    // The last ODBC diagnostic of the view, "SQLSTATE: message", or empty.
    std::wstring LastError() const;

    // Requests the page and waits for it: (0, K) first when the view has not fetched yet, since
    // the first fetch of a view always reads from the top.
    FetchResult FetchPage(int nTop, int nCount, std::vector<Row>& arrRows,
                          unsigned nTimeoutMs = 30000);
    // The nCount newest records without counting the history again: after FollowNewRecords has
    // moved the key range to the newest record.
    FetchResult FetchNewest(int nCount, std::vector<Row>& arrRows, unsigned nTimeoutMs = 30000);
    // The page at a true position (PageClient::IssueAt), placed by counting the records before
    // its first row: exact under other programs' inserts and deletes. bEnd: the last page. nTotal:
    // the total as last known, -1 while unknown. The top page is read from the newest key.
    FetchResult FetchAt(int nTop, int nCount, bool bEnd, int nTotal, PageClient::PlacedPage& page,
                        unsigned nTimeoutMs = 30000);

  private:
    FetchResult Place(int nTop, int nCount, bool bForce, bool bRefresh, bool bEnd, int nTotal,
                      PageClient::PlacedPage& page, unsigned nTimeoutMs);
    // One request and its answer; the page is copied when it came.
    FetchResult Fetch(int nTop, int nCount, bool bForce, bool bRefresh, std::vector<Row>& arrRows,
                      unsigned nTimeoutMs);

    std::unique_ptr<CJobAbstraction> m_pView;
    MessageWindow m_window;
    PageClient m_client{*m_pView, m_window};
    unsigned m_nMode = JOB_MODE;
    std::vector<std::wstring> m_arrColumns;
    bool m_bFetched = false;
};

// Builds the clause of the current filter, which the deletes use as last built, by an indexed
// lookup of the highest key instead of a count. False when the lookup failed.
bool RebuildFilterClause(CJobAbstraction& view);

// Range operations under the view's filter, counted and deleted by the library. The count narrows
// a copy of the filter to the range; both restore the filter and rebuild its clause before they
// return, since the range delete uses the clause as last built. Bounds are inclusive. The counts
// answer -1 when their statement fails.
int CountJobRange(CJobAbstraction& view, unsigned nLower, unsigned nUpper);
int DeleteJobRange(CJobAbstraction& view, unsigned nLower, unsigned nUpper);
int CountRequestRange(CJobAbstraction& view, DWORD nLower, DWORD nUpper);
int DeleteRequestRange(CJobAbstraction& view, DWORD nLower, DWORD nUpper);
// The jobs from nLower to nUpper that pass the filter, except the view's listed selection, in one
// statement (all or none).
int DeleteJobRangeExceptSelection(CJobAbstraction& view, unsigned nLower, unsigned nUpper);
// The number of records above a job number under the filter: its position when it is listed; -1
// when the count fails.
int CountJobsAbove(CJobAbstraction& view, unsigned nJobNumber);

// What a data source's entry says, as the driver manager finds it (the library's lookup, which the
// drivers use too), and the file that defines it: the user's odbc.ini ($ODBCINI or ~/.odbc.ini),
// then the system's ($ODBCSYSINI/odbc.ini or /etc/odbc.ini).
struct DataSourceEntry {
    bool bFound = false;
    std::string strFile;                 // the odbc.ini that defines it, or the user's when none
    std::string strDriver, strDatabase;  // its Driver and Database values
    bool bSqlite = false;                // the driver is SQLite's: Database is a file
};
DataSourceEntry FindDataSource(const std::wstring& strDsn);
// One sentence on what to fix when the data source cannot be connected: its definition, its
// database file, or its server, naming the file and setting.
std::wstring ConnectAdvice(const std::wstring& strDsn);
// The advice for an SQLite data source whose Database= file is missing; empty for any other.
std::wstring MissingFileAdvice(const std::wstring& strDsn);

// What is wrong with the configuration file, in one line, or empty when it reads cleanly: missing
// (every history then uses the default data source), unreadable, or not what it should be.
std::wstring ConfigurationWarning();

// One line that says the mode's history (JOB_MODE, REQUEST_MODE; any other value: the
// application report fields) fell back to the default data source, naming both data sources and
// why; empty when it did not. Connects an on-demand database first.
std::wstring DescribeFallback(CJobAbstraction& view, unsigned nMode);

// Why the database of a mode cannot be used, in several lines: the configuration file and what it
// said, the data sources tried, the driver's diagnostic, and what to fix.
std::wstring DescribeConnectionProblem(unsigned nMode, const std::wstring& strDiagnostic);

}  // namespace histview_cli
