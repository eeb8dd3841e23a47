// Focus: faults that the reliability runs found, each shown on the smallest history that has it.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reliability/reliability_support.h"
#include "support/test_db.h"

namespace {

using histview::test::Engine;
using histview::test::ScopedTimeZone;
using histview::test::TestDatabase;
using histview::test::WaitWorkDone;

class RegressionsTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
    }
    ScopedTimeZone m_tz{"UTC0"};
    std::unique_ptr<TestDatabase> m_pDb;
    MessageWindow m_window;
};

// The time-stamp columns found for one table stayed in use for the other after a mode switch: after
// the request table (column 1, SUBMIT_TIME) the job table's column 1, JOB_NUMBER, was read as a
// time and came out empty; after the job table the request's submit time came out in the driver's
// form and two of its other columns were read as times.
TEST_P(RegressionsTest, TimestampColumnsOfTheOtherModeAfterASwitch) {
    ASSERT_TRUE(
        m_pDb->Exec(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, StartTime, EndTime) values "
                    L"(5, {ts '2024-05-01 10:00:00'}, {ts '2024-05-01 10:05:00'})"));
    ASSERT_TRUE(m_pDb->Exec(
        L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, Priority, Status) "
        L"values ({ts '2024-05-01 09:00:00'}, 'R1', 3, 'done')"));
    auto fetch = [&](CJobAbstraction& v, unsigned int nMode) {
        v.SetMode(nMode);
        EXPECT_EQ(v.SetRecords(0, 10, 1, 1), 1);
        EXPECT_TRUE(WaitWorkDone(m_window));
        std::vector<std::wstring> arr;
        if (CRecord* p = v.GetRecord(0))
            for (const CString& str : p->m_arrColumns)
                arr.push_back(str.str());
        return arr;
    };
    std::vector<std::wstring> arrFresh[3];
    for (unsigned int nMode : {JOB_MODE, REQUEST_MODE}) {
        CJobAbstraction v;
        v.SetHwndNotify(m_window.GetHwnd());
        arrFresh[nMode] = fetch(v, nMode);
        ASSERT_FALSE(arrFresh[nMode].empty());
    }
    EXPECT_EQ(arrFresh[JOB_MODE][0], L"5");
    for (unsigned int nFirst : {JOB_MODE, REQUEST_MODE}) {
        const unsigned int nSecond = nFirst == JOB_MODE ? REQUEST_MODE : JOB_MODE;
        SCOPED_TRACE(nFirst == JOB_MODE ? "job, then request" : "request, then job");
        CJobAbstraction v;
        v.SetHwndNotify(m_window.GetHwnd());
        EXPECT_EQ(fetch(v, nFirst), arrFresh[nFirst]);
        EXPECT_EQ(fetch(v, nSecond), arrFresh[nSecond]);
        EXPECT_EQ(fetch(v, nFirst), arrFresh[nFirst]);
    }
}

// Jobs 20 down to 11 and 3 down to 1, pages of 4 walked down, up and by jumps. Over the gap
// between 11 and 3 a jump's start is an estimate, so a page may land next to its position; every
// page must still be four consecutive records of the list (or reach an end of it), the first page
// and the end of the list exactly.
TEST_P(RegressionsTest, JobPagesNextToAGapAreRunsOfConsecutiveRecords) {
    ASSERT_TRUE(m_pDb->Exec(
        L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER) values (20), (19), (18), (17), "
        L"(16), (15), (14), (13), (12), (11), (3), (2), (1)"));
    const std::vector<long long> arrAll = {20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 3, 2, 1};
    CJobAbstraction v;
    v.SetHwndNotify(m_window.GetHwnd());
    int nStep = 0;
    for (int nTop : {0, 4, 8, 12, 8, 4, 0, 12, 0, 9, 1}) {
        SCOPED_TRACE("step " + std::to_string(++nStep) + ", top " + std::to_string(nTop));
        ASSERT_EQ(v.SetRecords(nTop, 4, 0, 1), 1);
        ASSERT_TRUE(WaitWorkDone(m_window));
        ASSERT_EQ(v.GetCurrentTopIndex(), nTop);
        std::vector<long long> arrShown, arrWanted;
        for (CRecord* p = v.GetNextRecord(1); p; p = v.GetNextRecord(0))
            arrShown.push_back(std::stoll(p->m_arrColumns[0].str()));
        for (int i = nTop; i < nTop + 4 && i < 13; ++i)
            arrWanted.push_back(arrAll[i]);
        if (nTop == 0 || nTop + 4 == 13)
            EXPECT_EQ(arrShown, arrWanted);
        else
            histview::reliability::ExpectRunOfConsecutiveRecords(arrShown, arrAll, 4);
    }
}

// A page asked with nothing in view (after a failed fetch or ResetRecords) recounts, and a count
// that differs from the last one makes the page the end of the list. A count that failed was stored
// as a total of 0, so after it the next recount always "differed": SetRecords(27, 10) on 50 jobs
// came back as jobs 10 to 1.
TEST_P(RegressionsTest, ACountThatFailedIsNotTakenForAChangedHistory) {
    std::wstring strValues;
    for (int n = 1; n <= 50; ++n)
        strValues += (n > 1 ? L", (" : L"(") + std::to_wstring(n) + L")";
    ASSERT_TRUE(m_pDb->Exec(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER) values " + strValues));
    CJobAbstraction v;
    v.SetHwndNotify(m_window.GetHwnd());
    ASSERT_EQ(v.SetRecords(0, 10, 1, 1), 1);
    ASSERT_EQ(WaitWorkDone(m_window), std::make_pair(0, 9));
    v.ResetRecords();
    ASSERT_TRUE(m_pDb->Exec(L"alter table AgentSS0_12JOBHISTORY rename to JOBS_AWAY"));
    ASSERT_EQ(v.SetRecords(27, 10, 1, 0), 1);
    EXPECT_EQ(WaitWorkDone(m_window), std::make_pair(1, 0));
    ASSERT_TRUE(m_pDb->Exec(L"alter table JOBS_AWAY rename to AgentSS0_12JOBHISTORY"));
    ASSERT_EQ(v.SetRecords(27, 10, 1, 0), 1);
    ASSERT_EQ(WaitWorkDone(m_window), std::make_pair(0, 9));
    std::vector<std::wstring> arrKeys;
    for (int i = 27; i < 37; ++i)
        if (CRecord* p = v.GetRecord(i))
            arrKeys.push_back(p->m_arrColumns[0].str());
    std::vector<std::wstring> arrExpected;
    for (int n = 23; n > 13; --n)
        arrExpected.push_back(std::to_wstring(n));
    EXPECT_EQ(arrKeys, arrExpected);
}

INSTANTIATE_TEST_SUITE_P(Engines, RegressionsTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

}  // namespace
