// The focus of this file is the ODBC access operations of CAbstraction on real drivers (SQLite3 and
// psqlODBC): connecting, executing, reading results, text widths and encodings, errors, cancel.
#include <sql.h>

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/test_db.h"

namespace {

using histview::test::Engine;
using histview::test::EngineParamName;
using histview::test::OdbcTime;
using histview::test::TestDatabase;

class Access final : public CAbstraction {
  public:
    using CAbstraction::ErrorScope;
    int ConvertIndexToViewIndex(int /*nIndex*/) override { return -1; }
};

class OdbcAccessTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
        ASSERT_EQ(m_access.ConnectODBC(m_hEnv, m_hDbc, m_hStmt, m_pDb->Dsn(), m_pDb->User(),
                                       m_pDb->Password()),
                  1)
            << LastError();
    }
    void TearDown() override {
        m_access.DisconnectODBC(m_hEnv, m_hDbc, m_hStmt);
        m_pDb.reset();
    }

    std::string LastError() const {
        CString strState, strMessage;
        m_access.GetLastOdbcError(strState, strMessage);
        std::string str;
        for (wchar_t c : strState.str() + L" " + strMessage.str())
            str += (c > 0 && c < 0x80) ? static_cast<char>(c) : '?';
        return str;
    }
    int Execute(const std::wstring& strSql) {
        return m_access.ExecuteSql(m_hEnv, m_hDbc, m_hStmt, strSql);
    }
    // Executes, fetches the first row and reads its column nColumn as text.
    std::wstring ReadText(const std::wstring& strSql, SQLUSMALLINT nColumn = 1) {
        EXPECT_EQ(Execute(strSql), 1) << LastError();
        EXPECT_EQ(m_access.GetSqlRecord(m_hStmt), 1) << LastError();
        CString strText, strOdbc;
        EXPECT_EQ(m_access.GetSqlColData(m_hStmt, nColumn, strText, strOdbc, 0), 1) << LastError();
        return strText.str();
    }

    std::unique_ptr<TestDatabase> m_pDb;
    Access m_access;
    SQLHENV m_hEnv = SQL_NULL_HENV;
    SQLHDBC m_hDbc = SQL_NULL_HDBC;
    SQLHSTMT m_hStmt = SQL_NULL_HSTMT;
};

TEST_P(OdbcAccessTest, DisconnectReleasesAndNullsEveryHandle) {
    EXPECT_NE(m_hEnv, nullptr);
    EXPECT_NE(m_hDbc, nullptr);
    EXPECT_NE(m_hStmt, nullptr);
    EXPECT_EQ(m_access.DisconnectODBC(m_hEnv, m_hDbc, m_hStmt), 1);
    EXPECT_EQ(m_hEnv, nullptr);
    EXPECT_EQ(m_hDbc, nullptr);
    EXPECT_EQ(m_hStmt, nullptr);

    // Nothing allocated: nothing to do, and success.
    EXPECT_EQ(m_access.DisconnectODBC(m_hEnv, m_hDbc, m_hStmt), 1);

    // An environment alone.
    ASSERT_EQ(CAbstraction::AllocODBCEnv(m_hEnv), SQL_SUCCESS);
    ASSERT_NE(m_hEnv, nullptr);
    EXPECT_EQ(m_access.DisconnectODBC(m_hEnv, m_hDbc, m_hStmt), 1);
    EXPECT_EQ(m_hEnv, nullptr);
}

// A connection that fails keeps the environment and connection handles for DisconnectODBC, whose
// disconnect step then fails (never connected) while every handle is still released.
TEST_P(OdbcAccessTest, FailedConnectLeavesEnvironmentAndConnection) {
    m_pDb->AddBrokenDsn("BrokenDb");
    for (const wchar_t* pszDsn : {L"NoSuchDataSource", L"BrokenDb"}) {
        SCOPED_TRACE(testing::Message() << (pszDsn[0] == L'N' ? "unknown name" : "broken source"));
        Access access;
        SQLHENV hEnv = SQL_NULL_HENV;
        SQLHDBC hDbc = SQL_NULL_HDBC;
        SQLHSTMT hStmt = SQL_NULL_HSTMT;
        EXPECT_EQ(access.ConnectODBC(hEnv, hDbc, hStmt, pszDsn, m_pDb->User(), L"s3cret-Pw"), 0);
        EXPECT_NE(hEnv, nullptr);
        EXPECT_NE(hDbc, nullptr);
        EXPECT_EQ(hStmt, nullptr);

        CString strState, strMessage;
        access.GetLastOdbcError(strState, strMessage);
        EXPECT_EQ(strState.GetLength(), 5) << strState.str().size();
        if (pszDsn[0] == L'N') {
            EXPECT_EQ(strState.str(), L"IM002");
        }
        EXPECT_EQ(strMessage.str().find(L"s3cret-Pw"), std::wstring::npos);

        EXPECT_EQ(access.DisconnectODBC(hEnv, hDbc, hStmt), 0);
        EXPECT_EQ(hEnv, nullptr);
        EXPECT_EQ(hDbc, nullptr);
    }
}

TEST_P(OdbcAccessTest, EmptyTextFailsAndKeepsThePreviousResultOpen) {
    ASSERT_EQ(Execute(L"select 1"), 1) << LastError();
    EXPECT_EQ(Execute(L""), 0);
    EXPECT_EQ(m_access.ExecuteSql(m_hEnv, m_hDbc, SQL_NULL_HSTMT, L"select 1"), 0);
    EXPECT_EQ(m_access.GetSqlRecord(m_hStmt), 1);
    EXPECT_EQ(m_access.GetSqlRecord(m_hStmt), 0);  // one row only
}

TEST_P(OdbcAccessTest, SearchedDeleteThatMatchesNothingSucceeds) {
    EXPECT_EQ(Execute(L"delete from AgentSS0_12JOBHISTORY where JOB_NUMBER = 12345"), 1)
        << LastError();
    EXPECT_EQ(Execute(L"update AgentSS0_12JOBHISTORY set JDName = 'x' where JOB_NUMBER = 1"), 1)
        << LastError();
}

TEST_P(OdbcAccessTest, FailingStatementNamesItsSqlState) {
    EXPECT_EQ(Execute(L"select * from no_such_table"), 0);
    CString strState, strMessage;
    m_access.GetLastOdbcError(strState, strMessage);
    ASSERT_EQ(strState.GetLength(), 5) << LastError();
    if (GetParam() == Engine::PostgreSQL) {
        EXPECT_EQ(strState.str(), L"42P01");
    }
    EXPECT_NE(strMessage.str().find(L"no_such_table"), std::wstring::npos) << LastError();
}

// A worker or background thread used to record into the one last error the caller reads, so its
// failure could replace the caller's own between the caller's statement and its look at the error.
TEST_P(OdbcAccessTest, EachThreadHasItsOwnErrorRecord) {
    auto Message = [this] {
        CString strState, strMessage;
        m_access.GetLastOdbcError(strState, strMessage);
        return strMessage.str();
    };
    auto Names = [](const std::wstring& strMessage, const wchar_t* pszTable) {
        return strMessage.find(pszTable) != std::wstring::npos;
    };
    EXPECT_EQ(Execute(L"select * from caller_table"), 0);
    const unsigned long long nCaller = m_access.GetErrorCount();
    ASSERT_TRUE(Names(Message(), L"caller_table")) << LastError();

    // bHandOver: the scope ends by handing its failures to the caller (a fetch before its
    // notification) rather than by going out of scope (a background count).
    for (const bool bHandOver : {false, true}) {
        SCOPED_TRACE(bHandOver ? "handed over" : "kept");
        unsigned long long nInScope = 0;
        std::wstring strInScope;
        std::thread([&] {
            Access::ErrorScope errors(m_access);
            EXPECT_EQ(m_access.GetErrorCount(), 0u);
            EXPECT_EQ(Execute(L"select * from worker_table"), 0);
            EXPECT_EQ(Execute(L"select * from worker_table"), 0);
            nInScope = m_access.GetErrorCount();
            strInScope = Message();
            if (bHandOver)
                errors.HandOver();
        }).join();
        EXPECT_EQ(nInScope, 2u);
        EXPECT_TRUE(Names(strInScope, L"worker_table")) << LastError();
        EXPECT_EQ(m_access.GetErrorCount(), bHandOver ? nCaller + 2 : nCaller);
        EXPECT_TRUE(Names(Message(), bHandOver ? L"worker_table" : L"caller_table")) << LastError();
    }

    // After the hand-over the thread records as the caller again (a work-done callback's
    // operations).
    std::thread([&] {
        Access::ErrorScope errors(m_access);
        errors.HandOver();
        EXPECT_EQ(Execute(L"select * from callback_table"), 0);
    }).join();
    EXPECT_EQ(m_access.GetErrorCount(), nCaller + 3);
    EXPECT_TRUE(Names(Message(), L"callback_table")) << LastError();
}

TEST_P(OdbcAccessTest, IntegerResult) {
    ASSERT_TRUE(m_pDb->Exec(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER) values (41)"));
    struct Case {
        const wchar_t* pszSql;
        int nResult;
        int nValue;     // after a preset of -7
        bool bRowLeft;  // the row of the result can still be fetched: nothing was fetched
    };
    const Case cases[] = {
        {L"select max(JOB_NUMBER) + 1 from AgentSS0_12JOBHISTORY", 1, 42, false},
        {L"select JOB_NUMBER, JOB_NUMBER from AgentSS0_12JOBHISTORY", 0, -7, true},
        {L"select JOB_NUMBER from AgentSS0_12JOBHISTORY where JOB_NUMBER < 0", 0, -7, false},
        {L"select max(ExitCode) from AgentSS0_12JOBHISTORY", 1, -7, false},  // NULL
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pszSql);
        ASSERT_EQ(Execute(c.pszSql), 1) << LastError();
        int nValue = -7;
        EXPECT_EQ(m_access.GetSqlResult(m_hStmt, nValue), c.nResult);
        EXPECT_EQ(nValue, c.nValue);
        EXPECT_EQ(m_access.GetSqlRecord(m_hStmt), c.bRowLeft ? 1 : 0);
    }
    int nValue = -7;
    EXPECT_EQ(m_access.GetSqlResult(SQL_NULL_HSTMT, nValue), 0);
}

TEST_P(OdbcAccessTest, TextAndTimeResult) {
    const DWORD nStart = histview::test::LocalTime(2024, 3, 1, 9, 5, 7);
    ASSERT_TRUE(
        m_pDb->Exec(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, StartTime) "
                    L"values (1, 'nightly', '" +
                    OdbcTime(nStart) + L"')"));
    CString strText = L"old", strOdbc = L"old";
    ASSERT_EQ(Execute(L"select JDName from AgentSS0_12JOBHISTORY"), 1);
    EXPECT_EQ(m_access.GetSqlResult(m_hStmt, strText, strOdbc, 0), 1);
    EXPECT_EQ(strText.str(), L"nightly");
    EXPECT_TRUE(strOdbc.IsEmpty());

    ASSERT_EQ(Execute(L"select StartTime from AgentSS0_12JOBHISTORY"), 1);
    EXPECT_EQ(m_access.GetSqlResult(m_hStmt, strText, strOdbc, 1), 1) << LastError();
    EXPECT_EQ(strOdbc.str(), L"2024-03-01 09:05:07");
    CString strDisplay;
    CAbstraction::GetSystemStringTime(nStart, strDisplay);
    EXPECT_EQ(strText.str(), strDisplay.str());

    // No row: the outputs are left as they were.
    strText = L"old";
    strOdbc = L"old";
    ASSERT_EQ(Execute(L"select JDName from AgentSS0_12JOBHISTORY where JOB_NUMBER = 2"), 1);
    EXPECT_EQ(m_access.GetSqlResult(m_hStmt, strText, strOdbc, 0), 0);
    EXPECT_EQ(strText.str(), L"old");
    EXPECT_EQ(strOdbc.str(), L"old");
}

TEST_P(OdbcAccessTest, NullColumnsGiveEmptyTexts) {
    ASSERT_TRUE(m_pDb->Exec(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER) values (1)"));
    ASSERT_EQ(Execute(L"select JDName, StartTime from AgentSS0_12JOBHISTORY"), 1);
    ASSERT_EQ(m_access.GetSqlRecord(m_hStmt), 1);
    for (int bTime : {0, 1}) {
        CString strText = L"old", strOdbc = L"old";
        int bNull = 0;
        EXPECT_EQ(m_access.GetSqlColData(m_hStmt, static_cast<SQLUSMALLINT>(1 + bTime), strText,
                                         strOdbc, bTime, bNull),
                  1)
            << LastError();
        EXPECT_TRUE(strText.IsEmpty());
        EXPECT_TRUE(strOdbc.IsEmpty());
        EXPECT_EQ(bNull, 1);
    }
    CString strText = L"old", strOdbc = L"old";
    EXPECT_EQ(m_access.GetSqlColData(SQL_NULL_HSTMT, 1, strText, strOdbc, 0), 0);
    EXPECT_TRUE(strText.IsEmpty());
    EXPECT_TRUE(strOdbc.IsEmpty());
}

// A text expression for a value of any characters, made from the hex of its UTF-8 bytes: the value
// the engine sees does not depend on how the statement's own characters reach it.
std::wstring TextLiteral(Engine e, const std::wstring& str) {
    std::wstring strHex;
    const wchar_t* pszDigits = L"0123456789ABCDEF";
    auto put = [&](unsigned b) {
        strHex += pszDigits[b >> 4];
        strHex += pszDigits[b & 15];
    };
    for (wchar_t wc : str) {
        const auto c = static_cast<unsigned>(wc);
        if (c < 0x80) {
            put(c);
        } else if (c < 0x800) {
            put(0xC0 | (c >> 6));
            put(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            put(0xE0 | (c >> 12));
            put(0x80 | ((c >> 6) & 0x3F));
            put(0x80 | (c & 0x3F));
        } else {
            put(0xF0 | (c >> 18));
            put(0x80 | ((c >> 12) & 0x3F));
            put(0x80 | ((c >> 6) & 0x3F));
            put(0x80 | (c & 0x3F));
        }
    }
    if (e == Engine::MariaDB)
        return L"convert(x'" + strHex + L"' using utf8mb4)";
    if (e == Engine::PostgreSQL)
        return L"convert_from(decode('" + strHex + L"', 'hex'), 'UTF8')";
    return L"cast(x'" + strHex + L"' as text)";
}

// Texts are read as at most 255 bytes. A cut inside a multi-byte character drops only that
// character's incomplete bytes.
TEST_P(OdbcAccessTest, LongTextsAreCutAt255BytesOnCharacterBoundaries) {
    struct Case {
        std::wstring strValue;
        std::wstring strExpected;
    };
    const Case cases[] = {
        {std::wstring(300, L'a'), std::wstring(255, L'a')},
        {std::wstring(150, L'\u00e4'), std::wstring(127, L'\u00e4')},  // 2 bytes each: 254 kept
        {std::wstring(100, L'\u20ac'), std::wstring(85, L'\u20ac')},   // 3 bytes each: 255 kept
        {L"a" + std::wstring(100, L'\u20ac'), L"a" + std::wstring(84, L'\u20ac')},
        {std::wstring(70, L'\U0001F600'), std::wstring(63, L'\U0001F600')},  // 4 bytes: 252 kept
        {std::wstring(255, L'b'), std::wstring(255, L'b')},
    };
    int nJob = 0;
    for (const Case& c : cases) {
        ++nJob;
        SCOPED_TRACE(testing::Message() << "job " << nJob);
        ASSERT_EQ(
            Execute(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, Message) values (" +
                    std::to_wstring(nJob) + L", " + TextLiteral(GetParam(), c.strValue) + L")"),
            1)
            << LastError();
        EXPECT_EQ(ReadText(L"select Message from AgentSS0_12JOBHISTORY where JOB_NUMBER = " +
                           std::to_wstring(nJob)),
                  c.strExpected);
    }
}

TEST_P(OdbcAccessTest, NonAsciiTextRoundTrips) {
    // Characters beyond U+FFFF are surrogate pairs in UTF-16: the SQLite3 driver's wide entry
    // point ends the statement inside such a literal. "\U0001F600x" against "\U0001F600y"
    // shows that no part of a character is lost on the way.
    const std::wstring strName = L"Z\u00fcrich \u2713 \U0001F600x \U00010348";
    ASSERT_EQ(Execute(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values (1, '" +
                      strName + L"'), (2, 'Z\u00fcrich \u2713 \U0001F600y \U00010348')"),
              1)
        << LastError();
    EXPECT_EQ(ReadText(L"select JDName from AgentSS0_12JOBHISTORY where JOB_NUMBER = 1"), strName);
    // A condition with the text finds the row: the statement text reached the server intact.
    EXPECT_EQ(
        ReadText(L"select JOB_NUMBER from AgentSS0_12JOBHISTORY where JDName = '" + strName + L"'"),
        L"1");
    EXPECT_EQ(ReadText(L"select count(*) from AgentSS0_12JOBHISTORY where JDName like "
                       L"'%\U0001F600y%'"),
              L"1");
    // Stored as the engine's own text of those characters, not as bytes the library alone reads.
    EXPECT_EQ(ReadText(L"select count(*) from AgentSS0_12JOBHISTORY where JDName = " +
                       TextLiteral(GetParam(), strName)),
              L"1");

    // Bytes that are no UTF-8 never fail the read: each becomes U+FFFD.
    if (GetParam() == Engine::SQLite) {
        EXPECT_EQ(ReadText(L"select cast(x'41FF42C3' as text)"), L"A\uFFFDB\uFFFD");
    }
}

// The statement's characters reach the engine as they are whatever the process locale is (the
// SQLite3 driver's statements go as UTF-8 bytes, which no locale may reinterpret).
TEST_P(OdbcAccessTest, StatementTextDoesNotDependOnTheLocale) {
    ASSERT_EQ(Execute(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values (1, " +
                      TextLiteral(GetParam(), L"\u4e2d\U0001F600") + L"), (2, '-')"),
              1)
        << LastError();
    const std::string strOld = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C");
    const std::wstring strJob =
        ReadText(L"select JOB_NUMBER from AgentSS0_12JOBHISTORY where JDName = '\u4e2d\U0001F600'");
    std::setlocale(LC_ALL, strOld.c_str());
    EXPECT_EQ(strJob, L"1");
}

TEST_P(OdbcAccessTest, TimestampColumnsOfAMixedResult) {
    ASSERT_EQ(Execute(L"select StartTime, JOB_NUMBER, EndTime, JDName from AgentSS0_12JOBHISTORY"),
              1);
    SQLSMALLINT nCount = 0;
    ASSERT_EQ(m_access.GetSqlColCount(m_hStmt, nCount), 1);
    ASSERT_EQ(nCount, 4);
    CUIntArray arr;
    arr.Add(99);
    EXPECT_EQ(m_access.GetSqlTimestampCol(m_hStmt, nCount, arr), 1);
    ASSERT_EQ(arr.GetSize(), 2);
    EXPECT_EQ(arr[0], 1u);
    EXPECT_EQ(arr[1], 3u);

    arr.Add(99);
    EXPECT_EQ(m_access.GetSqlTimestampCol(m_hStmt, 0, arr), 0);
    EXPECT_TRUE(arr.IsEmpty());
    // A column past the end: its description fails, and it was the last one.
    EXPECT_EQ(m_access.GetSqlTimestampCol(m_hStmt, 5, arr), 0);
    EXPECT_EQ(arr.GetSize(), 2);
    EXPECT_EQ(m_access.GetSqlTimestampCol(SQL_NULL_HSTMT, 4, arr), 0);
    EXPECT_TRUE(arr.IsEmpty());
}

TEST_P(OdbcAccessTest, MaxRowsAndTransactions) {
    ASSERT_EQ(m_access.SetAutoCommit(m_hDbc, 0), 1) << LastError();
    ASSERT_EQ(Execute(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER) values (1)"), 1);
    ASSERT_EQ(m_access.EndTransaction(m_hDbc, 0), 1) << LastError();
    for (int n = 2; n <= 5; ++n)
        ASSERT_EQ(Execute(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER) values (" +
                          std::to_wstring(n) + L")"),
                  1);
    ASSERT_EQ(m_access.EndTransaction(m_hDbc, 1), 1) << LastError();
    ASSERT_EQ(m_access.SetAutoCommit(m_hDbc, 1), 1);
    EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY"), 4);
    EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY where JOB_NUMBER = 1"),
              0);

    for (SQLULEN nMax : {SQLULEN{2}, SQLULEN{0}}) {
        ASSERT_EQ(m_access.SetSqlMaxRows(m_hStmt, nMax), 1) << LastError();
        ASSERT_EQ(Execute(L"select JOB_NUMBER from AgentSS0_12JOBHISTORY"), 1);
        int nRows = 0;
        while (m_access.GetSqlRecord(m_hStmt))
            ++nRows;
        EXPECT_EQ(nRows, nMax == 0 ? 4 : 2);
    }
}

TEST_P(OdbcAccessTest, CancelSafetyFollowsTheDriver) {
    EXPECT_EQ(CAbstraction::IsCancelSafe(m_hDbc), GetParam() == Engine::PostgreSQL ? 1 : 0);
    EXPECT_EQ(CAbstraction::IsCancelSafe(SQL_NULL_HDBC), 0);
    EXPECT_EQ(CAbstraction::CancelSql(SQL_NULL_HSTMT), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, OdbcAccessTest, histview::test::AllEngines(), EngineParamName);

// A statement that the server works on for a long time ends promptly, failed, when another thread
// cancels it.
TEST(OdbcCancelTest, CancelFromAnotherThreadEndsASlowPostgreSqlStatement) {
    HISTVIEW_REQUIRE_ENGINE(Engine::PostgreSQL);
    TestDatabase db(Engine::PostgreSQL);
    Access access;
    SQLHENV hEnv = SQL_NULL_HENV;
    SQLHDBC hDbc = SQL_NULL_HDBC;
    SQLHSTMT hStmt = SQL_NULL_HSTMT;
    ASSERT_EQ(access.ConnectODBC(hEnv, hDbc, hStmt, db.Dsn(), db.User(), db.Password()), 1);

    std::mutex mtx;
    std::condition_variable cv;
    bool bDone = false;
    int nResult = -1;
    const auto start = std::chrono::steady_clock::now();
    std::thread worker([&] {
        const int n = access.ExecuteSql(hEnv, hDbc, hStmt, L"select pg_sleep(60)");
        std::lock_guard<std::mutex> lock(mtx);
        nResult = n;
        bDone = true;
        cv.notify_all();
    });
    {
        // A cancel that arrives before the statement reaches the server does nothing, so repeat it
        // until the statement ends.
        std::unique_lock<std::mutex> lock(mtx);
        while (!bDone && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
            lock.unlock();
            CAbstraction::CancelSql(hStmt);
            lock.lock();
            cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return bDone; });
        }
    }
    worker.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(nResult, 0);
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    CString strState, strMessage;
    access.GetLastOdbcError(strState, strMessage);
    EXPECT_EQ(strState.str(), L"57014");
    // The connection still serves the next statement.
    EXPECT_EQ(access.ExecuteSql(hEnv, hDbc, hStmt, L"select 1"), 1);
    access.DisconnectODBC(hEnv, hDbc, hStmt);
}

}  // namespace
