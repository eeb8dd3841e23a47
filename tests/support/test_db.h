// Real databases for the tests: a temporary SQLite file through the SQLite3 ODBC driver, or a fresh
// database on the private PostgreSQL or MariaDB server that the test run started
// (tests/support/pg_server.sh, mariadb_server.sh), through the psqlODBC or MariaDB Unicode driver.
//
// A TestDatabase creates the three history tables (schema/), writes a private odbc.ini that names
// it as the data source "QRNReportsDB" (ODBCINI/ODBCSYSINI for this process), points
// HISTVIEW_CONFIG at a file that does not exist so that a CJobAbstraction falls back to that data
// source, and removes the database in its destructor. One TestDatabase per process at a time.
//
// unixODBC caches ini entries for the life of the process (see test_db.cpp), so the entries of a
// data source name never change within a process: each engine has one fixed folder, SQLite file
// and server database name per process, emptied and re-created by every TestDatabase, and a
// name given to AddDsn must not be given to AddBrokenDsn in the same process (or the reverse).
// A name that a test connected to before any AddDsn made it stays unknown for that process too.
// The support points ODBCSYSINI, ODBCINI and ODBCSEARCH at these files from process start.
// For the same reason a process serves SQLite and one server engine: PostgreSQL, or MariaDB when
// HISTVIEW_TEST_SERVER_ENGINE=MariaDB. The other one reports itself unavailable (its tests skip);
// ctest runs the MariaDB cases in processes of their own.
//
// The support code sets the process locale to C.UTF-8 (LC_ALL) when a TestDatabase is made or an
// engine is probed, so that text columns read as 8-bit data carry UTF-8 on every driver.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <histview/histview.h>

#include "job_view/db_connection.h"

namespace histview::test {

enum class Engine { SQLite, PostgreSQL, MariaDB };

// Every engine, for the suites that run on each:
//   INSTANTIATE_TEST_SUITE_P(Engines, SomeTest, AllEngines(), EngineParamName);
inline auto AllEngines() {
    return ::testing::Values(Engine::SQLite, Engine::PostgreSQL, Engine::MariaDB);
}

// "SQLite", "PostgreSQL" or "MariaDB", for test names.
const char* EngineName(Engine e);
std::string EngineParamName(const ::testing::TestParamInfo<Engine>& info);

// Whether the engine can be used in this run; why not, in *pWhy.
bool EngineAvailable(Engine e, std::string* pWhy = nullptr);

// Whether this process must have the engine, so that its absence fails a test rather than
// skipping it: with HISTVIEW_TEST_REQUIRE_SERVERS=1 (./run test and CI set it), SQLite and the
// server engine of this process. A developer without servers runs ctest without it.
bool EngineRequired(Engine e);
// Whether a missing test facility of any kind (a server, tmux) fails the test.
bool ServersRequired();

// Skips the current test when the engine is not available, or fails it when the engine is
// required.
#define HISTVIEW_REQUIRE_ENGINE(engine)                                                       \
    do {                                                                                      \
        std::string why_;                                                                     \
        if (!::histview::test::EngineAvailable((engine), &why_)) {                            \
            if (::histview::test::EngineRequired(engine))                                     \
                GTEST_FAIL() << why_ << " (and HISTVIEW_TEST_REQUIRE_SERVERS=1 requires it)"; \
            GTEST_SKIP() << why_;                                                             \
        }                                                                                     \
    } while (0)

class TestDatabase {
  public:
    explicit TestDatabase(Engine e);
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;
    ~TestDatabase();

    Engine GetEngine() const { return m_eEngine; }
    // Connection texts of the data source, for ConnectODBC.
    std::wstring Dsn() const { return L"QRNReportsDB"; }
    std::wstring User() const;
    std::wstring Password() const;
    // Adds another data source name for the same database to the private odbc.ini.
    void AddDsn(const std::string& strName);
    // Adds a data source name for the same database on the engine's server at another port (a
    // node of a cluster, whose nodes all hold the database).
    void AddDsnOnPort(const std::string& strName, const std::string& strPort);
    // Adds a data source name whose connection fails (a missing database or server).
    void AddBrokenDsn(const std::string& strName);
    // Adds a data source name for a second, empty database of the engine (a SQLite file, or a
    // PostgreSQL database, of its own), removed with this TestDatabase.
    void AddSeparateDsn(const std::string& strName);
    // Runs statements in one transaction, or a query for one integer (-1 when none), on a
    // connection of their own to a data source of this process.
    bool ExecOn(const std::string& strDsn, const std::vector<std::wstring>& arrSql);
    long long QueryIntOn(const std::string& strDsn, const std::wstring& strSql);
    // The folder of this database's private files (SQLite file, configuration); the same folder for
    // every TestDatabase of an engine in this process, emptied between them.
    std::string Folder() const { return m_strFolder; }

    // Runs statements on a connection of its own, in one transaction; true when all succeeded.
    bool Exec(const std::wstring& strSql);
    bool ExecAll(const std::vector<std::wstring>& arrSql);
    // A trigger that makes every delete reaching the job with this number fail (the statement,
    // with what it deleted before that row), for failures in the middle of a delete; and its end.
    bool RefuseJobDelete(int nJob);
    bool AllowJobDeletes();
    // Inserts rows in one transaction, many rows per statement: strInsertHead is the statement up
    // to "values" (e.g. L"insert into T (A, B) values"), each row a parenthesised value list.
    bool InsertRows(const std::wstring& strInsertHead, const std::vector<std::wstring>& arrRows);
    // The rows of a query as texts (NULL as std::nullopt), on a connection of its own. Time columns
    // come as ODBC time text ("YYYY-MM-DD HH:MM:SS"); texts are cut to 255 bytes like the view's.
    std::vector<std::vector<std::optional<std::wstring>>> Query(const std::wstring& strSql);
    // The first column of the first row as an integer; -1 when there is none or it is NULL.
    long long QueryInt(const std::wstring& strSql);
    // On PostgreSQL, makes every new session of this database read backslash escapes in text
    // literals (standard_conforming_strings off), so that only a connection's own setting avoids
    // them; the other engines are left as they are. True when done or nothing was to do.
    bool StartSessionsWithBackslashEscapes();
    // The server sessions on this database other than the one each call opens: all of them, and
    // those inside a transaction that has not ended. 0 on SQLite, which has no sessions.
    long long OtherSessions();
    long long OtherSessionsInTransaction();
    // Ends every other session on this database, as a server restart or an administrator would;
    // nothing on SQLite.
    void CutOtherSessions();

  private:
    struct Connection;
    Connection& Conn();

    Engine m_eEngine;
    std::string m_strFolder;
    std::string m_strDbName;                    // server database name
    std::vector<std::string> m_arrSeparateDbs;  // server databases of AddSeparateDsn
    std::unique_ptr<Connection> m_pConn;
};

// The schema file of an engine: "sqlite.sql", "postgresql.sql" or "mariadb.sql".
const char* SchemaFile(Engine e);
// The statements of a schema file of the repository (schema/<pszFile>): comments dropped, split at
// semicolons.
std::vector<std::wstring> SchemaStatements(const char* pszFile);

// The ODBC time text of a time value in local time ("YYYY-MM-DD HH:MM:SS"), for SQL literals.
std::wstring OdbcTime(DWORD nSeconds);
// The time value of a local date and time.
DWORD LocalTime(int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond);

// Sets TZ (and re-reads it) for the lifetime of the object; restores the old value afterwards.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* pszTz);
    ~ScopedTimeZone();

  private:
    std::optional<std::string> m_strOld;
};

// Whether the connection of a view reads backslashes in text literals as escapes right now, as
// its PostgreSQL or MariaDB server answers (a failed query fails the current test and gives false).
bool ServerReadsEscapes(CAbstraction& view, DbConnection& db, Engine e);

// Waits for WM_WORK_DONE on a MessageWindow: the (nFirst, nLast) pair, or nullopt on time-out.
std::optional<std::pair<int, int>> WaitWorkDone(MessageWindow& window, unsigned nTimeoutMs = 10000);

}  // namespace histview::test
