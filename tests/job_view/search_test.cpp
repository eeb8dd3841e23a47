// Focus: finding a record by a text in its name or label (FindMatch), the contains criterion of
// the filters, and the position of a key: the patterns they build, the window bounds, the order of
// requests that share a submit time, and case and wildcards on every engine.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_db.h"

namespace {

using histview::test::Engine;
using histview::test::TestDatabase;

class SearchTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
        // Names with the characters a pattern must not take as its own: %, _, !, a quote.
        ASSERT_TRUE(m_pDb->ExecAll({
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, RequestLabel) values "
            L"(10, 'Alpha_Load', 'nightly'), (20, 'beta', 'ALPHA-run'), (30, 'gamma', 'x'), "
            L"(40, 'rate 50%', 'x'), (50, 'rate 50x', 'x'), (60, 'a_b', 'x'), (70, 'axb', 'x'), "
            L"(80, 'bang!', 'x'), (90, 'o''k', 'x')",
            L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, JDName, "
            L"Request_Label) values ({ts '2024-03-01 09:00:00'}, 'R1', 'alpha', 'l'), "
            L"({ts '2024-03-01 09:00:05'}, 'R2', 'alpha', 'l'), "
            L"({ts '2024-03-01 09:00:05'}, 'R3', 'beta', 'l'), "
            L"({ts '2024-03-01 09:00:05'}, 'R4', 'ALPHA', 'l'), "
            L"({ts '2024-03-01 09:00:09'}, 'R5', 'beta', 'alphabet')",
        }));
        m_pView = std::make_unique<CJobAbstraction>();
    }
    void TearDown() override {
        m_pView.reset();
        m_pDb.reset();
    }

    // Every match walking older from the top (one window over the whole key range): the keys.
    std::vector<std::wstring> AllOlder(const wchar_t* pszText) {
        std::vector<std::wstring> arr;
        bool bJobs = m_pView->GetMode() == JOB_MODE;
        CString strKey(bJobs ? L"1000" : L"2030-01-01 00:00:00"), strId(L"~");
        const CString strLimit(bJobs ? L"0" : L"2000-01-01 00:00:00");
        for (int i = 0; i < 20; ++i) {
            CString strFound, strFoundId;
            int n = m_pView->FindMatch(pszText, 1, strKey, strId, strLimit, strFound, strFoundId);
            EXPECT_GE(n, 0) << "statement failed for " << CString(pszText).str().size();
            if (n != 1)
                break;
            arr.push_back(bJobs ? strFound.str() : strFoundId.str());
            strKey = strFound;
            strId = strFoundId;
        }
        return arr;
    }

    std::unique_ptr<TestDatabase> m_pDb;
    std::unique_ptr<CJobAbstraction> m_pView;
};

using Keys = std::vector<std::wstring>;

TEST_P(SearchTest, TextMatchesNameOrLabelAsTypedIgnoringAsciiCase) {
    struct Case {
        const wchar_t* pszText;
        Keys expected;
    } arrCases[] = {
        {L"alpha", {L"20", L"10"}},                   // name or label, either case
        {L"ALPHA_", {L"10"}},                         // "_" is itself, not any character
        {L"50%", {L"40"}},                            // "%" too
        {L"a_b", {L"60"}},          {L"!", {L"80"}},  // the escape character itself
        {L"o'k", {L"90"}},          {L"nothing", {}},
    };
    for (const Case& c : arrCases)
        EXPECT_EQ(AllOlder(c.pszText), c.expected) << CString(c.pszText).str().size();
}

TEST_P(SearchTest, WindowBoundsDirectionAndFilter) {
    CString strFound, strId;
    // From 20 (excluded) older down to 10 (included); newer from 10 up to 20 (included).
    EXPECT_EQ(m_pView->FindMatch(L"alpha", 1, L"20", L"", L"10", strFound, strId), 1);
    EXPECT_EQ(strFound.str(), L"10");
    EXPECT_EQ(m_pView->FindMatch(L"alpha", 1, L"20", L"", L"11", strFound, strId), 0);
    EXPECT_EQ(m_pView->FindMatch(L"alpha", 0, L"10", L"", L"20", strFound, strId), 1);
    EXPECT_EQ(strFound.str(), L"20");
    // The filter limits the search.
    m_pView->GetJobFilter()->SetJobIdBeforeValue(15);
    m_pView->GetJobFilter()->SetJobIdBeforeFilter(FILTER_ONLY);
    EXPECT_EQ(m_pView->FindMatch(L"alpha", 1, L"100", L"", L"0", strFound, strId), 1);
    EXPECT_EQ(strFound.str(), L"10");
    // Keys that are no keys never reach a statement.
    EXPECT_EQ(m_pView->FindMatch(L"alpha", 1, L"1 or 1=1", L"", L"0", strFound, strId), -1);
    EXPECT_EQ(m_pView->FindMatch(L"", 1, L"100", L"", L"0", strFound, strId), -1);
}

TEST_P(SearchTest, RequestsOfOneSecondFollowTheirIds) {
    m_pView->SetMode(REQUEST_MODE);
    // List order: R5, R4, R3, R2 (09:00:05 by id, highest first), R1.
    EXPECT_EQ(AllOlder(L"alpha"), (Keys{L"R5", L"R4", L"R2", L"R1"}));
    CString strFound, strId;
    EXPECT_EQ(m_pView->FindMatch(L"alpha", 0, L"2024-03-01 09:00:05", L"R2", L"2024-03-01 09:00:05",
                                 strFound, strId),
              1);
    EXPECT_EQ(strId.str(), L"R4");
    EXPECT_EQ(strFound.str(), L"2024-03-01 09:00:05");

    EXPECT_EQ(m_pView->GetPositionOfKey(L"2024-03-01 09:00:05", L"R3"), 2);
    EXPECT_EQ(m_pView->GetPositionOfKey(L"2024-03-01 09:00:09", L"R5"), 0);
    m_pView->SetMode(JOB_MODE);
    EXPECT_EQ(m_pView->GetPositionOfKey(L"30", L""), 6);
}

TEST_P(SearchTest, ContainsCriterionFiltersPagesAndCounts) {
    JobFilter& f = *m_pView->GetJobFilter();
    f.SetAppContainsText(L"RATE 50");
    EXPECT_EQ(f.AreFiltersActive(), 0);
    f.SetAppContainsFilter(FILTER_ONLY);
    EXPECT_EQ(f.AreFiltersActive(), 1);
    EXPECT_EQ(m_pView->GetTotalRecords(1, 1), 2);
    CString strSql;
    m_pView->GetSql(strSql);
    EXPECT_NE(strSql.str().find(L"lower(JDName) like '%rate 50%' escape '!'"), std::wstring::npos)
        << strSql.str().size();
    f.SetAppContainsText(L"50%");
    EXPECT_EQ(m_pView->GetTotalRecords(1, 1), 1);
    // On with an empty text: every row.
    f.SetAppContainsText(L"");
    EXPECT_EQ(m_pView->GetTotalRecords(1, 1), 9);
    f.SetAppContainsFilter(FILTER_OFF);
    ReqFilter& r = *m_pView->GetReqFilter();
    r.SetReqContainsText(L"Alphab");
    r.SetReqContainsFilter(FILTER_ONLY);
    m_pView->SetMode(REQUEST_MODE);
    EXPECT_EQ(m_pView->GetTotalRecords(1, 1), 1);
    // A copy filters alike.
    ReqFilter copy(r);
    EXPECT_EQ(copy.GetReqContainsText().str(), L"Alphab");
    EXPECT_EQ(copy.GetReqContainsFilter(), FILTER_ONLY);
}

INSTANTIATE_TEST_SUITE_P(Engines, SearchTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

}  // namespace
