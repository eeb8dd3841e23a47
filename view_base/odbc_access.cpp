// The ODBC access operations of CAbstraction: every SQL* call of the library.
//
// Wide texts go to the driver manager as UTF-16 (view_base/sql_wide.h), but for the statements of
// the SQLite3 driver (StatementText). Text columns are read as
// 8-bit data in the locale's encoding. Each failing call (other than the end of a result) leaves
// its first diagnostic record for GetLastOdbcError; the operations' own results stay 1/0.
#include <odbcinst.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <thread>
#include <utility>
#include <vector>

#include "histview/view_base/CAbstraction.h"
#include "view_base/odbc_connection.h"
#include "view_base/odbc_faults.h"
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

// How Check treats a call.
enum CheckFlags : unsigned {
    kRecordFailure = 0,
    // SQL_NO_DATA is the end of a result or a delete of no row, not an error.
    kNoDataIsAnAnswer = 1,
    // The caller decides whether a failure is an error; nothing is recorded.
    kQuiet = 2,
    // The driver releases something: it is called even when a fault falls on it.
    kReleases = 4,
};

// The armed fault (0: none), the calls counted since arming and the call that the fault failed.
std::atomic<long> g_nFaultAt{0};
std::atomic<long> g_nCallsSeen{0};
std::atomic<const char*> g_pszFaulted{nullptr};
std::atomic<bool> g_bFaultLosesConnection{false};

std::wstring WideName(const char* pszCall) {
    return std::wstring(pszCall, pszCall + std::strlen(pszCall));
}

// Whether the armed fault falls on this call.
bool FaultFalls(const char* pszCall) {
    const long nAt = g_nFaultAt.load(std::memory_order_relaxed);
    if (nAt == 0)
        return false;
    const long nThis = g_nCallsSeen.fetch_add(1, std::memory_order_relaxed) + 1;
    if (nThis != nAt)
        return false;
    g_pszFaulted.store(pszCall, std::memory_order_relaxed);
    return true;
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

// The part of a whole text column that one SQLGetData call reads (GetSqlColWholeText): a
// Message of 1024 characters in UTF-8 takes a few.
constexpr SQLLEN kWholeTextPart = 1024;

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

bool IsAscii(const std::wstring& str) {
    return std::all_of(str.begin(), str.end(), [](wchar_t c) { return c >= 0 && c < 0x80; });
}

// A statement as its driver takes it. The SQLite3 driver's wide entry point does not turn a
// surrogate pair (any character beyond U+FFFF) into its UTF-8 character: it writes bytes cut from
// the two halves, one of them 0, so the statement ends inside its literal ("unrecognized token")
// and a name, id or search text with such a character could never be shown, matched or deleted.
// Its narrow entry point hands the bytes to SQLite unchanged, and SQLite's text is UTF-8: there a
// statement with any character beyond ASCII goes narrow, as UTF-8, which is what the wide entry
// point makes of every other character. Pure ASCII reads the same either way.
class StatementText {
  public:
    // bUtf8Driver: the connection's driver is the SQLite3 driver (IsUtf8Driver).
    StatementText(const std::wstring& str, bool bUtf8Driver) {
        if (bUtf8Driver && !IsAscii(str)) {
            m_bNarrow = true;
            m_strNarrow = histview::detail::ToSqlUtf8(str);
        } else {
            m_strWide = ToSqlWide(str);
        }
    }
    SQLRETURN Execute(SQLHSTMT hStmt) {
        if (m_bNarrow)
            return SQLExecDirect(hStmt, reinterpret_cast<SQLCHAR*>(m_strNarrow.data()), SQL_NTS);
        return SQLExecDirectW(hStmt, m_strWide.data(), SQL_NTS);
    }
    const char* CallName() const { return m_bNarrow ? "SQLExecDirect" : "SQLExecDirectW"; }

  private:
    bool m_bNarrow = false;
    std::string m_strNarrow;
    SqlWideString m_strWide;
};

}  // namespace

namespace histview::test_hooks {

void ArmOdbcFault(long nCall, OdbcFault eFault) {
    g_nFaultAt.store(0, std::memory_order_relaxed);
    g_bFaultLosesConnection.store(eFault == OdbcFault::ConnectionLost, std::memory_order_relaxed);
    g_nCallsSeen.store(0, std::memory_order_relaxed);
    g_pszFaulted.store(nullptr, std::memory_order_relaxed);
    g_nFaultAt.store(nCall < 0 ? 0 : nCall, std::memory_order_seq_cst);
}

const char* OdbcFaultedCall() {
    return g_pszFaulted.load(std::memory_order_relaxed);
}

}  // namespace histview::test_hooks

template <class Call>
SQLRETURN CAbstraction::Check(CAbstraction* pSelf, const char* pszCall, SQLSMALLINT nHandleType,
                              SQLHANDLE hHandle, unsigned nFlags, Call&& call, int* pKind) {
    if (pKind)
        *pKind = kOtherError;
    if (FaultFalls(pszCall)) {
        if (nFlags & kReleases)
            call();
        const bool bLost = g_bFaultLosesConnection.load(std::memory_order_relaxed);
        if (pKind)
            *pKind = kInjectedFault;
        if (pSelf) {
            pSelf->SetLastError(bLost ? L"08S01" : L"HY000",
                                CString(L"injected fault: ") + WideName(pszCall) + L" failed");
            // A released handle's address may come back for another connection: not marked.
            if (bLost && nHandleType != SQL_HANDLE_ENV && !(nFlags & kReleases))
                pSelf->MarkConnectionLost(hHandle);
        }
        return SQL_ERROR;
    }
    const SQLRETURN rc = call();
    if (Succeeded(rc) || (rc == SQL_NO_DATA && (nFlags & kNoDataIsAnAnswer)))
        return rc;
    if (!pSelf || (nFlags & kQuiet))
        return rc;
    if (hHandle == SQL_NULL_HANDLE) {
        // Nothing to read a diagnostic from (a failed environment allocation).
        pSelf->SetLastError(L"HY000", CString(WideName(pszCall)) + L" failed");
        return rc;
    }
    const int nKind = pSelf->RecordOdbcError(nHandleType, hHandle);
    if (pKind)
        *pKind = nKind;
    return rc;
}

SQLRETURN CAbstraction::AllocODBCEnv(SQLHENV& hEnv) {
    return AllocEnv(nullptr, hEnv);
}

SQLRETURN CAbstraction::AllocEnv(CAbstraction* pSelf, SQLHENV& hEnv) {
    SQLRETURN rc = Check(pSelf, "SQLAllocHandle", SQL_HANDLE_ENV, SQL_NULL_HANDLE, kRecordFailure,
                         [&] { return SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &hEnv); });
    if (rc == SQL_SUCCESS && hEnv != SQL_NULL_HENV) {
        rc = Check(pSelf, "SQLSetEnvAttr", SQL_HANDLE_ENV, hEnv, kRecordFailure, [&] {
            return SQLSetEnvAttr(hEnv, SQL_ATTR_ODBC_VERSION,
                                 reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), SQL_IS_INTEGER);
        });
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
    const SQLRETURN rcEnv = AllocEnv(this, hEnv);
    if (rcEnv != SQL_SUCCESS) {
        if (rcEnv == SQL_SUCCESS_WITH_INFO)
            RecordOdbcError(SQL_HANDLE_ENV, hEnv);
        return 0;
    }
    if (!Succeeded(Check(this, "SQLAllocHandle", SQL_HANDLE_ENV, hEnv, kRecordFailure,
                         [&] { return SQLAllocHandle(SQL_HANDLE_DBC, hEnv, &hDbc); })))
        return 0;
    const SQLRETURN rcConnect = connect(hDbc);
    ScrubStackBelow();
    if (!Succeeded(rcConnect)) {
        TakeConnectionLost(hDbc, nullptr);  // a failed connect is not a lost connection
        // A driver may echo what it was given; a password never leaves this object.
        if (!strPassword.IsEmpty()) {
            CMutexLock lock(m_mtxError);
            std::wstring& strMessage = RecordOfThisThread().strMessage.str();
            for (std::size_t pos = strMessage.find(strPassword.str()); pos != std::wstring::npos;
                 pos = strMessage.find(strPassword.str(), pos + 3)) {
                strMessage.replace(pos, strPassword.str().size(), L"***");
            }
        }
        return 0;
    }
    if (!Succeeded(Check(this, "SQLAllocHandle", SQL_HANDLE_DBC, hDbc, kRecordFailure,
                         [&] { return SQLAllocHandle(SQL_HANDLE_STMT, hDbc, &hStmt); })))
        return 0;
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
        return Check(this, "SQLConnectW", SQL_HANDLE_DBC, hNewDbc, kRecordFailure, [&] {
            return SQLConnectW(
                hNewDbc, strDsnW.data(), SQL_NTS, strUser.IsEmpty() ? nullptr : strUserW.data(),
                strUser.IsEmpty() ? 0 : SQL_NTS, strPassword.IsEmpty() ? nullptr : password.Data(),
                strPassword.IsEmpty() ? 0 : SQL_NTS);
        });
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
        return Check(this, "SQLDriverConnectW", SQL_HANDLE_DBC, hNewDbc, kRecordFailure, [&] {
            return SQLDriverConnectW(hNewDbc, nullptr, connect.Data(), SQL_NTS, answer.Data(), 1024,
                                     &nOut, SQL_DRIVER_NOPROMPT);
        });
    });
}

int CAbstraction::DisconnectODBC(SQLHENV& hEnv, SQLHDBC& hDbc, SQLHSTMT& hStmt) {
    return ReleaseHandles(this, hEnv, hDbc, hStmt);
}

int CAbstraction::ReleaseHandles(CAbstraction* pSelf, SQLHENV& hEnv, SQLHDBC& hDbc,
                                 SQLHSTMT& hStmt) {
    const SQLHDBC hOldDbc = hDbc;
    const SQLHSTMT hOldStmt = hStmt;
    int nResult = 1;
    if (hStmt != SQL_NULL_HSTMT) {
        if (!Succeeded(Check(pSelf, "SQLFreeHandle", SQL_HANDLE_STMT, hStmt, kQuiet | kReleases,
                             [&] { return SQLFreeHandle(SQL_HANDLE_STMT, hStmt); })))
            nResult = 0;
        hStmt = SQL_NULL_HSTMT;
    }
    if (hDbc != SQL_NULL_HDBC) {
        int nKind = kOtherError;
        SQLRETURN rc = Check(
            pSelf, "SQLDisconnect", SQL_HANDLE_DBC, hDbc, kQuiet | kReleases,
            [&] { return SQLDisconnect(hDbc); }, &nKind);
        if (!Succeeded(rc)) {
            // A connection that never connected answers 08003; that is still a failure here, but
            // not one to report over the error of the connect attempt that left the handle.
            if (pSelf != nullptr && nKind != kInjectedFault &&
                !HasState(SQL_HANDLE_DBC, hDbc, L"08003"))
                pSelf->RecordOdbcError(SQL_HANDLE_DBC, hDbc);
            nResult = 0;
        }
        if (!Succeeded(Check(pSelf, "SQLFreeHandle", SQL_HANDLE_DBC, hDbc, kQuiet | kReleases,
                             [&] { return SQLFreeHandle(SQL_HANDLE_DBC, hDbc); })))
            nResult = 0;
        hDbc = SQL_NULL_HDBC;
    }
    if (hEnv != SQL_NULL_HENV) {
        if (!Succeeded(Check(pSelf, "SQLFreeHandle", SQL_HANDLE_ENV, hEnv, kQuiet | kReleases,
                             [&] { return SQLFreeHandle(SQL_HANDLE_ENV, hEnv); })))
            nResult = 0;
        hEnv = SQL_NULL_HENV;
    }
    // A released handle's address may come back for another connection: no mark may outlive it.
    if (pSelf != nullptr)
        pSelf->TakeConnectionLost(hOldDbc, hOldStmt);
    return nResult;
}

// The owned connection (view_base/odbc_connection.h): each operation is the access operation of
// the same name on the handles it owns.
COdbcConnection::~COdbcConnection() {
    CAbstraction::ReleaseHandles(nullptr, m_hEnv, m_hDbc, m_hStmt);
}

COdbcConnection::COdbcConnection(COdbcConnection&& other) noexcept
    : m_hEnv(std::exchange(other.m_hEnv, nullptr)),
      m_hDbc(std::exchange(other.m_hDbc, nullptr)),
      m_hStmt(std::exchange(other.m_hStmt, nullptr)) {}

COdbcConnection& COdbcConnection::operator=(COdbcConnection&& other) noexcept {
    if (this != &other) {
        CAbstraction::ReleaseHandles(nullptr, m_hEnv, m_hDbc, m_hStmt);
        m_hEnv = std::exchange(other.m_hEnv, nullptr);
        m_hDbc = std::exchange(other.m_hDbc, nullptr);
        m_hStmt = std::exchange(other.m_hStmt, nullptr);
    }
    return *this;
}

int COdbcConnection::Connect(CAbstraction& view, const RWWString& strDsn, const RWWString& strUser,
                             const RWWString& strPassword, const RWWString& strOptions) {
    // The connect starts from null handles: what an earlier attempt left would leak otherwise.
    if (HasHandles())
        view.DisconnectODBC(m_hEnv, m_hDbc, m_hStmt);
    if (strOptions.IsEmpty())
        return view.ConnectODBC(m_hEnv, m_hDbc, m_hStmt, strDsn, strUser, strPassword);
    return view.ConnectODBCWithOptions(m_hEnv, m_hDbc, m_hStmt, strDsn, strUser, strPassword,
                                       strOptions);
}

int COdbcConnection::Disconnect(CAbstraction& view) {
    return view.DisconnectODBC(m_hEnv, m_hDbc, m_hStmt);
}

int COdbcConnection::ReleaseStatement(CAbstraction& view) {
    return view.ReleaseSqlStatement(m_hDbc, m_hStmt);
}

int CAbstraction::ExecuteSql(SQLHENV /*hEnv*/, SQLHDBC hDbc, SQLHSTMT hStmt,
                             const RWWString& strSql) {
    if (hStmt == SQL_NULL_HSTMT || strSql.IsEmpty())
        return 0;
    // The text goes to the driver NUL-terminated: past an embedded NUL the driver would run a
    // shorter statement than the one built. The library refuses such values before it builds a
    // statement; this is the last line, for any text that still holds one.
    if (strSql.str().find(L'\0') != std::wstring::npos) {
        SetLastError(L"22021", L"the statement text holds a NUL character; it was not run");
        return 0;
    }
    auto Close = [&] {
        return Check(this, "SQLFreeStmt", SQL_HANDLE_STMT, hStmt, kRecordFailure,
                     [&] { return SQLFreeStmt(hStmt, SQL_CLOSE); });
    };
    StatementText text(strSql.str(), !IsAscii(strSql.str()) && IsUtf8Driver(hDbc));
    // SQL_NO_DATA: a searched UPDATE or DELETE that matched no row ran to completion.
    auto Execute = [&](int* pKind) {
        return Check(
            this, text.CallName(), SQL_HANDLE_STMT, hStmt, kNoDataIsAnAnswer,
            [&] { return text.Execute(hStmt); }, pKind);
    };
    if (!Succeeded(Close()))
        return 0;
    int nKind = kOtherError;
    SQLRETURN rc = Execute(&nKind);
    if (Succeeded(rc) || rc == SQL_NO_DATA)
        return 1;
    if (nKind == kOtherError && hDbc != SQL_NULL_HDBC) {
        // Not every driver reports a cut connection by its state (MariaDB's may answer HY000
        // "Write error"): ask the driver whether the connection is still alive.
        SQLUINTEGER nDead = SQL_CD_FALSE;
        if (Succeeded(Check(this, "SQLGetConnectAttr", SQL_HANDLE_DBC, hDbc, kQuiet,
                            [&] {
                                return SQLGetConnectAttr(hDbc, SQL_ATTR_CONNECTION_DEAD, &nDead,
                                                         SQL_IS_UINTEGER, nullptr);
                            })) &&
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
    rc = Close();
    if (Succeeded(rc))
        rc = Execute(nullptr);
    if (Succeeded(rc) || rc == SQL_NO_DATA) {
        NoteOnLastError(L" (retried once after 200 ms: it ran)");
        return 1;
    }
    NoteOnLastError(L" (on the retry after a recovery conflict)");
    return 0;
}

int CAbstraction::InAutoCommit(SQLHDBC hDbc) {
    if (hDbc == SQL_NULL_HDBC)
        return 0;
    SQLULEN nValue = SQL_AUTOCOMMIT_OFF;
    if (!Succeeded(Check(nullptr, "SQLGetConnectAttr", SQL_HANDLE_DBC, hDbc, kQuiet, [&] {
            return SQLGetConnectAttr(hDbc, SQL_ATTR_AUTOCOMMIT, &nValue, SQL_IS_UINTEGER, nullptr);
        })))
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
    int nKind = kOtherError;
    int nResult = 1;
    if (!Succeeded(Check(
            this, "SQLFreeHandle", SQL_HANDLE_STMT, hStmt, kReleases,
            [&] { return SQLFreeHandle(SQL_HANDLE_STMT, hStmt); }, &nKind))) {
        // A statement the driver would not free is still the connection's; one freed under an
        // injected fault is gone like any other.
        if (nKind != kInjectedFault)
            return 0;
        nResult = 0;
    }
    {
        // A connection lost on this statement stays lost under the connection's own handle.
        CMutexLock lock(m_mtxError);
        std::replace(m_arrLostHandles.begin(), m_arrLostHandles.end(), SQLHANDLE{hStmt},
                     SQLHANDLE{hDbc});
    }
    hStmt = SQL_NULL_HSTMT;
    if (!Succeeded(Check(this, "SQLAllocHandle", SQL_HANDLE_DBC, hDbc, kRecordFailure,
                         [&] { return SQLAllocHandle(SQL_HANDLE_STMT, hDbc, &hStmt); }))) {
        hStmt = SQL_NULL_HSTMT;
        nResult = 0;
    }
    // In manual-commit mode a read opens a transaction that would keep its snapshot and locks
    // until the next commit: a read has nothing to keep, so it ends here.
    SQLULEN nAutoCommit = SQL_AUTOCOMMIT_ON;
    if (Succeeded(Check(this, "SQLGetConnectAttr", SQL_HANDLE_DBC, hDbc, kQuiet,
                        [&] {
                            return SQLGetConnectAttr(hDbc, SQL_ATTR_AUTOCOMMIT, &nAutoCommit, 0,
                                                     nullptr);
                        })) &&
        nAutoCommit == SQL_AUTOCOMMIT_OFF &&
        !Succeeded(Check(this, "SQLEndTran", SQL_HANDLE_DBC, hDbc, kRecordFailure,
                         [&] { return SQLEndTran(SQL_HANDLE_DBC, hDbc, SQL_COMMIT); })))
        nResult = 0;
    return nResult;
}

int CAbstraction::GetSqlColCount(SQLHSTMT hStmt, SQLSMALLINT& nCount) {
    if (hStmt == SQL_NULL_HSTMT)
        return 0;
    return Succeeded(Check(this, "SQLNumResultCols", SQL_HANDLE_STMT, hStmt, kRecordFailure,
                           [&] { return SQLNumResultCols(hStmt, &nCount); }))
               ? 1
               : 0;
}

int CAbstraction::GetSqlRecord(SQLHSTMT hStmt) {
    int bEnd = 0;
    return GetSqlRecord(hStmt, bEnd);
}

int CAbstraction::GetSqlRecord(SQLHSTMT hStmt, int& bEnd) {
    bEnd = 0;
    if (hStmt == SQL_NULL_HSTMT)
        return 0;
    const SQLRETURN rc = Check(this, "SQLFetch", SQL_HANDLE_STMT, hStmt, kNoDataIsAnAnswer,
                               [&] { return SQLFetch(hStmt); });
    if (Succeeded(rc))
        return 1;
    bEnd = rc == SQL_NO_DATA ? 1 : 0;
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
        SQLRETURN rc = Check(this, "SQLDescribeColW", SQL_HANDLE_STMT, hStmt, kRecordFailure, [&] {
            return SQLDescribeColW(hStmt, static_cast<SQLUSMALLINT>(nCol), nullptr, 0, &nNameLength,
                                   &nDataType, &nColumnSize, &nDecimalDigits, &nNullable);
        });
        bAnyDescribed = true;
        bLastSucceeded = Succeeded(rc);
        if (!bLastSucceeded)
            continue;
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
        SQLRETURN rc = Check(this, "SQLGetData", SQL_HANDLE_STMT, hStmt, kRecordFailure, [&] {
            return SQLGetData(hStmt, nColumn, SQL_C_TYPE_TIMESTAMP, &ts, 0, &nIndicator);
        });
        if (!Succeeded(rc))
            return 0;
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
        SQLRETURN rc = Check(this, "SQLGetData", SQL_HANDLE_STMT, hStmt, kRecordFailure, [&] {
            return SQLGetData(hStmt, nColumn, SQL_C_CHAR, szBuffer, kCharBufferSize, &nIndicator);
        });
        if (!Succeeded(rc))
            return 0;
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

int CAbstraction::GetSqlColWholeText(SQLHSTMT hStmt, SQLUSMALLINT nColumn, CString& strText,
                                     int& bNull) {
    bNull = 0;
    strText.Empty();
    if (hStmt == SQL_NULL_HSTMT)
        return 0;
    std::string strBytes;
    char szPart[kWholeTextPart];
    for (;;) {
        szPart[0] = 0;
        SQLLEN nIndicator = 0;
        const SQLRETURN rc = Check(
            this, "SQLGetData", SQL_HANDLE_STMT, hStmt, kRecordFailure | kNoDataIsAnAnswer, [&] {
                return SQLGetData(hStmt, nColumn, SQL_C_CHAR, szPart, kWholeTextPart, &nIndicator);
            });
        // SQL_NO_DATA: the last part was read by the call before (a driver that reported a
        // cut part though nothing followed it).
        if (rc == SQL_NO_DATA && !strBytes.empty())
            break;
        if (!Succeeded(rc)) {
            if (rc == SQL_NO_DATA)
                SetLastError(L"HY000", L"SQLGetData read no part of a text column");
            return 0;
        }
        if (nIndicator == SQL_NULL_DATA) {
            bNull = 1;
            return 1;
        }
        // A part that did not fit comes with SQL_SUCCESS_WITH_INFO and the length still to read
        // (or SQL_NO_TOTAL); it ends with the terminating 0 the driver wrote. A driver may stop a
        // cut part short of a multi-byte character, so its length is where the 0 stands.
        const bool bCut = rc == SQL_SUCCESS_WITH_INFO &&
                          (nIndicator == SQL_NO_TOTAL || nIndicator >= kWholeTextPart);
        if (bCut) {
            strBytes.append(szPart, strnlen(szPart, kWholeTextPart - 1));
            continue;
        }
        // The last part: its indicator is its length, embedded 0 bytes included.
        const std::size_t nLength = nIndicator >= 0 && nIndicator < kWholeTextPart
                                        ? static_cast<std::size_t>(nIndicator)
                                        : strnlen(szPart, kWholeTextPart - 1);
        strBytes.append(szPart, nLength);
        break;
    }
    WidenLocaleText(strBytes.data(), strBytes.size(), false, strText.str());
    return 1;
}

int CAbstraction::BindTextColumns(SQLHDBC hDbc, SQLHSTMT hStmt, SQLSMALLINT nColumns,
                                  const CUIntArray& arrTimestampCols) {
    UnbindColumns(m_hBoundStmt);
    if (hDbc == SQL_NULL_HDBC || hStmt == SQL_NULL_HSTMT || nColumns <= 0)
        return 0;
    // The time columns stay unbound and are read with SQLGetData between bound ones.
    SQLUINTEGER nExtensions = 0;
    if (!Succeeded(Check(this, "SQLGetInfoW", SQL_HANDLE_DBC, hDbc, kQuiet,
                         [&] {
                             return SQLGetInfoW(hDbc, SQL_GETDATA_EXTENSIONS, &nExtensions,
                                                sizeof(nExtensions), nullptr);
                         })) ||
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
        if (!Succeeded(Check(this, "SQLBindCol", SQL_HANDLE_STMT, hStmt, kQuiet, [&] {
                return SQLBindCol(hStmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_CHAR,
                                  m_arrBoundText.data() + nSlot * kCharBufferSize, kCharBufferSize,
                                  &m_arrBoundIndicators[nSlot]);
            }))) {
            Check(this, "SQLFreeStmt", SQL_HANDLE_STMT, hStmt, kQuiet | kReleases,
                  [&] { return SQLFreeStmt(hStmt, SQL_UNBIND); });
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
    Check(this, "SQLFreeStmt", SQL_HANDLE_STMT, hStmt, kQuiet | kReleases,
          [&] { return SQLFreeStmt(hStmt, SQL_UNBIND); });
    m_hBoundStmt = SQL_NULL_HSTMT;
    m_arrBoundSlot.clear();
}

// The shared first steps of both GetSqlResult forms: a result of exactly one column, and its
// first row fetched. 0 (nothing fetched) otherwise.
int CAbstraction::FetchSingleValue(SQLHSTMT hStmt) {
    if (hStmt == SQL_NULL_HSTMT)
        return 0;
    SQLSMALLINT nColumns = 0;
    if (!GetSqlColCount(hStmt, nColumns))
        return 0;
    if (nColumns != 1)
        return 0;
    return GetSqlRecord(hStmt);
}

int CAbstraction::GetSqlResult(SQLHSTMT hStmt, int& nValue) {
    if (!FetchSingleValue(hStmt))
        return 0;
    SQLLEN nIndicator = 0;
    SQLINTEGER nRead = nValue;
    if (!Succeeded(Check(this, "SQLGetData", SQL_HANDLE_STMT, hStmt, kRecordFailure, [&] {
            return SQLGetData(hStmt, 1, SQL_C_SLONG, &nRead, 0, &nIndicator);
        })))
        return 0;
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
    return Succeeded(Check(nullptr, "SQLCancel", SQL_HANDLE_STMT, hStmt, kQuiet,
                           [&] { return SQLCancel(hStmt); }))
               ? 1
               : 0;
}

bool CAbstraction::GetInfoText(CAbstraction* pSelf, SQLHDBC hDbc, SQLUSMALLINT nInfo,
                               std::wstring& strText) {
    strText.clear();
    if (hDbc == SQL_NULL_HDBC)
        return false;
    SQLWCHAR szText[256] = {};
    SQLSMALLINT nLength = 0;
    // The length is in bytes for the text-valued information types.
    if (!Succeeded(Check(pSelf, "SQLGetInfoW", SQL_HANDLE_DBC, hDbc, kRecordFailure, [&] {
            return SQLGetInfoW(hDbc, nInfo, szText, sizeof(szText), &nLength);
        })))
        return false;
    strText = FromSqlWide(szText, -1);
    return true;
}

bool CAbstraction::IsUtf8Driver(SQLHDBC hDbc) {
    std::wstring strName;
    if (!GetInfoText(nullptr, hDbc, SQL_DRIVER_NAME, strName))
        return false;
    for (wchar_t& c : strName)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return strName.find(L"sqlite3odbc") != std::wstring::npos;
}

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
    if (!GetInfoText(this, hDbc, nNameInfo, strText)) {
        strName.Empty();
        strVersion.Empty();
        return 0;
    }
    strName = CString(strText);
    GetInfoText(nullptr, hDbc, nVersionInfo, strText);
    strVersion = CString(strText);
    return 1;
}

int CAbstraction::IsCancelSafe(SQLHDBC hDbc) {
    std::wstring strName;
    if (!GetInfoText(nullptr, hDbc, SQL_DRIVER_NAME, strName))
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
    return Succeeded(Check(this, "SQLSetStmtAttr", SQL_HANDLE_STMT, hStmt, kRecordFailure,
                           [&] {
                               return SQLSetStmtAttr(hStmt, SQL_ATTR_MAX_ROWS,
                                                     reinterpret_cast<SQLPOINTER>(nMaxRows), 0);
                           }))
               ? 1
               : 0;
}

int CAbstraction::SetAutoCommit(SQLHDBC hDbc, int bOn) {
    if (hDbc == SQL_NULL_HDBC)
        return 0;
    const SQLULEN nValue = bOn ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
    return Succeeded(Check(this, "SQLSetConnectAttr", SQL_HANDLE_DBC, hDbc, kRecordFailure,
                           [&] {
                               return SQLSetConnectAttr(hDbc, SQL_ATTR_AUTOCOMMIT,
                                                        reinterpret_cast<SQLPOINTER>(nValue),
                                                        SQL_IS_UINTEGER);
                           }))
               ? 1
               : 0;
}

int CAbstraction::EndTransaction(SQLHDBC hDbc, int bCommit) {
    if (hDbc == SQL_NULL_HDBC)
        return 0;
    return Succeeded(Check(this, "SQLEndTran", SQL_HANDLE_DBC, hDbc, kRecordFailure,
                           [&] {
                               return SQLEndTran(SQL_HANDLE_DBC, hDbc,
                                                 bCommit ? SQL_COMMIT : SQL_ROLLBACK);
                           }))
               ? 1
               : 0;
}

int CAbstraction::GetSqlRowCount(SQLHSTMT hStmt, SQLLEN& nRows) {
    if (hStmt == SQL_NULL_HSTMT)
        return 0;
    SQLLEN nCount = 0;
    if (!Succeeded(Check(this, "SQLRowCount", SQL_HANDLE_STMT, hStmt, kRecordFailure,
                         [&] { return SQLRowCount(hStmt, &nCount); })))
        return 0;
    // A driver may answer -1 when it does not know; no statement of this library leaves it so.
    nRows = nCount < 0 ? 0 : nCount;
    return 1;
}

thread_local CAbstraction::ErrorScope* CAbstraction::s_pErrorScope = nullptr;

CAbstraction::ErrorScope::ErrorScope(CAbstraction& view) : m_view(view), m_pOuter(s_pErrorScope) {
    s_pErrorScope = this;
}

CAbstraction::ErrorScope::~ErrorScope() {
    End();
}

void CAbstraction::ErrorScope::End() {
    if (m_bEnded)
        return;
    m_bEnded = true;
    s_pErrorScope = m_pOuter;
}

void CAbstraction::ErrorScope::HandOver() {
    End();
    if (m_record.nCount == 0)
        return;
    CMutexLock lock(m_view.m_mtxError);
    ErrorRecord& caller = m_view.m_callerErrors;
    caller.strState = m_record.strState;
    caller.strMessage = m_record.strMessage;
    caller.nCount += m_record.nCount;
    m_record.nCount = 0;
}

CAbstraction::ErrorRecord& CAbstraction::RecordOfThisThread() {
    for (ErrorScope* pScope = s_pErrorScope; pScope != nullptr; pScope = pScope->m_pOuter) {
        if (&pScope->m_view == this)
            return pScope->m_record;
    }
    return m_callerErrors;
}

const CAbstraction::ErrorRecord& CAbstraction::RecordOfThisThread() const {
    return const_cast<CAbstraction&>(*this).RecordOfThisThread();
}

void CAbstraction::SetLastError(const CString& strState, const CString& strMessage) {
    CMutexLock lock(m_mtxError);
    ErrorRecord& record = RecordOfThisThread();
    record.strState = strState;
    record.strMessage = strMessage;
    ++record.nCount;
}

unsigned long long CAbstraction::GetErrorCount() const {
    CMutexLock lock(m_mtxError);
    return RecordOfThisThread().nCount;
}

void CAbstraction::GetLastOdbcError(CString& strState, CString& strMessage) const {
    CMutexLock lock(m_mtxError);
    const ErrorRecord& record = RecordOfThisThread();
    strState = record.strState;
    strMessage = record.strMessage;
}

int CAbstraction::TakeConnectionLost(SQLHDBC hDbc, SQLHSTMT hStmt) {
    CMutexLock lock(m_mtxError);
    const auto nBefore = m_arrLostHandles.size();
    m_arrLostHandles.erase(
        std::remove_if(m_arrLostHandles.begin(), m_arrLostHandles.end(),
                       [&](SQLHANDLE h) { return h != nullptr && (h == hDbc || h == hStmt); }),
        m_arrLostHandles.end());
    return m_arrLostHandles.size() != nBefore ? 1 : 0;
}

void CAbstraction::NoteOnLastError(const wchar_t* pszNote) {
    CMutexLock lock(m_mtxError);
    RecordOfThisThread().strMessage += pszNote;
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
    CMutexLock lock(m_mtxError);
    ErrorRecord& record = RecordOfThisThread();
    record.strState = CString(std::move(strState));
    record.strMessage = CString(std::move(strMessage));
    ++record.nCount;
    if (nKind == kConnectionLost && nHandleType != SQL_HANDLE_ENV)
        MarkConnectionLostLocked(hHandle);
    return nKind;
}

void CAbstraction::MarkConnectionLost(SQLHANDLE hHandle) {
    CMutexLock lock(m_mtxError);
    MarkConnectionLostLocked(hHandle);
}

// The view reconnects at its next request; a handle already marked stays marked once.
void CAbstraction::MarkConnectionLostLocked(SQLHANDLE hHandle) {
    if (hHandle != nullptr && std::find(m_arrLostHandles.begin(), m_arrLostHandles.end(),
                                        hHandle) == m_arrLostHandles.end())
        m_arrLostHandles.push_back(hHandle);
}
