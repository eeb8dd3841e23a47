// The two baselines a page of the view is measured against: the same rows read straight through
// the driver, with none of the view's hand-off, conversions or records.
//
//   "limit": every column bound once per statement handle (SQLBindCol into column-wise arrays of
//            the page's size) and one block fetch (SQL_ATTR_ROW_ARRAY_SIZE = the page size): the
//            fastest the driver hands over a page.
//   "raw":   one SQLFetch per row and one SQLGetData per column, into the same 8-bit text buffers
//            and timestamp structures the view reads, but without turning them into texts.
//
// Both run on a connection of their own, opened the way the view opens its connections, with the
// view's row limit (SQL_ATTR_MAX_ROWS = the page size), and both leave the connection as the view
// must after each read: the statement freed (the SQLite3 driver keeps the read lock of a result
// not read to its end until then; psqlODBC closes its declared cursor and commits) and a new one
// allocated, and a transaction of manual-commit mode ended, so no lock, cursor or snapshot stays
// behind. A new statement has no bound columns, so the limit binds once per statement: once per
// read. These are measuring tools, so they call ODBC directly.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <array>
#include <string>
#include <vector>

namespace histview::bench {

class OdbcBaseline {
  public:
    // Allocates its statements on hDbc, which stays the caller's.
    explicit OdbcBaseline(SQLHDBC hDbc) : m_hDbc(hDbc) {
        SQLAllocHandle(SQL_HANDLE_STMT, m_hDbc, &m_hBlock);
        SQLAllocHandle(SQL_HANDLE_STMT, m_hDbc, &m_hRows);
    }
    OdbcBaseline(const OdbcBaseline&) = delete;
    OdbcBaseline& operator=(const OdbcBaseline&) = delete;
    ~OdbcBaseline() {
        if (m_hBlock)
            SQLFreeHandle(SQL_HANDLE_STMT, m_hBlock);
        if (m_hRows)
            SQLFreeHandle(SQL_HANDLE_STMT, m_hRows);
    }

    bool IsReady() const { return m_hBlock != SQL_NULL_HSTMT && m_hRows != SQL_NULL_HSTMT; }

    // The limit: one block fetch of up to nRows rows into bound arrays. The rows read, -1 on
    // failure.
    int ReadBlock(const std::u16string& strSql, int nRows) {
        if (!Prepare(m_hBlock, strSql, nRows, m_nBlockMaxRows))
            return Release(m_hBlock, -1);
        if (m_nBoundRows != nRows || m_nBoundColumns < 0) {
            if (!Bind(nRows))
                return Release(m_hBlock, -1);
        }
        SQLULEN nFetched = 0;
        SQLSetStmtAttr(m_hBlock, SQL_ATTR_ROWS_FETCHED_PTR, &nFetched, 0);
        const SQLRETURN rc = SQLFetch(m_hBlock);
        const int nRead = rc == SQL_NO_DATA ? 0 : (Succeeded(rc) ? static_cast<int>(nFetched) : -1);
        SQLSetStmtAttr(m_hBlock, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
        return Release(m_hBlock, nRead);
    }

    // The raw read: SQLFetch per row, SQLGetData per column. The rows read, -1 on failure.
    int ReadRows(const std::u16string& strSql, int nRows) {
        if (!Prepare(m_hRows, strSql, nRows, m_nRowsMaxRows))
            return Release(m_hRows, -1);
        SQLSMALLINT nColumns = 0;
        if (!Succeeded(SQLNumResultCols(m_hRows, &nColumns)))
            return Release(m_hRows, -1);
        if (nColumns != static_cast<SQLSMALLINT>(m_arrRowTypes.size()))
            Describe(m_hRows, nColumns, m_arrRowTypes);
        int nRead = 0;
        char szText[256];
        TIMESTAMP_STRUCT ts{};
        SQLLEN nIndicator = 0;
        while (nRead < nRows && Succeeded(SQLFetch(m_hRows))) {
            for (SQLSMALLINT c = 0; c < nColumns; ++c) {
                const SQLUSMALLINT nCol = static_cast<SQLUSMALLINT>(c + 1);
                const SQLRETURN rc =
                    m_arrRowTypes[c]
                        ? SQLGetData(m_hRows, nCol, SQL_C_TYPE_TIMESTAMP, &ts, 0, &nIndicator)
                        : SQLGetData(m_hRows, nCol, SQL_C_CHAR, szText, sizeof(szText),
                                     &nIndicator);
                if (!Succeeded(rc))
                    return Release(m_hRows, -1);
            }
            ++nRead;
        }
        return Release(m_hRows, nRead);
    }

  private:
    static bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

    // true per column when it is a timestamp column
    static void Describe(SQLHSTMT hStmt, SQLSMALLINT nColumns, std::vector<bool>& arrTypes) {
        arrTypes.assign(static_cast<std::size_t>(nColumns), false);
        for (SQLSMALLINT c = 0; c < nColumns; ++c) {
            SQLSMALLINT nType = 0, nDigits = 0, nNullable = 0, nNameLength = 0;
            SQLULEN nSize = 0;
            if (Succeeded(SQLDescribeColW(hStmt, static_cast<SQLUSMALLINT>(c + 1), nullptr, 0,
                                          &nNameLength, &nType, &nSize, &nDigits, &nNullable)))
                arrTypes[c] = nType == SQL_TIMESTAMP || nType == SQL_TYPE_TIMESTAMP;
        }
    }

    // The view's row limit, then the statement executed directly.
    static bool Prepare(SQLHSTMT hStmt, const std::u16string& strSql, int nRows, int& nMaxRows) {
        if (hStmt == SQL_NULL_HSTMT)
            return false;
        if (nMaxRows != nRows) {
            SQLSetStmtAttr(hStmt, SQL_ATTR_MAX_ROWS,
                           reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(nRows)), 0);
            nMaxRows = nRows;
        }
        std::basic_string<SQLWCHAR> strW(strSql.begin(), strSql.end());
        return Succeeded(SQLExecDirectW(hStmt, strW.data(), SQL_NTS));
    }

    // Column-wise arrays for every column of the block statement's result, and the block size.
    bool Bind(int nRows) {
        SQLSMALLINT nColumns = 0;
        if (!Succeeded(SQLNumResultCols(m_hBlock, &nColumns)) || nColumns <= 0)
            return false;
        SQLFreeStmt(m_hBlock, SQL_UNBIND);
        std::vector<bool> arrTypes;
        Describe(m_hBlock, nColumns, arrTypes);
        m_arrColumns.assign(static_cast<std::size_t>(nColumns), Column{});
        for (SQLSMALLINT c = 0; c < nColumns; ++c) {
            Column& col = m_arrColumns[c];
            col.bTimestamp = arrTypes[c];
            col.arrIndicators.resize(static_cast<std::size_t>(nRows));
            const SQLUSMALLINT nCol = static_cast<SQLUSMALLINT>(c + 1);
            SQLRETURN rc;
            if (col.bTimestamp) {
                col.arrTimes.resize(static_cast<std::size_t>(nRows));
                rc = SQLBindCol(m_hBlock, nCol, SQL_C_TYPE_TIMESTAMP, col.arrTimes.data(),
                                sizeof(TIMESTAMP_STRUCT), col.arrIndicators.data());
            } else {
                col.arrText.resize(static_cast<std::size_t>(nRows));
                rc = SQLBindCol(m_hBlock, nCol, SQL_C_CHAR, col.arrText.data(), 256,
                                col.arrIndicators.data());
            }
            if (!Succeeded(rc))
                return false;
        }
        if (!Succeeded(SQLSetStmtAttr(m_hBlock, SQL_ATTR_ROW_ARRAY_SIZE,
                                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(nRows)),
                                      0)))
            return false;
        m_nBoundRows = nRows;
        m_nBoundColumns = nColumns;
        return true;
    }

    // What the view must do after each read: no statement, cursor or transaction left open.
    int Release(SQLHSTMT& hStmt, int nResult) {
        if (hStmt != SQL_NULL_HSTMT)
            SQLFreeHandle(SQL_HANDLE_STMT, hStmt);
        hStmt = SQL_NULL_HSTMT;
        if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, m_hDbc, &hStmt)))
            hStmt = SQL_NULL_HSTMT;
        SQLULEN nAutoCommit = SQL_AUTOCOMMIT_ON;
        if (Succeeded(SQLGetConnectAttr(m_hDbc, SQL_ATTR_AUTOCOMMIT, &nAutoCommit, 0, nullptr)) &&
            nAutoCommit == SQL_AUTOCOMMIT_OFF)
            SQLEndTran(SQL_HANDLE_DBC, m_hDbc, SQL_COMMIT);
        // The new statement starts with the defaults: no row limit, nothing bound.
        if (&hStmt == &m_hBlock) {
            m_nBlockMaxRows = -1;
            m_nBoundRows = -1;
        } else {
            m_nRowsMaxRows = -1;
        }
        return nResult;
    }

    struct Column {
        bool bTimestamp = false;
        std::vector<std::array<char, 256>> arrText;
        std::vector<TIMESTAMP_STRUCT> arrTimes;
        std::vector<SQLLEN> arrIndicators;
    };

    SQLHDBC m_hDbc;
    SQLHSTMT m_hBlock = SQL_NULL_HSTMT;
    SQLHSTMT m_hRows = SQL_NULL_HSTMT;
    int m_nBlockMaxRows = -1;
    int m_nRowsMaxRows = -1;
    int m_nBoundRows = -1;
    int m_nBoundColumns = -1;
    std::vector<Column> m_arrColumns;
    std::vector<bool> m_arrRowTypes;
};

}  // namespace histview::bench
