// The focus of this file is the scriptable commands of the histview binary, run as a child
// process against SQLite and PostgreSQL: their output, exit codes, bad options and a missing data
// source.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include <sqlite3.h>

#include "commands/demo_data.h"
#include "support/test_db.h"
#include "tools/tool_process.h"

namespace histview::test {
namespace {

namespace fs = std::filesystem;

// 25 jobs numbered 102, 104, ..., 150 (every other number missing), three applications, every
// fifth job failed with code 1012; 10 requests R01..R10 a second apart; report fields of job 102.
void FillHistory(TestDatabase& db) {
    std::vector<std::wstring> arr;
    const wchar_t* arrApps[] = {L"alpha", L"beta", L"Müller_Import"};
    for (int i = 1; i <= 25; ++i) {
        wchar_t buf[512];
        std::swprintf(buf, 512,
                      L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, RequestLabel, "
                      L"Transaction_Number, "
                      L"LastError, StartTime, EndTime, REQUEST_ID, UserName, HostName, ExitCode, "
                      L"Message) values "
                      L"(%d, '%ls', '%ls', %d, '%ls', '2024-03-01 10:%02d:00', '2024-03-01 "
                      L"11:%02d:00', 'R%02d', "
                      L"'ops', 'app01', 0, 'done')",
                      100 + 2 * i, arrApps[i % 3], i % 2 ? L"nightly" : L"adhoc", 5000 + i,
                      i % 5 == 0 ? L"1012" : L"0", i, i, (i % 10) + 1);
        arr.push_back(buf);
    }
    for (int i = 1; i <= 10; ++i) {
        wchar_t buf[512];
        std::swprintf(buf, 512,
                      L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, JDName, "
                      L"Request_Label, "
                      L"UserName, Priority, Status, JOB_NUMBER, LastError) values ('2024-03-01 "
                      L"09:00:%02d', 'R%02d', "
                      L"'alpha', 'nightly', 'ops', 5, 'Completed', %d, '0')",
                      i, i, 100 + 2 * i);
        arr.push_back(buf);
    }
    arr.push_back(
        L"insert into AgentSS0_12APP_REPORT_FIELD values (102, 'RecordsProcessed', '4711')");
    arr.push_back(L"insert into AgentSS0_12APP_REPORT_FIELD values (102, 'Region', 'EMEA')");
    ASSERT_TRUE(db.ExecAll(arr));
}

// The lines of an output.
std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> arr;
    std::stringstream ss(s);
    std::string line;
    while (std::getline(ss, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        arr.push_back(line);
    }
    return arr;
}

// The first field of each data line of a CSV output.
std::vector<std::string> FirstColumn(const std::string& strCsv) {
    std::vector<std::string> arr;
    auto lines = Lines(strCsv);
    for (std::size_t i = 1; i < lines.size(); ++i)
        arr.push_back(lines[i].substr(0, lines[i].find(',')));
    return arr;
}

class CommandsTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
        FillHistory(*m_pDb);
    }
    ToolResult Run(const std::vector<std::string>& arr) { return RunTool(arr, {"LC_ALL=C.UTF-8"}); }
    long long Jobs() { return m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY"); }
    std::unique_ptr<TestDatabase> m_pDb;
};

TEST_P(CommandsTest, CountReportsTotalAndKeyRangeUnderTheFilter) {
    ToolResult r = Run({"count", "--format", "json"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("\"total\": 25"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("\"min_key\": 102,"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("\"max_key\": 150,"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("\"filter\": false"), std::string::npos);

    r = Run({"count", "--format", "json", "--app", "alpha", "--job-above", "110"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    // alpha: i % 3 == 0, i.e. jobs 106, 112, ..., 148; above 110: 112 .. 148 = 7 jobs.
    EXPECT_NE(r.strOut.find("\"total\": 7"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("\"min_key\": 112,"), std::string::npos) << r.strOut;

    // Any part of the name, ASCII case ignored: alpha is i % 3 == 0, 8 of the 25.
    r = Run({"count", "--format", "json", "--app-contains", "LPH"});
    EXPECT_NE(r.strOut.find("\"total\": 8,"), std::string::npos) << r.strOut << r.strErr;

    r = Run({"count", "--errors"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("total:   5"), std::string::npos) << r.strOut;

    r = Run(
        {"count", "--mode", "request", "--submit-after", "2024-03-01 09:00:05", "--format", "csv"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("request,5,2024-03-01T09:00:06"), std::string::npos) << r.strOut;
}

TEST_P(CommandsTest, PageReadsPositionsNewestFirst) {
    ToolResult r = Run({"page", "--count", "5", "--format", "csv"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(Lines(r.strOut)[0].substr(0, 18), "JOB_NUMBER,JDName,");
    EXPECT_EQ(FirstColumn(r.strOut), (std::vector<std::string>{"150", "148", "146", "144", "142"}));

    // A page past the end is cut to the last records, which the library reads exactly.
    r = Run({"page", "--top", "20", "--count", "10", "--format", "csv"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(FirstColumn(r.strOut), (std::vector<std::string>{"110", "108", "106", "104", "102"}));

    r = Run({"page", "--top", "3", "--count", "2", "--format", "csv", "--columns",
             "JOB_NUMBER,JDName", "--app", "Müller_Import"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(Lines(r.strOut), (std::vector<std::string>{"JOB_NUMBER,JDName", "128,Müller_Import",
                                                         "122,Müller_Import"}));

    r = Run({"page", "--mode", "request", "--top", "3", "--count", "2", "--format", "json"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("\"REQUEST_ID\": \"R07\""), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("\"REQUEST_ID\": \"R06\""), std::string::npos) << r.strOut;
    EXPECT_EQ(r.strOut.find("R08"), std::string::npos) << r.strOut;

    r = Run({"page", "--top", "100"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(Lines(r.strOut).size(), 2u) << r.strOut;  // header and rule only
}

TEST_P(CommandsTest, DetailsOfJobsRequestsAndReportFields) {
    ToolResult r = Run({"details", "--job", "110"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("JOB_NUMBER:"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("LastError:          1012"), std::string::npos) << r.strOut;

    r = Run({"details", "--request", "R03", "--format", "json"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("\"REQUEST_ID\": \"R03\""), std::string::npos) << r.strOut;

    r = Run({"details", "--job", "102", "--report"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("FIELD_NAME"), std::string::npos) << r.strOut;

    EXPECT_EQ(Run({"details", "--job", "103"}).nExit, 3);
    EXPECT_EQ(Run({"details", "--request", "nope'"}).nExit, 3);
}

TEST_P(CommandsTest, DeleteAsksUnlessYesAndSaysWhatItRemoved) {
    ToolResult r = Run({"delete", "--job", "150"});
    EXPECT_EQ(r.nExit, 5);
    EXPECT_NE(r.strErr.find("Delete 1 job record (150)?"), std::string::npos) << r.strErr;
    EXPECT_EQ(Jobs(), 25);

    std::string strNo = "n\n";
    r = RunTool({"delete", "--job", "150"}, {"LC_ALL=C.UTF-8"}, &strNo);
    EXPECT_EQ(r.nExit, 5);

    r = Run({"delete", "--job", "150", "--job", "148", "--yes"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("Deleted 2 job records."), std::string::npos) << r.strOut;
    EXPECT_EQ(Jobs(), 23);

    r = Run({"delete", "--range", "--from", "104", "--to", "110", "--yes"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("Deleted 4 job records."), std::string::npos) << r.strOut;

    // Every job but 102; its report fields stay, the jobs' others go with them.
    r = Run({"delete", "--all-except", "--job", "102", "--yes"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(Jobs(), 1);
    EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12APP_REPORT_FIELD"), 2);

    r = Run({"delete", "--mode", "request", "--request", "R01", "--request", "R02", "-y"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12REQUESTHISTORY"), 8);
}

// A command counts the records once. The history becomes a PostgreSQL view that draws a number
// from a sequence for every row it passes, so each full count shows as the history's size in
// reads; the page's jump and the range's lookups read a few rows each.
TEST_P(CommandsTest, PageAndRangeDeleteCountOnce) {
    if (GetParam() != Engine::PostgreSQL)
        GTEST_SKIP() << "the counting view is PostgreSQL's";
    ASSERT_TRUE(
        m_pDb->Exec(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) select g, "
                    L"'gamma' from generate_series(1000, 2999) g"));
    const long long nJobs = Jobs();
    ASSERT_TRUE(m_pDb->ExecAll({L"create sequence hv_reads",
                                L"alter table AgentSS0_12JOBHISTORY rename to hv_jobs",
                                L"create view AgentSS0_12JOBHISTORY as select * from hv_jobs where "
                                L"nextval('hv_reads') > 0"}));
    long long nLast = m_pDb->QueryInt(L"select nextval('hv_reads')");
    auto Reads = [&] {
        const long long nNow = m_pDb->QueryInt(L"select nextval('hv_reads')");
        const long long nRead = nNow - nLast - 1;
        nLast = nNow;
        return nRead;
    };
    // One full count each, whether the page is the first or lies deeper.
    for (const std::vector<std::string>& arrArgs :
         {std::vector<std::string>{"page", "--top", "20", "--count", "5"},
          std::vector<std::string>{"page", "--count", "5"}, std::vector<std::string>{"count"}}) {
        const ToolResult r = Run(arrArgs);
        ASSERT_EQ(r.nExit, 0) << arrArgs[0] << ": " << r.strErr;
        const long long nRead = Reads();
        EXPECT_GE(nRead, nJobs) << arrArgs[0];
        EXPECT_LT(nRead, 2 * nJobs) << arrArgs[0] << " counted more than once";
    }
    // The estimate of a history below its bound is exact, and says so.
    const ToolResult e = Run({"count", "--estimate", "--format", "json"});
    ASSERT_EQ(e.nExit, 0) << e.strErr;
    EXPECT_NE(e.strOut.find("\"total\": " + std::to_string(nJobs) + ", \"total_kind\": \"exact\""),
              std::string::npos)
        << e.strOut;
    Reads();
    // A range delete counts the range alone, never the whole history.
    const ToolResult r = Run({"delete", "--range", "--from", "104", "--to", "110", "--yes"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_LT(Reads(), nJobs / 10);
}

TEST_P(CommandsTest, RangeDeleteHonoursTheFilter) {
    // Jobs 112 .. 130 of beta (i % 3 == 1): 114, 120, 126; the other 6 beta jobs stay.
    ToolResult r =
        Run({"delete", "--range", "--from", "112", "--to", "130", "--app", "beta", "--yes"});
    EXPECT_NE(r.strOut.find("3 job records"), std::string::npos) << r.strOut << r.strErr;
    EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY where JDName='beta'"),
              6);
    EXPECT_EQ(Jobs(), 22);
}

TEST_P(CommandsTest, RequestRangeDeleteTakesTheSubmitTimesBetweenTheBoundsUnderTheFilter) {
    // Requests R01 .. R10 at 09:00:01 .. 09:00:10, all of alpha: the range 03 .. 07 holds five.
    ToolResult r = Run({"delete", "--mode", "request", "--range", "--from", "2024-03-01 09:00:03",
                        "--to", "2024-03-01 09:00:07", "--yes"});
    ASSERT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("5 request records"), std::string::npos) << r.strOut;
    EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12REQUESTHISTORY"), 5);
    // Under a filter that no request passes, the same kind of range deletes nothing.
    r = Run({"delete", "--mode", "request", "--range", "--from", "2024-03-01 09:00:01", "--to",
             "2024-03-01 09:00:10", "--app", "beta", "--yes"});
    EXPECT_EQ(r.nExit, 3) << r.strErr;
    EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12REQUESTHISTORY"), 5)
        << r.strOut << r.strErr;
}

// A statement under the filter that the engine refuses is a failure, never an empty list: with
// the label column renamed only a filter on it fails, while the table itself still answers.
TEST_P(CommandsTest, AFailingStatementUnderTheFilterIsAnErrorNotAnEmptyResult) {
    ASSERT_TRUE(m_pDb->Exec(
        L"alter table AgentSS0_12JOBHISTORY rename column RequestLabel to RequestLabel2"));
    const std::vector<std::string> cases[] = {
        {"count", "--label", "nightly"},
        {"page", "--label", "nightly"},
        {"delete", "--range", "--label", "nightly", "--yes"},
        {"delete", "--range", "--from", "102", "--to", "150", "--label", "nightly", "--yes"},
    };
    for (const auto& arrArgs : cases) {
        SCOPED_TRACE(arrArgs[0] + " " + arrArgs[1]);
        ToolResult r = Run(arrArgs);
        EXPECT_EQ(r.nExit, 1) << r.strOut << r.strErr;
        EXPECT_NE(r.strErr.find("could not be"), std::string::npos) << r.strErr;
        EXPECT_EQ(r.strOut.find("total"), std::string::npos) << r.strOut;
        EXPECT_EQ(r.strOut.find("JOB_NUMBER"), std::string::npos) << r.strOut;
    }
    EXPECT_EQ(Jobs(), 25);
    EXPECT_EQ(Run({"count"}).nExit, 0);
}

// Names and ids with characters beyond the Basic Multilingual Plane are shown, found, filtered and
// deleted like any others (the SQLite3 driver's wide statements could not carry them).
TEST_P(CommandsTest, CharactersBeyondTheBmpInNamesAndIds) {
    const std::wstring strId = L"R\U0001F600", strApp = L"app \U0001F600\U00010348";
    ASSERT_TRUE(
        m_pDb->ExecAll({L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, JDName, "
                        L"Request_Label) values ('2024-03-01 09:00:20', '" +
                            strId + L"', '" + strApp + L"', 'nightly')",
                        L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values (200, '" +
                            strApp + L"')"}));
    const std::string strIdU8 = "R\xF0\x9F\x98\x80";
    const std::string strAppU8 = "app \xF0\x9F\x98\x80\xF0\x90\x8D\x88";

    ToolResult r = Run({"details", "--request", strIdU8, "--format", "json"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("\"JDName\": \"" + strAppU8 + "\""), std::string::npos) << r.strOut;

    r = Run({"page", "--mode", "request", "--count", "1", "--format", "csv", "--columns",
             "SUBMIT_TIME,REQUEST_ID,JDName"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    // The newest request; its time comes first, in ISO 8601 with the zone.
    const std::string strLine = Lines(r.strOut).at(1);
    const std::string strTail = "," + strIdU8 + "," + strAppU8;
    ASSERT_GE(strLine.size(), strTail.size()) << r.strOut;
    EXPECT_EQ(strLine.substr(strLine.size() - strTail.size()), strTail) << r.strOut;

    for (const char* pszOption : {"--app", "--app-contains"}) {
        SCOPED_TRACE(pszOption);
        r = Run({"count", "--format", "json", pszOption,
                 std::strcmp(pszOption, "--app") == 0 ? strAppU8 : "\xF0\x90\x8D\x88"});
        ASSERT_EQ(r.nExit, 0) << r.strErr;
        EXPECT_NE(r.strOut.find("\"total\": 1,"), std::string::npos) << r.strOut;
    }
    r = Run({"count", "--mode", "request", "--format", "json", "--hide-app", strAppU8});
    EXPECT_NE(r.strOut.find("\"total\": 10,"), std::string::npos) << r.strOut << r.strErr;

    r = Run({"delete", "--mode", "request", "--request", strIdU8, "--yes"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12REQUESTHISTORY"), 10);
    r = Run({"delete", "--range", "--app", strAppU8, "--yes"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(Jobs(), 25);
}

// The "id" of an audit line; empty when it has none.
std::string IdOf(const std::string& strLine) {
    std::smatch m;
    static const std::regex id("\"id\": \"([0-9a-f]+)\"");
    return std::regex_search(strLine, m, id) ? m[1].str() : std::string();
}

// A configuration with an audit log (and optionally a read-only job history) for the commands.
class AuditedCommandsTest : public CommandsTest {
  protected:
    std::string WriteConfig(bool bReadOnly, const std::string& strLog) {
        const std::wstring strUserW = m_pDb->User();
        const std::string strConfig = m_pDb->Folder() + "/audited.toml";
        std::ofstream(strConfig) << "audit_log = \"" << strLog
                                 << "\"\n[subsystems.AgentSS0_12]\n"
                                    "[[subsystems.AgentSS0_12.databases]]\ndsn = \"QRNReportsDB\"\n"
                                    "user = \""
                                 << std::string(strUserW.begin(), strUserW.end())
                                 << "\"\ntype = \"JobHistory\"\n"
                                 << (bReadOnly ? "read_only = true\n" : "");
        return "HISTVIEW_CONFIG=" + strConfig;
    }
    ToolResult RunWith(const std::string& strConfigEnv, const std::vector<std::string>& arrArgs) {
        return RunTool(arrArgs, {"LC_ALL=C.UTF-8", strConfigEnv});
    }
};

// With the report table on a data source of its own, a delete whose report part failed leaves the
// jobs deleted and their report rows behind; running it again removes those rows and says so,
// where it used to say that nothing was deleted (exit 3, logged as "no record matched").
TEST_P(AuditedCommandsTest, ARerunAfterAFailedReportPartReportsTheReportRowsItRemoved) {
    const char* const kReports = "HvReportsApart";
    m_pDb->AddSeparateDsn(kReports);
    std::vector<std::wstring> arrSql;
    for (const std::wstring& strSql : SchemaStatements(SchemaFile(GetParam())))
        if (strSql.find(L"APP_REPORT_FIELD") != std::wstring::npos)
            arrSql.push_back(strSql);
    for (int n : {102, 102, 104})
        arrSql.push_back(L"insert into AgentSS0_12APP_REPORT_FIELD values (" + std::to_wstring(n) +
                         L", 'f', 'v')");
    ASSERT_TRUE(m_pDb->ExecOn(kReports, arrSql));
    const std::string strLog = m_pDb->Folder() + "/audit.log";
    const std::wstring strUserW = m_pDb->User();
    const std::string strConfig = m_pDb->Folder() + "/apart.toml";
    {
        std::ofstream out(strConfig);
        out << "audit_log = \"" << strLog << "\"\n[subsystems.AgentSS0_12]\n";
        for (auto [pszType, pszDsn] :
             {std::pair{"JobHistory", "QRNReportsDB"}, std::pair{"App_Report_Field", kReports}})
            out << "[[subsystems.AgentSS0_12.databases]]\ndsn = \"" << pszDsn << "\"\nuser = \""
                << std::string(strUserW.begin(), strUserW.end()) << "\"\ntype = \"" << pszType
                << "\"\n";
    }
    const std::string strEnv = "HISTVIEW_CONFIG=" + strConfig;
    auto Reports = [&] {
        return m_pDb->QueryIntOn(kReports, L"select count(*) from AgentSS0_12APP_REPORT_FIELD");
    };

    ASSERT_TRUE(m_pDb->ExecOn(kReports,
                              {L"alter table AgentSS0_12APP_REPORT_FIELD rename to REPORT_AWAY"}));
    ToolResult r = RunWith(strEnv, {"delete", "--job", "102", "--yes"});
    EXPECT_EQ(r.nExit, 1) << r.strErr;
    EXPECT_NE(r.strErr.find("application report fields of job 102 remain"), std::string::npos)
        << r.strErr;
    EXPECT_EQ(Jobs(), 24);
    ASSERT_TRUE(m_pDb->ExecOn(kReports,
                              {L"alter table REPORT_AWAY rename to AgentSS0_12APP_REPORT_FIELD"}));

    r = RunWith(strEnv, {"delete", "--job", "102", "--yes"});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("deleted 2 application report rows left by an earlier delete"),
              std::string::npos)
        << r.strOut;
    EXPECT_EQ(Reports(), 1);
    std::vector<std::string> arrLog = Lines(ReadAll(strLog));
    ASSERT_FALSE(arrLog.empty());
    EXPECT_NE(arrLog.back().find("\"removed\": 0, \"result\": \"deleted 2 application report rows "
                                 "left by an earlier delete (no job record matched)\""),
              std::string::npos)
        << arrLog.back();

    // Once both are gone, nothing matches.
    r = RunWith(strEnv, {"delete", "--job", "102", "--yes", "--format", "json"});
    EXPECT_EQ(r.nExit, 3) << r.strErr;
    EXPECT_NE(r.strOut.find("\"deleted\": 0, \"report_rows_deleted\": 0"), std::string::npos)
        << r.strOut;
    arrLog = Lines(ReadAll(strLog));
    EXPECT_NE(arrLog.back().find("\"result\": \"no record matched\""), std::string::npos)
        << arrLog.back();
}

TEST_P(AuditedCommandsTest, DeletesSayWhatMatchedRefuseWhenReadOnlyAndAreLogged) {
    const std::string strLog = m_pDb->Folder() + "/audit.log";
    const std::string strEnv = WriteConfig(false, strLog);
    struct Case {
        std::vector<std::string> arrArgs;
        int nExit;
        const char* pszStderr;  // a part of what standard error says; "" when nothing
        long long nJobsLeft;
        const char* pszLogged;  // a part of the audit line
    } cases[] = {
        {{"delete", "--job", "103", "--yes"},
         3,
         "no job record matched; nothing was deleted",
         25,
         "\"condition\": \"jobs 103\", \"removed\": 0, \"result\": \"no record matched\""},
        {{"delete", "--job", "150", "--yes", "--read-only"},
         6,
         "read-only (--read-only)",
         25,
         "\"result\": \"refused: read-only\""},
        {{"delete", "--job", "150", "--job", "148", "--yes"},
         0,
         "",
         23,
         "\"data_source\": \"QRNReportsDB\", \"mode\": \"job\", \"condition\": \"jobs 150, "
         "148\", \"removed\": 2, \"result\": \"deleted\""},
        {{"delete", "--all-except", "--job", "102", "--yes"},
         0,
         "",
         1,
         "\"condition\": \"all except jobs 102\", \"removed\": 22"},
        {{"delete", "--range", "--from", "100", "--to", "200", "--yes"},
         0,
         "",
         0,
         "\"condition\": \"job numbers 100 to 200\", \"removed\": 1"},
    };
    std::size_t nLines = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arrArgs.at(2));
        ToolResult r = RunWith(strEnv, c.arrArgs);
        EXPECT_EQ(r.nExit, c.nExit) << r.strErr;
        if (*c.pszStderr)
            EXPECT_NE(r.strErr.find(c.pszStderr), std::string::npos) << r.strErr;
        else
            EXPECT_EQ(r.strErr.find("histview:"), std::string::npos) << r.strErr;
        EXPECT_EQ(Jobs(), c.nJobsLeft);
        const std::vector<std::string> arrLog = Lines(ReadAll(strLog));
        // A delete that ran was written ahead: its intent, then its outcome under the same id.
        const bool bRan = c.nExit != 6;
        nLines += bRan ? 2 : 1;
        ASSERT_EQ(arrLog.size(), nLines);
        EXPECT_NE(arrLog.back().find(c.pszLogged), std::string::npos) << arrLog.back();
        if (bRan) {
            const std::string& strIntent = arrLog[arrLog.size() - 2];
            EXPECT_NE(strIntent.find("\"removed\": 0, \"result\": \"intent\"}"), std::string::npos)
                << strIntent;
            EXPECT_EQ(IdOf(strIntent).size(), 32u) << strIntent;
            EXPECT_EQ(IdOf(strIntent), IdOf(arrLog.back())) << arrLog.back();
        }
        EXPECT_NE(arrLog.back().find("\"time\": \"20"), std::string::npos) << arrLog.back();
        EXPECT_EQ(arrLog.back().find("\"user\": \"\""), std::string::npos) << arrLog.back();
    }

    // Read-only in the configuration; and a log that cannot be written stops the delete.
    ASSERT_TRUE(m_pDb->ExecAll(
        {L"delete from AgentSS0_12REQUESTHISTORY", L"delete from AgentSS0_12APP_REPORT_FIELD"}));
    FillHistory(*m_pDb);
    ToolResult r = RunWith(WriteConfig(true, strLog), {"delete", "--job", "150", "--yes"});
    EXPECT_EQ(r.nExit, 6);
    EXPECT_NE(r.strErr.find("read_only in the configuration"), std::string::npos) << r.strErr;
    r = RunWith(WriteConfig(false, m_pDb->Folder() + "/missing/audit.log"),
                {"delete", "--job", "150", "--yes"});
    EXPECT_EQ(r.nExit, 1);
    EXPECT_NE(r.strErr.find("cannot be written"), std::string::npos) << r.strErr;
    EXPECT_EQ(Jobs(), 25);
}

// The intent is written and flushed before the delete runs; where it cannot be, nothing is deleted
// and the log keeps no part of the line. The log must be a regular file, opened without following
// a link and without waiting on a FIFO.
TEST_P(AuditedCommandsTest, ADeleteWhoseIntentCannotBeWrittenDeletesNothing) {
    const std::string strLog = m_pDb->Folder() + "/ahead.log";
    const std::string strEnv = WriteConfig(false, strLog);
    const std::string strEarlier(1000, 'x');  // what the log held before: 1000 bytes
    struct Case {
        const char* pszName;
        std::function<void()> place;  // puts something in the log's place
        const char* pszWhy;
        bool bSizeLimit;  // run under a file size limit of 1024 bytes
    } cases[] = {
        {"a link to a regular file",
         [&] {
             std::ofstream(strLog + ".real") << "";
             fs::create_symlink(strLog + ".real", strLog);
         },
         "it is a symbolic link", false},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(strLog.c_str(), 0600), 0); },
         "it is not a regular file (a FIFO)", false},
        {"a folder", [&] { fs::create_directory(strLog); }, "Is a directory", false},
        {"a file that reaches the size limit", [&] { std::ofstream(strLog) << strEarlier; },
         "File too large", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        fs::remove_all(strLog);
        fs::remove_all(strLog + ".real");
        c.place();
        int nExit = 0;
        std::string strOutput;
        if (c.bSizeLimit) {
            nExit = Shell("env LC_ALL=C.UTF-8 " + Quote(strEnv) + " prlimit --fsize=1024 " +
                              Quote(ToolPath()) + " delete --job 150 --yes",
                          &strOutput);
        } else {
            ToolResult r = RunWith(strEnv, {"delete", "--job", "150", "--yes"});
            nExit = r.nExit;
            strOutput = r.strErr;
        }
        EXPECT_EQ(nExit, 1) << strOutput;
        EXPECT_NE(strOutput.find(c.pszWhy), std::string::npos) << strOutput;
        EXPECT_NE(strOutput.find("nothing was deleted"), std::string::npos) << strOutput;
        EXPECT_EQ(Jobs(), 25);
        if (c.bSizeLimit) {
            EXPECT_EQ(ReadAll(strLog), strEarlier);  // the part of the line that fitted is gone
        }
    }
}

// A delete cut off between its intent and its outcome leaves the intent alone: doctor names it.
TEST_P(AuditedCommandsTest, DoctorReportsADeleteBegunWithoutItsOutcome) {
    const std::string strLog = m_pDb->Folder() + "/doctor-audit.log";
    const std::string strEnv = WriteConfig(false, strLog);
    ASSERT_EQ(RunWith(strEnv, {"delete", "--job", "150", "--yes"}).nExit, 0);
    ASSERT_EQ(RunWith(strEnv, {"delete", "--job", "148", "--yes"}).nExit, 0);
    ToolResult r = RunWith(strEnv, {"doctor"});
    EXPECT_NE(r.strOut.find("every delete begun has its outcome"), std::string::npos) << r.strOut;

    // The last outcome is lost, as if the process had died right after the commit.
    std::vector<std::string> arrLog = Lines(ReadAll(strLog));
    ASSERT_EQ(arrLog.size(), 4u);
    std::ofstream(strLog) << arrLog[0] << "\n" << arrLog[1] << "\n" << arrLog[2] << "\n";
    r = RunWith(strEnv, {"doctor"});
    EXPECT_NE(r.strOut.find("its outcome was never written"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find(IdOf(arrLog[2])), std::string::npos) << r.strOut;
    EXPECT_EQ(r.strOut.find(IdOf(arrLog[0])), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("jobs 148"), std::string::npos) << r.strOut;
}

// A history whose configured data source is down is read from the default, and the commands say
// so; a delete there would remove records of a database nobody chose: refused, exit 7, unless
// allowed.
TEST_P(AuditedCommandsTest, FallenBackHistorySaysSoAndRefusesDeletes) {
    const std::string strDown = std::string("HVDownJobs") + EngineName(GetParam());
    m_pDb->AddBrokenDsn(strDown);
    const std::string strLog = m_pDb->Folder() + "/fallback-audit.log";
    const std::string strConfig = m_pDb->Folder() + "/fallback.toml";
    auto Write = [&](const std::string& strEntries) {
        std::ofstream(strConfig) << "audit_log = \"" << strLog << "\"\n" << strEntries;
    };
    const std::string strEntry =
        "[subsystems.AgentSS0_12]\n[[subsystems.AgentSS0_12.databases]]\n"
        "dsn = \"" +
        strDown + "\"\ntype = \"JobHistory\"\n";
    const std::string strEnv = "HISTVIEW_CONFIG=" + strConfig;
    struct Case {
        const char* pszName;
        std::string strToml;
        std::vector<std::string> arrArgs;
        int nExit;
        std::vector<std::string> arrStderr;  // parts of what standard error says
        long long nJobsLeft;
    } cases[] = {
        {"a read keeps the fall-back and says so",
         strEntry,
         {"count"},
         0,
         {"warning: the job history is read from the default data source QRNReportsDB: its data "
          "source " +
          strDown + " failed"},
         25},
        {"a delete does not follow it",
         strEntry,
         {"delete", "--job", "150", "--yes"},
         7,
         {"the job history fell back to the data source QRNReportsDB because its data source " +
              strDown + " failed",
          "nothing was deleted (--allow-fallback"},
         25},
        {"--allow-fallback lets it",
         strEntry,
         {"delete", "--job", "150", "--yes", "--allow-fallback"},
         0,
         {"warning: the job history"},
         24},
        {"so does the entry",
         strEntry + "delete_on_fallback = true\n",
         {"delete", "--job", "148", "--yes"},
         0,
         {"warning: the job history"},
         23},
        {"an invalid configuration warns and refuses too",
         "[subsystems.AgentSS0_12\n",
         {"delete", "--job", "146", "--yes"},
         7,
         {"is not valid TOML", "because the configuration could not be used"},
         23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        Write(c.strToml);
        ToolResult r = RunWith(strEnv, c.arrArgs);
        EXPECT_EQ(r.nExit, c.nExit) << r.strErr;
        for (const std::string& strPart : c.arrStderr)
            EXPECT_NE(r.strErr.find(strPart), std::string::npos) << strPart << " in\n" << r.strErr;
        EXPECT_EQ(Jobs(), c.nJobsLeft);
        // An invalid configuration names no audit log either.
        if (c.nExit == 7 && c.strToml == strEntry) {
            EXPECT_NE(Lines(ReadAll(strLog)).back().find("\"result\": \"refused: fall-back\""),
                      std::string::npos);
        }
    }
}

TEST_P(AuditedCommandsTest, DoctorNamesSecretFilesOthersMayRead) {
    const std::string strKey = m_pDb->Folder() + "/doctor.key";
    std::ofstream(strKey) << "abcdefghijklmnopqrstuvwxyz\n";
    const std::string strConfig = m_pDb->Folder() + "/doctor.toml";
    std::ofstream(strConfig) << "password_key_file = \"" << strKey
                             << "\"\n[subsystems.AgentSS0_12]\n"
                                "[[subsystems.AgentSS0_12.databases]]\ndsn = \"QRNReportsDB\"\n"
                                "password = \"plain\"\ntype = \"RequestHistory\"\n";
    ASSERT_EQ(chmod(strKey.c_str(), 0644), 0);
    ASSERT_EQ(chmod(strConfig.c_str(), 0640), 0);
    ToolResult r = RunWith("HISTVIEW_CONFIG=" + strConfig, {"doctor"});
    EXPECT_NE(r.strOut.find("fix: chmod 600 " + strKey), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("fix: chmod 600 " + strConfig), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("(mode 0644)"), std::string::npos) << r.strOut;

    ASSERT_EQ(chmod(strKey.c_str(), 0600), 0);
    ASSERT_EQ(chmod(strConfig.c_str(), 0600), 0);
    r = RunWith("HISTVIEW_CONFIG=" + strConfig, {"doctor"});
    EXPECT_EQ(r.strOut.find("chmod"), std::string::npos) << r.strOut;
}

// Every node of an entry that names several data sources is checked: the view moves to them.
TEST_P(AuditedCommandsTest, DoctorChecksEveryDataSourceOfAnEntry) {
    m_pDb->AddBrokenDsn("HvDoctorNodeDown");
    const std::string strConfig = m_pDb->Folder() + "/nodes.toml";
    std::ofstream(strConfig) << "[subsystems.AgentSS0_12]\n"
                                "[[subsystems.AgentSS0_12.databases]]\n"
                                "dsn = [\"QRNReportsDB\", \"HvDoctorNodeDown\"]\n"
                                "type = \"JobHistory\"\n";
    ToolResult r = RunWith("HISTVIEW_CONFIG=" + strConfig, {"doctor"});
    EXPECT_NE(r.nExit, 0) << r.strOut;
    EXPECT_NE(r.strOut.find("JobHistory database on data source QRNReportsDB"), std::string::npos)
        << r.strOut;
    EXPECT_NE(r.strOut.find("FAIL  JobHistory database on data source HvDoctorNodeDown"),
              std::string::npos)
        << r.strOut;
}

INSTANTIATE_TEST_SUITE_P(Engines, AuditedCommandsTest, histview::test::AllEngines(),
                         EngineParamName);

// Bytes that are not UTF-8 are refused before anything runs: read as '?' they would name the
// request "??" or the application "?".
TEST_P(CommandsTest, ArgumentsThatAreNotUtf8AreRefused) {
    ASSERT_TRUE(m_pDb->ExecAll(
        {L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, JDName) values "
         L"('2024-03-02 09:00:00', '?"
         L"?', '?')",
         L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values (900, '?')"}));
    const std::vector<std::string> arrCases[] = {
        {"delete", "--mode", "request", "--request", "\xff\xfe", "--yes"},
        {"count", "--app", "\xc3"},                                     // a sequence cut short
        {"delete", "--range", "--app", "\xc0\xbf", "--yes"},            // overlong
        {"details", "--mode", "request", "--request", "\xed\xa0\x80"},  // a surrogate
        {"count", "--app", "ok", "--hide-label", "\xf4\x90\x80\x80"},   // above U+10FFFF
    };
    for (const auto& arrArgs : arrCases) {
        ToolResult r = Run(arrArgs);
        EXPECT_EQ(r.nExit, 2) << arrArgs[0] << " " << arrArgs[1];
        EXPECT_NE(r.strErr.find("not valid UTF-8"), std::string::npos) << r.strErr;
        EXPECT_TRUE(r.strOut.empty()) << r.strOut;
    }
    EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12REQUESTHISTORY"), 11);
    EXPECT_EQ(Jobs(), 26);
    // Valid multi-byte names still pass.
    ToolResult r = Run({"count", "--app", "M\xc3\xbcller_Import"});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
}

// A value longer than its column, or one past what the library formats at all, is refused with a
// message before anything runs: without its filter a range delete would take every job in range.
TEST_P(CommandsTest, ValuesLongerThanTheirColumnAreRefusedAndNothingRuns) {
    const std::string strHuge(100000, '\'');
    const std::string strLong(65, 'a');
    const long long nJobs = Jobs();
    const long long nRequests = m_pDb->QueryInt(L"select count(*) from AgentSS0_12REQUESTHISTORY");
    struct Case {
        std::vector<std::string> arrArgs;
        int nExit;
    };
    const Case arrCases[] = {
        {{"delete", "--range", "--from", "100", "--to", "150", "--app", "beta", "--app", strHuge,
          "--app", strHuge, "--yes"},
         2},
        {{"delete", "--range", "--from", "100", "--to", "150", "--hide-label", strLong, "--yes"},
         2},
        {{"count", "--app", strLong}, 2},
        {{"page", "--mode", "request", "--app", strHuge}, 2},
        {{"delete", "--mode", "request", "--request", "R01", "--request", strLong, "--yes"}, 1},
    };
    for (const Case& c : arrCases) {
        ToolResult r = Run(c.arrArgs);
        EXPECT_EQ(r.nExit, c.nExit) << c.arrArgs[0] << " " << c.arrArgs[1] << ": " << r.strErr;
        EXPECT_NE(r.strErr.find("characters long, more than the 64 its column holds"),
                  std::string::npos)
            << r.strErr.substr(0, 300);
        EXPECT_EQ(r.strOut.find("Deleted"), std::string::npos) << r.strOut.substr(0, 300);
    }
    EXPECT_EQ(Jobs(), nJobs);
    EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12REQUESTHISTORY"), nRequests);
}

TEST_P(CommandsTest, DoctorPassesOnAWorkingDataSource) {
    ToolResult r = Run({"doctor"});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("All checks passed."), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("table AgentSS0_12JOBHISTORY"), std::string::npos) << r.strOut;
    // The settings in force per connection, the literal rules among them.
    EXPECT_NE(r.strOut.find("RequestHistory connection: engine: "), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("literals: "), std::string::npos) << r.strOut;
    if (GetParam() == Engine::PostgreSQL) {
        EXPECT_NE(r.strOut.find("UseDeclareFetch=1 (set by the view)"), std::string::npos)
            << r.strOut;
        EXPECT_NE(r.strOut.find("JobHistory connection: server setting: jit off"),
                  std::string::npos)
            << r.strOut;
    }
}

// Follows the history from the newest records: each job another program adds is printed within
// two seconds, oldest first, one JSON object per line, until the command is interrupted.
TEST_P(CommandsTest, PageFollowPrintsEachNewRecordAsItArrives) {
    TmuxViewer t(
        {"page", "--follow", "--format", "json", "--count", "2", "--columns", "JOB_NUMBER,JDName"},
        120, 30);
    ASSERT_TRUE(t.Started());
    std::string s;
    ASSERT_TRUE(t.WaitText("{\"JOB_NUMBER\": 150, \"JDName\": \"beta\"}", &s)) << s;
    EXPECT_LT(s.find("\"JOB_NUMBER\": 148"), s.find("\"JOB_NUMBER\": 150")) << s;
    ASSERT_TRUE(
        m_pDb->Exec(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values "
                    L"(151, 'gamma'), (152, 'delta')"));
    ASSERT_TRUE(t.WaitText("{\"JOB_NUMBER\": 152, \"JDName\": \"delta\"}", &s, 2500)) << s;
    EXPECT_LT(s.find("{\"JOB_NUMBER\": 151, \"JDName\": \"gamma\"}"), s.find("\"JOB_NUMBER\": 152"))
        << s;
    EXPECT_EQ(s.find("\"JOB_NUMBER\": 146"), std::string::npos) << "only the page asked for: " << s;
    t.Keys("C-c");
    EXPECT_TRUE(t.WaitText("HISTVIEW_EXIT=0", &s)) << s;
}

// A histview command running beside the test, its standard output in a file read while it runs.
class RunningTool {
  public:
    explicit RunningTool(const std::vector<std::string>& arrArgs) {
        static int nRun = 0;
        m_strOut = (fs::temp_directory_path() /
                    ("hv_running_" + std::to_string(getpid()) + "_" + std::to_string(nRun++)))
                       .string();
        m_pid = fork();
        if (m_pid == 0) {
            int in = open("/dev/null", O_RDONLY);
            int out = open(m_strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open((m_strOut + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<std::string> arrCopy = arrArgs;
            std::string strTool = ToolPath();
            std::vector<char*> argv{strTool.data()};
            for (auto& a : arrCopy)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            putenv(const_cast<char*>("LC_ALL=C.UTF-8"));
            execv(strTool.c_str(), argv.data());
            _exit(127);
        }
    }
    ~RunningTool() {
        if (m_pid > 0)
            Stop();
        std::error_code ec;
        fs::remove(m_strOut, ec);
        fs::remove(m_strOut + ".err", ec);
    }
    // Standard output, and standard error after it.
    std::string Output() const { return ReadAll(m_strOut); }
    std::string Errors() const { return ReadAll(m_strOut + ".err"); }
    bool WaitFor(const std::function<bool(const std::string&)>& pred, int nTimeoutMs = 20000) {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        do {
            if (pred(Output()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the file
        } while (std::chrono::steady_clock::now() < tEnd);
        return false;
    }
    // Interrupts the command and returns its exit code.
    int Stop() {
        kill(m_pid, SIGTERM);
        int nStatus = 0;
        waitpid(m_pid, &nStatus, 0);
        m_pid = -1;
        return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
    }

  private:
    pid_t m_pid = -1;
    std::string m_strOut;
};

// Follows while another program adds jobs one transaction at a time, from before the first page
// is read until after the server cut the view's sessions: every job from the first page's newest
// on is printed exactly once and in order. Printing the count of newer jobs from a reload of the
// top skipped the jobs that came between the first page and that reload, and printed jobs twice
// that arrived between the lookup of the newest key and the count.
TEST_P(CommandsTest, PageFollowPrintsEveryRecordOnceWhileAWriterAddsAndAcrossAReconnect) {
    std::atomic<bool> bStop{false};
    std::atomic<int> nLastWritten{150};
    std::atomic<bool> bWriterFailed{false};
    std::mutex mtxDb;  // the test database's connection is for one thread at a time
    std::thread writer([&] {
        for (int nJob = 151; !bStop; ++nJob) {
            // The writer's pace, a few hundred jobs a second: flat out, it and its server session
            // take both cores of a small machine from the command it races.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const std::lock_guard<std::mutex> lock(mtxDb);
            const std::wstring strInsert =
                L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values (" +
                std::to_wstring(nJob) + L", 'w')";
            // A cut session fails one statement; the job is written again unless it is there.
            int nTries = 0;
            while (!m_pDb->Exec(strInsert) &&
                   m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY where "
                                   L"JOB_NUMBER=" +
                                   std::to_wstring(nJob)) != 1) {
                if (++nTries == 100) {
                    bWriterFailed = true;
                    return;
                }
            }
            nLastWritten = nJob;
        }
    });
    RunningTool tool(
        {"page", "--follow", "--format", "csv", "--count", "3", "--columns", "JOB_NUMBER,JDName"});
    auto Printed = [](const std::string& s) {
        std::vector<long long> arr;
        for (const std::string& strLine : Lines(s)) {
            const std::string strFirst = strLine.substr(0, strLine.find(','));
            if (!strFirst.empty() && std::isdigit(static_cast<unsigned char>(strFirst[0])))
                arr.push_back(std::stoll(strFirst));
        }
        return arr;
    };
    auto PrintedAtLeast = [&](long long nJob) {
        return [&, nJob](const std::string& s) {
            auto arr = Printed(s);
            return !arr.empty() && arr.back() >= nJob;
        };
    };
    const int nBeforeCut = nLastWritten + 40;
    EXPECT_TRUE(tool.WaitFor(PrintedAtLeast(nBeforeCut))) << tool.Output();
    {
        const std::lock_guard<std::mutex> lock(mtxDb);
        m_pDb->CutOtherSessions();  // nothing on SQLite
    }
    const int nAfterCut = nLastWritten + 40;
    EXPECT_TRUE(tool.WaitFor(PrintedAtLeast(nAfterCut))) << tool.Output();
    bStop = true;
    writer.join();
    ASSERT_FALSE(bWriterFailed);
    EXPECT_TRUE(tool.WaitFor(PrintedAtLeast(nLastWritten))) << tool.Output();
    EXPECT_EQ(tool.Stop(), 0) << tool.Errors();

    const std::vector<long long> arrPrinted = Printed(tool.Output());
    ASSERT_GE(arrPrinted.size(), 3u);
    std::vector<long long> arrExpected;
    for (const auto& row :
         m_pDb->Query(L"select JOB_NUMBER from AgentSS0_12JOBHISTORY where "
                      L"JOB_NUMBER>=" +
                      std::to_wstring(arrPrinted.front()) + L" order by JOB_NUMBER"))
        arrExpected.push_back(std::stoll(row.at(0).value_or(L"-1")));
    EXPECT_EQ(arrPrinted, arrExpected);
}

// Following an empty history prints its first records, once.
TEST_P(CommandsTest, PageFollowOfAnEmptyHistoryPrintsItsFirstRecords) {
    ASSERT_TRUE(m_pDb->Exec(L"delete from AgentSS0_12JOBHISTORY"));
    RunningTool tool({"page", "--follow", "--format", "csv", "--columns", "JOB_NUMBER,JDName"});
    ASSERT_TRUE(tool.WaitFor([](const std::string& s) { return s.find("JOB_NUMBER") == 0; }))
        << tool.Output() << tool.Errors();
    ASSERT_TRUE(
        m_pDb->Exec(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values (7, "
                    L"'a'), (8, 'b'), (3, 'c')"));
    ASSERT_TRUE(tool.WaitFor([](const std::string& s) {
        return s.find("8,b") != std::string::npos;
    })) << tool.Output()
        << tool.Errors();
    ASSERT_TRUE(
        m_pDb->Exec(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values (9, "
                    L"'d')"));
    ASSERT_TRUE(tool.WaitFor([](const std::string& s) {
        return s.find("9,d") != std::string::npos;
    })) << tool.Output()
        << tool.Errors();
    EXPECT_EQ(tool.Stop(), 0) << tool.Errors();
    EXPECT_EQ(tool.Output(), "JOB_NUMBER,JDName\r\n3,c\r\n7,a\r\n8,b\r\n9,d\r\n");
}

// Requests are followed by (submit time, request id): one that joins the newest second with a
// higher id comes next, and nothing is printed again after the view's sessions were cut.
TEST_P(CommandsTest, PageFollowOfRequestsGoesByTimeAndId) {
    RunningTool tool({"page", "--follow", "--mode", "request", "--format", "csv", "--count", "2",
                      "--columns", "SUBMIT_TIME,REQUEST_ID"});
    auto Ids = [](const std::string& s) {
        std::vector<std::string> arr;
        for (const std::string& strLine : Lines(s))
            if (strLine.rfind("2024", 0) == 0)
                arr.push_back(strLine.substr(strLine.find(',') + 1));
        return arr;
    };
    auto Shows = [&](std::size_t n) {
        return [&, n](const std::string& s) { return Ids(s).size() >= n; };
    };
    ASSERT_TRUE(tool.WaitFor(Shows(2))) << tool.Output() << tool.Errors();
    auto Insert = [&](const wchar_t* pszId, const wchar_t* pszTime) {
        return m_pDb->Exec(std::wstring(L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, "
                                        L"REQUEST_ID) values ('2024-03-01 ") +
                           pszTime + L"', '" + pszId + L"')");
    };
    ASSERT_TRUE(Insert(L"R11", L"09:00:10"));
    ASSERT_TRUE(Insert(L"R13", L"09:00:11"));
    ASSERT_TRUE(Insert(L"R12", L"09:00:11"));
    ASSERT_TRUE(tool.WaitFor(Shows(5))) << tool.Output() << tool.Errors();
    m_pDb->CutOtherSessions();
    ASSERT_TRUE(Insert(L"R14", L"09:00:12"));
    ASSERT_TRUE(tool.WaitFor(Shows(6))) << tool.Output() << tool.Errors();
    EXPECT_EQ(tool.Stop(), 0) << tool.Errors();
    EXPECT_EQ(Ids(tool.Output()),
              (std::vector<std::string>{"R09", "R10", "R11", "R12", "R13", "R14"}));
}

// The status, duration and request criteria: every job ran an hour (10:i to 11:i); every fifth
// failed; REQUEST_ID R03 belongs to jobs 104, 124, 144; one job added here has no end time.
TEST_P(CommandsTest, StatusDurationAndRequestCriteria) {
    ASSERT_TRUE(m_pDb->ExecAll(
        {L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, LastError, StartTime, "
         L"REQUEST_ID) values (160, 'alpha', '0', '2024-03-01 12:00:00', 'O''Brien')",
         L"update AgentSS0_12REQUESTHISTORY set Status = 'Failed' where REQUEST_ID in ('R02', "
         L"'R05')"}));
    const struct {
        std::vector<std::string> arrArgs;
        const char* pszTotal;  // null: refused as usage
    } arrCases[] = {
        {{"--status", "failed"}, "\"total\": 5,"},
        {{"--status", "running"}, "\"total\": 1,"},
        {{"--status", "ok"}, "\"total\": 20,"},
        {{"--duration", "3600"}, "\"total\": 25,"},
        {{"--duration", "1h..1h"}, "\"total\": 25,"},
        {{"--duration", "..59m"}, "\"total\": 0,"},
        {{"--duration", "61m.."}, "\"total\": 0,"},
        {{"--request-id", "R03"}, "\"total\": 3,"},
        {{"--request-id", "O'Brien"}, "\"total\": 1,"},
        {{"--request-id", "R03' or '1'='1"}, "\"total\": 0,"},
        {{"--request-id", "r03"}, "\"total\": 0,"},
        {{"--mode", "request", "--status", "Failed"}, "\"total\": 2,"},
        {{"--mode", "request", "--status", "Failed", "--status", "Completed"}, "\"total\": 10,"},
        {{"--mode", "request", "--hide-status", "Failed"}, "\"total\": 8,"},
        {{"--mode", "request", "--status", "failed"}, "\"total\": 0,"},
        {{"--status", "Failed"}, nullptr},
        {{"--status", "failed", "--status", "ok"}, nullptr},
        {{"--duration", "2h..1h"}, nullptr},
        {{"--duration", "soon"}, nullptr},
        {{"--mode", "request", "--duration", "5m"}, nullptr},
        {{"--hide-status", "Failed"}, nullptr},
        {{"--request-id", std::string(65, 'x')}, nullptr},
    };
    for (const auto& c : arrCases) {
        std::vector<std::string> arrArgs = {"count", "--format", "json"};
        arrArgs.insert(arrArgs.end(), c.arrArgs.begin(), c.arrArgs.end());
        SCOPED_TRACE(testing::PrintToString(c.arrArgs));
        ToolResult r = Run(arrArgs);
        if (c.pszTotal == nullptr) {
            EXPECT_EQ(r.nExit, 2) << r.strOut << r.strErr;
            continue;
        }
        ASSERT_EQ(r.nExit, 0) << r.strErr;
        EXPECT_NE(r.strOut.find(c.pszTotal), std::string::npos) << r.strOut;
    }
    // Nothing under an exact name: the note says how to match any part in any case.
    ToolResult rNone = Run({"count", "--app", "ALPHA"});
    ASSERT_EQ(rNone.nExit, 0) << rNone.strErr;
    EXPECT_NE(rNone.strErr.find("--app-contains ALPHA matches any part"), std::string::npos)
        << rNone.strErr;
    EXPECT_EQ(Run({"count", "--app", "alpha"}).strErr.find("note:"), std::string::npos);
    // page takes them too.
    ToolResult r = Run(
        {"page", "--request-id", "R03", "--columns", "JOB_NUMBER,REQUEST_ID", "--format", "csv"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(Lines(r.strOut),
              (std::vector<std::string>{"JOB_NUMBER,REQUEST_ID", "144,R03", "124,R03", "104,R03"}));
}

// Export reads the list a window at a time: 2,525 jobs are more than two windows. Every record is
// written once, newest first, under the filter; a full disk is a failure.
TEST_P(CommandsTest, ExportWritesTheWholeFilteredListOnce) {
    std::wstring strInsert =
        L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, LastError, Message) values ";
    for (int n = 1000; n < 3500; ++n)
        strInsert += (n > 1000 ? L"," : L"") +
                     (L"(" + std::to_wstring(n) + L", '" + (n % 7 == 0 ? L"seventh" : L"other") +
                      L"', '0', 'line one\nline \"two\", end')");
    ASSERT_TRUE(m_pDb->ExecAll({strInsert}));
    const std::string strFile =
        (fs::temp_directory_path() / ("hv_export_" + std::to_string(getpid()) + ".csv")).string();
    ToolResult r = Run({"export", "--format", "csv", "--output", strFile});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    const std::string strCsv = ReadAll(strFile);
    fs::remove(strFile);
    // The message's line break and quotes stay inside one quoted cell.
    std::vector<std::string> arrKeys;
    for (const std::string& strLine : Lines(strCsv))
        if (!strLine.empty() && std::isdigit(static_cast<unsigned char>(strLine[0])))
            arrKeys.push_back(strLine.substr(0, strLine.find(',')));
    ASSERT_EQ(arrKeys.size(), 2525u);
    EXPECT_EQ(arrKeys.front(), "3499");
    EXPECT_EQ(arrKeys[2499], "1000");
    EXPECT_EQ(arrKeys.back(), "102");
    EXPECT_TRUE(std::is_sorted(arrKeys.begin(), arrKeys.end(), [](const auto& a, const auto& b) {
        return std::stol(a) > std::stol(b);
    }));
    EXPECT_NE(strCsv.find("\"line one\nline \"\"two\"\", end\""), std::string::npos);

    r = Run({"export", "--format", "jsonl", "--app", "seventh", "--columns", "JOB_NUMBER,JDName"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    const auto arrLines = Lines(r.strOut);
    ASSERT_EQ(arrLines.size(), 357u);  // the multiples of 7 from 1001 to 3499
    EXPECT_EQ(arrLines.front(), "{\"JOB_NUMBER\": 3493, \"JDName\": \"seventh\"}");
    EXPECT_EQ(arrLines.back(), "{\"JOB_NUMBER\": 1001, \"JDName\": \"seventh\"}");

    r = RunTool({"export", "--format", "csv", "--output", "/dev/full"}, {"LC_ALL=C.UTF-8"});
    EXPECT_EQ(r.nExit, 1) << r.strErr;
    EXPECT_NE(r.strErr.find("could not be written"), std::string::npos) << r.strErr;
    for (const auto& arrArgs :
         std::vector<std::vector<std::string>>{{"export", "--format", "table"},
                                               {"page", "--format", "jsonl"},
                                               {"page", "--output", "x"}}) {
        EXPECT_EQ(Run(arrArgs).nExit, 2) << testing::PrintToString(arrArgs);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, CommandsTest, histview::test::AllEngines(), EngineParamName);

TEST(CommandLine, BadOptionsExitWithUsage) {
    struct Case {
        std::vector<std::string> arrArgs;
        const char* pszErr;
    };
    const Case arrCases[] = {
        {{"frobnicate"}, "unknown command"},
        {{"count", "--bogus"}, "unknown option"},
        {{"page", "--count", "0"}, "--count"},
        {{"page", "--top"}, "needs a value"},
        {{"count", "--mode", "batch"}, "job or request"},
        {{"count", "--format", "xml"}, "table, csv or json"},
        {{"count", "--start-after", "someday"}, "local time"},
        {{"count", "--start-after", "7x"}, "relative"},
        {{"count", "--start-after", "2024-02-30"}, "local time"},
        {{"count", "--submit-after", "2024-01-01"}, "--mode request"},
        {{"count", "--mode", "request", "--errors"}, "job history only"},
        {{"count", "--app", "a", "--hide-app", "b"}, "cannot be combined"},
        {{"page", "--columns", "JOB_NUMBER,JDName;drop table x"}, "not a column"},
        {{"page", "--columns", "JDName"}, "key column"},
        {{"details"}, "exactly one"},
        {{"details", "--request", "R1", "--report"}, "--job"},
        {{"delete"}, "delete needs"},
        {{"delete", "--range", "--job", "5"}, "cannot be combined"},
        {{"delete", "--job", "5", "--app", "x"}, "filter options"},
        {{"prune"}, "prune needs"},
        {{"prune", "--older-than", "yesterday"}, "a span"},
        {{"prune", "--older-than", "9d", "--before", "2024-01-01"}, "once"},
        {{"prune", "--per-app", "--older-than", "9d"}, "add --keep"},
        {{"prune", "--keep", "0"}, "1 or more"},
        {{"prune", "--keep", "5", "--job", "3"}, "not by keys"},
        {{"count", "--keep", "5"}, "belong to the prune command"},
    };
    for (const Case& c : arrCases) {
        ToolResult r = RunTool(c.arrArgs);
        std::string strWhat = c.arrArgs[0] + (c.arrArgs.size() > 1 ? " " + c.arrArgs[1] : "");
        EXPECT_EQ(r.nExit, 2) << strWhat;
        EXPECT_NE(r.strErr.find(c.pszErr), std::string::npos) << strWhat << ": " << r.strErr;
        EXPECT_TRUE(r.strOut.empty()) << strWhat;
    }
    ToolResult r = RunTool({"help"});
    EXPECT_EQ(r.nExit, 0);
    EXPECT_NE(r.strOut.find("Exit codes"), std::string::npos);
}

// Typed output: numbers bare, times ISO 8601 with the zone offset in every format, missing values
// null; and the commands that once answered in text only.
TEST_P(CommandsTest, JsonTypesItsValuesAndEveryFormatWritesIsoTimes) {
    ToolResult r = Run({"page", "--count", "1", "--format", "json"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    std::regex reIso("\"StartTime\": \"2024-03-01T10:25:00[+-][0-9]{2}:[0-9]{2}\"");
    EXPECT_TRUE(std::regex_search(r.strOut, reIso)) << r.strOut;
    EXPECT_NE(r.strOut.find("\"JOB_NUMBER\": 150,"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("\"Transaction_Number\": 5025,"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("\"LastError\": \"1012\""), std::string::npos) << r.strOut;

    r = Run({"page", "--count", "1", "--format", "csv", "--columns", "JOB_NUMBER,EndTime"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("150,2024-03-01T11:25:00"), std::string::npos) << r.strOut;
    r = Run({"page", "--count", "1", "--columns", "JOB_NUMBER,EndTime"});
    EXPECT_NE(r.strOut.find("2024-03-01T11:25:00"), std::string::npos) << r.strOut;

    r = Run({"details", "--job", "110", "--format", "json"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("\"JOB_NUMBER\": 110,"), std::string::npos) << r.strOut;
    EXPECT_TRUE(std::regex_search(
        r.strOut, std::regex("\"EndTime\": \"2024-03-01T11:05:00[+-][0-9]{2}:[0-9]{2}\"")))
        << r.strOut;

    ASSERT_TRUE(m_pDb->Exec(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER) values (160)"));
    r = Run({"details", "--job", "160", "--format", "json"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("\"StartTime\": null"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("\"ExitCode\": null"), std::string::npos) << r.strOut;

    r = Run({"count", "--mode", "request", "--format", "json"});
    EXPECT_TRUE(std::regex_search(
        r.strOut, std::regex("\"max_key\": \"2024-03-01T09:00:10[+-][0-9]{2}:[0-9]{2}\"")))
        << r.strOut;

    r = Run({"delete", "--job", "150", "--yes", "--format", "json"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(r.strOut,
              "{\"mode\": \"job\", \"deleted\": 1, \"report_rows_deleted\": 0, \"complete\": "
              "true}\n");

    r = Run({"doctor", "--format", "json"});
    EXPECT_EQ(r.nExit, 0) << r.strOut;
    EXPECT_EQ(r.strOut.rfind("{\"problems\": 0, \"checks\": [", 0), 0u) << r.strOut;
    EXPECT_NE(r.strOut.find("{\"level\": \"ok\", \"check\": \"first page of the job history"),
              std::string::npos)
        << r.strOut;
}

TEST_P(CommandsTest, RelativeTimesBoundFromNow) {
    // A job started five minutes ago beside the 25 of 2024.
    std::time_t t = std::time(nullptr) - 300;
    std::tm tm{};
    localtime_r(&t, &tm);
    char sz[64];
    std::strftime(sz, sizeof sz, "(170, {ts '%Y-%m-%d %H:%M:%S'})", &tm);
    ASSERT_TRUE(m_pDb->Exec(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, StartTime) values " +
                            std::wstring(sz, sz + std::strlen(sz))));
    ToolResult r = Run({"count", "--start-after", "24h", "--format", "json"});
    EXPECT_NE(r.strOut.find("\"total\": 1,"), std::string::npos) << r.strOut << r.strErr;
    r = Run({"count", "--start-after", "yesterday", "--format", "json"});
    EXPECT_NE(r.strOut.find("\"total\": 1,"), std::string::npos) << r.strOut << r.strErr;
    r = Run({"count", "--start-before", "7d", "--format", "json"});
    EXPECT_NE(r.strOut.find("\"total\": 25,"), std::string::npos) << r.strOut << r.strErr;
    r = Run({"count", "--start-after", "10m", "--start-before", "1m", "--format", "json"});
    EXPECT_NE(r.strOut.find("\"total\": 1,"), std::string::npos) << r.strOut << r.strErr;
}

TEST(CommandLine, EveryCommandHasItsHelp) {
    for (const char* psz :
         {"view", "demo", "count", "page", "details", "delete", "doctor", "version"}) {
        ToolResult r = RunTool({psz, "--help"});
        EXPECT_EQ(r.nExit, 0) << psz << ": " << r.strErr;
        EXPECT_EQ(
            r.strOut.rfind(
                std::string("usage: histview ") + (std::string(psz) == "view" ? "[view]" : psz), 0),
            0u)
            << psz << ": " << r.strOut;
    }
    // Options after --help do not matter, and nothing is read or written.
    ToolResult r = RunTool({"delete", "--job", "1", "--help", "--bogus"});
    EXPECT_EQ(r.nExit, 0);
    EXPECT_NE(r.strOut.find("--all-except"), std::string::npos) << r.strOut;
}

TEST(CommandLine, MissingDataSourceSaysWhatWasTriedAndWhatToFix) {
    fs::path folder = fs::temp_directory_path() / ("hv_nodsn_" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "odbc.ini") << "";
    std::ofstream(folder / "odbcinst.ini") << "";
    std::vector<std::string> arrEnv = {"ODBCINI=" + (folder / "odbc.ini").string(),
                                       "ODBCSYSINI=" + folder.string(),
                                       "HISTVIEW_CONFIG=" + (folder / "none.toml").string()};
    ToolResult r = RunTool({"count"}, arrEnv);
    EXPECT_EQ(r.nExit, 4);
    EXPECT_NE(r.strErr.find("QRNReportsDB"), std::string::npos) << r.strErr;
    EXPECT_NE(r.strErr.find("odbc.ini"), std::string::npos) << r.strErr;
    EXPECT_NE(r.strErr.find("none.toml"), std::string::npos) << r.strErr;
    EXPECT_NE(r.strErr.find("To fix"), std::string::npos) << r.strErr;

    r = RunTool({"doctor"}, arrEnv);
    EXPECT_EQ(r.nExit, 4);
    EXPECT_NE(
        r.strOut.find("FAIL  JobHistory database on data source QRNReportsDB: cannot connect"),
        std::string::npos)
        << r.strOut;

    // A configuration that is not TOML is reported as such.
    std::ofstream(folder / "bad.toml") << "[subsystems.AgentSS0_12\n";
    arrEnv[2] = "HISTVIEW_CONFIG=" + (folder / "bad.toml").string();
    r = RunTool({"doctor"}, arrEnv);
    EXPECT_EQ(r.nExit, 4);
    EXPECT_NE(r.strOut.find("bad.toml"), std::string::npos) << r.strOut;
    fs::remove_all(folder);
}

// Regression: for a data source whose SQLite file is missing, doctor advised defining the data
// source (it is defined) and named no file; every command kept quiet about the configuration.
TEST(CommandLine, AdviceNamesTheFileToFix) {
    HISTVIEW_REQUIRE_ENGINE(Engine::SQLite);
    TestDatabase db(Engine::SQLite);
    std::string strFile = (fs::path(db.Folder()) / "history.sqlite").string();
    ASSERT_TRUE(fs::exists(strFile)) << strFile;
    fs::remove(strFile);
    ToolResult r = RunTool({"doctor"});
    EXPECT_EQ(r.nExit, 4) << r.strOut;
    std::size_t nFix = r.strOut.find("fix: ");
    ASSERT_NE(nFix, std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find(strFile, nFix), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("Database=", nFix), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("does not exist", nFix), std::string::npos) << r.strOut;
    EXPECT_EQ(r.strOut.find("define the data source"), std::string::npos) << r.strOut;

    // The configuration file: missing, then broken, is a warning for each command.
    for (const char* psz : {"count", "page", "details", "delete", "doctor"}) {
        std::vector<std::string> arrArgs = {psz};
        if (std::string(psz) == "details" || std::string(psz) == "delete")
            arrArgs.insert(arrArgs.end(), {"--job", "1"});
        r = RunTool(arrArgs);
        EXPECT_NE(r.strErr.find("warning: no configuration file at"), std::string::npos)
            << psz << ": " << r.strErr;
    }
    fs::path bad = fs::path(db.Folder()) / "bad.toml";
    std::ofstream(bad) << "[subsystems.AgentSS0_12\n";
    r = RunTool({"count"}, {"HISTVIEW_CONFIG=" + bad.string()});
    EXPECT_NE(r.strErr.find("warning: configuration " + bad.string()), std::string::npos)
        << r.strErr;
}

TEST(Demo, CreatesItsHistoryOnceAndPrintsTheFirstPageWithoutATerminal) {
    fs::path folder = fs::temp_directory_path() / ("hv_demo_" + std::to_string(getpid()));
    fs::remove_all(folder);
    std::vector<std::string> arrEnv = {"XDG_DATA_HOME=" + folder.string(), "LC_ALL=C.UTF-8"};
    ToolResult r = RunTool({"demo", "--jobs", "3000", "--requests", "600"}, arrEnv);
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("total:   3,000"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("JOB_NUMBER"), std::string::npos) << r.strOut;
    EXPECT_EQ(Lines(r.strOut).size(), 2u + 5u + 1u + 22u) << r.strOut;  // path, count, table of 20
    auto tWritten = fs::last_write_time(folder / "histview" / "history.sqlite");

    // The second run finds the database and only rewrites the small files; in JSON its output is
    // one object.
    r = RunTool({"demo", "--jobs", "3000", "--requests", "600", "--format", "json"}, arrEnv);
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(fs::last_write_time(folder / "histview" / "history.sqlite"), tWritten);
    EXPECT_EQ(r.strOut.rfind("{\"database\": ", 0), 0u) << r.strOut;
    EXPECT_NE(r.strOut.find(",\n\"count\": {\"mode\": \"job\", \"total\": 3000,"),
              std::string::npos)
        << r.strOut;
    EXPECT_NE(r.strOut.find(",\n\"page\": [\n {\"JOB_NUMBER\": "), std::string::npos) << r.strOut;
    EXPECT_EQ(r.strOut.substr(r.strOut.size() - 5), "\n]\n}\n") << r.strOut;

    // Its configuration names the message codes of its errors.
    std::string d = (folder / "histview").string();
    std::vector<std::string> arrDemoEnv = {"ODBCINI=" + d + "/odbc.ini", "ODBCSYSINI=" + d,
                                           "HISTVIEW_CONFIG=" + d + "/config.toml",
                                           "LC_ALL=C.UTF-8"};
    r = RunTool({"page", "--errors", "--count", "1", "--format", "csv", "--columns",
                 "JOB_NUMBER,LastError"},
                arrDemoEnv);
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    std::string strJob = FirstColumn(r.strOut).at(0);
    std::string strCode = Lines(r.strOut).at(1).substr(strJob.size() + 1);
    r = RunTool({"details", "--job", strJob}, arrDemoEnv);
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    if (strCode != "9999") {
        EXPECT_NE(r.strOut.find("LastError name:     QRN_"), std::string::npos) << r.strOut;
    }
    r = RunTool({"doctor"}, arrDemoEnv);
    EXPECT_EQ(r.nExit, 0) << r.strOut;
    EXPECT_NE(r.strOut.find("ok    SQLite file of QRNReportsDB: journal mode wal"),
              std::string::npos)
        << r.strOut;
    fs::remove_all(folder);
}

// A history in rollback-journal mode makes the viewer and the writer wait for each other: doctor
// says so and how to change it; the history the demo generator writes is in WAL mode.
TEST(Doctor, TellsTheJournalModeOfAnSqliteHistory) {
    HISTVIEW_REQUIRE_ENGINE(Engine::SQLite);
    fs::path folder = fs::temp_directory_path() / ("hv_journal_" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string strFile = (folder / "history.sqlite").string();
    histview_cli::DemoSettings settings;
    settings.nJobs = 200;
    settings.nRequests = 50;
    settings.bProgress = false;
    std::string strError;
    ASSERT_TRUE(histview_cli::GenerateHistory(strFile, settings, strError)) << strError;
    // A data source that leaves the journal mode to the file, on the driver the test support
    // found.
    std::string strDriver;
    {
        std::ifstream in(std::getenv("ODBCINI"));
        for (std::string strLine; std::getline(in, strLine) && strDriver.empty();)
            if (strLine.rfind("Driver", 0) == 0)
                strDriver = strLine;
    }
    ASSERT_FALSE(strDriver.empty());
    std::ofstream(folder / "odbc.ini")
        << "[Journal]\n"
        << strDriver << "\nDatabase = " << strFile << "\nNoCreat = 1\n";
    std::ofstream(folder / "odbcinst.ini") << "";
    std::ofstream(folder / "config.toml")
        << "[subsystems.AgentSS0_12]\n[[subsystems.AgentSS0_12.databases]]\ndsn = "
           "\"Journal\"\ntype = \"JobHistory\"\n";
    const std::vector<std::string> arrEnv = {
        "ODBCINI=" + (folder / "odbc.ini").string(), "ODBCSYSINI=" + folder.string(),
        "HISTVIEW_CONFIG=" + (folder / "config.toml").string()};
    ToolResult r = RunTool({"doctor"}, arrEnv);
    EXPECT_NE(r.strOut.find("ok    SQLite file of Journal: journal mode wal"), std::string::npos)
        << r.strOut;

    sqlite3* p = nullptr;
    ASSERT_EQ(sqlite3_open(strFile.c_str(), &p), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(p, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(p);
    r = RunTool({"doctor"}, arrEnv);
    const std::size_t nAt = r.strOut.find("warn  SQLite file of Journal: journal mode delete");
    ASSERT_NE(nAt, std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("fix: set JournalMode = WAL in [Journal] of", nAt), std::string::npos)
        << r.strOut;
    fs::remove_all(folder);
}

}  // namespace
}  // namespace histview::test
