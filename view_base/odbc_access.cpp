// The ODBC access operations of CAbstraction: every SQL* call of the library.
//
// Wide texts go to the driver manager as UTF-16 (view_base/sql_wide.h). Text columns are read as
// 8-bit data in the locale's encoding. Each failing call (other than the end of a result) leaves
// its first diagnostic record for GetLastOdbcError; the operations' own results stay 1/0.
#include <odbcinst.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <thread>
#include <vector>

#include "histview/view_base/CAbstraction.h"
#include "view_base/sql_wide.h"
#include "view_base/time_text.h"

using histview::detail::FromSqlWide;
using histview::detail::SqlWideString;
using histview::detail::ToSqlWide;
using histview::detail::WidenLocaleText;

namespace {

bool Succeeded(SQLRETURN rc) {
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// Whether the handle's first diagnostic record has this SQLSTATE.
bool HasState(SQLSMALLINT nHandleType, SQLHANDLE hHandle, const wchar_t* pszState) {
    SQLWCHAR szState[6] = {};
    SQLINTEGER nNative = 0;
    SQLSMALLINT nLength = 0;
    if (!Succeeded(
            SQLGetDiagRecW(nHandleType, hHandle, 1, szState, &nNative, nullptr, 0, &nLength)))
        return false;
    for (int i = 0; i < 5; ++i)
        if (static_cast<wchar_t>(szState[i]) != pszState[i])
            return false;
    return true;
}

// A password as the driver manager takes it: UTF-16 in a zeroed buffer of at least
// SQL_MAX_DSN_LENGTH + 1 units (see ConnectODBC), wiped when it goes.
class SecretWide {
  public:
    explicit SecretWide(const CString& str)
        : m_arr(std::max<std::size_t>(2 * str.str().size(), SQL_MAX_DSN_LENGTH) + 1, SQLWCHAR{0}) {
        std::size_t i = 0;
        for (wchar_t wc : str.str()) {
            auto c = static_cast<char32_t>(wc);
            if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
                c = 0xFFFD;
            if (c < 0x10000) {
                m_arr[i++] = static_cast<SQLWCHAR>(c);
            } else {
                c -= 0x10000;
                m_arr[i++] = static_cast<SQLWCHAR>(0xD800 + (c >> 10));
                m_arr[i++] = static_cast<SQLWCHAR>(0xDC00 + (c & 0x3FF));
            }
        }
    }
    SecretWide(const SecretWide&) = delete;
    SecretWide& operator=(const SecretWide&) = delete;
    ~SecretWide() { explicit_bzero(m_arr.data(), m_arr.size() * sizeof(SQLWCHAR)); }
    SQLWCHAR* Data() { return m_arr.data(); }

  private:
    std::vector<SQLWCHAR> m_arr;
};

// Zeroes nChunks * kChunk bytes of this thread's stack below the caller's frame, one chunk per
// frame; the use of each chunk after the deeper call keeps the compiler from dropping the frame.
constexpr std::size_t kScrubChunk = 4096;
__attribute__((noinline)) void ZeroStackChunks(std::size_t nChunks) {
    unsigned char chunk[kScrubChunk];
    explicit_bzero(chunk, sizeof chunk);
    if (nChunks > 1)
        ZeroStackChunks(nChunks - 1);
    asm volatile("" : : "r"(chunk) : "memory");
}

// After a connect: the driver manager and the driver copy the password into locals of their own
// (the SQLite driver keeps a UTF-8 copy on the stack) and never wipe them, so the stack the
// connect used is zeroed here, as far as the thread's stack leaves room for (64 KiB at most, a
// quarter of what is left below this frame).
void ScrubStackBelow() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void* pLow = nullptr;
    std::size_t nSize = 0;
    const bool bKnown = pthread_attr_getstack(&attr, &pLow, &nSize) == 0;
    pthread_attr_destroy(&attr);
    const char here = 0;
    const auto nHere = reinterpret_cast<std::uintptr_t>(&here);
    const auto nLow = reinterpret_cast<std::uintptr_t>(pLow);
    // A frame outside the thread's stack (a sanitizer's fake stack) tells nothing about the room.
    if (!bKnown || nHere <= nLow || nHere - nLow >= nSize)
        return;
    const std::size_t nChunks = std::min<std::size_t>(16, (nHere - nLow) / 4 / (kScrubChunk + 256));
    if (nChunks > 0)
        ZeroStackChunks(nChunks);
}

// The size of the 8-bit buffer of a text column: 255 bytes of text and the terminating 0.
constexpr SQLLEN kCharBufferSize = 256;

// How long a statement that a standby cancelled for a recovery conflict waits before its one
// retry: long enough for the replay that conflicted to move on, short for a viewer.
constexpr auto kConflictRetryPause = std::chrono::milliseconds(200);

// Whether a diagnostic says the connection is gone: a link failure (08S01), a connection that is
// not open (08003), the server ending the session (57P01 administrator shutdown, 57P02 crash
// shutdown, 57P03 not accepting connections), any FATAL (a standby ending a session for a
// recovery conflict reports 40001 with FATAL), or MariaDB's "server has gone away" (2006) and
// "lost connection" (2013), which its driver reports as HY000.
bool IsConnectionFailure(const std::wstring& strState, SQLINTEGER nNative,
                         const std::wstring& strMessage) {
    if (strState == L"08S01" || strState == L"08003" || strState == L"57P01" ||
        strState == L"57P02" || strState == L"57P03")
        return true;
    if (strMessage.find(L"FATAL") != std::wstring::npos)
        return true;
    return strState == L"HY000" && (nNative == 2006 || nNative == 2013);
}

}  // namespace

SQLRETURN CAbstraction::AllocODBCEnv(SQLHENV& hEnv) {
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &hEnv);
    if (rc == SQL_SUCCESS && hEnv != SQL_NULL_HENV) {
        rc = SQLSetEnvAttr(hEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                           SQL_IS_INTEGER);
    }
    return rc;
}

int CAbstraction::ConnectThrough(SQLHENV& hEnv, SQLHDBC& hDbc, SQLHSTMT& hStmt,
                                 const RWWString& strPassword,
                                 const std::function<SQLRETURN(SQLHDBC)>& connect) {
    hEnv = SQL_NULL_HENV;
    hDbc = SQL_NULL_HDBC;
    hStmt = SQL_NULL_HSTMT;

    // Only SQL_SUCCESS will do here: an environment that came with a warning is not trusted.
    if (AllocODBCEnv(hEnv) != SQL_SUCCESS) {
        if (hEnv != SQL_NULL_HENV)
            RecordOdbcError(SQL_HANDLE_ENV, hEnv);
        return 0;
    }
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, hEnv, &hDbc);
    if (!Succeeded(rc)) {
        RecordOdbcError(SQL_HANDLE_ENV, hEnv);
        return 0;
    }
    rc = connect(hDbc);
    ScrubStackBelow();
    if (!Succeeded(rc)) {
        RecordOdbcError(SQL_HANDLE_DBC, hDbc);
        TakeConnectionLost(hDbc, nullptr);  // a failed connect is not a lost connection
        // A driver may echo what it was given; a password never leaves this object.
        if (!strPassword.IsEmpty()) {
            std::lock_guard<std::mutex> lock(m_mtxError);
            std::wstring& strMessage = m_strLastMessage.str();
            for (std::size_t pos = strMessage.find(strPassword.str()); pos != std::wstring::npos;
                 pos = strMessage.find(strPassword.str(), pos + 3)) {
                strMessage.replace(pos, strPassword.str().size(), L"***");
            }
        }
        return 0;
    }
    rc = SQLAllocHandle(SQL_HANDLE_STMT, hDbc, &hStmt);
    if (!Succeeded(rc)) {
        RecordOdbcError(SQL_HANDLE_DBC, hDbc);
        return 0;
    }
    return 1;
}

int CAbstraction::ConnectODBC(SQLHENV& hEnv, SQLHDBC& hDbc, SQLHSTMT& hStmt,
                              const RWWString& strDsn, const RWWString& strUser,
                              const RWWString& strPassword) {
    return ConnectThrough(hEnv, hDbc, hStmt, strPassword, [&](SQLHDBC hNewDbc) {
        // unixODBC converts the data source name with a fixed length of SQL_MAX_DSN_LENGTH + 1
        // characters, whatever its terminator says, so each text gets at least that much zeroed
        // room.
        auto Padded = [](const CString& str) {
            SqlWideString strW = ToSqlWide(str.str());
            strW.resize(std::max<std::size_t>(strW.size(), SQL_MAX_DSN_LENGTH + 1), SQLWCHAR{0});
            return strW;
        };
        SqlWideString strDsnW = Padded(strDsn);
        SqlWideString strUserW = Padded(strUser);
        // The password goes into one buffer of its final size, so no copy of it is left behind by
        // a reallocation, and is wiped with a call the compiler cannot drop. An empty user name or
        // password is passed as none at all: some drivers (MariaDB's) take an empty text as "log in
        // as the operating system user" rather than "use the data source's".
        SecretWide password(strPassword);
        return SQLConnectW(
            hNewDbc, strDsnW.data(), SQL_NTS, strUser.IsEmpty() ? nullptr : strUserW.data(),
            strUser.IsEmpty() ? 0 : SQL_NTS, strPassword.IsEmpty() ? nullptr : password.Data(),
            strPassword.IsEmpty() ? 0 : SQL_NTS);
    });
}

namespace {

// A value of a connection string, in braces when it holds characters that would end or open one
// (a closing brace inside is doubled), so that no value can add attributes of its own.
std::wstring ConnectionStringValue(const std::wstring& str) {
    if (str.find_first_of(L";{}=[]()!,?*@ \t") == std::wstring::npos && !str.empty())
        return str;
    std::wstring strOut = L"{";
    for (wchar_t c : str) {
        strOut += c;
        if (c == L'}')
            strOut += L'}';
    }
    return strOut + L"}";
}

// A value read from an ini file through the installer library; false when the key is not there
// or empty.
bool ReadProfileValue(const std::wstring& strSection, const wchar_t* pszKey, const wchar_t* pszFile,
                      std::wstring& strValue) {
    static const wchar_t kUnset[] = L"\x01unset";
    SqlWideString strSectionW = ToSqlWide(strSection);
    SqlWideString strKeyW = ToSqlWide(pszKey);
    SqlWideString strDefaultW = ToSqlWide(kUnset);
    SqlWideString strFileW = ToSqlWide(pszFile);
    SQLWCHAR szValue[512] = {};
    const int n = SQLGetPrivateProfileStringW(strSectionW.data(), strKeyW.data(),
                                              strDefaultW.data(), szValue, 512, strFileW.data());
    strValue = n > 0 ? FromSqlWide(szValue, -1) : std::wstring();
    // Some lookups answer an empty text rather than the default for a missing key: an empty value
    // says nothing either way, so it counts as not set.
    if (strValue == kUnset)
        strValue.clear();
    return !strValue.empty();
}

// A key of a section of an ini file as the access layer answers it: 1 with the value, 0 with an
// empty text.
int ProfileSetting(const CString& strSection, const wchar_t* pszKey, const wchar_t* pszFile,
                   CString& strValue) {
    std::wstring str;
    const bool bSet = ReadProfileValue(strSection.str(), pszKey, pszFile, str);
    strValue = bSet ? CString(str) : CString();
    return bSet ? 1 : 0;
}

}  // namespace

int CAbstraction::GetDataSourceSetting(const CString& strDsn, const wchar_t* pszKey,
                                       CString& strValue) {
    return ProfileSetting(strDsn, pszKey, L"ODBC.INI", strValue);
}

int CAbstraction::GetDriverSetting(const CString& strDriver, const wchar_t* pszKey,
                                   CString& strValue) {
    return ProfileSetting(strDriver, pszKey, L"ODBCINST.INI", strValue);
}

int CAbstraction::ConnectODBCWithOptions(SQLHENV& hEnv, SQLHDBC& hDbc, SQLHSTMT& hStmt,
                                         const RWWString& strDsn, const RWWString& strUser,
                                         const RWWString& strPassword,
                                         const RWWString& strOptions) {
    return ConnectThrough(hEnv, hDbc, hStmt, strPassword, [&](SQLHDBC hNewDbc) {
        // An empty user or password is left out, as ConnectODBC leaves it to the data source.
        std::wstring strConnect = L"DSN=" + ConnectionStringValue(strDsn.str()) + L";";
        if (!strUser.IsEmpty())
            strConnect += L"UID=" + ConnectionStringValue(strUser.str()) + L";";
        if (!strPassword.IsEmpty())
            strConnect += L"PWD=" + ConnectionStringValue(strPassword.str()) + L";";
        strConnect += strOptions.str();
        // The connection string holds the password, and the driver's answer repeats it: both live
        // in buffers wiped when they go.
        CString strSecret{std::move(strConnect)};
        SecretWide connect(strSecret);
        explicit_bzero(strSecret.str().data(), strSecret.str().size() * sizeof(wchar_t));
        SecretWide answer{CString(std::wstring(1024, L' '))};
        SQLSMALLINT nOut = 0;
        return SQLDriverConnectW(hNewDbc, nullptr, connect.Data(), SQL_NTS, answer.Data(), 1024,
                                 &nOut, SQL_DRIVER_NOPROMPT);
    });
}

int CAbstraction::DisconnectODBC(SQLHENV& hEnv, SQLHDBC& hDbc, SQLHSTMT& hStmt) {
    const SQLHDBC hOldDbc = hDbc;
    const SQLHSTMT hOldStmt = hStmt;
    int nResult = 1;
    if (hStmt != SQL_NULL_HSTMT) {
        if (!Succeeded(SQLFreeHandle(SQL_HANDLE_STMT, hStmt)))
            nResult = 0;
        hStmt = SQL_NULL_HSTMT;
    }
    if (hDbc != SQL_NULL_HDBC) {
        SQLRETURN rc = SQLDisconnect(hDbc);
        if (!Succeeded(rc)) {
            // A connection that never connected answers 08003; that is still a failure here, but
            // not one to report over the error of the connect attempt that left the handle.
            if (!HasState(SQL_HANDLE_DBC, hDbc, L"08003"))
                RecordOdbcError(SQL_HANDLE_DBC, hDbc);
            nResult = 0;
        }
        if (!Succeeded(SQLFreeHandle(SQL_HANDLE_DBC, hDbc)))
            nResult = 0;
        hDbc = SQL_NULL_HDBC;
    }
    if (hEnv != SQL_NULL_HENV) {
        if (!Succeeded(SQLFreeHandle(SQL_HANDLE_ENV, hEnv)))
            nResult = 0;
        hEnv = SQL_NULL_HENV;
    }
    // A released handle's address may come back for another connection: no mark may outlive it.
    TakeConnectionLost(hOldDbc, hOldStmt);
    return nResult;
}

int CAbstraction::ExecuteSql(SQLHENV /*hEnv*/, SQLHDBC hDbc, SQLHSTMT hStmt,
                             const RWWString& strSql) {
    if (hStmt == SQL_NULL_HSTMT || strSql.IsEmpty())
        return 0;
    SQLRETURN rc = SQLFreeStmt(hStmt, SQL_CLOSE);
    if (!Succeeded(rc)) {
        RecordOdbcError(SQL_HANDLE_STMT, hStmt);
        return 0;
    }
    SqlWideString strSqlW = ToSqlWide(strSql.str());
    rc = SQLExecDirectW(hStmt, strSqlW.data(), SQL_NTS);
    // SQL_NO_DATA: a searched UPDATE or DELETE that matched no row ran to completion.
    if (Succeeded(rc) || rc == SQL_NO_DATA)
        return 1;
    const int nKind = RecordOdbcError(SQL_HANDLE_STMT, hStmt);
    if (nKind == kOtherError && hDbc != SQL_NULL_HDBC) {
        // Not every driver reports a cut connection by its state (MariaDB's may answer HY000
        // "Write error"): ask the driver whether the connection is still alive.
        SQLUINTEGER nDead = SQL_CD_FALSE;
        if (Succeeded(SQLGetConnectAttr(hDbc, SQL_ATTR_CONNECTION_DEAD, &nDead, SQL_IS_UINTEGER,
                                        nullptr)) &&
            nDead == SQL_CD_TRUE)
            MarkConnectionLost(hDbc);
    }
    if (nKind != kRecoveryConflict || !InAutoCommit(hDbc))
        return 0;
    // A standby cancelled the statement because replay needed what it read: once the replay has
    // moved on the same statement normally runs. Only outside a transaction: inside one, the
    // engine has rolled back what came before, and running this statement alone would not be
    // what the caller asked for.
    std::this_thread::sleep_for(kConflictRetryPause);
    rc = SQLFreeStmt(hStmt, SQL_CLOSE);
    if (Succeeded(rc))
        rc = SQLExecDirectW(hStmt, strSqlW.data(), SQL_NTS);
    if (Succeeded(rc) || rc == SQL_NO_DATA) {
        NoteOnLastError(L" (retried once after 200 ms: it ran)");
        return 1;
    }
    RecordOdbcError(SQL_HANDLE_STMT, hStmt);
    NoteOnLastError(L" (on the retry after a recovery conflict)");
    return 0;
}

int CAbstraction::InAutoCommit(SQLHDBC hDbc) {
    if (hDbc == SQL_NULL_HDBC)
        return 0;
    SQLULEN nValue = SQL_AUTOCOMMIT_OFF;
    if (!Succeeded(SQLGetConnectAttr(hDbc, SQL_ATTR_AUTOCOMMIT, &nValue, SQL_IS_UINTEGER, nullptr)))
        return 0;
    return nValue == SQL_AUTOCOMMIT_ON ? 1 : 0;
}

int CAbstraction::ReleaseSqlStatement(SQLHDBC hDbc, SQLHSTMT& hStmt) {
    if (hDbc == SQL_NULL_HDBC || hStmt == SQL_NULL_HSTMT)
        return 0;
    // The SQLite3 driver keeps the read lock of a result that was not read to its end through
    // SQLFreeStmt(SQL_CLOSE), SQLCloseCursor and a row limit's early SQL_NO_DATA; only freeing the
    // statement ends it (about 15 us). psqlODBC closes a declared cursor and commits the
    // transaction it opened for it. The old handle goes first: one statement per connection.
    if (!Succeeded(SQLFreeHandle(SQL_HANDLE_STMT, hStmt))) {
        RecordOdbcError(SQL_HANDLE_STMT, hStmt);
        return 0;
    }
    {
        // A connection lost on this statement stays lost under the connection's own handle.
        std::lock_guard<std::mutex> lock(m_mtxError);
        std::replace(m_arrLostHandles.begin(), m_arrLostHandles.end(), SQLHANDLE{hStmt},
                     SQLHANDLE{hDbc});
    }
    hStmt = SQL_NULL_HSTMT;
    int nResult = 1;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, hDbc, &hStmt))) {
        RecordOdbcError(SQL_HANDLE_DBC, hDbc);
        hStmt = SQL_NULL_HSTMT;
        nResult = 0;
    }
    // In manual-commit mode a read opens a transaction that would keep its snapshot and locks
    // until the next commit: a read has nothing to keep, so it ends here.
    SQLULEN nAutoCommit = SQL_AUTOCOMMIT_ON;
    if (Succeeded(SQLGetConnectAttr(hDbc, SQL_ATTR_AUTOCOMMIT, &nAutoCommit, 0, nullptr)) &&
        nAutoCommit == SQL_AUTOCOMMIT_OFF &&
        !Succeeded(SQLEndTran(SQL_HANDLE_DBC, hDbc, SQL_COMMIT))) {
        RecordOdbcError(SQL_HANDLE_DBC, hDbc);
        nResult = 0;
    }
    return nResult;
}

int CAbstraction::GetSqlColCount(SQLHSTMT hStmt, SQLSMALLINT& nCount) {
    if (hStmt == SQL_NULL_HSTMT)
        return 0;
    if (Succeeded(SQLNumResultCols(hStmt, &nCount)))
        return 1;
    RecordOdbcError(SQL_HANDLE_STMT, hStmt);
    return 0;
}

int CAbstraction::GetSqlRecord(SQLHSTMT hStmt) {
    if (hStmt == SQL_NULL_HSTMT)
        return 0;
    SQLRETURN rc = SQLFetch(hStmt);
    if (Succeeded(rc))
        return 1;
    if (rc != SQL_NO_DATA)
        RecordOdbcError(SQL_HANDLE_STMT, hStmt);
    return 0;
}

int CAbstraction::GetSqlTimestampCol(SQLHSTMT hStmt, SQLSMALLINT nCount, CUIntArray& arrColumns) {
    arrColumns.RemoveAll();
    if (hStmt == SQL_NULL_HSTMT)
        return 0;
    bool bAnyDescribed = false;
    bool bLastSucceeded = false;
    const auto nLast = static_cast<SQLUSMALLINT>(nCount);
    for (unsigned nCol = 1; nCol <= nLast; ++nCol) {
        // Only the data type is used. No name buffer is passed: on a failed description
        // unixODBC would widen the driver's unwritten name buffer with strlen, past its end.
        SQLSMALLINT nNameLength = 0;
        SQLSMALLINT nDataType = 0;
        SQLULEN nColumnSize = 0;
        SQLSMALLINT nDecimalDigits = 0;
        SQLSMALLINT nNullable = 0;
        SQLRETURN rc =
            SQLDescribeColW(hStmt, static_cast<SQLUSMALLINT>(nCol), nullptr, 0, &nNameLength,
                            &nDataType, &nColumnSize, &nDecimalDigits, &nNullable);
        bAnyDescribed = true;
        bLastSucceeded = Succeeded(rc);
        if (!bLastSucceeded) {
            RecordOdbcError(SQL_HANDLE_STMT, hStmt);
            continue;
        }
        if (nDataType == SQL_TIMESTAMP || nDataType == SQL_TYPE_TIMESTAMP)
            arrColumns.Add(nCol);
    }
    return (bAnyDescribed && bLastSucceeded) ? 1 : 0;
}

int CAbstraction::GetSqlColData(SQLHSTMT hStmt, SQLUSMALLINT nColumn, CString& strText,
                                CString& strOdbcText, int bTimestamp) {
    int bNull = 0;
    return GetSqlColData(hStmt, nColumn, strText, strOdbcText, bTimestamp, bNull);
}

int CAbstraction::GetSqlColData(SQLHSTMT hStmt, SQLUSMALLINT nColumn, CString& strText,
                                CString& strOdbcText, int bTimestamp, int& bNull) {
    bNull = 0;
    strText.Empty();
    strOdbcText.Empty();
    if (hStmt == SQL_NULL_HSTMT)
        return 0;
    SQLLEN nIndicator = 0;
    if (bTimestamp) {
        TIMESTAMP_STRUCT ts{};
        SQLRETURN rc = SQLGetData(hStmt, nColumn, SQL_C_TYPE_TIMESTAMP, &ts, 0, &nIndicator);
        if (!Succeeded(rc)) {
            RecordOdbcError(SQL_HANDLE_STMT, hStmt);
            return 0;
        }
        if (nIndicator == SQL_NULL_DATA) {
            bNull = 1;
            return 1;
        }
        histview::detail::TimestampTexts(ts, strText, strOdbcText);
        return 1;
    }
    const char* pszText = nullptr;
    char szBuffer[kCharBufferSize];
    if (hStmt == m_hBoundStmt && nColumn >= 1 && nColumn <= m_arrBoundSlot.size() &&
        m_arrBoundSlot[nColumn - 1] >= 0) {
        // Bound: SQLFetch has filled the column's buffer and its indicator.
        const auto nSlot = static_cast<std::size_t>(m_arrBoundSlot[nColumn - 1]);
        pszText = m_arrBoundText.data() + nSlot * kCharBufferSize;
        nIndicator = m_arrBoundIndicators[nSlot];
    } else {
        szBuffer[0] = 0;
        SQLRETURN rc =
            SQLGetData(hStmt, nColumn, SQL_C_CHAR, szBuffer, kCharBufferSize, &nIndicator);
        if (!Succeeded(rc)) {
            RecordOdbcError(SQL_HANDLE_STMT, hStmt);
            return 0;
        }
        pszText = szBuffer;
    }
    if (nIndicator == SQL_NULL_DATA) {
        bNull = 1;
        return 1;
    }
    // A longer value came back cut to what fits, with SQL_SUCCESS_WITH_INFO; the rest stays unread.
    // The cut may fall inside a multi-byte character, whose incomplete tail is then dropped.
    const std::size_t nLength = strnlen(pszText, kCharBufferSize - 1);
    const bool bCut = nIndicator == SQL_NO_TOTAL || nIndicator >= kCharBufferSize;
    WidenLocaleText(pszText, nLength, bCut, strText.str());
    return 1;
}

int CAbstraction::BindTextColumns(SQLHDBC hDbc, SQLHSTMT hStmt, SQLSMALLINT nColumns,
                                  const CUIntArray& arrTimestampCols) {
    UnbindColumns(m_hBoundStmt);
    if (hDbc == SQL_NULL_HDBC || hStmt == SQL_NULL_HSTMT || nColumns <= 0)
        return 0;
    // The time columns stay unbound and are read with SQLGetData between bound ones.
    SQLUINTEGER nExtensions = 0;
    if (!Succeeded(SQLGetInfoW(hDbc, SQL_GETDATA_EXTENSIONS, &nExtensions, sizeof(nExtensions),
                               nullptr)) ||
        (nExtensions & SQL_GD_ANY_COLUMN) == 0)
        return 0;
    const auto nCount = static_cast<std::size_t>(nColumns);
    m_arrBoundSlot.assign(nCount, -1);
    std::size_t nSlots = 0;
    for (std::size_t i = 0; i < nCount; ++i) {
        const UINT nColumn = static_cast<UINT>(i + 1);
        if (std::find(arrTimestampCols.begin(), arrTimestampCols.end(), nColumn) ==
            arrTimestampCols.end())
            m_arrBoundSlot[i] = static_cast<int>(nSlots++);
    }
    if (nSlots == 0)
        return 0;
    m_arrBoundText.assign(nSlots * kCharBufferSize, 0);
    m_arrBoundIndicators.assign(nSlots, 0);
    for (std::size_t i = 0; i < nCount; ++i) {
        if (m_arrBoundSlot[i] < 0)
            continue;
        const auto nSlot = static_cast<std::size_t>(m_arrBoundSlot[i]);
        if (!Succeeded(SQLBindCol(hStmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_CHAR,
                                  m_arrBoundText.data() + nSlot * kCharBufferSize, kCharBufferSize,
                                  &m_arrBoundIndicators[nSlot]))) {
            SQLFreeStmt(hStmt, SQL_UNBIND);
            m_arrBoundSlot.clear();
            return 0;
        }
    }
    m_hBoundStmt = hStmt;
    return 1;
}

void CAbstraction::UnbindColumns(SQLHSTMT hStmt) {
    if (hStmt == SQL_NULL_HSTMT || hStmt != m_hBoundStmt)
        return;
    SQLFreeStmt(hStmt, SQL_UNBIND);
    m_hBoundStmt = SQL_NULL_HSTMT;
    m_arrBoundSlot.clear();
}

// The shared first steps of both GetSqlResult forms: a result of exactly one column, and its
// first row fetched. 0 (nothing fetched) otherwise.
int CAbstraction::FetchSingleValue(SQLHSTMT hStmt) {
    if (hStmt == SQL_NULL_HSTMT)
        return 0;
    SQLSMALLINT nColumns = 0;
    if (!Succeeded(SQLNumResultCols(hStmt, &nColumns))) {
        RecordOdbcError(SQL_HANDLE_STMT, hStmt);
        return 0;
    }
    if (nColumns != 1)
        return 0;
    return GetSqlRecord(hStmt);
}

int CAbstraction::GetSqlResult(SQLHSTMT hStmt, int& nValue) {
    if (!FetchSingleValue(hStmt))
        return 0;
    SQLLEN nIndicator = 0;
    SQLINTEGER nRead = nValue;
    if (!Succeeded(SQLGetData(hStmt, 1, SQL_C_SLONG, &nRead, 0, &nIndicator))) {
        RecordOdbcError(SQL_HANDLE_STMT, hStmt);
        return 0;
    }
    // A NULL value succeeds and leaves nValue as the caller set it.
    if (nIndicator != SQL_NULL_DATA)
        nValue = static_cast<int>(nRead);
    return 1;
}

int CAbstraction::GetSqlResult(SQLHSTMT hStmt, CString& strText, CString& strOdbcText,
                               int bTimestamp) {
    if (!FetchSingleValue(hStmt))
        return 0;
    return GetSqlColData(hStmt, 1, strText, strOdbcText, bTimestamp);
}

int CAbstraction::CancelSql(SQLHSTMT hStmt) {
    if (hStmt == SQL_NULL_HSTMT)
        return 0;
    return Succeeded(SQLCancel(hStmt)) ? 1 : 0;
}

namespace {

// A text-valued SQLGetInfo answer; false when the call failed.
bool GetInfoText(SQLHDBC hDbc, SQLUSMALLINT nInfo, std::wstring& strText) {
    strText.clear();
    if (hDbc == SQL_NULL_HDBC)
        return false;
    SQLWCHAR szText[256] = {};
    SQLSMALLINT nLength = 0;
    // The length is in bytes for the text-valued information types.
    if (!Succeeded(SQLGetInfoW(hDbc, nInfo, szText, sizeof(szText), &nLength)))
        return false;
    strText = FromSqlWide(szText, -1);
    return true;
}

}  // namespace

int CAbstraction::GetDbmsName(SQLHDBC hDbc, CString& strName, CString& strVersion) {
    return GetInfoNameAndVersion(hDbc, SQL_DBMS_NAME, SQL_DBMS_VER, strName, strVersion);
}

int CAbstraction::GetDriverName(SQLHDBC hDbc, CString& strName, CString& strVersion) {
    return GetInfoNameAndVersion(hDbc, SQL_DRIVER_NAME, SQL_DRIVER_VER, strName, strVersion);
}

int CAbstraction::GetInfoNameAndVersion(SQLHDBC hDbc, SQLUSMALLINT nNameInfo,
                                        SQLUSMALLINT nVersionInfo, CString& strName,
                                        CString& strVersion) {
    std::wstring strText;
    if (!GetInfoText(hDbc, nNameInfo, strText)) {
        strName.Empty();
        strVersion.Empty();
        if (hDbc != SQL_NULL_HDBC)
            RecordOdbcError(SQL_HANDLE_DBC, hDbc);
        return 0;
    }
    strName = CString(strText);
    GetInfoText(hDbc, nVersionInfo, strText);
    strVersion = CString(strText);
    return 1;
}

int CAbstraction::IsCancelSafe(SQLHDBC hDbc) {
    std::wstring strName;
    if (!GetInfoText(hDbc, SQL_DRIVER_NAME, strName))
        return 0;
    std::transform(strName.begin(), strName.end(), strName.begin(), [](wchar_t c) {
        return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    });
    // psqlODBC sends the server a cancel request over a connection of its own, so it may be called
    // while another thread waits in the statement. Other drivers are not assumed to allow that.
    return strName.find(L"psqlodbc") != std::wstring::npos ? 1 : 0;
}

int CAbstraction::SetSqlMaxRows(SQLHSTMT hStmt, SQLULEN nMaxRows) {
    if (hStmt == SQL_NULL_HSTMT)
        return 0;
    SQLRETURN rc =
        SQLSetStmtAttr(hStmt, SQL_ATTR_MAX_ROWS, reinterpret_cast<SQLPOINTER>(nMaxRows), 0);
    if (Succeeded(rc))
        return 1;
    RecordOdbcError(SQL_HANDLE_STMT, hStmt);
    return 0;
}

int CAbstraction::SetAutoCommit(SQLHDBC hDbc, int bOn) {
    if (hDbc == SQL_NULL_HDBC)
        return 0;
    const SQLULEN nValue = bOn ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
    SQLRETURN rc = SQLSetConnectAttr(hDbc, SQL_ATTR_AUTOCOMMIT,
                                     reinterpret_cast<SQLPOINTER>(nValue), SQL_IS_UINTEGER);
    if (Succeeded(rc))
        return 1;
    RecordOdbcError(SQL_HANDLE_DBC, hDbc);
    return 0;
}

int CAbstraction::EndTransaction(SQLHDBC hDbc, int bCommit) {
    if (hDbc == SQL_NULL_HDBC)
        return 0;
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, hDbc, bCommit ? SQL_COMMIT : SQL_ROLLBACK);
    if (Succeeded(rc))
        return 1;
    RecordOdbcError(SQL_HANDLE_DBC, hDbc);
    return 0;
}

int CAbstraction::GetSqlRowCount(SQLHSTMT hStmt, SQLLEN& nRows) {
    if (hStmt == SQL_NULL_HSTMT)
        return 0;
    SQLLEN nCount = 0;
    if (!Succeeded(SQLRowCount(hStmt, &nCount))) {
        RecordOdbcError(SQL_HANDLE_STMT, hStmt);
        return 0;
    }
    // A driver may answer -1 when it does not know; no statement of this library leaves it so.
    nRows = nCount < 0 ? 0 : nCount;
    return 1;
}

void CAbstraction::SetLastError(const CString& strState, const CString& strMessage) {
    std::lock_guard<std::mutex> lock(m_mtxError);
    m_strLastState = strState;
    m_strLastMessage = strMessage;
}

void CAbstraction::GetLastOdbcError(CString& strState, CString& strMessage) const {
    std::lock_guard<std::mutex> lock(m_mtxError);
    strState = m_strLastState;
    strMessage = m_strLastMessage;
}

int CAbstraction::TakeConnectionLost(SQLHDBC hDbc, SQLHSTMT hStmt) {
    std::lock_guard<std::mutex> lock(m_mtxError);
    const auto nBefore = m_arrLostHandles.size();
    m_arrLostHandles.erase(
        std::remove_if(m_arrLostHandles.begin(), m_arrLostHandles.end(),
                       [&](SQLHANDLE h) { return h != nullptr && (h == hDbc || h == hStmt); }),
        m_arrLostHandles.end());
    return m_arrLostHandles.size() != nBefore ? 1 : 0;
}

void CAbstraction::NoteOnLastError(const wchar_t* pszNote) {
    std::lock_guard<std::mutex> lock(m_mtxError);
    m_strLastMessage += pszNote;
}

int CAbstraction::RecordOdbcError(SQLSMALLINT nHandleType, SQLHANDLE hHandle) {
    SQLWCHAR szState[6] = {};
    SQLINTEGER nNative = 0;
    SQLWCHAR szMessage[1024] = {};
    SQLSMALLINT nMessageLength = 0;
    SQLRETURN rc = SQLGetDiagRecW(
        nHandleType, hHandle, 1, szState, &nNative, szMessage,
        static_cast<SQLSMALLINT>(sizeof(szMessage) / sizeof(szMessage[0])), &nMessageLength);
    std::wstring strState;
    std::wstring strMessage;
    if (Succeeded(rc)) {
        strState = FromSqlWide(szState, -1);
        strMessage = FromSqlWide(szMessage, -1);
    } else {
        strMessage = L"the ODBC call failed without a diagnostic record";
    }
    int nKind = kOtherError;
    if (IsConnectionFailure(strState, nNative, strMessage))
        nKind = kConnectionLost;
    else if (strState == L"40001" && strMessage.find(L"recovery") != std::wstring::npos)
        nKind = kRecoveryConflict;
    std::lock_guard<std::mutex> lock(m_mtxError);
    m_strLastState = CString(std::move(strState));
    m_strLastMessage = CString(std::move(strMessage));
    if (nKind == kConnectionLost && nHandleType != SQL_HANDLE_ENV)
        MarkConnectionLostLocked(hHandle);
    return nKind;
}

void CAbstraction::MarkConnectionLost(SQLHANDLE hHandle) {
    std::lock_guard<std::mutex> lock(m_mtxError);
    MarkConnectionLostLocked(hHandle);
}

// The view reconnects at its next request; a handle already marked stays marked once.
void CAbstraction::MarkConnectionLostLocked(SQLHANDLE hHandle) {
    if (hHandle != nullptr && std::find(m_arrLostHandles.begin(), m_arrLostHandles.end(),
                                        hHandle) == m_arrLostHandles.end())
        m_arrLostHandles.push_back(hHandle);
}
