// The focus of this file is the message-code translator: names from the [message_codes] table of
// the configuration file, and what it answers without one.
#include <gtest/gtest.h>

#include <histview/histview.h>

#include "outside/outside_fixture.h"

namespace histview::test {
namespace {

using TranslatorTest = OutsideTest;

TEST_F(TranslatorTest, KnownCodesGiveTheirNamesUnknownOnesLeaveTheText) {
    WriteConfig(R"(
[message_codes]
"QRN0001" = "QRN_JOB_STARTED"
QRN0002 = "QRN_JOB_ENDED"
"QRN0003" = 3
)");
    CMsgCodeTranslator translator;
    struct Case {
        const wchar_t* pszCode;
        int nWant;
        const wchar_t* pszWant;
    } cases[] = {
        {L"QRN0001", 1, L"QRN_JOB_STARTED"}, {L"QRN0002", 1, L"QRN_JOB_ENDED"},
        {L"QRN0003", 0, L"before"},  // not a text: skipped
        {L"qrn0001", 0, L"before"},  // codes are exact
        {L"QRN0001 ", 0, L"before"},         {L"", 0, L"before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.pszCode)));
        CString strName = L"before";
        EXPECT_EQ(translator.GetQRNMsgCodeName(c.pszCode, strName, 1), c.nWant);
        EXPECT_EQ(strName, CString(c.pszWant));
    }
}

TEST_F(TranslatorTest, NoOrBadFileKnowsNoCode) {
    for (const char* pszFile :
         {static_cast<const char*>(nullptr), "[message_codes\n", "message_codes = \"QRN0001\"\n"}) {
        std::filesystem::remove(Path("config.toml"));
        if (pszFile)
            WriteConfig(pszFile);
        CMsgCodeTranslator translator;
        CString strName = L"before";
        EXPECT_EQ(translator.GetQRNMsgCodeName(L"QRN0001", strName, 1), 0);
        EXPECT_EQ(strName, CString(L"before"));
    }
}

}  // namespace
}  // namespace histview::test
