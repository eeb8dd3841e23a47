// Focus: the viewer's summary panel, driven through tmux: it opens over the list with the status
// counts, the applications by failures and a histogram per hour; Enter on a line filters the list
// by it (Backspace returns) and Esc goes back unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_db.h"
#include "tools/tool_process.h"

namespace histview::test {
namespace {

bool Has(const std::string& s, const std::string& strPart) {
    return s.find(strPart) != std::string::npos;
}

class ViewerSummaryTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        if (Shell("tmux -V") != 0) {
            if (ServersRequired())
                GTEST_FAIL() << "tmux is not installed, and the run requires it";
            GTEST_SKIP() << "tmux is not installed";
        }
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
        // 30 jobs: 20 of alpha at 10:xx (5 failed), 10 of beta at 12:xx (1 failed).
        std::vector<std::wstring> arr;
        for (int i = 0; i < 30; ++i) {
            wchar_t buf[300];
            std::swprintf(buf, 300,
                          L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, LastError, "
                          L"StartTime, EndTime) values (%d, '%ls', '%ls', '2024-03-01 %d:%02d:00', "
                          L"'2024-03-01 13:00:00')",
                          100 + i, i < 20 ? L"alpha" : L"beta",
                          (i < 20 ? i % 4 == 0 : i == 25) ? L"1012" : L"0", i < 20 ? 10 : 12, i);
            arr.push_back(buf);
        }
        ASSERT_TRUE(m_pDb->ExecAll(arr));
    }
    std::unique_ptr<TestDatabase> m_pDb;
};

TEST_P(ViewerSummaryTest, PanelCountsAndEnterFiltersTheListByALine) {
    TmuxViewer v({"view"}, 100, 30, {"TZ=UTC", "LC_ALL=C.UTF-8"});
    ASSERT_TRUE(v.Started());
    ASSERT_TRUE(v.WaitFor([](const std::string& s) { return Has(s, "30 records"); }));
    v.Keys("o");
    std::string s;
    ASSERT_TRUE(v.WaitFor(
        [](const std::string& x) {
            return Has(x, "Summary of the jobs") && Has(x, "03-01 12:00 10/1") &&
                   Has(x, "03-01 10:00 20/5");
        },
        &s))
        << s;
    EXPECT_TRUE(Has(s, "ok               24")) << s;
    EXPECT_TRUE(Has(s, "failed           6")) << s;
    EXPECT_TRUE(Has(s, "running          0")) << s;
    // By failures: alpha first; the hour between has an empty line; bars in block characters.
    EXPECT_LT(s.find("  alpha"), s.find("  beta")) << s;
    EXPECT_TRUE(Has(s, "03-01 11:00 0/0")) << s;
    EXPECT_TRUE(Has(s, "\u2593")) << s;
    EXPECT_TRUE(Has(s, "\u2588")) << s;

    v.Keys("Escape");
    ASSERT_TRUE(v.WaitFor(
        [](const std::string& x) { return Has(x, "30 records") && !Has(x, "Summary of"); }));

    // Down from "ok" to "failed", Enter: the list of the failed jobs.
    v.Keys("o");
    ASSERT_TRUE(v.WaitFor([](const std::string& x) { return Has(x, "03-01 10:00 20/5"); }));
    v.Keys("Down");
    v.Keys("Enter");
    ASSERT_TRUE(v.WaitFor([](const std::string& x) { return Has(x, "6 records"); }, &s)) << s;
    EXPECT_TRUE(Has(s, "filter: failed")) << s;

    // The summary follows the filter: an hour line narrows it further.
    v.Keys("o");
    ASSERT_TRUE(v.WaitFor(
        [](const std::string& x) { return Has(x, "under the filter") && Has(x, "12:00 1/1"); }, &s))
        << s;
    // Past ok, failed, running, two applications and the newer hours: the oldest, 10:00.
    for (int i = 0; i < 11; ++i)
        v.Keys("Down");
    v.Keys("Enter");
    ASSERT_TRUE(v.WaitFor([](const std::string& x) { return Has(x, "5 records"); }, &s)) << s;
    v.Keys("q");
}

// The status lines the filter expresses through criteria of their own: a job running (started,
// no end, no error; a running one with an error counts as failed), ok (neither), and a request's
// Status. Backspace returns to the list as it was.
TEST_P(ViewerSummaryTest, EnterOnRunningOkAndARequestStatusFiltersAndBackspaceReturns) {
    ASSERT_TRUE(m_pDb->ExecAll({
        L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, LastError, StartTime) values "
        L"(200, 'gamma', '0', '2024-03-01 14:00:00'), (201, 'gamma', '0', '2024-03-01 "
        L"14:01:00'), (202, 'gamma', '1012', '2024-03-01 14:02:00')",
        L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, JDName, Status) values "
        L"('2024-03-01 10:00:00', 'Q1', 'alpha', 'Failed'), ('2024-03-01 10:01:00', 'Q2', "
        L"'alpha', 'Failed'), ('2024-03-01 10:02:00', 'Q3', 'alpha', 'Failed'), ('2024-03-01 "
        L"10:03:00', 'Q4', 'beta', 'Completed'), ('2024-03-01 10:04:00', 'Q5', 'beta', "
        L"'Completed'), ('2024-03-01 10:05:00', 'Q6', 'beta', NULL)",
    }));
    TmuxViewer v({"view"}, 100, 30, {"TZ=UTC", "LC_ALL=C.UTF-8"});
    ASSERT_TRUE(v.Started());
    std::string s;
    ASSERT_TRUE(v.WaitFor([](const std::string& x) { return Has(x, "33 records"); }, &s)) << s;
    // Jobs: the cursor opens on "ok", two lines above "running".
    struct Case {
        const char* pszKeys;
        const char* pszRecords;
        const char* pszFilter;
    };
    for (const Case& c : {Case{"Down Down", "2 records", "filter: no error, running"},
                          Case{"", "24 records", "filter: no error, not running"}}) {
        v.Keys("o");
        ASSERT_TRUE(v.WaitFor(
            [](const std::string& x) {
                return Has(x, "running          2") && Has(x, "14:00 3/1");
            },
            &s))
            << s;
        EXPECT_TRUE(Has(s, "ok               24")) << s;
        EXPECT_TRUE(Has(s, "failed           7")) << s;
        if (*c.pszKeys)
            v.Keys(c.pszKeys);
        v.Keys("Enter");
        ASSERT_TRUE(v.WaitFor(
            [&](const std::string& x) { return Has(x, std::string(" ") + c.pszRecords); }, &s))
            << c.pszRecords << "\n"
            << s;
        EXPECT_TRUE(Has(s, c.pszFilter)) << s;
        v.Keys("BSpace");
        ASSERT_TRUE(v.WaitFor(
            [](const std::string& x) { return Has(x, "33 records") && Has(x, "filter off"); }, &s))
            << s;
    }

    // Requests: by count, Failed, Completed, then the one without a status.
    v.Keys("Tab");
    ASSERT_TRUE(v.WaitFor([](const std::string& x) { return Has(x, "6 records"); }, &s)) << s;
    v.Keys("o");
    ASSERT_TRUE(v.WaitFor(
        [](const std::string& x) {
            return Has(x, "Summary of the requests") && Has(x, "Completed        2");
        },
        &s))
        << s;
    EXPECT_LT(s.find("Failed           3"), s.find("Completed        2")) << s;
    v.Keys("Down Down Enter");
    ASSERT_TRUE(v.WaitText("cannot select records without a status", &s)) << s;
    v.Keys("Up Enter");
    ASSERT_TRUE(v.WaitFor([](const std::string& x) { return Has(x, " 2 records"); }, &s)) << s;
    EXPECT_TRUE(Has(s, "filter: status=Completed")) << s;
    EXPECT_FALSE(Has(s, "Q1")) << s;
    v.Keys("BSpace");
    ASSERT_TRUE(
        v.WaitFor([](const std::string& x) { return Has(x, " 6 records") && Has(x, "Q1"); }, &s))
        << s;
    v.Keys("q");
}

INSTANTIATE_TEST_SUITE_P(Engines, ViewerSummaryTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace histview::test
