// Focus: the total shown while the exact count runs (GetTotalEstimate): exact on a history smaller
// than its bound, marked as an estimate or a lower bound on a larger one, never read past the
// newest records however selective the filter; and the count's own statement, which on
// PostgreSQL runs outside the driver's declared cursor so that the engine may plan it in parallel.
#include "job_view/page_fixture.h"
#include "support/wait.h"

namespace histview::test {
namespace {

class TotalEstimateTest : public PageFixture {
  protected:
    void Analyze() {
        if (GetParam() == Engine::PostgreSQL) {
            ASSERT_TRUE(m_pDb->ExecAll({L"analyze AgentSS0_12JOBHISTORY"}));
        } else if (GetParam() == Engine::MariaDB) {
            ASSERT_TRUE(m_pDb->ExecAll({L"analyze table AgentSS0_12JOBHISTORY"}));
        }
    }
    // The estimate under the filter that filter() sets on the view's job filter.
    template <class Filter>
    std::pair<int, int> Estimate(CJobAbstraction& v, Filter filter) {
        *v.GetJobFilter() = JobFilter();
        filter(*v.GetJobFilter());
        int nTotal = -1, nKind = 0;
        EXPECT_EQ(v.GetTotalEstimate(nTotal, nKind), 1);
        return {nTotal, nKind};
    }
};

TEST_P(TotalEstimateTest, ExactBelowTheBoundMarkedAboveIt) {
    // Gapped numbers below the bound: every record read, the answer exact with or without a filter.
    std::vector<long long> arrSmall = Range(1, 30);
    for (long long n = 100; n <= 129; ++n)
        arrSmall.push_back(n);
    InsertJobs(arrSmall, 2);
    CJobAbstraction& v = MakeView(JOB_MODE);
    auto NoFilter = [](JobFilter&) {};
    auto App0 = [](JobFilter& f) {
        f.SetAppFilter(FILTER_ONLY);
        f.GetOnlyAppList()->append(L"app0");
    };
    EXPECT_EQ(Estimate(v, NoFilter), (std::pair<int, int>{60, TOTAL_EXACT}));
    EXPECT_EQ(Estimate(v, App0), (std::pair<int, int>{30, TOTAL_EXACT}));

    // Above the bound: what the newest records show, marked as at least that many; with no filter
    // the engine's statistics where it keeps them.
    const int nJobs = TOTAL_ESTIMATE_BOUND + 2000;
    ASSERT_TRUE(m_pDb->ExecAll({L"delete from AgentSS0_12JOBHISTORY"}));
    InsertJobs(Range(1, nJobs), 2);
    Analyze();
    const auto [nAll, nAllKind] = Estimate(v, NoFilter);
    if (GetParam() == Engine::SQLite) {
        EXPECT_EQ(nAllKind, TOTAL_AT_LEAST);
        EXPECT_EQ(nAll, TOTAL_ESTIMATE_BOUND);
    } else if (GetParam() == Engine::PostgreSQL) {
        // A table analysed whole: its statistics are the number of rows.
        EXPECT_EQ(nAllKind, TOTAL_ESTIMATED);
        EXPECT_EQ(nAll, nJobs);
    } else {
        // InnoDB samples pages: a figure near the truth, or the bound when it falls below it.
        EXPECT_NE(nAllKind, TOTAL_EXACT);
        EXPECT_GE(nAll, TOTAL_ESTIMATE_BOUND);
        EXPECT_LT(nAll, 2 * nJobs);
    }
    // A filter: only a lower bound, from the newest records alone.
    EXPECT_EQ(Estimate(v, App0), (std::pair<int, int>{TOTAL_ESTIMATE_BOUND / 2, TOTAL_AT_LEAST}));
    // A filter that passes no record among the newest: at least none, not a scan for the rest.
    auto Oldest = [](JobFilter& f) {
        f.SetJobIdBeforeFilter(FILTER_ONLY);
        f.SetJobIdBeforeValue(100);
    };
    EXPECT_EQ(Estimate(v, Oldest), (std::pair<int, int>{0, TOTAL_AT_LEAST}));
    // The exact count still answers the truth.
    *v.GetJobFilter() = JobFilter();
    int nCounted = 0;
    ASSERT_EQ(v.GetTotalRecords(1, 1, nCounted), 1);
    EXPECT_EQ(nCounted, nJobs);
}

// psqlODBC wraps a statement it takes for a SELECT in "declare ... cursor", whose plan PostgreSQL
// never runs in parallel: the count, seen running on the server, must not be one.
TEST_P(TotalEstimateTest, TheCountRunsOutsideADeclaredCursor) {
    if (GetParam() != Engine::PostgreSQL)
        GTEST_SKIP() << "declared cursors are psqlODBC's";
    InsertJobs(Range(1, 400));
    ASSERT_TRUE(m_pDb->ExecAll(
        {L"create function hv_pause() returns boolean language sql volatile as "
         L"'select pg_sleep(0.005) is not null'",
         L"alter table AgentSS0_12JOBHISTORY rename to hv_jobs",
         L"create view AgentSS0_12JOBHISTORY as select * from hv_jobs where hv_pause()"}));
    CJobAbstraction& v = MakeView(JOB_MODE);
    v.SetCountInBackground(1);
    ASSERT_TRUE(Fetch(0, 5, 1, 1).has_value());
    const std::wstring strRunning =
        L"select count(*) from pg_stat_activity where pid <> pg_backend_pid() and state = "
        L"'active' and query like '%count(*) from AgentSS0_12JOBHISTORY%'";
    ASSERT_TRUE(WaitUntil([&] { return m_pDb->QueryInt(strRunning) > 0; }));
    EXPECT_EQ(m_pDb->QueryInt(strRunning + L" and lower(query) like '%declare%'"), 0);
    int nTotal = 0;
    ASSERT_TRUE(WaitUntil([&] { return v.GetCountedTotal(nTotal) != 0; }));
    EXPECT_EQ(nTotal, 400);
}

INSTANTIATE_TEST_SUITE_P(Engines, TotalEstimateTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace histview::test
