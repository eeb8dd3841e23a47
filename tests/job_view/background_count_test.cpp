// Focus: reloads that leave the count to a thread of its own (SetCountInBackground), in both
// histories through the same steps: the first page is right without the count, the exact total
// follows by notification and then serves the planner, pages asked while the count runs are
// answered meanwhile against the truth, a newer reload supersedes (and where the driver allows it
// cancels) the older count, and the default keeps counting before the page.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "job_view/page_fixture.h"
#include "support/wait.h"

namespace histview::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const DWORD kBase = LocalTime(2024, 3, 5, 12, 0, 0);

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

// One history as these tests fill and read it. Record n is job n, or request "r<n>" submitted in
// second n / 2 (two requests a second, ordered by their ids within it); both carry JOB_NUMBER n and
// JDName "app<n % 2>", so each list is the numbers n newest first.
struct History {
    const char* pszName;
    unsigned int nMode;
    const wchar_t* pszTable;
};
const History kHistories[] = {{"jobs", JOB_MODE, L"AgentSS0_12JOBHISTORY"},
                              {"requests", REQUEST_MODE, L"AgentSS0_12REQUESTHISTORY"}};

class BackgroundCountTest : public PageFixture {
  protected:
    // A new view (the old one gone first, with every count it ran) and a fresh log.
    CJobAbstraction& MakeCountingView(unsigned int nMode) {
        m_pView.reset();
        m_log.nCalls = 0;
        CJobAbstraction& v = MakeView(nMode);
        v.SetCountInBackground(1);
        v.SetFuncTotalDone(&TotalLog::OnTotal, &m_log);
        return v;
    }
    static std::wstring RequestId(long long n) {
        wchar_t sz[16];
        std::swprintf(sz, 16, L"r%05lld", n);
        return sz;
    }
    static std::wstring RequestTime(long long n) {
        return OdbcTime(kBase + static_cast<DWORD>(n / 2));
    }
    void Insert(const History& h, const std::vector<long long>& arrNumbers) {
        if (h.nMode == JOB_MODE)
            return InsertJobs(arrNumbers, 2);
        std::vector<std::wstring> arrRows;
        for (long long n : arrNumbers)
            arrRows.push_back(L"('" + RequestTime(n) + L"', '" + RequestId(n) + L"', 'app" +
                              std::to_wstring(n % 2) + L"', " + std::to_wstring(n) + L")");
        ASSERT_TRUE(
            m_pDb->InsertRows(L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, "
                              L"REQUEST_ID, JDName, JOB_NUMBER) values",
                              arrRows));
    }
    // The numbers of the records in view, first record first.
    std::vector<long long> NumbersInView(const History& h) {
        if (h.nMode == JOB_MODE)
            return KeysInView();
        std::vector<long long> arr;
        for (const std::wstring& strId : IdsInView())
            arr.push_back(std::stoll(strId.substr(1)));
        return arr;
    }
    // GetLastTotals' text of record n's key.
    static std::wstring KeyText(const History& h, long long n) {
        return h.nMode == JOB_MODE ? std::to_wstring(n) : RequestTime(n);
    }
    // Numbers with a gap: the job key range holds 129 numbers and 60 jobs, so a total taken from
    // the range would misplace the end of the list.
    static std::vector<long long> GappedNumbers() {
        std::vector<long long> arr = Range(1, 30);
        for (long long n = 100; n <= 129; ++n)
            arr.push_back(n);
        return arr;
    }
    // Makes the history's count slow and its pages near either end of the list fast: the table
    // becomes a view in which each record numbered 251 to 750 costs about 3 ms to pass (a sleep on
    // the servers, a long index range to step over on SQLite). Pages near the top (positions up to
    // 249) and at the end (from 750) read only fast records; the count reads them all (1.5 s and
    // more).
    void SlowDownTheMiddle(const History& h) {
        const std::wstring strTable = h.pszTable;
        const std::wstring strBase = L"hv_base_" + std::to_wstring(h.nMode);
        std::vector<std::wstring> arrSql;
        switch (GetParam()) {
            case Engine::PostgreSQL:
                arrSql.push_back(
                    L"create or replace function hv_pause(n integer) returns boolean language sql "
                    L"volatile as 'select case when n between 251 and 750 then "
                    L"pg_sleep(0.003) is not null else true end'");
                break;
            case Engine::MariaDB:
                arrSql.push_back(
                    L"create or replace function hv_pause(n int) returns int not deterministic "
                    L"no sql return case when n between 251 and 750 then sleep(0.003) = 0 else "
                    L"1 end");
                break;
            case Engine::SQLite:
                // A range of 100,000 keys stepped over per slowed record: no memory to allocate,
                // which the sanitizers' allocators would make far slower than the rest.
                arrSql.push_back(L"create table if not exists hv_pad (n integer primary key)");
                arrSql.push_back(
                    L"insert into hv_pad select x from (with recursive c(x) as (select 1 union "
                    L"all select x + 1 from c where x < 100000) select x from c) where not exists "
                    L"(select 1 from hv_pad)");
                break;
        }
        const std::wstring strPass =
            GetParam() == Engine::SQLite
                ? L"(select count(*) from hv_pad where n < case when JOB_NUMBER between 251 and "
                  L"750 then 100000 else 0 end) >= 0"
                : L"hv_pause(JOB_NUMBER)";
        arrSql.push_back(L"alter table " + strTable + L" rename to " + strBase);
        arrSql.push_back(L"create view " + strTable + L" as select * from " + strBase + L" where " +
                         strPass);
        ASSERT_TRUE(m_pDb->ExecAll(arrSql));
    }
    TotalLog m_log;
    // A work-done callback: records 101 to 104 into m_pWriting, once.
    static void WriteOnce(void* p) {
        auto* pThis = static_cast<BackgroundCountTest*>(p);
        if (pThis->m_pWriting != nullptr)
            pThis->Insert(*pThis->m_pWriting, Range(101, 104));
        pThis->m_pWriting = nullptr;
    }
    // The history the work-done callback writes to once (null: none).
    const History* m_pWriting = nullptr;
    ScopedTimeZone m_tz{"UTC0"};
};

TEST_P(BackgroundCountTest, FirstPageComesWithoutTheCountAndTheExactTotalFollows) {
    for (const History& h : kHistories)
        Insert(h, GappedNumbers());
    for (const History& h : kHistories) {
        SCOPED_TRACE(h.pszName);
        CJobAbstraction& v = MakeCountingView(h.nMode);
        ASSERT_EQ(Fetch(0, 10, 1, 1), (Pair{0, 9}));
        EXPECT_EQ(NumbersInView(h), Down(129, 10));
        // One statement: it found the highest key itself.
        EXPECT_EQ(CJobAbstractionProbe::ReadStatements(v), 1);
        ASSERT_TRUE(m_log.WaitFor(1));
        int nTotal = 0;
        EXPECT_EQ(v.GetCountedTotal(nTotal), 1);
        EXPECT_EQ(nTotal, 60);
        // The end of the list is where the exact total puts it.
        ASSERT_EQ(Fetch(50, 10), (Pair{0, 9}));
        EXPECT_EQ(NumbersInView(h), Down(10, 10));
        // The lowest key came with the count.
        CString strMin, strMax;
        ASSERT_EQ(v.GetLastTotals(nTotal, strMin, strMax), 1);
        EXPECT_EQ(nTotal, 60);
        EXPECT_EQ(strMin.str(), KeyText(h, 1));
        EXPECT_EQ(strMax.str(), KeyText(h, 129));
        // A reload counts again, and a changed history shows in its total.
        Insert(h, {130, 131});
        ASSERT_EQ(Fetch(0, 10, 1, 1), (Pair{0, 9}));
        EXPECT_EQ(NumbersInView(h), Down(131, 10));
        ASSERT_TRUE(m_log.WaitFor(2));
        EXPECT_EQ(v.GetCountedTotal(nTotal), 1);
        EXPECT_EQ(nTotal, 62);
    }
}

// The highest record far above the rest: the first window, anchored on it, holds it alone, and
// the page goes on below it; the highest key is known from the page before the count arrives.
TEST_P(BackgroundCountTest, FirstPageGoesOnBelowALoneHighestRecord) {
    std::vector<long long> arrNumbers = Range(1, 30);
    arrNumbers.push_back(1000);
    for (const History& h : kHistories)
        Insert(h, arrNumbers);
    for (const History& h : kHistories) {
        SCOPED_TRACE(h.pszName);
        CJobAbstraction& v = MakeCountingView(h.nMode);
        ASSERT_EQ(Fetch(0, 10, 1, 1), (Pair{0, 9}));
        std::vector<long long> arrWanted = {1000};
        for (long long n : Down(30, 9))
            arrWanted.push_back(n);
        EXPECT_EQ(NumbersInView(h), arrWanted);
        ASSERT_TRUE(m_log.WaitFor(1));
        int nTotal = 0;
        CString strMin, strMax;
        ASSERT_EQ(v.GetLastTotals(nTotal, strMin, strMax), 1);
        EXPECT_EQ(nTotal, 31);
        EXPECT_EQ(strMin.str(), KeyText(h, 1));
        EXPECT_EQ(strMax.str(), KeyText(h, 1000));
        ASSERT_EQ(Fetch(10, 10), (Pair{0, 9}));
        EXPECT_EQ(NumbersInView(h), Down(21, 10));
    }
}

// Under a filter the first statement anchors on the highest record that passes it.
TEST_P(BackgroundCountTest, FirstPageUnderAFilterStartsAtTheHighestRecordPassingIt) {
    std::vector<long long> arrNumbers = Range(1, 40);
    arrNumbers.push_back(1000);
    arrNumbers.push_back(1001);
    for (const History& h : kHistories)
        Insert(h, arrNumbers);
    for (const History& h : kHistories) {
        SCOPED_TRACE(h.pszName);
        CJobAbstraction& v = MakeCountingView(h.nMode);
        if (h.nMode == JOB_MODE) {
            v.GetJobFilter()->SetAppFilter(FILTER_ONLY);
            v.GetJobFilter()->GetOnlyAppList()->append(L"app0");
        } else {
            v.GetReqFilter()->SetAppFilter(FILTER_ONLY);
            v.GetReqFilter()->GetOnlyAppList()->append(L"app0");
        }
        ASSERT_EQ(Fetch(0, 10, 1, 1), (Pair{0, 9}));
        std::vector<long long> arrWanted = {1000};
        for (long long n = 40; n > 22; n -= 2)
            arrWanted.push_back(n);
        EXPECT_EQ(NumbersInView(h), arrWanted);
        ASSERT_TRUE(m_log.WaitFor(1));
        int nTotal = 0;
        EXPECT_EQ(v.GetCountedTotal(nTotal), 1);
        EXPECT_EQ(nTotal, 21);
        ASSERT_EQ(Fetch(11, 10), (Pair{0, 9}));
        EXPECT_EQ(NumbersInView(h), (std::vector<long long>{20, 18, 16, 14, 12, 10, 8, 6, 4, 2}));
    }
}

TEST_P(BackgroundCountTest, DefaultCountsBeforeThePageAndNotifiesNoTotal) {
    for (const History& h : kHistories)
        Insert(h, GappedNumbers());
    for (const History& h : kHistories) {
        SCOPED_TRACE(h.pszName);
        CJobAbstraction& v = MakeView(h.nMode);
        v.SetFuncTotalDone(&TotalLog::OnTotal, &m_log);
        ASSERT_EQ(Fetch(0, 10, 1, 1), (Pair{0, 9}));
        EXPECT_EQ(NumbersInView(h), Down(129, 10));
        int nTotal = 0;
        EXPECT_EQ(v.GetCountedTotal(nTotal), 1);
        EXPECT_EQ(nTotal, 60);
        CString strMin, strMax;
        ASSERT_EQ(v.GetLastTotals(nTotal, strMin, strMax), 1);
        EXPECT_EQ(strMin.str(), KeyText(h, 1));
        EXPECT_EQ(m_log.Calls(), 0);
    }
}

TEST_P(BackgroundCountTest, EmptyHistoryCountsAsDesigned) {
    for (const History& h : kHistories) {
        SCOPED_TRACE(h.pszName);
        CJobAbstraction& v = MakeCountingView(h.nMode);
        EXPECT_EQ(Fetch(0, 10, 1, 1), (Pair{1, 0}));
        int nTotal = -5;
        EXPECT_EQ(v.GetCountedTotal(nTotal), 1);
        EXPECT_EQ(nTotal, 0);
        EXPECT_EQ(m_log.Calls(), 0);
    }
}

// While the count runs, pages near the top and (job numbers bounding the list from 0) at the end
// are read from what the reader knows; after it, the end is where the exact total puts it. A newer
// reload leaves the old count unreported, and where the driver can cancel safely it ends at once.
TEST_P(BackgroundCountTest, PagesDuringTheCountMatchTheListAndANewReloadSupersedesIt) {
    for (const History& h : kHistories) {
        Insert(h, Range(1, 1000));
        SlowDownTheMiddle(h);
    }
    for (const History& h : kHistories) {
        SCOPED_TRACE(h.pszName);
        CJobAbstraction& v = MakeCountingView(h.nMode);
        auto t0 = Clock::now();
        ASSERT_EQ(Fetch(0, 10, 1, 1), (Pair{0, 9}));
        EXPECT_LT(Clock::now() - t0, 1000ms) << "the first page waited for the count";
        EXPECT_EQ(NumbersInView(h), Down(1000, 10));
        int nTotal = 0;
        EXPECT_EQ(v.GetCountedTotal(nTotal), 0);
        EXPECT_EQ(nTotal, -1);  // nothing counted yet
        // Down, inside, above and overlapping the page in view, and from the top without a
        // refresh.
        for (int nTop : {10, 20, 40, 45, 30, 25, 0}) {
            t0 = Clock::now();
            ASSERT_EQ(Fetch(nTop, 10, 0, 0).has_value(), true) << nTop;
            EXPECT_LT(Clock::now() - t0, 1000ms) << nTop;
            EXPECT_EQ(NumbersInView(h), Down(1000 - nTop, 10)) << nTop;
        }
        if (h.nMode == JOB_MODE) {
            // The bound of the key range (the highest number plus one) puts the end at 991; the
            // page read there is the list's last.
            ASSERT_EQ(Fetch(991, 10), (Pair{0, 9}));
            EXPECT_EQ(NumbersInView(h), Down(10, 10));
        }
        EXPECT_EQ(m_log.Calls(), 0);
        EXPECT_EQ(v.GetCountedTotal(nTotal), 0) << "the count ended too soon to test the pages";

        // A newer reload: only its count is reported.
        long long nOldPid = -1;
        if (GetParam() == Engine::PostgreSQL) {
            // The count's connection may still be on its way.
            histview::test::WaitUntil([&] {
                nOldPid = m_pDb->QueryInt(
                    L"select min(pid) from pg_stat_activity where datname = current_database() and "
                    L"state = 'active' and query "
                    L"ilike '%select count(*) from " +
                    std::wstring(h.pszTable) + L"%' and pid <> pg_backend_pid()");
                return nOldPid > 0;
            });
            ASSERT_GT(nOldPid, 0);
        }
        ASSERT_EQ(Fetch(0, 10, 1, 1), (Pair{0, 9}));
        EXPECT_EQ(NumbersInView(h), Down(1000, 10));
        if (nOldPid > 0) {
            // psqlODBC cancels safely: the old count, which would run for a second more, ends.
            auto OldRuns = [&] {
                return m_pDb->QueryInt(
                           L"select count(*) from pg_stat_activity where datname = "
                           L"current_database() and state = "
                           L"'active' and pid = " +
                           std::to_wstring(nOldPid) + L" and query ilike '%count(*) from " +
                           std::wstring(h.pszTable) + L"%'") > 0;
            };
            const auto deadline = Clock::now() + 1s;
            while (OldRuns() && Clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            EXPECT_FALSE(OldRuns());
        }
        ASSERT_TRUE(m_log.WaitFor(1));
        EXPECT_EQ(v.GetCountedTotal(nTotal), 1);
        EXPECT_EQ(nTotal, 1000);
        // The end of the list from the lowest key the count read.
        ASSERT_EQ(Fetch(990, 10), (Pair{0, 9}));
        EXPECT_EQ(NumbersInView(h), Down(10, 10));
        // An old count still running (where it cannot be cancelled) ends unreported: the view
        // waits for it when it goes.
        m_pView.reset();
        EXPECT_EQ(m_log.Calls(), 1);
    }
}

// A count that fails is reported as such: the callback and WM_TOTAL_DONE with
// TOTAL_COUNT_FAILED, GetCountedTotal -1 with the last exact total, and the count's own error.
// Pages go on meanwhile, and the next reload counts again. The history is a view whose record 1
// raises an error while a flag table holds a row: the count reads it, the pages near the top never
// do.
TEST_P(BackgroundCountTest, AFailedCountIsReportedAndTheNextReloadCountsAgain) {
    std::vector<std::wstring> arrSql = {L"create table hv_fail (n integer)"};
    switch (GetParam()) {
        case Engine::PostgreSQL:
            arrSql.push_back(
                L"create function hv_check(n integer) returns boolean language plpgsql volatile "
                L"as $$ begin if n = 1 and exists (select 1 from hv_fail) then raise exception "
                L"'count refused'; end if; return true; end $$");
            break;
        case Engine::MariaDB:
            arrSql.push_back(
                L"create function hv_check(n int) returns int not deterministic reads sql data "
                L"begin if n = 1 and exists (select 1 from hv_fail) then signal sqlstate '45000' "
                L"set message_text = 'count refused'; end if; return 1; end");
            break;
        case Engine::SQLite:
            GTEST_SKIP() << "SQLite has no functions defined in SQL to fail a statement with";
    }
    for (const History& h : kHistories) {
        Insert(h, Range(1, 300));
        const std::wstring strBase = L"hv_base_" + std::to_wstring(h.nMode);
        arrSql.push_back(L"alter table " + std::wstring(h.pszTable) + L" rename to " + strBase);
        arrSql.push_back(L"create view " + std::wstring(h.pszTable) + L" as select * from " +
                         strBase + L" where hv_check(JOB_NUMBER)");
    }
    ASSERT_TRUE(m_pDb->ExecAll(arrSql));
    for (const History& h : kHistories) {
        SCOPED_TRACE(h.pszName);
        ASSERT_TRUE(m_pDb->Exec(L"delete from hv_fail"));
        CJobAbstraction& v = MakeCountingView(h.nMode);
        ASSERT_EQ(Fetch(0, 10, 1, 1), (Pair{0, 9}));
        ASSERT_TRUE(m_log.WaitFor(1));
        int nTotal = 0;
        ASSERT_EQ(v.GetCountedTotal(nTotal), 1);
        EXPECT_EQ(nTotal, 300);

        const unsigned long long nErrors = v.GetErrorCount();
        ASSERT_TRUE(m_pDb->Exec(L"insert into hv_fail values (1)"));
        ASSERT_EQ(Fetch(0, 10, 1, 1), (Pair{0, 9}));
        EXPECT_EQ(NumbersInView(h), Down(300, 10));
        ASSERT_TRUE(m_log.WaitFor(2));
        EXPECT_EQ(v.GetCountedTotal(nTotal), -1);
        EXPECT_EQ(nTotal, 300);  // the last exact total
        CString strState, strMessage;
        v.GetCountError(strState, strMessage);
        EXPECT_NE(strMessage.str().find(L"count refused"), std::wstring::npos) << strMessage.str();
        // The count's failure is its own: the caller's last error and count stay as they were.
        EXPECT_EQ(v.GetErrorCount(), nErrors);
        v.GetLastError(strState, strMessage);
        EXPECT_EQ(strMessage.str().find(L"count refused"), std::wstring::npos) << strMessage.str();
        MSG msg;
        bool bFailedPosted = false;
        while (m_window.PeekMessage(msg))
            bFailedPosted |= msg.message == WM_TOTAL_DONE && msg.wParam == TOTAL_COUNT_FAILED;
        EXPECT_TRUE(bFailedPosted);
        // Pages go on with the bound; the caller may count on its own connection.
        ASSERT_EQ(Fetch(10, 10), (Pair{0, 9}));
        EXPECT_EQ(NumbersInView(h), Down(290, 10));
        ASSERT_TRUE(m_pDb->Exec(L"delete from hv_fail"));
        EXPECT_EQ(v.GetTotalRecords(1, 0), 300);
        // The next reload counts again, and the failure is forgotten.
        ASSERT_EQ(Fetch(0, 10, 1, 1), (Pair{0, 9}));
        ASSERT_TRUE(m_log.WaitFor(3));
        EXPECT_EQ(v.GetCountedTotal(nTotal), 1);
        EXPECT_EQ(nTotal, 300);
        v.GetCountError(strState, strMessage);
        EXPECT_TRUE(strState.IsEmpty() && strMessage.IsEmpty());
    }
}

// A writer inserting while a count runs: every record is counted once, by the count or by
// FollowNewRecords, whichever of the two comes first to the total. Records 101 to 104 arrive after
// the reload's page has read its highest record (100) and before its count starts: the count
// leaves them to FollowNewRecords. Requests share their seconds in pairs, so record 101 joins the
// reload's newest second. Then, with the count arrived but not yet taken, records arrive and
// FollowNewRecords finds them: the count's total does not drop them.
TEST_P(BackgroundCountTest, RecordsArrivingDuringTheCountAreCountedOnce) {
    for (const History& h : kHistories) {
        SCOPED_TRACE(h.pszName);
        Insert(h, Range(1, 100));
        CJobAbstraction& v = MakeCountingView(h.nMode);
        const History* pWriting = &h;
        // Once, on the worker, after the page and before the count it prepared.
        v.SetFuncWorkDone(&BackgroundCountTest::WriteOnce, this);
        m_pWriting = pWriting;
        const std::wstring strCount = L"select count(*) from " + std::wstring(h.pszTable);
        auto Total = [&] {
            int nTotal = -1;
            CString strMin, strMax;
            EXPECT_EQ(v.GetLastTotals(nTotal, strMin, strMax), 1);
            return nTotal;
        };
        int nNewer = -1;

        ASSERT_EQ(Fetch(0, 10, 1, 1), (Pair{0, 9}));
        EXPECT_EQ(NumbersInView(h), Down(100, 10));
        ASSERT_EQ(m_pWriting, nullptr);
        ASSERT_TRUE(m_log.WaitFor(1));
        // The count up to the reload's highest record; the rest is FollowNewRecords' to find.
        EXPECT_EQ(Total(), 100 + (h.nMode == REQUEST_MODE ? 1 : 0));
        ASSERT_EQ(v.FollowNewRecords(nNewer), 1);
        EXPECT_EQ(Total(), m_pDb->QueryInt(strCount));
        ASSERT_EQ(Fetch(0, 10, 1, 0), (Pair{0, 9}));
        EXPECT_EQ(NumbersInView(h), Down(104, 10));

        // Found while the arrived count waits to be taken.
        ASSERT_EQ(Fetch(0, 10, 1, 1), (Pair{0, 9}));
        ASSERT_TRUE(m_log.WaitFor(2));
        Insert(h, Range(105, 107));
        ASSERT_EQ(v.FollowNewRecords(nNewer), 1);
        EXPECT_GT(nNewer, 0);
        int nCounted = -1;
        EXPECT_EQ(v.GetCountedTotal(nCounted), 1);
        EXPECT_EQ(nCounted, 107);
        EXPECT_EQ(Total(), 107);
        EXPECT_EQ(Total(), m_pDb->QueryInt(strCount));
        // And a follow-up after the total was taken goes on from it.
        Insert(h, Range(108, 109));
        ASSERT_EQ(v.FollowNewRecords(nNewer), 1);
        EXPECT_EQ(Total(), 109);
        v.SetFuncWorkDone(nullptr, nullptr);
        m_pView.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, BackgroundCountTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace histview::test
