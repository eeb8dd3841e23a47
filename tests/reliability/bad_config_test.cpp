// Focus: configurations a deployment may get wrong (missing, empty, malformed, wrong types, an
// unreadable or wrong-length key file, unknown entry types, duplicate entries): the view still
// constructs and its three connections land on "QRNReportsDB", and `histview doctor`, when built,
// reports a problem without showing a secret.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "reliability/reliability_support.h"
#include "support/test_db.h"

namespace {

namespace fs = std::filesystem;
using histview::test::Engine;
using histview::test::TestDatabase;
using histview::test::WaitWorkDone;

// Planted in the text of the MalformedToml case, where a parser message that quotes the faulty
// line would reveal it. The doctor test searches the output for it.
constexpr const char* kSecret = "s3cr3t-pw";
// Has 26 characters. The KeyTooLong case adds ten digits to make 36; KeyRightButPasswordGarbage
// uses it unchanged. The doctor output must not contain it in either case.
constexpr const char* kKey = "abcdefghijklmnopqrstuvwxyz";

struct ConfigCase {
    const char* pszName;
    // The file's text; "@dir" makes the configuration path a folder, "@none" leaves it missing.
    std::string strToml;
    // What the key file named "key" next to the configuration holds; "@dir" a folder, "" none.
    std::string strKeyFile;
};

// GoogleTest finds this function by its name and argument type when it prints a parameter. Only
// the case name is shown, not the configuration text or key.
void PrintTo(const ConfigCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

// Gives one element of the databases array. The double brackets add a new element each time, so
// joined calls list several entries in order. strExtra follows the type and so belongs to the same
// entry. The values are not escaped: a quote or backslash in them would change the TOML.
std::string Entry(const std::string& strDsn, const std::string& strType,
                  const std::string& strExtra = "") {
    return "[[subsystems.AgentSS0_12.databases]]\ndsn = \"" + strDsn + "\"\ntype = \"" + strType +
           "\"\n" + strExtra + "\n";
}

// Must stay above kCases. Both are built at run time in the order of their definitions, and the
// key-file cases copy this string.
const std::string kStored = std::string("password = \"bf1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"\n");

// BinaryGarbage gives its length, 7, because the first byte is a zero that would otherwise end the
// string at once. In the key-file cases password_key_file stands before the first [[...]] header,
// since TOML would count a later line as part of that table. DuplicateEntriesLastOneBroken puts a
// working source before a broken one for the same type, so taking the last entry leads to the
// broken source.
const ConfigCase kCases[] = {
    {"Missing", "@none", ""},
    {"PathIsAFolder", "@dir", ""},
    {"Empty", "", ""},
    {"OnlyComments", "# nothing here\n\n", ""},
    {"MalformedToml", "[subsystems.AgentSS0_12\ndsn = = \"" + std::string(kSecret) + "\n", ""},
    {"BinaryGarbage", std::string("\x00\xff\xfe[[\x01\x02", 7) + "\"\\u00\n", ""},
    {"DuplicateKeyInOneTable",
     "[[subsystems.AgentSS0_12.databases]]\ndsn = \"A\"\ndsn = \"B\"\ntype = \"JobHistory\"\n", ""},
    {"DuplicateTable", "[subsystems.AgentSS0_12]\n[subsystems.AgentSS0_12]\n", ""},
    {"OtherSubsystemOnly",
     "[[subsystems.AgentSS0_11.databases]]\ndsn = \"X\"\ntype = \"JobHistory\"\n", ""},
    {"DatabasesNotAnArray", "[subsystems.AgentSS0_12]\ndatabases = 5\n", ""},
    {"SubsystemNotATable", "subsystems = \"AgentSS0_12\"\n", ""},
    {"WrongTypes",
     "[[subsystems.AgentSS0_12.databases]]\ndsn = 5\ntype = \"JobHistory\"\n"
     "[[subsystems.AgentSS0_12.databases]]\ndsn = \"QRNReportsDB\"\ntype = [\"RequestHistory\"]\n"
     "[[subsystems.AgentSS0_12.databases]]\ndsn = \"QRNReportsDB\"\nuser = 1.5\npassword = true\n"
     "type = \"App_Report_Field\"\n",
     ""},
    {"MissingDsnAndType", "[[subsystems.AgentSS0_12.databases]]\nuser = \"u\"\n", ""},
    {"UnknownEntryTypes",
     Entry("HistviewNoSuchSource1", "jobhistory") + Entry("HistviewNoSuchSource1", "Job History") +
         Entry("HistviewNoSuchSource1", ""),
     ""},
    {"EntriesOnMissingSources",
     Entry("HistviewNoSuchSource2", "JobHistory") +
         Entry("HistviewNoSuchSource2", "RequestHistory") +
         Entry("HistviewNoSuchSource2", "App_Report_Field"),
     ""},
    {"DuplicateEntriesLastOneBroken",
     Entry("QRNReportsDB", "JobHistory") + Entry("HistviewNoSuchSource3", "JobHistory") +
         Entry("QRNReportsDB", "RequestHistory") + Entry("HistviewNoSuchSource3", "RequestHistory"),
     ""},
    {"KeyFileMissing",
     "password_key_file = \"key\"\n" + Entry("QRNReportsDB", "JobHistory", kStored), ""},
    {"KeyFileIsAFolder",
     "password_key_file = \"key\"\n" + Entry("QRNReportsDB", "JobHistory", kStored), "@dir"},
    {"KeyTooShort", "password_key_file = \"key\"\n" + Entry("QRNReportsDB", "JobHistory", kStored),
     "short\n"},
    {"KeyTooLong", "password_key_file = \"key\"\n" + Entry("QRNReportsDB", "JobHistory", kStored),
     std::string(kKey) + "0123456789\n"},
    {"KeyRightButPasswordGarbage",
     "password_key_file = \"key\"\n" + Entry("QRNReportsDB", "JobHistory", kStored),
     std::string(kKey) + "\n"},
    {"KeyFileNotAString", "password_key_file = 42\n" + Entry("QRNReportsDB", "JobHistory", kStored),
     ""},
};

// Each test runs for every pairing of an engine with a configuration case. The tuple holds the
// engine first and the case second.
class BadConfigTest : public ::testing::TestWithParam<std::tuple<Engine, ConfigCase>> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(std::get<0>(GetParam()));
        m_pDb = std::make_unique<TestDatabase>(std::get<0>(GetParam()));
        // Used by DuplicateEntriesLastOneBroken. The sources numbered 1 and 2 in the other cases
        // are not registered here.
        m_pDb->AddBrokenDsn("HistviewNoSuchSource3");
        // Three jobs but two requests, so the count tells which table a view has read. The single
        // report row belongs to job 2, the job whose details the test asks for.
        ASSERT_TRUE(m_pDb->ExecAll(
            {L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER) values (1), (2), (3)",
             L"insert into AgentSS0_12APP_REPORT_FIELD values (2, 'f', 'report row')",
             L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID) values "
             L"({ts '2024-01-01 10:00:00'}, 'R1'), ({ts '2024-01-01 11:00:00'}, 'R2')"}));
        const ConfigCase& c = std::get<1>(GetParam());
        const fs::path folder = fs::path(m_pDb->Folder()) / "badconfig";
        // Has to exist before the files are written, as std::ofstream does not create folders.
        fs::create_directories(folder);
        m_config = folder / "histview.toml";
        // An empty strToml still reaches the last branch, where opening the stream creates a file
        // of zero length. That keeps the Empty case apart from Missing.
        if (c.strToml == "@dir")
            fs::create_directories(m_config);
        else if (c.strToml != "@none")
            std::ofstream(m_config, std::ios::binary) << c.strToml;
        // Unlike the configuration text, an empty key text means that no key file is made.
        if (c.strKeyFile == "@dir")
            fs::create_directories(folder / "key");
        else if (!c.strKeyFile.empty())
            std::ofstream(folder / "key") << c.strKeyFile;
        // Set before the test body runs, so both the view built there and the doctor process,
        // which inherits the environment, get this path.
        setenv("HISTVIEW_CONFIG", m_config.c_str(), 1);
        // Removed so that a value from the surrounding environment cannot play a part in the
        // key-file cases.
        unsetenv("HISTVIEW_PASSWORD_KEY_FILE");
    }
    // Switches the mode, requests records and reads the count only after the notification has
    // arrived at m_window, so the view must already have that window's handle. The checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    int Fetch(CJobAbstraction& v, unsigned int nMode) {
        v.SetMode(nMode);
        EXPECT_EQ(v.SetRecords(0, 10, 1, 1), 1);
        auto pair = WaitWorkDone(m_window);
        EXPECT_TRUE(pair.has_value());
        return v.GetNumOfRecordsInView();
    }

    std::unique_ptr<TestDatabase> m_pDb;
    fs::path m_config;
    // The test's view is a local variable and is destroyed before the fixture's members, so the
    // window outlives the view that posts to it.
    MessageWindow m_window;
};

// Reaches all three tables through one view: 3 jobs, the report field of job 2, then 2 requests.
// Each result must come from the rows that SetUp inserted, whatever the configuration says.
TEST_P(BadConfigTest, ViewFallsBackToTheDefaultSource) {
    CJobAbstraction v;
    v.SetHwndNotify(m_window.GetHwnd());
    EXPECT_EQ(Fetch(v, JOB_MODE), 3);
    CStringArray arr;
    EXPECT_EQ(v.GetJobRecordDetails(2, arr, CString(L"FIELD_VALUE"), 1), 1);
    // Stops the test here if the size is wrong, because the next line reads the first element.
    ASSERT_EQ(arr.GetSize(), 1);
    EXPECT_EQ(arr[0], CString(L"report row"));
    EXPECT_EQ(Fetch(v, REQUEST_MODE), 2);
    EXPECT_EQ(v.GetTotalRecords(0, 0), 2);
}

TEST_P(BadConfigTest, DoctorNamesAProblemWithoutSecrets) {
    const fs::path tool = fs::path(HISTVIEW_TEST_BINARY_DIR) / "tools" / "histview" / "histview";
    if (!fs::exists(tool))
        GTEST_SKIP() << "histview tool not built";
    const ConfigCase& c = std::get<1>(GetParam());
    const fs::path out = m_config.parent_path() / "doctor.out";
    // Both output streams go to one file, so a secret in an error message is found too; 2>&1 has
    // to follow the first redirection for that. Input from /dev/null keeps the tool from waiting
    // for someone to type.
    const std::string strCmd = histview::reliability::ShellQuote(tool.string()) + " doctor >" +
                               histview::reliability::ShellQuote(out.string()) + " 2>&1 </dev/null";
    // Returns once the tool has ended, so the file is complete when it is read. The status is not
    // checked, only shown if the last expectation fails.
    const int nStatus = std::system(strCmd.c_str());
    std::stringstream text;
    text << std::ifstream(out).rdbuf();
    const std::string strOut = text.str();
    // Without any output the three searches below would pass without having tested anything.
    ASSERT_FALSE(strOut.empty());
    EXPECT_EQ(strOut.find(kSecret), std::string::npos);
    EXPECT_EQ(strOut.find(kKey), std::string::npos);
    // The start of the stored password in kStored, so even the encoded form must not be shown.
    EXPECT_EQ(strOut.find("bf1:"), std::string::npos);
    // Every case has something to report: a failure, or at least a warning.
    const bool bReported =
        strOut.find("FAIL") != std::string::npos || strOut.find("warn") != std::string::npos;
    EXPECT_TRUE(bReported) << c.pszName << ": exit " << nStatus << "\n" << strOut;
}

// Joins the engine name and the case name with an underscore. GoogleTest needs unique names made
// of letters, digits and underscores, so a new pszName must have no spaces or hyphens and must not
// repeat another.
std::string CaseName(const ::testing::TestParamInfo<std::tuple<Engine, ConfigCase>>& info) {
    return std::string(histview::test::EngineName(std::get<0>(info.param))) + "_" +
           std::get<1>(info.param).pszName;
}

INSTANTIATE_TEST_SUITE_P(Cases, BadConfigTest,
                         ::testing::Combine(histview::test::AllEngines(),
                                            ::testing::ValuesIn(kCases)),
                         CaseName);

}  // namespace
