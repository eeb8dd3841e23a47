// The focus of this file is the terminal viewer, driven through tmux with its screen read back:
// opening, scrolling to the end and back, resizing, switching history, filtering, details,
// selecting and deleting with a confirmation, and the screen for a missing data source.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "support/test_db.h"
#include "tools/tool_process.h"

namespace histview::test {
namespace {

namespace fs = std::filesystem;

bool HaveTmux() {
    return Shell("tmux -V") == 0;
}

// The screen tests run the viewer in tmux: without it they skip, or fail where test facilities are
// required (HISTVIEW_TEST_REQUIRE_SERVERS=1).
#define HISTVIEW_REQUIRE_TMUX()                                                   \
    do {                                                                          \
        if (!HaveTmux()) {                                                        \
            if (::histview::test::ServersRequired())                              \
                GTEST_FAIL() << "tmux is not installed, and the run requires it"; \
            GTEST_SKIP() << "tmux is not installed";                              \
        }                                                                         \
    } while (0)

// Waits for a settled screen: nothing loading or reconnecting, and the same capture twice in a row.
// The plain text is the coloured capture without its escapes, so that both show one moment.
bool WaitSettled(const TmuxViewer& v, const std::function<bool(const std::string&)>& pred,
                 std::string& strPlain, std::string& strColoured) {
    static const std::regex reEscape("\x1b\\[[0-9;]*[A-Za-z]");
    std::string strPrev;
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    do {
        v.Tmux("capture-pane -p -e -t 0", &strColoured);
        strPlain = std::regex_replace(strColoured, reEscape, "");
        if (strColoured == strPrev && strPlain.find("loading") == std::string::npos &&
            strPlain.find("Reconnecting") == std::string::npos && pred(strPlain))
            return true;
        strPrev = strColoured;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));  // polling the pane
    } while (std::chrono::steady_clock::now() < tEnd);
    return false;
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

// Lines of a screen.
std::vector<std::string> ScreenLines(const std::string& strScreen) {
    std::vector<std::string> arr;
    std::stringstream ss(strScreen);
    std::string line;
    while (std::getline(ss, line))
        arr.push_back(line);
    return arr;
}

// The first data row of the list (the line under the headers).
std::string FirstRow(const std::string& strScreen) {
    std::size_t b = strScreen.find('\n');
    std::size_t e = strScreen.find('\n', b + 1);
    return b == std::string::npos ? "" : strScreen.substr(b + 1, e - b - 1);
}

class ViewerTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_TMUX();
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
        FillJobs(*m_pDb);
    }
    long long Jobs() { return m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY"); }
    std::unique_ptr<TestDatabase> m_pDb;
};

TEST_P(ViewerTest, ScrollsResizesSwitchesFiltersShowsDetailsAndQuits) {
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
    EXPECT_NE(s.find("filter: app=alpha"), std::string::npos) << s;
    EXPECT_EQ(FirstRow(s).substr(0, 8), "  1597  ") << s;

    v.Keys("Enter");
    // The title comes above the fields: both, so that a capture between them does not count.
    ASSERT_TRUE(v.WaitFor(
        [](const std::string& scr) {
            return scr.find("Job 1597 - details") != std::string::npos &&
                   scr.find("JDName              alpha") != std::string::npos;
        },
        &s))
        << s;
    v.Keys("Escape");
    ASSERT_TRUE(v.WaitText("filter: app=alpha", &s)) << s;

    v.Keys("q");
    ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
}

TEST_P(ViewerTest, SelectsAndDeletesAfterConfirmation) {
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

    // The inverted selection says that it means every record, and is typed out as a word: a
    // key or a word in another case deletes nothing.
    v.Keys("i");
    ASSERT_TRUE(v.WaitText("selected: all but 0", &s)) << s;
    v.Keys("d");
    ASSERT_TRUE(
        v.WaitText("Delete ALL 199 job records except 0? The filter does not limit this. "
                   "Type ALL to delete:",
                   &s))
        << s;
    v.Keys("y");
    v.Type("all");
    v.Keys("Enter");
    ASSERT_TRUE(v.WaitText("Nothing deleted (not what was asked).", &s)) << s;
    EXPECT_EQ(Jobs(), 199);
    v.Keys("u");

    // More records than a page holds: their count is typed.
    v.Keys("Home m End");
    ASSERT_TRUE(v.WaitText("row 199/199", &s)) << s;
    v.Keys("R");
    ASSERT_TRUE(
        v.WaitText("Delete 199 job records from job 1000 to 1594 that pass the filter "
                   "(report fields too)? Type 199 to delete:",
                   &s))
        << s;
    v.Keys("Escape");
    ASSERT_TRUE(v.WaitText("Nothing deleted.", &s)) << s;
    EXPECT_EQ(Jobs(), 199);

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

TEST_P(ViewerTest, ReadOnlyRefusesDeletesAndDeletesAreAudited) {
    const std::wstring strUserW = m_pDb->User();
    const std::string strLog = m_pDb->Folder() + "/viewer-audit.log";
    const std::string strConfig = m_pDb->Folder() + "/viewer-audit.toml";
    std::ofstream(strConfig)
        << "audit_log = \"" << strLog
        << "\"\n[subsystems.AgentSS0_12]\n[[subsystems.AgentSS0_12.databases]]\n"
           "dsn = \"QRNReportsDB\"\nuser = \""
        << std::string(strUserW.begin(), strUserW.end()) << "\"\ntype = \"JobHistory\"\n";
    const std::vector<std::string> arrEnv = {"HISTVIEW_CONFIG=" + strConfig};
    std::string s;
    {
        // Said on the status line, and refused at the key with no question first.
        TmuxViewer v({"view", "--read-only"}, 110, 30, arrEnv);
        ASSERT_TRUE(v.Started());
        ASSERT_TRUE(v.WaitText("row 1/200", &s)) << s;
        EXPECT_NE(s.find(" | read-only"), std::string::npos) << s;
        v.Keys("d");
        ASSERT_TRUE(v.WaitText("is read-only", &s)) << s;
        EXPECT_EQ(s.find("(y/n)"), std::string::npos) << s;
        v.Keys("m Down R");
        ASSERT_TRUE(v.WaitText("is read-only", &s)) << s;
        EXPECT_EQ(s.find("Delete "), std::string::npos) << s;
        v.Keys("q");
        ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
    }
    EXPECT_EQ(Jobs(), 200);

    TmuxViewer v({"view"}, 110, 30, arrEnv);
    ASSERT_TRUE(v.Started());
    ASSERT_TRUE(v.WaitText("row 1/200", &s)) << s;
    v.Keys("d");
    ASSERT_TRUE(v.WaitText("Delete job 1597 and its report fields? (y/n)", &s)) << s;
    v.Keys("y");
    ASSERT_TRUE(v.WaitText("Deleted 1 job record.", &s)) << s;
    v.Keys("q");
    ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
    std::ifstream in(strLog);
    std::vector<std::string> arrLines;
    for (std::string strLine; std::getline(in, strLine);)
        arrLines.push_back(strLine);
    // Each refusal is one line (the range's too); the delete its intent, written before it ran,
    // and its outcome under the same id.
    ASSERT_EQ(arrLines.size(), 4u);
    EXPECT_NE(arrLines[0].find("\"condition\": \"jobs 1597\", \"removed\": 0, \"result\": "
                               "\"refused: read-only\""),
              std::string::npos)
        << arrLines[0];
    EXPECT_NE(arrLines[1].find("\"condition\": \"job numbers 1597 to 1594 under the filter\""),
              std::string::npos)
        << arrLines[1];
    EXPECT_NE(arrLines[1].find("\"result\": \"refused: read-only\""), std::string::npos)
        << arrLines[1];
    EXPECT_NE(arrLines[2].find("\"condition\": \"jobs 1597\", \"filter\": \"\", \"removed\": 0, "
                               "\"result\": \"intent\"}"),
              std::string::npos)
        << arrLines[2];
    EXPECT_NE(arrLines[3].find("\"condition\": \"jobs 1597\", \"removed\": 1, \"result\": "
                               "\"deleted\""),
              std::string::npos)
        << arrLines[3];
    const std::regex id("\"id\": \"([0-9a-f]{32})\"");
    std::smatch intent, outcome;
    ASSERT_TRUE(std::regex_search(arrLines[2], intent, id)) << arrLines[2];
    ASSERT_TRUE(std::regex_search(arrLines[3], outcome, id)) << arrLines[3];
    EXPECT_EQ(intent[1], outcome[1]);

    // A log that cannot be written ahead (here a link in its place) stops the delete.
    std::filesystem::rename(strLog, strLog + ".real");
    std::filesystem::create_symlink(strLog + ".real", strLog);
    TmuxViewer w({"view"}, 200, 30, arrEnv);
    ASSERT_TRUE(w.Started());
    ASSERT_TRUE(w.WaitText("row 1/199", &s)) << s;
    w.Keys("d");
    ASSERT_TRUE(w.WaitText("(y/n)", &s)) << s;
    w.Keys("y");
    ASSERT_TRUE(w.WaitText("it is a symbolic link", &s)) << s;
    EXPECT_NE(s.find("Nothing was deleted: the audit log"), std::string::npos) << s;
    w.Keys("q");
    ASSERT_TRUE(w.WaitText("HISTVIEW_EXIT=0", &s)) << s;
    EXPECT_EQ(Jobs(), 199);
}

// A delete behind another program's write lock says so, once its wait is over, and r runs it again
// when the lock has gone. SQLite, whose busy wait a data source sets (here shortened).
TEST_P(ViewerTest, ADeleteThatMeetsAWriteLockSaysSoAndRetries) {
    if (GetParam() != Engine::SQLite)
        GTEST_SKIP() << "the busy wait is a setting of the SQLite data source";
    const char* pszIni = std::getenv("ODBCINI");
    ASSERT_NE(pszIni, nullptr);
    std::ifstream in(pszIni);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string strIni =
        std::regex_replace(ss.str(), std::regex("Timeout = [0-9]+"), "Timeout = 300");
    const std::string strShort = m_pDb->Folder() + "/short-wait.ini";
    std::ofstream(strShort) << strIni;
    TmuxViewer v({"view"}, 110, 30, {"ODBCINI=" + strShort});
    ASSERT_TRUE(v.Started());
    std::string s;
    ASSERT_TRUE(v.WaitText("row 1/200", &s)) << s;
    // Idle, the status line holds still through two follow ticks: no "loading" in and out.
    const std::string strStatus = ScreenLines(s).at(28);
    for (auto t = std::chrono::steady_clock::now() + std::chrono::milliseconds(2200);
         std::chrono::steady_clock::now() < t;) {
        ASSERT_EQ(ScreenLines(v.Screen()).at(28), strStatus);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the pane
    }
    // Another program's write transaction, held open by the sqlite3 shell until it is told to end.
    if (Shell("sqlite3 -version") != 0)
        GTEST_SKIP() << "the sqlite3 shell is not installed";
    const std::string strHeld = m_pDb->Folder() + "/held.txt";
    FILE* pWriter =
        popen(("sqlite3 " + m_pDb->Folder() + "/history.sqlite > " + strHeld).c_str(), "w");
    ASSERT_NE(pWriter, nullptr);
    std::fputs("begin immediate;\nselect 'held';\n", pWriter);
    std::fflush(pWriter);
    auto Held = [&] {
        std::ifstream f(strHeld);
        std::string x;
        return std::getline(f, x) && x == "held";
    };
    for (auto t = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !Held() && std::chrono::steady_clock::now() < t;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the file
    ASSERT_TRUE(Held());
    v.Keys("d y");
    ASSERT_TRUE(v.WaitText("Another program holds a write lock on the history", &s)) << s;
    EXPECT_NE(s.find("r retries"), std::string::npos) << s;
    std::fputs("rollback;\n", pWriter);
    EXPECT_EQ(pclose(pWriter), 0);
    EXPECT_EQ(Jobs(), 200);
    v.Keys("r");
    ASSERT_TRUE(v.WaitText("Deleted 1 job record.", &s)) << s;
    EXPECT_EQ(Jobs(), 199);
    v.Keys("q");
    ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
}

// The status line says that the history shown is not the configured one, for as long as it is
// shown, and a delete there is refused.
TEST_P(ViewerTest, StatusLineSaysTheHistoryFellBackAndDeletesAreRefused) {
    const std::string strDown = std::string("HVViewerDown") + EngineName(GetParam());
    m_pDb->AddBrokenDsn(strDown);
    const std::string strConfig = m_pDb->Folder() + "/viewer-fallback.toml";
    std::ofstream(strConfig) << "[subsystems.AgentSS0_12]\n[[subsystems.AgentSS0_12.databases]]\n"
                                "dsn = \""
                             << strDown << "\"\ntype = \"JobHistory\"\n";
    TmuxViewer v({"view"}, 200, 30, {"HISTVIEW_CONFIG=" + strConfig});
    ASSERT_TRUE(v.Started());
    std::string s;
    ASSERT_TRUE(v.WaitText("FALL-BACK: " + strDown + " failed, showing QRNReportsDB", &s)) << s;
    ASSERT_TRUE(v.WaitText("row 1/200", &s)) << s;
    v.Keys("d");
    ASSERT_TRUE(v.WaitText("(y/n)", &s)) << s;
    v.Keys("y");
    ASSERT_TRUE(v.WaitText("deletes do not follow a fall-back", &s)) << s;
    EXPECT_NE(s.find("FALL-BACK: " + strDown), std::string::npos) << s;  // still said
    v.Keys("q");
    ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
    EXPECT_EQ(Jobs(), 200);
}

// Each of these once did something else than the screen said.
TEST_P(ViewerTest, KeysDoWhatTheyPromise) {
    TmuxViewer v({"view"}, 110, 30);
    ASSERT_TRUE(v.Started());
    std::string s;
    ASSERT_TRUE(v.WaitText("row 1/200", &s)) << s;

    // The function keys of htop: F3 finds, F4 filters.
    v.Keys("F3");
    ASSERT_TRUE(v.WaitText("Find (name or label contains):", &s)) << s;
    v.Keys("Escape F4");
    ASSERT_TRUE(v.WaitText("Filter of the job history", &s)) << s;
    v.Keys("Escape");
    ASSERT_TRUE(v.WaitText("Filter unchanged.", &s)) << s;

    // a opens the report fields, not the details.
    v.Keys("a");
    ASSERT_TRUE(v.WaitText("Job 1597 - application report fields", &s)) << s;
    v.Keys("Escape");
    ASSERT_TRUE(v.WaitText("row 1/200", &s)) << s;

    // A number typed into a bound that was never set is that number, not "0" and it.
    v.Keys("f Down Down Down Down Down Down Enter");
    ASSERT_TRUE(v.WaitText("Job number below:", &s)) << s;
    EXPECT_EQ(s.find("Job number below: 0"), std::string::npos) << s;
    v.Type("1100");
    v.Keys("Enter");
    ASSERT_TRUE(v.WaitText("[on]  1100", &s)) << s;
    v.Keys("a");
    ASSERT_TRUE(v.WaitText("34 records", &s)) << s;  // 1000, 1003, ..., 1099

    // "Only these" with an empty list keeps every row: the filter says off.
    v.Keys("f Down Down Down Down Down Down Space Up Up Up Up Up Up Space a");
    ASSERT_TRUE(v.WaitText("A criterion with an empty list keeps every row", &s)) << s;
    ASSERT_TRUE(v.WaitText("200 records", &s)) << s;
    EXPECT_NE(s.find("filter off"), std::string::npos) << s;

    // A mouse button release is no unknown key.
    v.Type("\x1b[M#!!");
    v.Keys("Down");
    ASSERT_TRUE(v.WaitText("row 2/200", &s)) << s;
    EXPECT_EQ(s.find("Unknown key"), std::string::npos) << s;

    // An inverted selection under a filter deletes what the list shows, not the whole history.
    v.Keys("f Down Enter");
    ASSERT_TRUE(v.WaitText("Application, only:", &s)) << s;
    v.Type("alpha");
    v.Keys("Enter a");
    ASSERT_TRUE(v.WaitText("100 records", &s)) << s;
    // All or nothing: with the second row marked, a job that cannot be deleted above it keeps
    // every one, also those below it (one range delete per gap had deleted them).
    ASSERT_TRUE(m_pDb->RefuseJobDelete(1597));
    v.Keys("Home Down Space i d");
    ASSERT_TRUE(
        v.WaitText("Delete the 99 job records that pass the filter, all but the 1 marked", &s))
        << s;
    v.Type("99");
    v.Keys("Enter");
    ASSERT_TRUE(v.WaitText("did not complete (0 job records removed)", &s)) << s;
    EXPECT_EQ(Jobs(), 200);
    ASSERT_TRUE(m_pDb->AllowJobDeletes());
    v.Keys("Home Down Space i d");
    ASSERT_TRUE(
        v.WaitText("Delete the 99 job records that pass the filter, all but the 1 marked", &s))
        << s;
    v.Type("99");
    v.Keys("Enter");
    ASSERT_TRUE(v.WaitText("Deleted 99 job records.", &s)) << s;
    EXPECT_EQ(Jobs(), 101);
    EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY where JDName = 'beta'"),
              100);
    EXPECT_EQ(
        m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY where JOB_NUMBER = 1591"), 1);
    v.Keys("q");
    ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
}

// The server ends the viewer's sessions: the library connects again at the next request, and the
// status line says so.
TEST_P(ViewerTest, StatusLineSaysALostConnectionWasMadeAgain) {
    if (GetParam() == Engine::SQLite)
        GTEST_SKIP() << "a SQLite file has no connection to lose";
    TmuxViewer v({"view"}, 110, 30);
    ASSERT_TRUE(v.Started());
    std::string s;
    ASSERT_TRUE(v.WaitText("row 1/200", &s)) << s;
    m_pDb->CutOtherSessions();
    // The note stays until the next key: that key goes only once the screen has settled after
    // the first, which is the one to meet the cut connection (or its failure, the one after).
    const char* const pszNote = "was lost and has been made again";
    std::string strColoured;
    v.Keys("End");
    ASSERT_TRUE(WaitSettled(
        v, [](const std::string&) { return true; }, s, strColoured))
        << s;
    if (s.find(pszNote) == std::string::npos)
        v.Keys("Home");
    ASSERT_TRUE(v.WaitText(pszNote, &s)) << s;
    v.Keys("End");
    ASSERT_TRUE(v.WaitText("row 200/200", &s)) << s;
    v.Keys("q");
    ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
}

// The configured job history cannot be reached: the library falls back to the default data
// source, and the status line says once that it did and why.
TEST_P(ViewerTest, StatusLineSaysARefusedConnectionWasCoveredByTheDefault) {
    const std::string strDsn = "HvRefused" + std::to_string(static_cast<int>(GetParam()));
    m_pDb->AddBrokenDsn(strDsn);
    const std::string strConfig = m_pDb->Folder() + "/viewer-refused.toml";
    std::ofstream(strConfig) << "[subsystems.AgentSS0_12]\n[[subsystems.AgentSS0_12.databases]]\n"
                                "dsn = \""
                             << strDsn << "\"\ntype = \"JobHistory\"\n";
    TmuxViewer v({"view"}, 200, 30, {"HISTVIEW_CONFIG=" + strConfig});
    ASSERT_TRUE(v.Started());
    std::string s;
    ASSERT_TRUE(v.WaitText("row 1/200", &s)) << s;
    ASSERT_TRUE(v.WaitText("the data source QRNReportsDB is used instead", &s)) << s;
    // Once: the next key clears it, and the pages after do not bring it back.
    v.Keys("NPage");
    ASSERT_TRUE(v.WaitText("row 27/200", &s)) << s;
    EXPECT_EQ(s.find("is used instead"), std::string::npos) << s;
    v.Keys("q");
    ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
}

// A reload of the job history leaves the count to the library's thread: the page comes at once,
// the status line shows the last exact total as such until the count ends, and End waits for the
// exact total rather than taking the library's bound (the highest job number plus one) for it.
TEST_P(ViewerTest, ReloadShowsTheLastTotalWhileTheCountRunsAndEndWaitsForIt) {
    if (GetParam() != Engine::PostgreSQL)
        GTEST_SKIP() << "the slowed history is a PostgreSQL view";
    // Every row read passes a function that sleeps 10 ms: a page reads a few dozen rows, the count
    // all 200 (two seconds).
    ASSERT_TRUE(m_pDb->ExecAll(
        {L"create function hv_pause() returns boolean language sql volatile as "
         L"'select pg_sleep(0.01) is not null'",
         L"alter table AgentSS0_12JOBHISTORY rename to hv_jobs",
         L"create view AgentSS0_12JOBHISTORY as select * from hv_jobs where hv_pause()"}));
    TmuxViewer v({"view"}, 110, 30);
    ASSERT_TRUE(v.Started());
    std::string s;
    // The first page is shown while the count runs.
    ASSERT_TRUE(v.WaitFor(
        [](const std::string& x) {
            return x.find("(counting...)") != std::string::npos &&
                   FirstRow(x).substr(0, 8) == "  1597  ";
        },
        &s))
        << s;
    ASSERT_TRUE(v.WaitText("row 1/200", &s)) << s;
    EXPECT_NE(s.find("keys 1000 .. 1597"), std::string::npos) << s;
    // Reconnected, the list is read again and counted again; End meanwhile lands on the last job.
    v.Keys("r");
    ASSERT_TRUE(v.WaitText("~200 records (counting...)", &s)) << s;
    EXPECT_EQ(s.find("row 1/"), std::string::npos) << s;
    v.Keys("End");
    ASSERT_TRUE(v.WaitText("row 200/200", &s)) << s;
    EXPECT_NE(s.find("  1000 "), std::string::npos) << s;
    EXPECT_EQ(s.find("row 200/1,598"), std::string::npos) << s;
    v.Keys("q");
    ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
}

// A reload whose count fails: the status line keeps the last exact total, marked as not current,
// with the count's error, and End counts on the view's own connection instead of waiting. Job 1000
// raises an error while hv_fail holds a row: the count reads it, the pages at the top do not.
TEST_P(ViewerTest, AFailedCountShowsTheLastTotalAsNotCurrentAndEndCountsItself) {
    if (GetParam() != Engine::PostgreSQL)
        GTEST_SKIP() << "the failing history is a PostgreSQL view";
    ASSERT_TRUE(m_pDb->ExecAll(
        {L"create table hv_fail (n integer)",
         L"create function hv_check(n integer) returns boolean language plpgsql volatile as $$ "
         L"begin if n = 1000 and exists (select 1 from hv_fail) then raise exception 'count "
         L"refused'; end if; return true; end $$",
         L"alter table AgentSS0_12JOBHISTORY rename to hv_jobs",
         L"create view AgentSS0_12JOBHISTORY as select * from hv_jobs where "
         L"hv_check(JOB_NUMBER)"}));
    TmuxViewer v({"view"}, 160, 30);
    ASSERT_TRUE(v.Started());
    std::string s;
    ASSERT_TRUE(v.WaitText("row 1/200", &s)) << s;
    ASSERT_TRUE(m_pDb->Exec(L"insert into hv_fail values (1)"));
    v.Keys("r");
    ASSERT_TRUE(v.WaitText("~200 records (not current: the count failed", &s)) << s;
    EXPECT_NE(s.find("count refused"), std::string::npos) << s;
    EXPECT_EQ(s.find("counting..."), std::string::npos) << s;
    // End counts again itself; while the history still fails, it says so.
    v.Keys("End");
    ASSERT_TRUE(v.WaitText("Counting failed", &s)) << s;
    ASSERT_TRUE(m_pDb->Exec(L"delete from hv_fail"));
    v.Keys("End");
    ASSERT_TRUE(v.WaitText("row 200/200", &s)) << s;
    EXPECT_NE(s.find("  1000 "), std::string::npos) << s;
    v.Keys("q");
    ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
}

// A page whose statement fails under the filter says so; it is no empty list.
TEST_P(ViewerTest, AFailingStatementUnderTheFilterIsNoEmptyList) {
    // Only a condition on the application name fails: the table itself still answers.
    ASSERT_TRUE(m_pDb->Exec(L"alter table AgentSS0_12JOBHISTORY rename column JDName to JDName2"));
    TmuxViewer v({"view"}, 160, 30);
    ASSERT_TRUE(v.Started());
    std::string s;
    ASSERT_TRUE(v.WaitText("row 1/200", &s)) << s;
    v.Keys("f");
    ASSERT_TRUE(v.WaitText("Filter of the job history", &s)) << s;
    v.Keys("Down Enter");
    ASSERT_TRUE(v.WaitText("Application, only:", &s)) << s;
    v.Type("alpha");
    v.Keys("Enter a");
    ASSERT_TRUE(v.WaitText("Fetching failed", &s)) << s;
    EXPECT_EQ(s.find("No records pass the filter"), std::string::npos) << s;
    v.Keys("q");
    ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=", &s)) << s;
}

// A reload of the request history leaves its count to the library's thread as well: the page
// comes, then the exact total, and End lands on the oldest request.
TEST_P(ViewerTest, RequestHistoryCountsInTheBackgroundToo) {
    TmuxViewer v({"view"}, 110, 30);
    ASSERT_TRUE(v.Started());
    std::string s;
    ASSERT_TRUE(v.WaitText("row 1/200", &s)) << s;
    v.Keys("Tab");
    ASSERT_TRUE(v.WaitText("REQUESTS | 5 records", &s)) << s;
    ASSERT_TRUE(v.WaitText("row 1/5", &s)) << s;
    v.Keys("r");
    v.Keys("End");
    ASSERT_TRUE(v.WaitText("row 5/5", &s)) << s;
    EXPECT_NE(s.find("R1"), std::string::npos) << s;
    v.Keys("q");
    ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
}

// Another program writes while the viewer sits idle: at the top a new job shows within two
// seconds; further down the rows in view stay, their positions grow by the jobs that came, a line
// counts those, g goes to them; a row in view that is deleted elsewhere goes at the next tick.
TEST_P(ViewerTest, FollowsTheHistoryAtTheTopAndFurtherDown) {
    TmuxViewer v({"view"}, 110, 30);
    ASSERT_TRUE(v.Started());
    std::string s;
    ASSERT_TRUE(v.WaitText("row 1/200", &s)) << s;
    EXPECT_NE(s.find("| counted "), std::string::npos) << s;
    auto Insert = [&](int nJob) {
        ASSERT_TRUE(m_pDb->Exec(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values (" +
                                std::to_wstring(nJob) + L", 'gamma')"));
    };
    Insert(1600);
    ASSERT_TRUE(v.WaitFor(
        [](const std::string& x) {
            return FirstRow(x).substr(0, 8) == "  1600  " &&
                   x.find("row 1/201") != std::string::npos;
        },
        &s, 2500))
        << s;

    v.Keys("NPage");
    ASSERT_TRUE(v.WaitText("row 27/201", &s)) << s;
    EXPECT_EQ(FirstRow(s).substr(0, 8), "  1522  ") << s;
    Insert(1601);
    Insert(1602);
    ASSERT_TRUE(v.WaitText("row 29/203", &s, 2500)) << s;
    EXPECT_EQ(FirstRow(s).substr(0, 8), "  1522  ") << s;
    EXPECT_NE(s.find("2 newer (g goes there)"), std::string::npos) << s;

    ASSERT_TRUE(m_pDb->Exec(L"delete from AgentSS0_12JOBHISTORY where JOB_NUMBER = 1522"));
    ASSERT_TRUE(v.WaitFor(
        [](const std::string& x) { return FirstRow(x).substr(0, 8) == "  1519  "; }, &s, 2500))
        << s;

    v.Keys("g");
    ASSERT_TRUE(v.WaitText("row 1/203", &s)) << s;
    EXPECT_EQ(FirstRow(s).substr(0, 8), "  1602  ") << s;
    EXPECT_EQ(s.find("newer (g goes there)"), std::string::npos) << s;
    v.Keys("q");
    EXPECT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
}

// The one-key status filters, a request's jobs and back, a job's request, copying, export, the
// time form, and the settings a second viewer finds. Jobs 1000, 1003, 1006 belong to request R2,
// jobs 1003 and 1009 failed, job 1594 runs; R2 failed.
TEST_P(ViewerTest, StatusTogglesDrillDownCopyExportAndSettings) {
    ASSERT_TRUE(m_pDb->ExecAll(
        {L"update AgentSS0_12JOBHISTORY set REQUEST_ID = 'R2' where JOB_NUMBER in (1000, 1003, "
         L"1006)",
         L"update AgentSS0_12JOBHISTORY set LastError = '1012' where JOB_NUMBER in (1003, 1009)",
         L"update AgentSS0_12JOBHISTORY set EndTime = NULL where JOB_NUMBER = 1594",
         L"update AgentSS0_12REQUESTHISTORY set Status = 'Completed'",
         L"update AgentSS0_12REQUESTHISTORY set Status = 'Failed' where REQUEST_ID = 'R2'"}));
    const fs::path config = fs::temp_directory_path() / ("hv_settings_" + std::to_string(getpid()));
    fs::remove_all(config);
    const std::string strConfigEnv = "XDG_CONFIG_HOME=" + config.string();
    const std::string strExport = (config / "jobs.csv").string();
    std::string s;
    {
        TmuxViewer v({"view"}, 110, 30, {strConfigEnv});
        ASSERT_TRUE(v.Started());
        ASSERT_TRUE(v.WaitText("row 1/200", &s)) << s;
        EXPECT_NE(FirstRow(s).find("2024-03-01 10:00:00"), std::string::npos) << s;

        v.Keys("e");
        ASSERT_TRUE(v.WaitText("JOBS | 2 records | row 1/2 | filter: failed", &s)) << s;
        v.Keys("w");  // running excludes failed
        ASSERT_TRUE(v.WaitText("JOBS | 1 record | row 1/1 | filter: running", &s)) << s;
        EXPECT_EQ(FirstRow(s).substr(0, 8), "  1594  ") << s;
        v.Keys("w");
        ASSERT_TRUE(v.WaitText("JOBS | 200 records | row 1/200 | filter off", &s)) << s;

        // From the failed request to its jobs, and back to the request list as it was.
        v.Keys("Tab e");
        ASSERT_TRUE(v.WaitText("REQUESTS | 1 record | row 1/1 | filter: status=Failed", &s)) << s;
        v.Keys("J");
        ASSERT_TRUE(v.WaitText("JOBS | 3 records | row 1/3 | filter: request=R2", &s)) << s;
        EXPECT_EQ(FirstRow(s).substr(0, 8), "  1006  ") << s;
        v.Keys("Down");
        ASSERT_TRUE(v.WaitText("row 2/3", &s)) << s;
        // A job's request, in the details.
        v.Keys("J");
        ASSERT_TRUE(v.WaitText("Request R2 of job 1003", &s)) << s;
        EXPECT_NE(s.find("Status         Failed"), std::string::npos) << s;
        v.Keys("Escape BSpace");
        ASSERT_TRUE(v.WaitText("REQUESTS | 1 record | row 1/1 | filter: status=Failed", &s)) << s;
        EXPECT_NE(FirstRow(s).find("R2"), std::string::npos) << s;
        // Back returns to the position too: the third request, whose jobs are none.
        v.Keys("e");
        ASSERT_TRUE(v.WaitText("REQUESTS | 5 records | row 1/5 | filter off", &s)) << s;
        v.Keys("Down Down");
        ASSERT_TRUE(v.WaitText("row 3/5", &s)) << s;
        v.Keys("J");
        ASSERT_TRUE(v.WaitText("filter: request=R3", &s)) << s;
        v.Keys("BSpace");
        ASSERT_TRUE(v.WaitText("REQUESTS | 5 records | row 3/5 | filter off", &s)) << s;

        v.Keys("Tab");
        ASSERT_TRUE(v.WaitText("JOBS | 200 records | row 1/200 | filter off", &s)) << s;
        v.Keys("y");
        ASSERT_TRUE(v.WaitText("Copied job 1597 (OSC 52): 1597,alpha,nightly,9199,0,", &s)) << s;

        v.Keys("x");
        ASSERT_TRUE(v.WaitText("Export to", &s)) << s;
        v.Keys("C-u");
        v.Type(strExport);
        v.Keys("Enter");
        ASSERT_TRUE(v.WaitText("Exported 200 records to", &s)) << s;
        std::ifstream in(strExport);
        std::vector<std::string> arrLines;
        for (std::string line; std::getline(in, line);)
            arrLines.push_back(line);
        ASSERT_EQ(arrLines.size(), 201u);
        EXPECT_EQ(arrLines[1].substr(0, 5), "1597,");
        EXPECT_EQ(arrLines[200].substr(0, 5), "1000,");

        v.Keys("t e");
        ASSERT_TRUE(v.WaitText("filter: failed", &s)) << s;
        EXPECT_NE(FirstRow(s).find("d ago"), std::string::npos) << s;
        v.Keys("q");
        ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
    }
    // The next viewer starts where this one stopped: its history, filter and time form.
    TmuxViewer v({"view"}, 110, 30, {strConfigEnv});
    ASSERT_TRUE(v.Started());
    ASSERT_TRUE(v.WaitText("JOBS | 2 records | row 1/2 | filter: failed", &s)) << s;
    EXPECT_NE(FirstRow(s).find("d ago"), std::string::npos) << s;
    v.Keys("q");
    ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
    fs::remove_all(config);
}

INSTANTIATE_TEST_SUITE_P(Engines, ViewerTest, histview::test::AllEngines(), EngineParamName);

// 3000 jobs whose numbers leave irregular gaps (so that a position cannot be computed from a
// number), and 700 requests up to two seconds apart, many sharing a second, on each engine.
class ViewerTruthTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_TMUX();
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
        std::mt19937 rng(11);
        std::vector<std::wstring> arrJobs, arrRequests;
        int nJob = 5000;
        for (int i = 0; i < 3000; ++i) {
            nJob += 1 + (rng() % 7 == 0 ? static_cast<int>(rng() % 40) : 0);
            std::wstring strName = i % 997 == 500 ? L"Needle_Job" : L"app" + std::to_wstring(i % 5);
            arrJobs.push_back(L"(" + std::to_wstring(nJob) + L", '" + strName +
                              L"', 'nightly', '0', '2024-03-01 10:00:00', '2024-03-01 10:05:00')");
        }
        long long t = 0;
        for (int i = 0; i < 700; ++i) {
            t += static_cast<long long>(rng() % 3);  // a third share their second with the last
            wchar_t buf[160];
            std::swprintf(buf, 160, L"({ts '2024-03-%02lld %02lld:%02lld:%02lld'}, 'Q%05d', '%ls')",
                          1 + t / 86400, t / 3600 % 24, t / 60 % 60, t % 60, i,
                          i % 150 == 7 ? L"NEEDLE" : L"app");
            arrRequests.push_back(buf);
        }
        ASSERT_TRUE(
            m_pDb->InsertRows(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, "
                              L"RequestLabel, LastError, StartTime, EndTime) values",
                              arrJobs));
        ASSERT_TRUE(m_pDb->InsertRows(
            L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, JDName) values",
            arrRequests));
    }

    // The records above a shown row, counted in SQL: its position in the newest-first list.
    long long PositionInSql(bool bJobs, const std::string& strKey) {
        std::wstring k(strKey.begin(), strKey.end());
        return bJobs ? m_pDb->QueryInt(
                           L"select count(*) from AgentSS0_12JOBHISTORY where JOB_NUMBER > " + k)
                     : m_pDb->QueryInt(
                           L"select count(*) from AgentSS0_12REQUESTHISTORY r, "
                           L"AgentSS0_12REQUESTHISTORY k where k.REQUEST_ID = '" +
                           k +
                           L"' and (r.SUBMIT_TIME > k.SUBMIT_TIME or (r.SUBMIT_TIME "
                           L"= k.SUBMIT_TIME and r.REQUEST_ID > k.REQUEST_ID))");
    }

    std::unique_ptr<TestDatabase> m_pDb;
};

// The key of a list line: the job number (first field) or the request id (the field after the
// submit time's date and time).
std::string RowKey(const std::string& strLine, bool bJobs) {
    std::stringstream ss(strLine.size() > 2 ? strLine.substr(2) : "");
    std::string a, b, c;
    ss >> a >> b >> c;
    // A line past the last record holds only the scroll bar.
    if (bJobs && a.find_first_not_of("0123456789") != std::string::npos)
        return "";
    return bJobs ? a : c;
}

// Bursts of keys typed faster than pages come, each ending on a settled screen: the status line's
// row, the highlighted row and the rows listed must all be where SQL counts them.
TEST_P(ViewerTruthTest, RandomKeyBurstsSettleOnScreensThatAgreeWithSql) {
    const int nRows = 24;
    TmuxViewer v({"view"}, 100, nRows);
    ASSERT_TRUE(v.Started());
    std::string s;
    ASSERT_TRUE(v.WaitText("row 1/3,000", &s)) << s;

    const std::vector<std::string> arrKeys = {"Down",  "Up",    "j",   "k",    "NPage", "NPage",
                                              "NPage", "PPage", "End", "Home", "G",     "g",
                                              "F",     "r",     "n",   "N"};
    std::mt19937 rng(GetParam() == Engine::SQLite ? 5 : 6);
    std::regex reRow("row ([0-9,]+)/([0-9,]+)");
    std::regex reReverse("\x1b\\[([0-9;]*;)?7(;[0-9;]*)?m");
    auto number = [](std::string t) {
        t.erase(std::remove(t.begin(), t.end(), ','), t.end());
        return std::stoll(t);
    };
    bool bJobs = true;
    for (int nBurst = 0; nBurst < 14; ++nBurst) {
        std::string strKeys, strTyped;
        int nKeys = 3 + static_cast<int>(rng() % 12);
        for (int i = 0; i < nKeys; ++i) {
            std::string k = arrKeys[rng() % arrKeys.size()];
            if (rng() % 9 == 0)  // a position far away, typed into the go-to prompt
                k = ": " + std::to_string(1 + rng() % (bJobs ? 3000 : 700)) + " Enter";
            else if (rng() % 11 == 0)  // a search, continued by n and N
                k = "/ a P p 3 Enter";
            strKeys += " " + k;
        }
        if (nBurst == 7) {
            strKeys += " Tab";
            bJobs = false;
        }
        v.Keys(strKeys);
        std::string strColoured;
        ASSERT_TRUE(WaitSettled(
            v,
            [&](const std::string& x) {
                return std::regex_search(x, reRow) &&
                       x.find(bJobs ? " JOBS " : " REQUESTS ") != std::string::npos;
            },
            s, strColoured))
            << "after" << strKeys << "\n"
            << s;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(s, m, reRow)) << s;
        long long nRow = number(m[1].str()) - 1;
        EXPECT_EQ(number(m[2].str()), bJobs ? 3000 : 700) << s;

        auto arrPlain = ScreenLines(s);
        auto arrColoured = ScreenLines(strColoured);
        int nCursor = -1, nListed = 0;
        for (int i = 1; i + 2 < nRows && i < static_cast<int>(arrPlain.size()); ++i) {
            if (RowKey(arrPlain[static_cast<std::size_t>(i)], bJobs).empty())
                break;
            ++nListed;
            if (i < static_cast<int>(arrColoured.size()) &&
                std::regex_search(arrColoured[static_cast<std::size_t>(i)], reReverse))
                nCursor = i - 1;
        }
        ASSERT_GE(nCursor, 0) << "no highlighted row after" << strKeys << "\n" << s;
        long long nTop = nRow - nCursor;
        EXPECT_EQ(PositionInSql(bJobs, RowKey(arrPlain[1], bJobs)), nTop)
            << "after" << strKeys << "\n"
            << s;
        EXPECT_EQ(PositionInSql(bJobs, RowKey(arrPlain[static_cast<std::size_t>(nListed)], bJobs)),
                  nTop + nListed - 1)
            << "after" << strKeys << "\n"
            << s;
    }
    v.Keys("q");
    ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
}

// "row 1,503/": how the status line writes a position (from 0).
std::string RowText(long long nPos) {
    std::string s = std::to_string(nPos + 1);
    for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3)
        s.insert(static_cast<std::size_t>(i), ",");
    return "row " + s + "/";
}

// The status line's row and the highlighted line of a settled screen.
struct CursorAt {
    long long nRow = -1;  // from 0
    std::string strLine;
};
CursorAt SettledCursor(const TmuxViewer& v, const std::string& strWait) {
    std::string s, strColoured;
    WaitSettled(
        v, [&](const std::string& x) { return x.find(strWait) != std::string::npos; }, s,
        strColoured);
    CursorAt c;
    std::smatch m;
    std::regex reRow("row ([0-9,]+)/");
    if (std::regex_search(s, m, reRow)) {
        std::string t = m[1].str();
        t.erase(std::remove(t.begin(), t.end(), ','), t.end());
        c.nRow = std::stoll(t) - 1;
    }
    std::regex reReverse("\x1b\\[([0-9;]*;)?7(;[0-9;]*)?m");
    auto arrPlain = ScreenLines(s), arrColoured = ScreenLines(strColoured);
    for (std::size_t i = 1; i + 2 < arrPlain.size() && i < arrColoured.size(); ++i)
        if (std::regex_search(arrColoured[i], reReverse))
            c.strLine = arrPlain[i];
    return c;
}

TEST_P(ViewerTruthTest, SlashFindsFromTheCursorOnAndNGoesOnOrBack) {
    TmuxViewer v({"view"}, 100, 24);
    ASSERT_TRUE(v.Started());
    std::string s;
    ASSERT_TRUE(v.WaitText("row 1/3,000", &s)) << s;
    // The needles' positions, newest first, counted in SQL.
    std::vector<long long> arrAt;
    for (const auto& row : m_pDb->Query(L"select JOB_NUMBER from AgentSS0_12JOBHISTORY where "
                                        L"JDName = 'Needle_Job' order by JOB_NUMBER desc"))
        arrAt.push_back(PositionInSql(true, std::string(row[0]->begin(), row[0]->end())));
    ASSERT_EQ(arrAt.size(), 3u);

    v.Keys("/");
    ASSERT_TRUE(v.WaitText("Find (name or label contains):", &s)) << s;
    v.Type("nEEDLE_j");  // any case, and "_" as itself
    v.Keys("Enter");
    CursorAt c = SettledCursor(v, "n the next");
    EXPECT_EQ(c.nRow, arrAt[0]) << c.strLine;
    EXPECT_NE(c.strLine.find("Needle_Job"), std::string::npos) << c.strLine;
    v.Keys("n");
    c = SettledCursor(v, RowText(arrAt[1]));
    EXPECT_NE(c.strLine.find("Needle_Job"), std::string::npos) << c.strLine;
    v.Keys("n n");
    ASSERT_TRUE(v.WaitText("No older record's name or label contains", &s)) << s;
    c = SettledCursor(v, "No older");
    EXPECT_EQ(c.nRow, arrAt[2]) << c.strLine;
    v.Keys("N N");
    c = SettledCursor(v, RowText(arrAt[0]));
    EXPECT_NE(c.strLine.find("Needle_Job"), std::string::npos) << c.strLine;

    // In the request history, from the top.
    v.Keys("Tab");
    ASSERT_TRUE(v.WaitText("REQUESTS | 700 records", &s)) << s;
    v.Keys("End / Enter");  // an empty text searches nothing
    v.Keys("g /");
    ASSERT_TRUE(v.WaitText("Find (name or label contains):", &s)) << s;
    v.Type("needle");
    v.Keys("Enter");
    c = SettledCursor(v, "n the next");
    std::string strId = RowKey(c.strLine, false);
    EXPECT_EQ(strId, "Q00607") << c.strLine;  // the newest of 7, 157, ..., 607
    EXPECT_EQ(c.nRow, PositionInSql(false, strId)) << c.strLine;

    // The contains criterion of the filter editor keeps what holds the text.
    v.Keys("Tab f Down Down Down Down Down Down Down Down Down Down Down Down Down Down Enter");
    ASSERT_TRUE(v.WaitText("Application contains:", &s)) << s;
    v.Type("needle");
    v.Keys("Enter a");
    ASSERT_TRUE(v.WaitText("JOBS | 3 records", &s)) << s;
    EXPECT_NE(s.find("filter: app~needle"), std::string::npos) << s;
    v.Keys("q");
    ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
}

// What a screen says about where its rows stand: the status line's row and total, the highlighted
// line and the keys listed.
struct ShownPlaces {
    long long nRow = -1, nTotal = -1;  // the row from 0
    int nCursor = -1;
    std::vector<std::string> arrKeys;
};
ShownPlaces ReadPlaces(const std::string& strPlain, const std::string& strColoured, bool bJobs) {
    static const std::regex reRow("row ([0-9,]+)/([0-9,]+)");
    static const std::regex reReverse("\x1b\\[([0-9;]*;)?7(;[0-9;]*)?m");
    auto number = [](std::string t) {
        t.erase(std::remove(t.begin(), t.end(), ','), t.end());
        return std::stoll(t);
    };
    ShownPlaces p;
    std::smatch m;
    if (std::regex_search(strPlain, m, reRow)) {
        p.nRow = number(m[1].str()) - 1;
        p.nTotal = number(m[2].str());
    }
    auto arrPlain = ScreenLines(strPlain), arrColoured = ScreenLines(strColoured);
    for (std::size_t i = 1; i + 2 < arrPlain.size(); ++i) {
        std::string strKey = RowKey(arrPlain[i], bJobs);
        if (strKey.empty() || (bJobs && !std::isdigit(static_cast<unsigned char>(strKey[0]))))
            break;
        p.arrKeys.push_back(strKey);
        if (i < arrColoured.size() && std::regex_search(arrColoured[i], reReverse))
            p.nCursor = static_cast<int>(i) - 1;
    }
    return p;
}

// A writer inserts at the top and another program deletes above, in and below the page while the
// keys move, jump, search and delete, in both histories: once the changes pause, the screen comes
// to show every row where SQL counts it (the status line's row by the highlighted one), and the
// end of the list shows the true total.
TEST_P(ViewerTruthTest, PositionsStayTrueWhileOthersInsertAndDelete) {
    const int nRows = 24;
    TmuxViewer v({"view"}, 100, nRows);
    ASSERT_TRUE(v.Started());
    std::string s;
    ASSERT_TRUE(v.WaitText("row 1/3,000", &s)) << s;
    std::mt19937 rng(GetParam() == Engine::SQLite ? 21 : 22);
    int nNextJob = 40000, nNextRequest = 0;
    bool bJobs = true;
    auto Insert = [&](int n) {
        for (int i = 0; i < n; ++i) {
            if (bJobs) {
                ASSERT_TRUE(
                    m_pDb->Exec(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) "
                                L"values (" +
                                std::to_wstring(nNextJob++) + L", 'writer')"));
            } else {
                wchar_t buf[200];
                std::swprintf(buf, 200,
                              L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, "
                              L"JDName) values ({ts '2024-04-01 00:%02d:%02d'}, 'W%05d', 'writer')",
                              nNextRequest / 60 % 60, nNextRequest % 60, nNextRequest);
                ++nNextRequest;
                ASSERT_TRUE(m_pDb->Exec(buf));
            }
        }
    };
    // Deletes n records chosen at random among those above (nWhere < 0), in (0) or below (> 0)
    // the page shown, as keys.
    auto Delete = [&](const ShownPlaces& at, int nWhere, int n) {
        if (at.arrKeys.empty())
            return;
        const std::wstring strFirst(at.arrKeys.front().begin(), at.arrKeys.front().end());
        const std::wstring strLast(at.arrKeys.back().begin(), at.arrKeys.back().end());
        std::vector<std::wstring> arrKeys;
        if (nWhere == 0) {
            for (std::size_t i = 1; i + 1 < at.arrKeys.size(); ++i)
                arrKeys.emplace_back(at.arrKeys[i].begin(), at.arrKeys[i].end());
        } else {
            const std::wstring strSql =
                bJobs ? L"select JOB_NUMBER from AgentSS0_12JOBHISTORY where JOB_NUMBER " +
                            (nWhere < 0 ? L"> " + strFirst : L"< " + strLast)
                      : L"select r.REQUEST_ID from AgentSS0_12REQUESTHISTORY r, "
                        L"AgentSS0_12REQUESTHISTORY k where k.REQUEST_ID = '" +
                            (nWhere > 0 ? strLast : strFirst) + L"' and r.SUBMIT_TIME " +
                            (nWhere > 0 ? L"<" : L">") + L" k.SUBMIT_TIME";
            for (const auto& row : m_pDb->Query(strSql))
                if (row[0])
                    arrKeys.push_back(*row[0]);
        }
        for (int i = 0; i < n && !arrKeys.empty(); ++i) {
            const std::size_t k = rng() % arrKeys.size();
            ASSERT_TRUE(m_pDb->Exec(
                bJobs ? L"delete from AgentSS0_12JOBHISTORY where JOB_NUMBER = " + arrKeys[k]
                      : L"delete from AgentSS0_12REQUESTHISTORY where "
                        L"REQUEST_ID = '" +
                            arrKeys[k] + L"'"));
            arrKeys.erase(arrKeys.begin() + static_cast<std::ptrdiff_t>(k));
        }
    };
    auto Total = [&] {
        return m_pDb->QueryInt(bJobs ? L"select count(*) from AgentSS0_12JOBHISTORY"
                                     : L"select count(*) from AgentSS0_12REQUESTHISTORY");
    };
    // Waits until the screen holds still and agrees with SQL; the places shown, and the reason
    // of the last disagreement in strWhy.
    auto WaitTrue = [&](const std::string& strAfter, bool bEnd) {
        std::string strPlain, strColoured, strPrev, strWhy;
        ShownPlaces at;
        static const std::regex reEscape("\x1b\\[[0-9;]*[A-Za-z]");
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(6);
        do {
            v.Tmux("capture-pane -p -e -t 0", &strColoured);
            strPlain = std::regex_replace(strColoured, reEscape, "");
            if (strColoured == strPrev &&
                strPlain.find(bJobs ? " JOBS " : " REQUESTS ") != std::string::npos) {
                at = ReadPlaces(strPlain, strColoured, bJobs);
                const long long nTop = at.nRow - at.nCursor;
                std::ostringstream why;
                if (at.nRow < 0 || at.nCursor < 0)
                    why << "no row or cursor shown";
                else if (const long long n = PositionInSql(bJobs, at.arrKeys.front()); n != nTop)
                    why << "the first row stands at " << n << ", shown at " << nTop;
                else if (PositionInSql(bJobs, at.arrKeys.back()) !=
                         nTop + static_cast<long long>(at.arrKeys.size()) - 1)
                    why << "the last row is not where SQL counts it";
                else if (const long long nAll = Total(); bEnd && at.nTotal != nAll)
                    why << "the total shown is " << at.nTotal << ", SQL counts " << nAll;
                else
                    return at;
                strWhy = why.str();
            }
            strPrev = strColoured;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));  // polling the pane
        } while (std::chrono::steady_clock::now() < tEnd);
        ADD_FAILURE() << "after " << strAfter << ": " << strWhy << "\n" << strPlain;
        return at;
    };
    // Each step: keys, with inserts and deletes around them, then the settled screen's check.
    struct Step {
        const char* pszKeys;
        int nWhere;  // where the deletes go: above, in or below the page (-1, 0, 1); 2: none
        bool bEnd;   // the step ends at the end of the list
    };
    const std::vector<Step> arrJobSteps = {{": 1 5 0 0 Enter", -1, false},
                                           {"NPage NPage", 0, false},
                                           {"Up Up Up", -1, false},
                                           {"# 9 0 0 0 Enter", 1, false},
                                           {"/ a p p 3 Enter", -1, false},
                                           {"d y", 2, false},
                                           {"End", 1, true},
                                           {"k PPage", -1, false},
                                           {"g", 0, false},
                                           {"r", 2, true}};
    // "r" counts the history again while the writer inserts: the total that count brings, with
    // what the follow ticks found meanwhile, is the true one wherever the view stands.
    const std::vector<Step> arrRequestSteps = {{": 3 0 0 Enter", -1, false},
                                               {"NPage", 0, false},
                                               {"End", -1, true},
                                               {"d y", 1, false},
                                               {"r", 2, true}};
    ShownPlaces at = ReadPlaces(v.Screen(), "", true);
    for (int nHistory = 0; nHistory < 2; ++nHistory) {
        for (const Step& step : nHistory == 0 ? arrJobSteps : arrRequestSteps) {
            Insert(3);
            v.Keys(step.pszKeys);
            Insert(4);
            if (step.nWhere != 2)
                Delete(at, step.nWhere, 3);
            Insert(3);
            at = WaitTrue(step.pszKeys, step.bEnd);
            if (HasFailure())
                return;
        }
        if (!bJobs)
            break;
        v.Keys("Tab");
        bJobs = false;
        ASSERT_TRUE(v.WaitText("REQUESTS | ", &s)) << s;
        at = WaitTrue("Tab", false);
    }
    v.Keys("q");
    ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
}

INSTANTIATE_TEST_SUITE_P(Engines, ViewerTruthTest, histview::test::AllEngines(), EngineParamName);

// Three jobs that look different (done, failed, still running) and two requests.
class ViewerLookTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_TMUX();
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(m_pDb->ExecAll({
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, RequestLabel, LastError, "
            L"StartTime, EndTime) values (301, 'done_app', 'nightly', '0', "
            L"{ts '2024-03-01 10:00:00'}, {ts '2024-03-01 10:03:07'})",
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, RequestLabel, LastError, "
            L"StartTime, EndTime) values (302, 'bad_app', 'nightly', '1012', "
            L"{ts '2024-03-01 11:00:00'}, {ts '2024-03-01 13:05:00'})",
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, RequestLabel, LastError, "
            L"StartTime) values (303, 'busy_app', 'nightly', '0', {ts '2024-03-01 12:00:00'})",
            L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, JDName, Status) "
            L"values ({ts '2024-03-01 09:00:00'}, 'R1', 'done_app', 'Completed')",
            L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, JDName, Status) "
            L"values ({ts '2024-03-01 09:00:05'}, 'R2', 'bad_app', 'Failed')",
        }));
    }
    std::unique_ptr<TestDatabase> m_pDb;
};

// The list line that holds a text, with its colours (capture-pane -e).
std::string ColouredLine(const TmuxViewer& v, const std::string& strText) {
    std::string s;
    v.Tmux("capture-pane -p -e -t 0", &s);
    for (const auto& line : ScreenLines(s))
        if (line.find(strText) != std::string::npos)
            return line;
    return "";
}

TEST_P(ViewerLookTest, StatusDurationAndColoursAtAGlanceWithinEightyColumns) {
    TmuxViewer v({"view"}, 80, 24);
    ASSERT_TRUE(v.Started());
    std::string s;
    ASSERT_TRUE(v.WaitText("row 1/3", &s)) << s;
    auto lines = ScreenLines(s);
    ASSERT_GE(lines.size(), 24u) << s;
    EXPECT_EQ(lines[0].rfind("  JOB_NUMBER Status    Duration   JDName", 0), 0u) << s;
    // Status and duration: running (elapsed so far, marked with +), failed, done in 3m 07s.
    EXPECT_NE(lines[1].find("303        running"), std::string::npos) << s;
    EXPECT_NE(lines[1].find("+"), std::string::npos) << s;
    EXPECT_NE(lines[2].find("302        FAILED    2h 05m     bad_app"), std::string::npos) << s;
    EXPECT_NE(lines[3].find("301        ok        3m 07s"), std::string::npos) << s;
    // The status line and the key hints fit 80 columns whole.
    EXPECT_NE(lines[22].find("row 1/3 | filter off"), std::string::npos) << s;
    // The configuration warning first (the tests have no configuration file), then the hints.
    EXPECT_NE(lines[23].find("no configuration file"), std::string::npos) << s;
    v.Keys("C-l");
    ASSERT_TRUE(v.WaitText("q quit", &s)) << s;
    EXPECT_NE(ScreenLines(s)[23].find(" ? help  / find"), std::string::npos) << s;
    // Failed red (31), running cyan (36), the done row without a colour.
    EXPECT_NE(ColouredLine(v, "bad_app").find("\x1b[31m"), std::string::npos);
    EXPECT_NE(ColouredLine(v, "running").find("\x1b[36m"), std::string::npos);
    EXPECT_EQ(ColouredLine(v, "done_app").find("\x1b[3"), std::string::npos);

    // The request history has its status column next to the key, toned the same way.
    v.Keys("Tab");
    ASSERT_TRUE(v.WaitText("REQUESTS | 2 records", &s)) << s;
    EXPECT_NE(ScreenLines(s)[0].find("SUBMIT_TIME         Status"), std::string::npos) << s;
    EXPECT_NE(ColouredLine(v, "Failed").find("\x1b[31m"), std::string::npos);

    // The help fits 80x24 and scrolls to its last line.
    v.Keys("?");
    // The footer is the last line the screen writes: a capture that shows only the title may
    // still hold rows of the list (its scroll bar in the last column).
    ASSERT_TRUE(v.WaitText("scroll (1-21 of", &s)) << s;
    EXPECT_NE(s.find("histview - keys"), std::string::npos) << s;
    for (const auto& line : ScreenLines(s))
        EXPECT_LE(line.size(), 80u) << line;
    EXPECT_EQ(s.find("filter, selection, key range."), std::string::npos) << s;
    // Pages down to the end, which the last page stops at.
    v.Keys("NPage NPage NPage");
    ASSERT_TRUE(v.WaitText("filter, selection, key range.", &s)) << s;
    v.Keys("Escape");
    ASSERT_TRUE(v.WaitText("REQUESTS | 2 records", &s)) << s;
    v.Keys("q");
    ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
}

TEST_P(ViewerLookTest, NoColorLeavesTheStatusTextAlone) {
    TmuxViewer v({"view"}, 80, 24, {"NO_COLOR=1"});
    ASSERT_TRUE(v.Started());
    std::string s;
    ASSERT_TRUE(v.WaitText("row 1/3", &s)) << s;
    EXPECT_NE(s.find("FAILED"), std::string::npos) << s;
    EXPECT_NE(s.find("running"), std::string::npos) << s;
    std::string strAll;
    v.Tmux("capture-pane -p -e -t 0", &strAll);
    EXPECT_EQ(strAll.find("\x1b[31m"), std::string::npos);
    EXPECT_EQ(strAll.find("\x1b[36m"), std::string::npos);
    v.Keys("q");
    ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
}

INSTANTIATE_TEST_SUITE_P(Engines, ViewerLookTest, histview::test::AllEngines(), EngineParamName);

TEST(ViewerScreen, MissingDataSourceIsExplained) {
    HISTVIEW_REQUIRE_TMUX();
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
    // The whole explanation: a capture may come between the title and the rest of the screen.
    ASSERT_TRUE(v.WaitFor(
        [](const std::string& scr) {
            for (const char* psz : {"no database", "QRNReportsDB", "none.toml", "To fix"})
                if (scr.find(psz) == std::string::npos)
                    return false;
            return true;
        },
        &s))
        << s;
    // No key crashes it; r retries and still explains.
    v.Keys("Down End Enter Space d f Tab r");
    ASSERT_TRUE(v.WaitText("Still no database", &s)) << s;
    v.Keys("q");
    ASSERT_TRUE(v.WaitText("HISTVIEW_EXIT=0", &s)) << s;
    fs::remove_all(folder);
}

}  // namespace
}  // namespace histview::test
