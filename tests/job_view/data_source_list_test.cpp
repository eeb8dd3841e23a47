// Focus: an entry that names several data sources connects to the first of them that answers,
// says which ones did not, and falls back to the default data source only when none answers.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_view/page_fixture.h"

namespace histview::test {
namespace {

// Gives the view a configuration whose dsn is a list, and checks which data source it ends up on
// and what it reports about the others. SetUp registers two data sources that are broken and one
// that works, and stores job 7 so that a fetch can prove the connection usable. Each test calls
// Configure before MakeView, because the view learns of the list through HISTVIEW_CONFIG.
class DataSourceListTest : public PageFixture {
  protected:
    void SetUp() override {
        PageFixture::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so without
        // this check the lines below would go on with a database that may not exist.
        if (IsSkipped() || HasFatalFailure())
            return;
        m_pDb->AddBrokenDsn("HvListDown1");
        m_pDb->AddBrokenDsn("HvListDown2");
        m_pDb->AddDsn("HvListUp");
        ASSERT_TRUE(
            m_pDb->Exec(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values (7, 'a')"));
    }
    void Configure(const std::string& strList) {
        const std::string strConfig =
            (std::filesystem::path(m_pDb->Folder()) / "list.toml").string();
        // strList is pasted in as raw TOML, so callers pass the brackets and quotes themselves.
        // The temporary stream closes at the end of the statement, which completes the file before
        // its path is published.
        std::ofstream(strConfig) << "[[subsystems.AgentSS0_12.databases]]\ntype = "
                                    "\"JobHistory\"\ndsn = "
                                 << strList << "\n";
        setenv("HISTVIEW_CONFIG", strConfig.c_str(), 1);
    }
};

TEST_P(DataSourceListTest, FirstThatAnswersIsKeptAndTheOthersAreTold) {
    Configure(R"(["HvListDown1", "HvListUp", "HvListDown2"])");
    MakeView();
    EXPECT_EQ(View().GetDataSourceName().str(), L"HvListUp");
    CString strState, strMessage;
    View().GetLastError(strState, strMessage);
    EXPECT_EQ(strState.str(), L"01000");
    EXPECT_NE(strMessage.str().find(L"connected to HvListUp; before it, HvListDown1: "),
              std::wstring::npos)
        << strMessage.str();
    ASSERT_TRUE(Fetch(0, 5));
    EXPECT_EQ(KeysInView(), (std::vector<long long>{7}));
    CString strFailed, strReason;
    // Taking a later entry of the list does not count as a fallback; that is reported when no
    // entry answers, as in the next test.
    EXPECT_EQ(View().GetConnectionFallback(0, strFailed, strReason), 0);
}

TEST_P(DataSourceListTest, NoneAnsweringFallsBackToTheDefault) {
    Configure(R"(["HvListDown1", "HvListDown2"])");
    MakeView();
    EXPECT_EQ(View().GetDataSourceName().str(), L"QRNReportsDB");
    CString strFailed, strReason;
    ASSERT_EQ(View().GetConnectionFallback(0, strFailed, strReason), 1);
    EXPECT_EQ(strFailed.str(), L"HvListDown1");
    EXPECT_NE(strReason.str().find(L"none of the data sources answered (HvListDown1: "),
              std::wstring::npos)
        << strReason.str();
    EXPECT_NE(strReason.str().find(L"; HvListDown2: "), std::wstring::npos) << strReason.str();
}

INSTANTIATE_TEST_SUITE_P(Engines, DataSourceListTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace histview::test
