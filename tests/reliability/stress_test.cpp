// Focus: the thread protocol under load: many random calls from the viewer's thread while fetches
// run, on both engines. Every accepted page request is answered by exactly one notification (a
// posted WM_WORK_DONE and one callback), same-page answers come at once on the caller's thread, no
// refused request is answered, and every page read after its notification is in key order. Run
// under ThreadSanitizer by ./run test-tsan.
//
// HISTVIEW_STRESS_CALLS sets the number of calls per engine (default 10000) and
// HISTVIEW_STRESS_SEED the random seed (default: a fresh one, printed).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reliability/reliability_support.h"
#include "support/test_db.h"

namespace {

using namespace std::chrono_literals;
using histview::reliability::NotifyCounter;
using histview::reliability::WaitUntil;
using histview::test::Engine;
using histview::test::LocalTime;
using histview::test::OdbcTime;
using histview::test::ScopedTimeZone;
using histview::test::TestDatabase;

constexpr int kJobs = 400;
constexpr int kRequests = 400;

long long EnvNumber(const char* pszName, long long nDefault) {
    const char* psz = std::getenv(pszName);
    if (!psz || !*psz)
        return nDefault;
    return std::strtoll(psz, nullptr, 10);
}

class StressTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
        std::vector<std::wstring> arrJobs, arrReports, arrRequests;
        const DWORD nBase = LocalTime(2024, 6, 1, 8, 0, 0);
        for (int n = 1; n <= kJobs; ++n) {
            // Gaps in the job numbers, so that the key windows have to search.
            const int nJob = n * 3 + (n % 7 == 0 ? 1000 : 0);
            arrJobs.push_back(L"(" + std::to_wstring(nJob) + L", 'app" + std::to_wstring(n % 5) +
                              L"', 'L" + std::to_wstring(n % 4) + L"', " + std::to_wstring(n % 9) +
                              L", '" + (n % 3 == 0 ? L"0" : L"E1") + L"', '" +
                              OdbcTime(nBase + n * 60u) + L"')");
            if (n % 2 == 0)
                arrReports.push_back(L"(" + std::to_wstring(nJob) + L", 'f', 'v')");
        }
        for (int n = 1; n <= kRequests; ++n)
            // Runs of requests that share a submit time.
            arrRequests.push_back(L"('" + OdbcTime(nBase + (n / 4) * 60u) + L"', 'R" +
                                  std::to_wstring(n) + L"', 'app" + std::to_wstring(n % 5) +
                                  L"', 'L" + std::to_wstring(n % 4) + L"')");
        ASSERT_TRUE(m_pDb->InsertRows(
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, RequestLabel, "
            L"Transaction_Number, LastError, StartTime) values",
            arrJobs));
        ASSERT_TRUE(
            m_pDb->InsertRows(L"insert into AgentSS0_12APP_REPORT_FIELD values", arrReports));
        ASSERT_TRUE(
            m_pDb->InsertRows(L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, "
                              L"JDName, Request_Label) values",
                              arrRequests));
    }

    // Counts the WM_WORK_DONE messages waiting in the window's queue.
    void DrainMessages() {
        MSG msg;
        while (m_window.PeekMessage(msg))
            if (msg.message == WM_WORK_DONE)
                ++m_nMessages;
    }

    ScopedTimeZone m_tz{"UTC0"};
    std::unique_ptr<TestDatabase> m_pDb;
    MessageWindow m_window;
    long long m_nMessages = 0;
};

// A page read after its notification: keys strictly descending in job mode; submit times never
// rising in request mode.
::testing::AssertionResult PageInOrder(CJobAbstraction& v, unsigned int nFetchMode) {
    long long nPrevJob = -1;
    std::wstring strPrevTime;
    bool bFirst = true;
    for (CRecord* p = v.GetNextRecord(1); p; p = v.GetNextRecord(0)) {
        if (nFetchMode == JOB_MODE) {
            if (p->m_arrColumns.IsEmpty())
                return ::testing::AssertionFailure() << "a job record without columns";
            long long nJob = 0;
            try {
                nJob = std::stoll(p->m_arrColumns[0].str());
            } catch (...) {
                return ::testing::AssertionFailure()
                       << "a job record whose first column is not a number: '"
                       << histview::reliability::Narrow(p->m_arrColumns[0].str()) << "' of "
                       << p->m_arrColumns.GetSize() << " columns";
            }
            if (!bFirst && nJob >= nPrevJob)
                return ::testing::AssertionFailure() << "job " << nJob << " after " << nPrevJob;
            nPrevJob = nJob;
        } else {
            const std::wstring strTime = p->m_strOdbcTime.str();
            if (!bFirst && strTime > strPrevTime)
                return ::testing::AssertionFailure() << "a later submit time after an earlier one";
            if (p->m_strKey.IsEmpty())
                return ::testing::AssertionFailure() << "a request record without its id";
            strPrevTime = strTime;
        }
        bFirst = false;
    }
    return ::testing::AssertionSuccess();
}

TEST_P(StressTest, RandomCallsWhileFetchesRunKeepTheProtocol) {
    const long long nCalls = EnvNumber("HISTVIEW_STRESS_CALLS", 10000);
    const unsigned nSeed =
        static_cast<unsigned>(EnvNumber("HISTVIEW_STRESS_SEED", std::random_device{}()));
    RecordProperty("seed", std::to_string(nSeed));
    SCOPED_TRACE("HISTVIEW_STRESS_SEED=" + std::to_string(nSeed));
    std::mt19937 rng(nSeed);
    auto pick = [&](int nLow, int nHigh) {
        return std::uniform_int_distribution<int>(nLow, nHigh)(rng);
    };

    NotifyCounter counter;
    auto pView = std::make_unique<CJobAbstraction>();
    CJobAbstraction& v = *pView;
    v.SetHwndNotify(m_window.GetHwnd());
    v.SetFuncWorkDone(&NotifyCounter::Callback, &counter);

    const wchar_t* const arrNames[] = {L"app1", L"app3",         L"it's", L"L1",
                                       L"L2",   L"x' or '1'='1", L""};
    const wchar_t* const arrColumns[] = {nullptr, L"", L"JOB_NUMBER, JDName, StartTime", L"*"};
    long long nAccepted = 0, nSamePage = 0, nRefused = 0, nBadArgs = 0, nPagesChecked = 0;
    long long nWorkerExpected = 0;
    unsigned int nFetchMode = JOB_MODE;  // the mode of the last accepted fetch
    bool bColumnsPlain = true;           // the last accepted fetch read the default column list
    bool bPlainNow = true;
    const wchar_t* pszColumns = nullptr;
    int nLastTop = 0, nLastCount = 20;
    CStringArray arrDetails;
    CString strText;

    for (long long i = 0; i < nCalls; ++i) {
        const int nOp = pick(0, 99);
        if (nOp < 30) {
            // A page request, now and then with bad arguments.
            // A quarter repeat the last accepted request, which may find its page loaded.
            const bool bRepeat = pick(0, 3) == 0;
            const int nTop = bRepeat           ? nLastTop
                             : pick(0, 9) == 0 ? -pick(1, 5)
                                               : pick(0, kJobs + 20);
            const int nCount = bRepeat ? nLastCount : pick(0, 19) == 0 ? pick(-2, 0) : pick(1, 60);
            const int nCallerBefore = counter.nOnCaller.load();
            const int nResult = v.SetRecords(nTop, nCount, !bRepeat && pick(0, 3) == 0, pick(0, 1));
            const bool bSame = counter.nOnCaller.load() != nCallerBefore;
            if (nTop < 0 || nCount <= 0) {
                ++nBadArgs;
                ASSERT_EQ(nResult, 0) << "bad arguments accepted";
                ASSERT_FALSE(bSame) << "a refused request was answered";
            } else if (nResult == 0) {
                ++nRefused;
                ASSERT_FALSE(bSame);
            } else if (bSame) {
                ++nAccepted;
                ++nSamePage;
            } else {
                ++nAccepted;
                ++nWorkerExpected;
                nLastTop = nTop;
                nLastCount = nCount;
                nFetchMode = v.GetMode();
                bColumnsPlain = bPlainNow;
            }
        } else if (nOp < 36) {
            v.SetMode(pick(0, 1) ? JOB_MODE : REQUEST_MODE);
        } else if (nOp < 48) {
            // Filter edits on the view's own filters, in place.
            JobFilter* pJob = v.GetJobFilter();
            ReqFilter* pReq = v.GetReqFilter();
            const FilterState e = static_cast<FilterState>(pick(0, 2));
            switch (pick(0, 7)) {
                case 0:
                    pJob->SetAppFilter(e);
                    break;
                case 1:
                    pJob->GetOnlyAppList()->append(arrNames[pick(0, 6)]);
                    break;
                case 2:
                    pJob->SetJobIdAfterFilter(e);
                    pJob->SetJobIdAfterValue(static_cast<unsigned>(pick(0, 2000)));
                    break;
                case 3:
                    pJob->SetLastErrorFilter(e);
                    pJob->SetLastErrorValue(pick(0, 1));
                    break;
                case 4:
                    pReq->SetReqFilter(e);
                    pReq->GetHideReqList()->append(arrNames[pick(0, 6)]);
                    break;
                case 5:
                    pReq->SetSubmitAfterFilter(e);
                    pReq->SetSubmitAfterValue(LocalTime(2024, 6, 1, 8, pick(0, 59), 0));
                    break;
                case 6:
                    pJob->ClearFilters();
                    break;
                default:
                    pReq->ClearFilters();
                    break;
            }
        } else if (nOp < 52) {
            const int nCol = pick(0, 3);
            pszColumns = arrColumns[nCol];
            v.SetColFilter(pszColumns);
            bPlainNow = nCol < 2;
        } else if (nOp < 64) {
            // The selection: the worker never touches it.
            switch (pick(0, 5)) {
                case 0:
                    v.SetSelectionState(pick(0, 1));
                    break;
                case 1:
                    v.AddSelectionItem(static_cast<unsigned>(pick(1, 3 * kJobs)));
                    break;
                case 2:
                    v.AddSelectionItem(
                        CString((L"R" + std::to_wstring(pick(1, kRequests))).c_str()));
                    break;
                case 3:
                    v.RemoveSelectionItem(static_cast<unsigned>(pick(1, 3 * kJobs)), pick(0, 1));
                    break;
                case 4:
                    v.IsItemSelected(static_cast<unsigned>(pick(1, 3 * kJobs)));
                    break;
                default:
                    v.IsItemSelected(CString(L"R7"));
                    break;
            }
        } else if (nOp < 76) {
            // Totals and key ranges wait for the running fetch.
            switch (pick(0, 3)) {
                case 0:
                    v.GetTotalRecords(pick(0, 1), pick(0, 1));
                    break;
                case 1:
                    v.GetMinRecordKey(pick(0, 1), pick(0, 1));
                    break;
                case 2:
                    v.GetMaxRecordKey(strText, pick(0, 1), pick(0, 1));
                    break;
                default:
                    v.GetMinRecordKey(strText, pick(0, 1), 1);
                    break;
            }
        } else if (nOp < 84) {
            // Details of a row that may or may not be in view, or of a job by number.
            if (pick(0, 1))
                v.GetRecordDetails(pick(0, kJobs), arrDetails, CString(L""),
                                   static_cast<const wchar_t*>(nullptr));
            else
                v.GetJobRecordDetails(pick(1, 3 * kJobs), arrDetails, CString(L""), pick(0, 1));
        } else if (nOp < 90) {
            v.GetSql(strText);
        } else if (nOp < 93) {
            // Deletes of keys that do not exist: the statements run, no row goes.
            if (v.GetMode() == JOB_MODE)
                v.DeleteRecord(-1 - pick(0, 100), nullptr, 1);
            else
                v.DeleteRecord(CString(L"no such request"), nullptr, 1);
        } else if (nOp < 95) {
            v.ResetRecords();
        } else {
            // Wait for the fetch, then read the page as the viewer would.
            if (!WaitUntil([&] { return counter.nOnWorker.load() == nWorkerExpected; }, 10s))
                FAIL() << "no notification for an accepted request after 10 s";
            v.GetSql(strText);  // the worker's hand-back to idle comes just after the notification
            if (bColumnsPlain) {
                ASSERT_TRUE(PageInOrder(v, nFetchMode))
                    << "after " << histview::reliability::Narrow(strText.str());
                ++nPagesChecked;
            }
        }
        ASSERT_LE(counter.nOnWorker.load(), nWorkerExpected) << "a notification without a request";
        if (i % 64 == 0)
            DrainMessages();
    }
    ASSERT_TRUE(WaitUntil([&] { return counter.nOnWorker.load() == nWorkerExpected; }, 10s));
    pView.reset();  // the worker has ended: nothing more can come
    DrainMessages();

    EXPECT_EQ(counter.nOnWorker.load(), nWorkerExpected);
    EXPECT_EQ(counter.nOnCaller.load(), nSamePage);
    EXPECT_EQ(m_nMessages, nAccepted);
    EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY"), kJobs);
    EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12REQUESTHISTORY"), kRequests);
    std::printf(
        "[ stress   ] %s: %lld calls, %lld requests accepted (%lld same page), %lld refused as "
        "late, "
        "%lld with bad arguments, %lld pages checked, %lld messages\n",
        histview::test::EngineName(GetParam()), nCalls, nAccepted, nSamePage, nRefused, nBadArgs,
        nPagesChecked, m_nMessages);
}

INSTANTIATE_TEST_SUITE_P(Engines, StressTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

}  // namespace
