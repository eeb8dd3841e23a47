// Focus: `histview prune` as a process: killed with SIGKILL at points chosen by how far it got, it
// leaves whole batches (no report row without its job, no kept record touched) and an archive
// that holds every removed row; the same command again finishes. The dry run changes nothing, the
// JSON output is one object per batch, and the audit log gets an intent and an outcome.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_db.h"
#include "tools/tool_process.h"

namespace histview::test {
namespace {

// 400 jobs, ended long ago but for every tenth, which still runs; 40 newer ones that stay by age;
// two report rows for each even job.
constexpr int kOld = 400;
constexpr int kNew = 40;

bool Running(int n) {
    return n % 10 == 0;
}

class PruneCommandTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
        std::vector<std::wstring> arrJobs, arrReports;
        for (int n = 1; n <= kOld + kNew; ++n) {
            const bool bOld = n <= kOld;
            const std::wstring strStart =
                bOld ? L"'2020-01-01 10:00:00'" : L"'2099-01-01 10:00:00'";
            const std::wstring strEnd = Running(n) ? L"NULL"
                                        : bOld     ? L"'2020-01-01 11:00:00'"
                                                   : L"'2099-01-01 11:00:00'";
            arrJobs.push_back(L"(" + std::to_wstring(n) + L", 'app', " + strStart + L", " + strEnd +
                              L", 'a message of the job')");
            if (n % 2 == 0)
                for (const wchar_t* pszField : {L"f1", L"f2"})
                    arrReports.push_back(L"(" + std::to_wstring(n) + L", '" + pszField +
                                         L"', 'v')");
        }
        ASSERT_TRUE(
            m_pDb->InsertRows(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, "
                              L"StartTime, EndTime, Message) values",
                              arrJobs));
        ASSERT_TRUE(m_pDb->InsertRows(
            L"insert into AgentSS0_12APP_REPORT_FIELD (JOB_NUMBER, FIELD_NAME, FIELD_VALUE) values",
            arrReports));
        m_strLog = m_pDb->Folder() + "/audit.log";
        m_strArchive = m_pDb->Folder() + "/pruned.jsonl.gz";
        const std::wstring strUser = m_pDb->User();
        const std::string strConfig = m_pDb->Folder() + "/prune.toml";
        std::ofstream out(strConfig);
        out << "audit_log = \"" << m_strLog << "\"\n[subsystems.AgentSS0_12]\n";
        for (const char* pszType : {"JobHistory", "RequestHistory", "App_Report_Field"})
            out << "[[subsystems.AgentSS0_12.databases]]\ndsn = \"QRNReportsDB\"\nuser = \""
                << std::string(strUser.begin(), strUser.end()) << "\"\ntype = \"" << pszType
                << "\"\n";
        m_strConfigEnv = "HISTVIEW_CONFIG=" + strConfig;
    }

    std::vector<std::string> PruneArgs() const {
        return {"prune", "--older-than", "30d",        "--yes",    "--batch-ms",
                "1",     "--archive",    m_strArchive, "--format", "json"};
    }
    // The command as a child process, its output thrown away.
    pid_t Start(const std::vector<std::string>& arrArgs) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open("/dev/null", O_RDWR);
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            putenv(const_cast<char*>(m_strConfigEnv.c_str()));
            std::vector<std::string> arrCopy = arrArgs;
            std::string strTool = ToolPath();
            std::vector<char*> argv{strTool.data()};
            for (auto& s : arrCopy)
                argv.push_back(s.data());
            argv.push_back(nullptr);
            execv(strTool.c_str(), argv.data());
            _exit(127);
        }
        return pid;
    }
    long long Jobs() { return m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY"); }
    // The job numbers the archive holds (a cut last member read as far as it goes).
    std::set<int> Archived() {
        std::string strText;
        Shell("zcat " + Quote(m_strArchive) + " 2>/dev/null", &strText);
        std::set<int> set;
        static const std::regex job(
            "\"table\": \"AgentSS0_12JOBHISTORY\".*\"JOB_NUMBER\": \"([0-9]+)\"");
        std::stringstream ss(strText);
        for (std::string strLine; std::getline(ss, strLine);) {
            std::smatch m;
            if (std::regex_search(strLine, m, job))
                set.insert(std::stoi(m[1].str()));
        }
        return set;
    }
    // What must hold at any point: the kept jobs all there, no report row without its job, every
    // removed job in the archive.
    void ExpectWholeBatches() {
        EXPECT_EQ(
            m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY where JOB_NUMBER > " +
                            std::to_wstring(kOld) + L" or EndTime is null"),
            kNew + kOld / 10);
        EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12APP_REPORT_FIELD r where not "
                                  L"exists (select 1 from AgentSS0_12JOBHISTORY j where "
                                  L"j.JOB_NUMBER = r.JOB_NUMBER)"),
                  0);
        EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12APP_REPORT_FIELD"),
                  2 * m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY where "
                                      L"JOB_NUMBER % 2 = 0"));
        std::set<int> setLeft;
        for (const auto& row : m_pDb->Query(L"select JOB_NUMBER from AgentSS0_12JOBHISTORY"))
            setLeft.insert(std::stoi(row.at(0).value()));
        const std::set<int> setArchived = Archived();
        for (int n = 1; n <= kOld; ++n) {
            if (!setLeft.count(n)) {
                EXPECT_TRUE(setArchived.count(n)) << "job " << n << " removed, not archived";
            }
        }
    }

    std::unique_ptr<TestDatabase> m_pDb;
    std::string m_strLog, m_strArchive, m_strConfigEnv;
};

TEST_P(PruneCommandTest, KilledRunsLeaveWholeBatchesAndTheSameCommandFinishes) {
    std::mt19937 random(std::random_device{}());
    const long long nAll = Jobs();
    const long long nGoes = kOld - kOld / 10;
    // Each kill once the run has removed a random share of what is still to go.
    // A handful here; bench/run_prune.sh asks for 30 (HISTVIEW_PRUNE_KILLS).
    const char* pszKills = std::getenv("HISTVIEW_PRUNE_KILLS");
    const int nKills = pszKills && std::atoi(pszKills) > 0 ? std::atoi(pszKills) : 4;
    int nKilled = 0;
    for (int nKill = 0; nKill < nKills; ++nKill) {
        SCOPED_TRACE("kill " + std::to_string(nKill + 1));
        const long long nLeft = Jobs() - (nAll - nGoes);
        if (nLeft < 4)
            break;
        // Spread over the kills still to come, so that each one lands inside a run.
        const long long nShare = std::max(1LL, 2 * nLeft / (nKills - nKill + 1));
        const long long nTarget =
            Jobs() - std::uniform_int_distribution<long long>(1, nShare)(random);
        const pid_t pid = Start(PruneArgs());
        int nStatus = 0;
        bool bExited = false;
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Jobs() > nTarget && std::chrono::steady_clock::now() < tEnd)
            if (waitpid(pid, &nStatus, WNOHANG) == pid) {
                bExited = true;
                break;
            }
        if (!bExited) {
            kill(pid, SIGKILL);
            waitpid(pid, &nStatus, 0);
            ++nKilled;
        }
        ExpectWholeBatches();
    }
    RecordProperty("kills", nKilled);
    std::printf("prune kills: %d of %d inside a run\n", nKilled, nKills);
    const ToolResult r = RunTool(PruneArgs(), {m_strConfigEnv});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    ExpectWholeBatches();
    EXPECT_EQ(Jobs(), nAll - nGoes);
    EXPECT_EQ(static_cast<long long>(Archived().size()), nGoes);
}

TEST_P(PruneCommandTest, DryRunChangesNothingAndARunIsAuditedWithABatchObjectEach) {
    ToolResult r = RunTool({"prune", "--older-than", "30d", "--dry-run"}, {m_strConfigEnv});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("AgentSS0_12JOBHISTORY: 360 rows would go, keys 1 to 399"),
              std::string::npos)
        << r.strOut;
    EXPECT_NE(r.strOut.find("AgentSS0_12APP_REPORT_FIELD: 320 rows would go"), std::string::npos)
        << r.strOut;
    EXPECT_EQ(Jobs(), kOld + kNew);
    EXPECT_FALSE(std::ifstream(m_strLog).good()) << "a dry run writes no audit line";

    r = RunTool({"prune", "--older-than", "30d", "--include-running", "--yes", "--batch-ms", "1",
                 "--format", "json"},
                {m_strConfigEnv});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(Jobs(), kNew);
    std::stringstream ss(r.strOut);
    long long nRows = 0;
    int nObjects = 0;
    static const std::regex batch("^\\{\"batch\": ([0-9]+), \"rows\": ([0-9]+),");
    for (std::string strLine; std::getline(ss, strLine);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(strLine, m, batch)) << strLine;
        EXPECT_EQ(std::stoi(m[1].str()), ++nObjects);
        nRows += std::stoll(m[2].str());
    }
    EXPECT_GT(nObjects, 1);
    EXPECT_EQ(nRows, kOld);
    const std::string strLog = ReadAll(m_strLog);
    EXPECT_NE(strLog.find("\"result\": \"intent\""), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("pruned: AgentSS0_12JOBHISTORY 400, AgentSS0_12APP_REPORT_FIELD 400; " +
                          std::to_string(nObjects) + " batches"),
              std::string::npos)
        << strLog;
}

INSTANTIATE_TEST_SUITE_P(Engines, PruneCommandTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace histview::test
