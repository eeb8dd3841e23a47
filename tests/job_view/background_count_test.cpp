// Focus: reloads that leave the count to a thread of its own (SetCountInBackground): the first
// page is right without the count, the exact total follows by notification and then serves the
// planner, pages asked while the count runs are answered meanwhile, a newer reload cancels the
// older count, and the default keeps counting before the page.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "job_view/page_fixture.h"

namespace histview::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The total-done callback's calls.
struct TotalLog {
    std::mutex mtx;
    std::condition_variable cv;
    int nCalls = 0;
    static void OnTotal(void* p) {
        auto* pLog = static_cast<TotalLog*>(p);
        std::lock_guard<std::mutex> lock(pLog->mtx);
        ++pLog->nCalls;
        pLog->cv.notify_all();
    }
    bool WaitFor(int nWanted, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, timeout, [&] { return nCalls >= nWanted; });
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(mtx);
        return nCalls;
    }
};

class BackgroundCountTest : public PageFixture {
  protected:
    CJobAbstraction& MakeCountingView() {
        CJobAbstraction& v = MakeView();
        v.SetCountInBackground(1);
        v.SetFuncTotalDone(&TotalLog::OnTotal, &m_log);
        return v;
    }
    // Numbers with a gap: the key range holds 129 numbers and 60 jobs, so a total taken from the
    // range would misplace the end of the list.
    static std::vector<long long> GappedJobs() {
        std::vector<long long> arr = Range(1, 30);
        for (long long n = 100; n <= 129; ++n)
            arr.push_back(n);
        return arr;
    }
    TotalLog m_log;
};

TEST_P(BackgroundCountTest, FirstPageComesWithoutTheCountAndTheExactTotalFollows) {
    InsertJobs(GappedJobs());
    CJobAbstraction& v = MakeCountingView();
    ASSERT_EQ(Fetch(0, 10, 1, 1), (Pair{0, 9}));
    EXPECT_EQ(KeysInView(), Down(129, 10));
    ASSERT_TRUE(m_log.WaitFor(1));
    int nTotal = 0;
    EXPECT_EQ(v.GetCountedTotal(nTotal), 1);
    EXPECT_EQ(nTotal, 60);
    // The end of the list is where the exact total puts it.
    ASSERT_EQ(Fetch(50, 10), (Pair{0, 9}));
    EXPECT_EQ(KeysInView(), Down(10, 10));
    // The lowest key came with the count.
    CString strMin, strMax;
    ASSERT_EQ(v.GetLastTotals(nTotal, strMin, strMax), 1);
    EXPECT_EQ(nTotal, 60);
    EXPECT_EQ(strMin, L"1");
    EXPECT_EQ(strMax, L"129");
    // A reload counts again, and a changed history shows in its total.
    InsertJobs({130, 131});
    ASSERT_EQ(Fetch(0, 10, 1, 1), (Pair{0, 9}));
    EXPECT_EQ(KeysInView(), Down(131, 10));
    ASSERT_TRUE(m_log.WaitFor(2));
    EXPECT_EQ(v.GetCountedTotal(nTotal), 1);
    EXPECT_EQ(nTotal, 62);
}

TEST_P(BackgroundCountTest, DefaultCountsBeforeThePageAndNotifiesNoTotal) {
    InsertJobs(GappedJobs());
    CJobAbstraction& v = MakeView();
    v.SetFuncTotalDone(&TotalLog::OnTotal, &m_log);
    ASSERT_EQ(Fetch(0, 10, 1, 1), (Pair{0, 9}));
    int nTotal = 0;
    EXPECT_EQ(v.GetCountedTotal(nTotal), 1);
    EXPECT_EQ(nTotal, 60);
    EXPECT_EQ(m_log.Calls(), 0);
}

TEST_P(BackgroundCountTest, EmptyHistoryCountsAsDesigned) {
    CJobAbstraction& v = MakeCountingView();
    EXPECT_EQ(Fetch(0, 10, 1, 1), (Pair{1, 0}));
    int nTotal = -5;
    EXPECT_EQ(v.GetCountedTotal(nTotal), 1);
    EXPECT_EQ(nTotal, 0);
    EXPECT_EQ(m_log.Calls(), 0);
}

// A count made slow on purpose: the history is a view whose every row passes a function that
// sleeps 2 ms, so the count of 1,500 rows takes seconds while a page reads a few dozen rows.
TEST_P(BackgroundCountTest, PagesAreServedWhileTheCountRunsAndANewReloadCancelsIt) {
    if (GetParam() != Engine::PostgreSQL)
        GTEST_SKIP() << "the slowed history is a PostgreSQL view";
    InsertJobs(Range(1, 1500));
    ASSERT_TRUE(m_pDb->ExecAll(
        {L"create function hv_pause() returns boolean language sql volatile as "
         L"'select pg_sleep(0.002) is not null'",
         L"alter table AgentSS0_12JOBHISTORY rename to hv_jobs",
         L"create view AgentSS0_12JOBHISTORY as select * from hv_jobs where hv_pause()"}));
    // The server process of the count running now (the driver may wrap it in a cursor).
    auto CountingPid = [&] {
        return m_pDb->QueryInt(
            L"select min(pid) from pg_stat_activity where state = 'active' and "
            L"query ilike '%select count(*) from AgentSS0_12JOBHISTORY%' and "
            L"pid <> pg_backend_pid()");
    };
    CJobAbstraction& v = MakeCountingView();
    auto t0 = Clock::now();
    ASSERT_EQ(Fetch(0, 10, 1, 1), (Pair{0, 9}));
    EXPECT_LT(Clock::now() - t0, 1500ms) << "the first page waited for the count";
    EXPECT_EQ(KeysInView(), Down(1500, 10));
    int nTotal = 0;
    EXPECT_EQ(v.GetCountedTotal(nTotal), 0);
    EXPECT_EQ(nTotal, -1);  // nothing counted yet
    // Pages while the count runs, on the view's own connection.
    for (int nTop : {10, 20, 30}) {
        t0 = Clock::now();
        ASSERT_EQ(Fetch(nTop, 10), (Pair{0, 9}));
        EXPECT_LT(Clock::now() - t0, 1500ms);
        EXPECT_EQ(KeysInView(), Down(1500 - nTop, 10));
    }
    EXPECT_EQ(m_log.Calls(), 0);
    // A new reload cancels the count still running (which would run for seconds more), and only
    // the new count's total arrives.
    const long long nOldPid = CountingPid();
    ASSERT_GT(nOldPid, 0);
    ASSERT_EQ(Fetch(0, 10, 1, 1), (Pair{0, 9}));
    const auto deadline = Clock::now() + 1s;
    auto OldRuns = [&] {
        return m_pDb->QueryInt(
                   L"select count(*) from pg_stat_activity where state = 'active' "
                   L"and pid = " +
                   std::to_wstring(nOldPid) +
                   L" and query ilike '%count(*) from AgentSS0_12JOBHISTORY%'") > 0;
    };
    while (OldRuns() && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(OldRuns());
    ASSERT_TRUE(m_log.WaitFor(1));
    EXPECT_EQ(v.GetCountedTotal(nTotal), 1);
    EXPECT_EQ(nTotal, 1500);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(m_log.Calls(), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, BackgroundCountTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace histview::test
