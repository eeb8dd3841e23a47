// Focus: `histview summary`: each grouping in CSV (a header line, one line per group) and JSON
// (numbers as numbers, buckets as ISO 8601 times) under filter options, on every engine; and the
// usage errors.
#include <algorithm>
#include <string>
#include <vector>

#include "support/test_db.h"
#include "tools/tool_process.h"

namespace histview::test {
namespace {

// 25 jobs started a minute apart from 2024-03-01 10:01, applications alpha, beta and
// Müller_Import in turn, every fifth failed (1012), the last one still running; 4 requests.
void Fill(TestDatabase& db) {
    // Each job is its own insert statement, and the requests follow as one statement with four
    // rows.
    std::vector<std::wstring> arr;
    // Indexed by i % 3, so job 101 is alpha, 102 beta and 103 Müller_Import. Over 25 jobs alpha
    // gets 9 and the other two 8 each. The failures at i = 5, 10, 15, 20 and 25 fall on beta,
    // alpha, Müller_Import, beta and alpha. The expected counts below rest on this order.
    const wchar_t* arrApps[] = {L"Müller_Import", L"alpha", L"beta"};
    for (int i = 1; i <= 25; ++i) {
        wchar_t buf[400];
        std::swprintf(buf, 400,
                      L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, LastError, "
                      L"StartTime, EndTime) values (%d, '%ls', '%ls', '2024-03-01 10:%02d:00', "
                      L"%ls)",
                      100 + i, arrApps[i % 3], i % 5 == 0 ? L"1012" : L"0", i,
                      i == 24 ? L"NULL" : L"'2024-03-01 11:00:00'");
        arr.push_back(buf);
    }
    // The doubled quote in SQL stores the name o'b, which the --app case passes back as a plain
    // argument. The NULL status gives the group with an empty name.
    arr.push_back(
        L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, JDName, "
        L"Status) values ('2024-03-01 09:00:01', 'R1', 'alpha', 'Completed'), "
        L"('2024-03-01 09:00:02', 'R2', 'alpha', 'Failed'), ('2024-03-01 09:00:03', "
        L"'R3', 'beta', 'Completed'), ('2024-03-01 09:00:04', 'R4', 'o''b', NULL)");
    // ASSERT_TRUE returns from the function it stands in, so Fill has to return void.
    ASSERT_TRUE(db.ExecAll(arr));
}

class SummaryCommandTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
        Fill(*m_pDb);
    }
    ToolResult Run(const std::vector<std::string>& arr) {
        // Fills every slot with "summary" and then overwrites all but the first, so an empty list
        // still runs the bare subcommand.
        std::vector<std::string> arrArgs(arr.size() + 1, "summary");
        std::copy(arr.begin(), arr.end(), arrArgs.begin() + 1);
        // Set in the child on top of the inherited environment, so the +00:00 buckets and the
        // non-ASCII name don't depend on the machine's settings.
        return RunTool(arrArgs, {"LC_ALL=C.UTF-8", "TZ=UTC"});
    }
    std::unique_ptr<TestDatabase> m_pDb;
};

TEST_P(SummaryCommandTest, EachGroupingAsCsvAndJsonUnderTheFilter) {
    // Status: 25 jobs less 5 failed and 1 running leave 19 ok. With --top-apps 1, beta and
    // Müller_Import fold into one line: 8 + 8 jobs, 2 + 1 failures. A time bound is rounded down
    // to its bucket but still filters exactly: from 10:23:30 the 10:23 bucket is listed with 0, as
    // its job started at 10:23:00.
    const struct {
        std::vector<std::string> arrArgs;
        std::string strOut;
    } arrCases[] = {
        {{"--by", "status", "--format", "csv"}, "group,count\nok,19\nfailed,5\nrunning,1\n"},
        {{"--by", "status", "--format", "csv", "--errors"},
         "group,count\nok,0\nfailed,5\nrunning,0\n"},
        {{"--by", "app", "--format", "csv", "--hide-app", "beta"},
         "group,count,failed\nalpha,9,2\nMüller_Import,8,1\n"},
        {{"--by", "app", "--format", "csv", "--top-apps", "1", "--by-failures"},
         "group,count,failed\nalpha,9,2\n(2 others),16,3\n"},
        {{"--by", "hour", "--format", "csv", "--start-after", "2024-03-01 08:30"},
         "group,count,failed\n2024-03-01T08:00:00+00:00,0,0\n2024-03-01T09:00:00+00:00,0,0\n"
         "2024-03-01T10:00:00+00:00,25,5\n"},
        {{"--by", "minute", "--format", "json", "--start-after", "2024-03-01 10:23:30"},
         "[\n {\"group\": \"2024-03-01T10:23:00+00:00\", \"count\": 0, \"failed\": 0},\n"
         " {\"group\": \"2024-03-01T10:24:00+00:00\", \"count\": 1, \"failed\": 0},\n"
         " {\"group\": \"2024-03-01T10:25:00+00:00\", \"count\": 1, \"failed\": 1}\n]\n"},
        {{"--mode", "request", "--by", "status", "--format", "json"},
         "[\n {\"group\": \"Completed\", \"count\": 2},\n {\"group\": \"\", \"count\": 1},\n"
         " {\"group\": \"Failed\", \"count\": 1}\n]\n"},
        {{"--mode", "request", "--by", "day", "--format", "csv", "--app", "o'b"},
         "group,count,failed\n2024-03-01T00:00:00+00:00,1,0\n"},
    };
    for (const auto& c : arrCases) {
        std::string strTrace;
        for (const std::string& a : c.arrArgs)
            strTrace += a + " ";
        // Names the failing case by its options; the EXPECT checks let the remaining cases run.
        SCOPED_TRACE(strTrace);
        ToolResult r = Run(c.arrArgs);
        EXPECT_EQ(r.nExit, 0) << r.strErr;
        std::string strOut = r.strOut;  // CSV lines end in CRLF
        strOut.erase(std::remove(strOut.begin(), strOut.end(), '\r'), strOut.end());
        EXPECT_EQ(strOut, c.strOut);
    }
}

TEST_P(SummaryCommandTest, UsageErrors) {
    const std::vector<std::vector<std::string>> arrCases = {
        {}, {"--by", "week"}, {"--by", "app", "--submit-after", "1d"}};
    for (const std::vector<std::string>& arr : arrCases) {
        ToolResult r = Run(arr);
        // Exactly 2, since RunTool reports 127 when the program can't be started and 128 plus the
        // signal number when it is killed.
        EXPECT_EQ(r.nExit, 2) << r.strOut;
        EXPECT_NE(r.strErr, "");
    }
    // --by is refused by another subcommand too.
    EXPECT_EQ(RunTool({"count", "--by", "app"}).nExit, 2);
}

INSTANTIATE_TEST_SUITE_P(Engines, SummaryCommandTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace histview::test
