// The focus of this file is the terminal viewer, driven through tmux with its screen read back:
// opening, scrolling to the end and back, resizing, switching history, filtering, details,
// selecting and deleting with a confirmation, and the screen for a missing data source.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_db.h"
#include "tools/tool_process.h"

namespace histview::test {
namespace {

namespace fs = std::filesystem;

bool HaveTmux() {
    return Shell("tmux -V") == 0;
}

// 200 jobs numbered 1000, 1003, ..., 1597, alternately alpha and beta; a few requests.
void FillJobs(TestDatabase& db) {
    std::wstring strSql;
    std::vector<std::wstring> arr;
    for (int i = 0; i < 200; ++i) {
        wchar_t buf[400];
        std::swprintf(buf, 400,
                      L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, RequestLabel, "
                      L"Transaction_Number, "
                      L"LastError, StartTime, EndTime) values (%d, '%ls', 'nightly', %d, '0', "
                      L"'2024-03-01 10:00:00', "
                      L"'2024-03-01 10:05:00')",
                      1000 + 3 * i, i % 2 ? L"alpha" : L"beta", 9000 + i);
        arr.push_back(buf);
    }
    for (int i = 1; i <= 5; ++i) {
        wchar_t buf[300];
        std::swprintf(
            buf, 300,
            L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, JDName) values "
            L"('2024-03-01 09:00:0%d', 'R%d', 'alpha')",
            i, i);
        arr.push_back(buf);
    }
    ASSERT_TRUE(db.ExecAll(arr));
}

// The first data row of the list (the line under the headers).
std::string FirstRow(const std::string& strScreen) {
    std::size_t b = strScreen.find('\n');
    std::size_t e = strScreen.find('\n', b + 1);
    return b == std::string::npos ? "" : strScreen.substr(b + 1, e - b - 1);
}

class ViewerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!HaveTmux())
            GTEST_SKIP() << "tmux is not installed";
        HISTVIEW_REQUIRE_ENGINE(Engine::SQLite);
        m_pDb = std::make_unique<TestDatabase>(Engine::SQLite);
        FillJobs(*m_pDb);
    }
    long long Jobs() { return m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY"); }
    std::unique_ptr<TestDatabase> m_pDb;
};

TEST_F(ViewerTest, ScrollsResizesSwitchesFiltersShowsDetailsAndQuits) {
    TmuxViewer v({"view"}, 110, 30);
    ASSERT_TRUE(v.Started());
    std::string s;
    ASSERT_TRUE(v.WaitText("row 1/200", &s)) << s;
    EXPECT_NE(s.find("200 records"), std::string::npos) << s;
    EXPECT_NE(s.find("keys 1000 .. 1597"), std::string::npos) << s;
    EXPECT_EQ(FirstRow(s).substr(0, 8), "  1597  ") << s;

    v.Keys("End");
    ASSERT_TRUE(v.WaitText("row 200/200", &s)) << s;
    EXPECT_NE(s.find("  1000 "), std::string::npos) << s;
    v.Keys("Home");
    ASSERT_TRUE(v.WaitText("row 1/200", &s)) << s;
    EXPECT_EQ(FirstRow(s).substr(0, 8), "  1597  ") << s;

    // A page is the visible rows (27 of 30); PgDn moves by one less, keeping a row in sight.
    v.Keys("NPage");
    ASSERT_TRUE(v.WaitText("row 27/200", &s)) << s;
    EXPECT_EQ(FirstRow(s).substr(0, 8), "  1519  ") << s;
    v.Keys("Up");
    ASSERT_TRUE(v.WaitText("row 26/200", &s)) << s;
    EXPECT_EQ(FirstRow(s).substr(0, 8), "  1522  ") << s;

    // After a resize the same top is shown with the new page size, and scrolling up stays exact.
    v.Tmux("resize-window -t 0 -x 100 -y 16");
    ASSERT_TRUE(v.WaitFor(
        [](const std::string& x) {
            return std::count(x.begin(), x.end(), '\n') <= 16 && x.rfind("  JOB_NUMBER", 0) == 0 &&
                   x.find("row 26/200") != std::string::npos &&
                   FirstRow(x).substr(0, 8) == "  1522  ";
        },
        &s))
        << s;
    v.Keys("PPage");
    ASSERT_TRUE(v.WaitText("row 14/200", &s)) << s;
    EXPECT_EQ(FirstRow(s).substr(0, 8), "  1558  ") << s;
    v.Tmux("resize-window -t 0 -x 110 -y 30");

    v.Keys("Tab");
    ASSERT_TRUE(v.WaitText("REQUESTS | 5 records", &s)) << s;
    EXPECT_NE(s.find("SUBMIT_TIME"), std::string::npos) << s;
    v.Keys("Tab");
    ASSERT_TRUE(v.WaitText("JOBS | 200 records", &s)) << s;

    // The filter editor: application, only these: alpha.
    v.Keys("f");
    ASSERT_TRUE(v.WaitText("Filter of the job history", &s)) << s;
    v.Keys("Down Enter");
    ASSERT_TRUE(v.WaitText("Application, only:", &s)) << s;
    v.Type("alpha");
    v.Keys("Enter a");
    ASSERT_TRUE(v.WaitText("100 records", &s)) << s;
    EXPECT_NE(s.find("filter ON"), std::string::npos) << s;
    EXPECT_EQ(FirstRow(s).substr(0, 8), "  1597  ") << s;

    v.Keys("Enter");
    ASSERT_TRUE(v.WaitText("Job 1597 - details", &s)) << s;
    EXPECT_NE(s.find("JDName              alpha"), std::string::npos) << s;
    v.Keys("Escape");
    ASSERT_TRUE(v.WaitText("filter ON", &s)) << s;

    v.Keys("q");
    ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
}

TEST_F(ViewerTest, SelectsAndDeletesAfterConfirmation) {
    TmuxViewer v({"view"}, 110, 30);
    ASSERT_TRUE(v.Started());
    std::string s;
    ASSERT_TRUE(v.WaitText("row 1/200", &s)) << s;

    v.Keys("Space");
    ASSERT_TRUE(v.WaitText("selected 1 ", &s)) << s;
    v.Keys("d");
    ASSERT_TRUE(v.WaitText("Delete 1 selected job record? (y/n)", &s)) << s;
    v.Keys("y");
    ASSERT_TRUE(v.WaitText("Deleted 1 job record.", &s)) << s;
    ASSERT_TRUE(v.WaitText("199 records", &s)) << s;
    EXPECT_EQ(Jobs(), 199);
    EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY where JOB_NUMBER=1597"),
              0);

    // The inverted selection says that it means every record.
    v.Keys("i");
    ASSERT_TRUE(v.WaitText("selected: all but 0", &s)) << s;
    v.Keys("d");
    ASSERT_TRUE(
        v.WaitText("Delete ALL 199 job records except 0? The filter does not limit this.", &s))
        << s;
    v.Keys("n");
    ASSERT_TRUE(v.WaitText("Nothing deleted.", &s)) << s;
    EXPECT_EQ(Jobs(), 199);
    v.Keys("u");

    // A range between the mark and the cursor: jobs 1594, 1591, 1588.
    v.Keys("Home m Down Down R");
    ASSERT_TRUE(v.WaitText("Delete 3 job records from job 1588 to 1594", &s)) << s;
    v.Keys("y");
    ASSERT_TRUE(v.WaitText("196 records", &s)) << s;
    EXPECT_EQ(Jobs(), 196);

    // The row at the cursor alone, when nothing is selected.
    v.Keys("Home d");
    ASSERT_TRUE(v.WaitText("Delete job 1585 and its report fields? (y/n)", &s)) << s;
    v.Keys("y");
    ASSERT_TRUE(v.WaitText("195 records", &s)) << s;
    v.Keys("q");
    ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
}

TEST(ViewerScreen, MissingDataSourceIsExplained) {
    if (!HaveTmux())
        GTEST_SKIP() << "tmux is not installed";
    fs::path folder = fs::temp_directory_path() / ("hv_vnodsn_" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "odbc.ini") << "";
    std::ofstream(folder / "odbcinst.ini") << "";
    std::string strIni = "ODBCINI=" + (folder / "odbc.ini").string();
    std::string strSys = "ODBCSYSINI=" + folder.string();
    std::string strCfg = "HISTVIEW_CONFIG=" + (folder / "none.toml").string();
    TmuxViewer v({"view"}, 100, 30, {strIni, strSys, strCfg});
    ASSERT_TRUE(v.Started());
    std::string s;
    ASSERT_TRUE(v.WaitText("no database", &s)) << s;
    EXPECT_NE(s.find("QRNReportsDB"), std::string::npos) << s;
    EXPECT_NE(s.find("none.toml"), std::string::npos) << s;
    EXPECT_NE(s.find("To fix"), std::string::npos) << s;
    // No key crashes it; r retries and still explains.
    v.Keys("Down End Enter Space d f Tab r");
    ASSERT_TRUE(v.WaitText("Still no database", &s)) << s;
    v.Keys("q");
    ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
    fs::remove_all(folder);
}

}  // namespace
}  // namespace histview::test
