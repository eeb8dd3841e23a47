// Focus: views of one process that share their connections (SetConnectionSharing): which views
// share (the whole login must match), how many server connections they hold, pages read
// concurrently by many sharing views against the list itself, deletes beside the others' pages,
// a shared connection cut on the server, and views destroyed while others page.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/probe.h"
#include "support/test_db.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using P = CJobAbstractionProbe;
using histview::test::Engine;
using histview::test::TestDatabase;
using histview::test::WaitWorkDone;

constexpr int kJobs = 300;

std::string Narrow(const std::wstring& s) {
    return std::string(s.begin(), s.end());
}

// A view with a window of its own, made, used and destroyed on one thread.
struct Viewer {
    MessageWindow window;
    CJobAbstraction view;
    Viewer() { view.SetHwndNotify(window.GetHwnd()); }
    long long m_nLastPair = 0;

    // The job numbers of the page (nTop, nCount); empty when the fetch was refused or failed.
    std::vector<long long> Page(int nTop, int nCount, int bForce = 1) {
        MSG msg;
        while (window.PeekMessage(msg)) {
        }
        std::vector<long long> arr;
        if (view.SetRecords(nTop, nCount, bForce, 1) != 1)
            return arr;
        // (1, 0) for more than one record: the fetch failed (the rows read before the failure may
        // stay in view).
        auto pair = WaitWorkDone(window);
        if (!pair || (nCount > 1 && *pair == std::make_pair(1, 0)))
            return arr;
        m_nLastPair = pair->first * 100000 + pair->second;
        for (CRecord* p = view.GetNextRecord(1); p; p = view.GetNextRecord(0))
            arr.push_back(p->m_arrColumns.IsEmpty() ? -1 : std::stoll(p->m_arrColumns[0].str()));
        return arr;
    }
};

// Jobs 1 to kJobs: the list in view order is kJobs, kJobs - 1, ... 1.
std::vector<long long> Truth(int nTop, int nCount, int nTotal = kJobs) {
    std::vector<long long> arr;
    for (long long n = nTotal - nTop; n >= 1 && static_cast<int>(arr.size()) < nCount; --n)
        arr.push_back(n);
    return arr;
}

class SharedConnectionsTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
        m_strConfig = (fs::path(m_pDb->Folder()) / "histview.toml").string();
        setenv("HISTVIEW_CONFIG", m_strConfig.c_str(), 1);
        unsetenv("HISTVIEW_PASSWORD_KEY_FILE");
        std::vector<std::wstring> arrRows;
        for (int i = 1; i <= kJobs; ++i)
            arrRows.push_back(L"(" + std::to_wstring(i) + L", 'app" + std::to_wstring(i % 7) +
                              L"')");
        ASSERT_TRUE(m_pDb->InsertRows(
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values", arrRows));
        m_nWasSharing = CJobAbstraction::SetConnectionSharing(1);
    }
    void TearDown() override {
        CJobAbstraction::SetConnectionSharing(m_nWasSharing);
        CJobAbstraction::SetSharedConnectionViews(0);
        m_pDb.reset();
    }
    bool Server() const { return GetParam() != Engine::SQLite; }

    std::string m_strConfig;
    std::unique_ptr<TestDatabase> m_pDb;
    int m_nWasSharing = 0;
};

// Only a view with the same data source name, user, stored password and key file shares.
TEST_P(SharedConnectionsTest, OnlyTheSameLoginShares) {
    const std::string strUser = "hv_share_" + std::to_string(getpid());
    const std::wstring strUserW(strUser.begin(), strUser.end());
    if (GetParam() == Engine::PostgreSQL) {
        ASSERT_TRUE(m_pDb->Exec(L"create role " + strUserW + L" login"));
        ASSERT_TRUE(m_pDb->Exec(L"grant all on all tables in schema public to " + strUserW));
    } else if (GetParam() == Engine::MariaDB) {
        m_pDb->Exec(L"drop user if exists '" + strUserW + L"'@'127.0.0.1'");
        ASSERT_TRUE(
            m_pDb->Exec(L"create user '" + strUserW + L"'@'127.0.0.1' identified by 'plain'"));
        ASSERT_TRUE(m_pDb->Exec(L"grant all on *.* to '" + strUserW + L"'@'127.0.0.1'"));
    }
    const std::string strOtherDsn = "HVSHARE" + std::to_string(getpid());
    m_pDb->AddDsn(strOtherDsn);
    const std::string strKeyFile = (fs::path(m_pDb->Folder()) / "key").string();
    std::ofstream(strKeyFile) << "abcdefghijklmnopqrstuvwxyz\n";
    CString strEncrypted;
    ASSERT_EQ(Blowfish::Encrypt(CString(L"abcdefghijklmnopqrstuvwxyz"), L"plain", strEncrypted), 1);

    // nullptr: no configuration (the default data source).
    auto Configure = [&](const char* pszDsn, const std::string& strPassword) {
        fs::remove(m_strConfig);
        if (!pszDsn)
            return;
        std::ofstream(m_strConfig)
            << "password_key_file = \"" << strKeyFile << "\"\n[subsystems.AgentSS0_12]\n"
            << "[[subsystems.AgentSS0_12.databases]]\ndsn = \"" << pszDsn << "\"\nuser = \""
            << strUser << "\"\npassword = \"" << strPassword << "\"\ntype = \"JobHistory\"\n";
    };
    auto Make = [&](const char* pszDsn, const std::string& strPassword, int bShare = 1) {
        Configure(pszDsn, strPassword);
        CJobAbstraction::SetConnectionSharing(bShare);
        auto p = std::make_unique<CJobAbstraction>();
        CJobAbstraction::SetConnectionSharing(1);
        EXPECT_EQ(P::JobDb(*p).Link().bConnected, 1);
        EXPECT_EQ(Narrow(P::JobDb(*p).source.strDsn.str()), pszDsn ? pszDsn : "QRNReportsDB");
        return p;
    };
    const auto pFirst = Make("QRNReportsDB", "plain");
    const SQLHDBC hShared = P::JobDb(*pFirst).Dbc();
    struct Case {
        const char* pszName;
        const char* pszDsn;
        std::string strPassword;
        int bShare;
        bool bShares;
    } cases[] = {
        {"the same entry", "QRNReportsDB", "plain", 1, true},
        {"the same entry, the view does not share", "QRNReportsDB", "plain", 0, false},
        {"another name of the same database", strOtherDsn.c_str(), "plain", 1, false},
        {"the default data source's login", nullptr, "", 1, false},
        {"the same password stored encrypted", "QRNReportsDB", Narrow(strEncrypted.str()), 1,
         false},
    };
    std::vector<std::unique_ptr<CJobAbstraction>> arrViews;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        arrViews.push_back(Make(c.pszDsn, c.strPassword, c.bShare));
        EXPECT_EQ(P::JobDb(*arrViews.back()).Dbc() == hShared, c.bShares);
    }
    // The encrypted entry's second view shares with its first.
    const auto pEncrypted = Make("QRNReportsDB", Narrow(strEncrypted.str()));
    EXPECT_EQ(P::JobDb(*pEncrypted).Dbc(), P::JobDb(*arrViews.back()).Dbc());
    arrViews.clear();
    // The first view still pages on its connection after the others left.
    Configure(nullptr, "");
    MessageWindow window;
    pFirst->SetHwndNotify(window.GetHwnd());
    ASSERT_EQ(pFirst->SetRecords(0, 5, 1, 1), 1);
    EXPECT_EQ(WaitWorkDone(window), std::make_optional(std::make_pair(0, 4)));
}

// With a limit of two views per connection, five views hold three connections, none with more
// than two views; a view's request history joins its job history's connection past the limit,
// and a view made after two have gone joins the connection with the fewest views.
TEST_P(SharedConnectionsTest, AtMostTheLimitOfViewsShareAConnection) {
    CJobAbstraction::SetSharedConnectionViews(2);
    std::vector<std::unique_ptr<Viewer>> arrViewers;
    auto ViewsOn = [&] {
        std::map<SQLHDBC, int> views;
        for (const auto& p : arrViewers)
            ++views[P::JobDb(p->view).Dbc()];
        return views;
    };
    for (int i = 0; i < 5; ++i) {
        arrViewers.push_back(std::make_unique<Viewer>());
        EXPECT_EQ(arrViewers.back()->Page(10, 10), Truth(10, 10));
    }
    EXPECT_EQ(ViewsOn().size(), 3u);
    for (const auto& [hDbc, nViews] : ViewsOn())
        EXPECT_LE(nViews, 2);
    CJobAbstraction& first = arrViewers[0]->view;
    first.SetMode(REQUEST_MODE);
    EXPECT_EQ(first.GetTotalRecords(1, 1), 0);
    EXPECT_EQ(P::RequestDb(first).Dbc(), P::JobDb(first).Dbc());
    // Views 0 and 1 share a connection: it is left with none, the one of view 4 with one.
    arrViewers.erase(arrViewers.begin(), arrViewers.begin() + 2);
    const SQLHDBC hAlone = P::JobDb(arrViewers.back()->view).Dbc();
    arrViewers.push_back(std::make_unique<Viewer>());
    EXPECT_EQ(P::JobDb(arrViewers.back()->view).Dbc(), hAlone);
    EXPECT_EQ(arrViewers.back()->Page(0, 10), Truth(0, 10));
}

// Ten sharing views hold one server connection, in job mode and in request mode, with the report
// connection too; a delete adds one private connection and leaves no transaction open, and the
// last view to go disconnects.
TEST_P(SharedConnectionsTest, SharingViewsHoldOneConnection) {
    if (!Server())
        GTEST_SKIP() << "a file database has no server connections to count";
    const long long nBefore = m_pDb->OtherSessions();
    {
        std::vector<std::unique_ptr<Viewer>> arrViewers;
        for (int i = 0; i < 10; ++i) {
            arrViewers.push_back(std::make_unique<Viewer>());
            EXPECT_EQ(arrViewers.back()->Page(i * 10, 10), Truth(i * 10, 10));
            EXPECT_EQ(arrViewers.back()->view.GetTotalRecords(1, 1), kJobs);
        }
        EXPECT_EQ(m_pDb->OtherSessions() - nBefore, 1);
        CJobAbstraction& first = arrViewers[0]->view;
        CStringArray arrDetails;
        EXPECT_EQ(first.GetJobRecordDetails(7, arrDetails, CString(), 1), 0);  // no report row
        first.SetMode(REQUEST_MODE);
        EXPECT_EQ(arrViewers[0]->Page(0, 10), std::vector<long long>{});  // no requests
        EXPECT_EQ(first.GetTotalRecords(1, 1), 0);
        first.SetMode(JOB_MODE);
        EXPECT_EQ(arrViewers[0]->Page(0, 10), Truth(0, 10));
        EXPECT_EQ(P::RequestDb(first).Dbc(), P::JobDb(first).Dbc());
        EXPECT_EQ(m_pDb->OtherSessions() - nBefore, 1);

        CJobAbstraction& deleter = arrViewers[1]->view;
        ASSERT_EQ(deleter.DeleteRecords(10, 1, 1, nullptr, 1), 1);
        EXPECT_EQ(deleter.GetLastDeleteCount(), 10);
        EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY"), kJobs - 10);
        EXPECT_EQ(m_pDb->OtherSessionsInTransaction(), 0);
        EXPECT_EQ(m_pDb->OtherSessions() - nBefore, 2);
        EXPECT_EQ(deleter.GetTotalRecords(1, 1), kJobs - 10);
        // Jobs 11 to 300 are left: the last page is 20 down to 11.
        for (auto& p : arrViewers)
            EXPECT_EQ(p->Page(kJobs - 20, 10), Truth(0, 10, 20));
    }
    // The server ends a session a moment after its client has gone.
    histview::test::WaitUntil([&] { return m_pDb->OtherSessions() == nBefore; });
    EXPECT_EQ(m_pDb->OtherSessions(), nBefore);
}

// The work-done callback runs without the shared connection's lock: it may call operations of
// its own view and of another view on the same connection.
TEST_P(SharedConnectionsTest, TheWorkDoneCallbackMayUseEverySharingView) {
    Viewer a, b;
    ASSERT_EQ(P::JobDb(a.view).Dbc(), P::JobDb(b.view).Dbc());
    struct Calls {
        CJobAbstraction* pOwn;
        CJobAbstraction* pOther;
        std::promise<std::pair<int, int>> totals;
    } calls{&a.view, &b.view, {}};
    std::future<std::pair<int, int>> totals = calls.totals.get_future();
    a.view.SetFuncWorkDone(
        [](void* p) {
            auto* pCalls = static_cast<Calls*>(p);
            pCalls->totals.set_value(
                {pCalls->pOwn->GetTotalRecords(1, 0), pCalls->pOther->GetTotalRecords(1, 0)});
        },
        &calls);
    ASSERT_EQ(a.view.SetRecords(0, 10, 1, 1), 1);
    ASSERT_EQ(totals.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(totals.get(), std::make_pair(kJobs, kJobs));
    a.view.SetFuncWorkDone(nullptr, nullptr);
    EXPECT_EQ(b.Page(0, 5), Truth(0, 5));
}

// Views whose job history is on one data source and report fields on another, and views the
// other way round, share both connections crosswise; pages and report details on threads of
// their own lock the two in one order, so none waits on another for ever.
TEST_P(SharedConnectionsTest, CrossedJobAndReportSourcesShareWithoutDeadlock) {
    const std::string strOther = "HVCROSS" + std::to_string(getpid());
    m_pDb->AddDsn(strOther);
    std::vector<std::wstring> arrRows;
    for (int i = 1; i <= kJobs; ++i)
        arrRows.push_back(L"(" + std::to_wstring(i) + L", 'F', 'v" + std::to_wstring(i) + L"')");
    ASSERT_TRUE(m_pDb->InsertRows(
        L"insert into AgentSS0_12APP_REPORT_FIELD (JOB_NUMBER, FIELD_NAME, FIELD_VALUE) values",
        arrRows));
    auto Make = [&](const std::string& strJobs, const std::string& strReports) {
        std::ofstream(m_strConfig) << "[subsystems.AgentSS0_12]\n"
                                   << "[[subsystems.AgentSS0_12.databases]]\ndsn = \"" << strJobs
                                   << "\"\ntype = \"JobHistory\"\n"
                                   << "[[subsystems.AgentSS0_12.databases]]\ndsn = \"" << strReports
                                   << "\"\ntype = \"App_Report_Field\"\n";
        return std::make_unique<Viewer>();
    };
    std::vector<std::unique_ptr<Viewer>> arrViewers;
    for (int i = 0; i < 4; ++i)
        arrViewers.push_back(i % 2 ? Make(strOther, "QRNReportsDB")
                                   : Make("QRNReportsDB", strOther));
    fs::remove(m_strConfig);
    std::atomic<int> nWrong{0};
    std::vector<std::thread> arrThreads;
    for (int i = 0; i < 4; ++i) {
        arrThreads.emplace_back([&, i] {
            std::unique_ptr<Viewer> pViewer = std::move(arrViewers[static_cast<std::size_t>(i)]);
            std::mt19937 rng(static_cast<unsigned>(i + 1));
            std::uniform_int_distribution<int> pick(1, kJobs - 10);
            for (int n = 0; n < 40; ++n) {
                const int nTop = pick(rng);
                if (pViewer->Page(nTop, 10) != Truth(nTop, 10))
                    ++nWrong;
                CStringArray arrDetails;
                if (!pViewer->view.GetJobRecordDetails(nTop, arrDetails, CString(L"FIELD_VALUE"),
                                                       1) ||
                    arrDetails.GetSize() != 1 ||
                    arrDetails[0].str() != L"v" + std::to_wstring(nTop))
                    ++nWrong;
            }
            arrViewers[static_cast<std::size_t>(i)] = std::move(pViewer);
        });
    }
    for (std::thread& t : arrThreads)
        t.join();
    EXPECT_EQ(nWrong.load(), 0);
    EXPECT_EQ(P::JobDb(arrViewers[0]->view).Dbc(), P::AppReportDb(arrViewers[1]->view).Dbc());
    EXPECT_EQ(P::AppReportDb(arrViewers[0]->view).Dbc(), P::JobDb(arrViewers[1]->view).Dbc());
    EXPECT_NE(P::JobDb(arrViewers[0]->view).Dbc(), P::JobDb(arrViewers[1]->view).Dbc());
}

// Six sharing views page at random on threads of their own, each page checked against the list;
// totals and details between the pages; each view is destroyed while the others still page.
TEST_P(SharedConnectionsTest, ConcurrentPagesMatchTheList) {
    std::atomic<int> nFailures{0};
    std::vector<std::thread> arrThreads;
    for (unsigned nSeed = 1; nSeed <= 6; ++nSeed) {
        arrThreads.emplace_back([&, nSeed] {
            std::mt19937 rng(nSeed);
            auto pick = [&rng](int a, int b) {
                return std::uniform_int_distribution<int>(a, b)(rng);
            };
            Viewer viewer;
            const int nMoves = 15 + 10 * static_cast<int>(nSeed);
            for (int nMove = 0; nMove < nMoves; ++nMove) {
                const int nCount = pick(1, 30);
                const int nTop = pick(0, 1) ? pick(0, kJobs - nCount) : kJobs - nCount;
                if (viewer.Page(nTop, nCount, pick(0, 1)) != Truth(nTop, nCount)) {
                    ++nFailures;
                    ADD_FAILURE() << "seed " << nSeed << " move " << nMove << ": page (" << nTop
                                  << ", " << nCount << ")";
                }
                if (nMove % 5 == 0 && viewer.view.GetTotalRecords(1, 0) != kJobs)
                    ADD_FAILURE() << "seed " << nSeed << ": total";
                CStringArray arrDetails;
                const int nJob = pick(1, kJobs);
                if (nMove % 3 == 0 &&
                    (!viewer.view.GetJobRecordDetails(nJob, arrDetails, CString(L"JOB_NUMBER"),
                                                      nullptr) ||
                     arrDetails.GetSize() != 1 || arrDetails[0].str() != std::to_wstring(nJob)))
                    ADD_FAILURE() << "seed " << nSeed << ": details of job " << nJob;
            }
        });
    }
    for (std::thread& t : arrThreads)
        t.join();
    EXPECT_EQ(nFailures.load(), 0);
}

// Deletes in one sharing view while three others page: the deletes commit on a connection of
// their own, the pages of the others stay whole runs of the list, and no transaction stays open.
TEST_P(SharedConnectionsTest, DeletesRunApartFromTheOthersPages) {
    std::atomic<bool> bDone{false};
    std::atomic<int> nBad{0};
    std::vector<std::thread> arrThreads;
    for (int i = 0; i < 3; ++i) {
        arrThreads.emplace_back([&, i] {
            Viewer viewer;
            for (int n = 0; n < 400 && !bDone.load(); ++n) {
                const std::vector<long long> arr = viewer.Page((n * 7 + i) % 200, 20);
                // A run of consecutive jobs above the deleted ones at the bottom.
                bool bRun = arr.size() == 20;
                for (std::size_t k = 1; bRun && k < arr.size(); ++k)
                    bRun = arr[k] == arr[k - 1] - 1;
                if (!bRun)
                    ++nBad;
            }
        });
    }
    {
        Viewer deleter;
        for (int n = 0; n < 5; ++n) {
            ASSERT_EQ(deleter.view.DeleteRecords(10 * n + 10, 10 * n + 1, 1, nullptr, 1), 1);
            EXPECT_EQ(deleter.view.GetLastDeleteCount(), 10);
            EXPECT_EQ(deleter.view.GetTotalRecords(1, 1), kJobs - 10 * (n + 1));
        }
        bDone = true;
        for (std::thread& t : arrThreads)
            t.join();
        EXPECT_EQ(nBad.load(), 0);
        EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY"), kJobs - 50);
        EXPECT_EQ(deleter.Page(kJobs - 70, 20), Truth(0, 20, 70));  // jobs 51 to 300 are left
        if (Server()) {
            EXPECT_EQ(m_pDb->OtherSessionsInTransaction(), 0);
        }
    }
}

// A shared connection cut on the server is made again once, for every view on it.
TEST_P(SharedConnectionsTest, ACutSharedConnectionIsMadeAgainForAllItsViews) {
    if (!Server())
        GTEST_SKIP() << "a file database cannot be cut from a server";
    std::vector<std::unique_ptr<Viewer>> arrViewers;
    for (int i = 0; i < 3; ++i) {
        arrViewers.push_back(std::make_unique<Viewer>());
        ASSERT_EQ(arrViewers.back()->Page(0, 10), Truth(0, 10));
    }
    m_pDb->CutOtherSessions();
    // The first request after the cut may fail; the next is answered, and every view's after it.
    for (auto& p : arrViewers) {
        std::vector<long long> arr = p->Page(5, 10);
        if (arr.empty())
            arr = p->Page(5, 10);
        EXPECT_EQ(arr, Truth(5, 10));
    }
    EXPECT_EQ(m_pDb->OtherSessions(), 1);
    EXPECT_EQ(P::JobDb(arrViewers[0]->view).Dbc(), P::JobDb(arrViewers[2]->view).Dbc());
    arrViewers.clear();

    // Cut while views page on threads of their own: a page may fail, none is wrong, and each
    // view pages again once the connection is made again. After a failure each view reloads, as
    // the viewer does: a page asked with nothing in view after a failed count is read at the end
    // of the list (the planner takes the changed total for a changed history). Each cut comes
    // once every view has paged since the one before, and the next once every view has paged
    // again after it: a page that started after a cut and came right is a recovered view, however
    // slowly the machine runs.
    constexpr int kViews = 4;
    constexpr int kCuts = 3;
    std::atomic<bool> bStop{false};
    std::atomic<int> nWrong{0}, nCut{0};
    std::atomic<int> arrPagedAfter[kViews];  // the cuts that view had seen when a right page began
    for (std::atomic<int>& n : arrPagedAfter)
        n = -1;
    std::vector<std::thread> arrThreads;
    for (int i = 0; i < kViews; ++i) {
        arrThreads.emplace_back([&, i] {
            Viewer viewer;
            int nTop = i;
            bool bFailed = false;
            while (!bStop.load()) {
                nTop = bFailed ? 0 : (nTop + 13) % (kJobs - 10);
                const int nCutsBefore = nCut.load();
                const std::vector<long long> arr = viewer.Page(nTop, 10);
                bFailed = arr.empty();
                if (!arr.empty() && arr != Truth(nTop, 10)) {
                    ++nWrong;
                    std::string str;
                    for (long long k : arr)
                        str += std::to_string(k) + " ";
                    ADD_FAILURE() << "top " << nTop << ": " << str << " pair "
                                  << viewer.m_nLastPair;
                } else if (!arr.empty()) {
                    arrPagedAfter[i] = nCutsBefore;
                }
            }
        });
    }
    // Whether every view has paged right since it knew of all the cuts so far.
    auto AllPagedAfterLastCut = [&] {
        for (const std::atomic<int>& n : arrPagedAfter)
            if (n.load() < nCut.load())
                return false;
        return true;
    };
    bool bRecovered = histview::test::WaitUntil(AllPagedAfterLastCut);
    EXPECT_TRUE(bRecovered) << "a view never paged before the first cut";
    for (int n = 0; n < kCuts && bRecovered; ++n) {
        m_pDb->CutOtherSessions();
        ++nCut;
        bRecovered = histview::test::WaitUntil(AllPagedAfterLastCut);
        EXPECT_TRUE(bRecovered) << "a view did not page again after cut " << n + 1;
    }
    bStop = true;
    for (std::thread& t : arrThreads)
        t.join();
    EXPECT_EQ(nWrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, SharedConnectionsTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

}  // namespace
