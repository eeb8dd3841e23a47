// The owned connection: one owner of the handles at a time, the statement renewed in place, and
// nothing left allocated on the server when it goes.
#include <string>
#include <utility>

#include "support/test_db.h"
#include "support/wait.h"
#include "view_base/odbc_connection.h"

namespace {

using histview::test::Engine;
using histview::test::EngineParamName;
using histview::test::TestDatabase;

class Access final : public CAbstraction {
  public:
    int ConvertIndexToViewIndex(int /*nIndex*/) override { return -1; }
};

class OdbcConnectionTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
    }
    int Connect(COdbcConnection& conn) {
        return conn.Connect(m_access, m_pDb->Dsn(), m_pDb->User(), m_pDb->Password(), L"");
    }
    // Runs a one-row query on the connection's current statement.
    bool Runs(const COdbcConnection& conn) {
        int nValue = 0;
        return m_access.ExecuteSql(conn.GetEnvHandle(), conn.GetDbcHandle(), conn.GetStmtHandle(),
                                   L"select 7") == 1 &&
               m_access.GetSqlResult(conn.GetStmtHandle(), nValue) == 1 && nValue == 7;
    }

    // The server ends a session a moment after its client went (MariaDB does so on its own
    // thread): waits until nSessions besides nBefore are left.
    bool SessionsBecome(long long nBefore, long long nSessions) {
        return histview::test::WaitUntil(
            [&] { return m_pDb->OtherSessions() - nBefore == nSessions; });
    }

    std::unique_ptr<TestDatabase> m_pDb;
    Access m_access;
};

TEST_P(OdbcConnectionTest, MovesHandOverTheHandlesAndTheStatementIsRenewedInPlace) {
    COdbcConnection first;
    ASSERT_EQ(Connect(first), 1);
    const SQLHDBC hDbc = first.GetDbcHandle();

    COdbcConnection second(std::move(first));
    EXPECT_FALSE(first.HasHandles());
    EXPECT_EQ(second.GetDbcHandle(), hDbc);
    ASSERT_TRUE(Runs(second));

    // The release ends the result and puts a new statement where the owner finds it.
    ASSERT_EQ(second.ReleaseStatement(m_access), 1);
    EXPECT_NE(second.GetStmtHandle(), nullptr);
    EXPECT_EQ(second.GetDbcHandle(), hDbc);
    EXPECT_TRUE(Runs(second));

    EXPECT_EQ(second.Disconnect(m_access), 1);
    EXPECT_FALSE(second.HasHandles());
    EXPECT_EQ(second.Disconnect(m_access), 1);  // nothing left: nothing to do
}

// Neither the destructor nor a move over a connected owner, nor a connect again, leaves a session
// behind on the server (SQLite has none to count; there the sanitizers' leak check does it).
TEST_P(OdbcConnectionTest, NoSessionOutlivesItsOwner) {
    const long long nBefore = m_pDb->OtherSessions();
    {
        COdbcConnection a;
        COdbcConnection b;
        ASSERT_EQ(Connect(a), 1);
        ASSERT_EQ(Connect(b), 1);
        ASSERT_EQ(Connect(b), 1);  // a connect again releases the earlier one first
        EXPECT_TRUE(SessionsBecome(nBefore, GetParam() == Engine::SQLite ? 0 : 2));
        a = std::move(b);  // a's first connection goes
        EXPECT_FALSE(b.HasHandles());
        EXPECT_TRUE(Runs(a));
        EXPECT_TRUE(SessionsBecome(nBefore, GetParam() == Engine::SQLite ? 0 : 1));
    }
    EXPECT_TRUE(SessionsBecome(nBefore, 0));
}

INSTANTIATE_TEST_SUITE_P(Engines, OdbcConnectionTest, histview::test::AllEngines(),
                         EngineParamName);

}  // namespace
