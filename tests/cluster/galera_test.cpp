// Focus: an entry that names the three nodes of a Galera cluster: the view connects to the first
// that answers, and when the server of its node stops it moves to the next one at its next
// request, within two seconds, and follow neither loses nor repeats a job across the move.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_view/page_fixture.h"
#include "support/test_db.h"

namespace histview::test {
namespace {

namespace fs = std::filesystem;

std::string ReadLine(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
}

class GaleraTest : public PageFixture {
  protected:
    void SetUp() override {
        const char* psz = std::getenv("HISTVIEW_TEST_MARIADB_SERVER_DIR");
        if (!psz || GetParam() != Engine::MariaDB)
            GTEST_SKIP() << "only in the cluster run, on MariaDB";
        m_dir = psz;
        PageFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The view's data sources, node 1 first; the test support works on node 3.
        for (int n = 1; n <= 3; ++n)
            m_pDb->AddDsnOnPort("HvNode" + std::to_string(n),
                                ReadLine(m_dir / ("port" + std::to_string(n))));
        const std::string strConfig = (fs::path(m_pDb->Folder()) / "cluster.toml").string();
        std::ofstream out(strConfig);
        for (const char* pszType : {"JobHistory", "RequestHistory", "App_Report_Field"})
            out << "[[subsystems.AgentSS0_12.databases]]\ntype = \"" << pszType
                << "\"\ndsn = [\"HvNode1\", \"HvNode2\", \"HvNode3\"]\n";
        out.close();
        setenv("HISTVIEW_CONFIG", strConfig.c_str(), 1);
    }
    void Insert(int nFirst, int nLast) {
        std::vector<std::wstring> arrRows;
        for (int n = nFirst; n <= nLast; ++n)
            arrRows.push_back(L"(" + std::to_wstring(n) + L", 'app')");
        ASSERT_TRUE(m_pDb->InsertRows(
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values", arrRows));
    }
    fs::path m_dir;
};

TEST_P(GaleraTest, StoppedNodeMovesTheViewToTheNextWithinTwoSeconds) {
    Insert(1, 20);
    // The view's first page is to show them: wait until nodes 1 and 2 have applied them.
    for (const char* pszNode : {"HvNode1", "HvNode2"}) {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_pDb->QueryIntOn(pszNode, L"select count(*) from AgentSS0_12JOBHISTORY") != 20 &&
               std::chrono::steady_clock::now() < tEnd)
            ;
    }
    MakeView();
    ASSERT_EQ(View().GetDataSourceName().str(), L"HvNode1");
    ASSERT_EQ(Fetch(0, 5), (Pair{0, 4}));
    EXPECT_EQ(KeysInView(), PageFixture::Down(20, 5));
    // The jobs are written on node 3 and reach the view's node once it has applied them: each
    // is to be counted once by follow, whichever call finds it.
    int nFollowed = 0;
    int nNewer = 0;
    auto FollowUntil = [&](int nWanted) {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (nFollowed < nWanted && std::chrono::steady_clock::now() < tEnd)
            if (View().FollowNewRecords(nNewer))
                nFollowed += nNewer;
    };
    FollowUntil(0);
    Insert(21, 23);
    FollowUntil(3);
    EXPECT_EQ(nFollowed, 3);

    // The node's server ends as in a crash.
    const pid_t pid = static_cast<pid_t>(std::stol(ReadLine(m_dir / "pid1")));
    const auto tStop = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // The view follows as a viewer does, a request at a time until one is answered.
    int bFollowed = 0;
    while (!(bFollowed = View().FollowNewRecords(nNewer)) &&
           std::chrono::steady_clock::now() - tStop < std::chrono::seconds(10))
        ;
    const auto nMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - tStop)
                         .count();
    ASSERT_EQ(bFollowed, 1);
    nFollowed += nNewer;
    EXPECT_LT(nMs, 2000);
    RecordProperty("failover_ms", static_cast<int>(nMs));
    EXPECT_EQ(View().GetDataSourceName().str(), L"HvNode2");
    CString strState, strMessage;
    View().GetLastError(strState, strMessage);
    EXPECT_NE(strMessage.str().find(L"made again to HvNode2"), std::wstring::npos)
        << strMessage.str();

    Insert(24, 26);
    FollowUntil(6);
    EXPECT_EQ(nFollowed, 6);
    ASSERT_TRUE(Fetch(0, 30, 1, 0));
    EXPECT_EQ(KeysInView(), PageFixture::Down(26, 26)) << "none lost, none twice";
}

INSTANTIATE_TEST_SUITE_P(Engines, GaleraTest, ::testing::Values(Engine::MariaDB), EngineParamName);

}  // namespace
}  // namespace histview::test
