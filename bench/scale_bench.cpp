// The figures of large installations (./run scale, bench/run_scale.sh, docs/SCALE.md): many views
// paging one big PostgreSQL job history, first opens and reloads as the history grows, and a
// viewer on a hot standby while the primary takes new jobs.
//
//   scale_bench sizes [--reps=N] [--pages=N]
//       one view: a page at a random depth, a reload (count, key range, first page) and a first
//       open (construction up to the first page), each as "median p99" in ms
//   scale_bench views --views=N --seconds=S [--ready=FILE --go=FILE] [--out=FILE] [--share=1]
//                     [--share-views=K]
//       N views in this process, each on a thread of its own, load their first page (a reload
//       with its count), then page at random depths for S seconds; writes the latency of every
//       page finished in that window (ms, one a line) to --out and "pages=P" to stdout. With
//       --ready and --go, the window opens only when every process is loaded: this process
//       creates the ready file once its views are loaded and waits for the go file, which holds
//       the wall-clock start (ms since 1970); without them the window opens once loaded. With
//       --share=1 the views share their connections (CJobAbstraction::SetConnectionSharing), at
//       most K views on one with --share-views=K
//   scale_bench standby --seconds=S --writer-dsn=DSN --rate=R
//       one view pages (the configuration points it at a standby) while a writer thread inserts
//       R jobs/s on DSN (the primary), numbered on from the highest job; samples the primary's
//       replay lag; then deletes the newest 100 jobs through the view and times until the standby
//       no longer shows them
//   scale_bench count --dsn=DSN
//       the client connections on DSN's database other than this one
//
// Every view uses the data source the configuration (or its fall-back "QRNReportsDB") names.
// Times are SetRecords up to the arrival of WM_WORK_DONE.
#include <histview/histview.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The p-quantile (0..1) of the values, nearest rank.
double Quantile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = static_cast<std::size_t>(p * static_cast<double>(v.size()));
    return v[std::min(n, v.size() - 1)];
}

std::string Option(int argc, char** argv, const char* pszName, const char* pszDefault) {
    const std::string strPrefix = std::string("--") + pszName + "=";
    for (int i = 2; i < argc; ++i)
        if (std::strncmp(argv[i], strPrefix.c_str(), strPrefix.size()) == 0)
            return argv[i] + strPrefix.size();
    return pszDefault;
}

std::wstring Widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// A plain connection through the library's access layer, for the writer and the counts.
class Session final : public CAbstraction {
  public:
    int ConvertIndexToViewIndex(int) override { return -1; }
    ~Session() override { DisconnectODBC(m_hEnv, m_hDbc, m_hStmt); }
    bool Open(const std::wstring& strDsn) {
        return ConnectODBC(m_hEnv, m_hDbc, m_hStmt, strDsn, L"", L"") == 1;
    }
    bool Run(const std::wstring& strSql) {
        return ExecuteSql(m_hEnv, m_hDbc, m_hStmt, strSql) == 1;
    }
    double Number(const std::wstring& strSql) {
        CString strText, strOdbc;
        if (!Run(strSql) || !GetSqlResult(m_hStmt, strText, strOdbc, 0) || strText.IsEmpty())
            return -1;
        return std::stod(strText.str());
    }

  private:
    SQLHENV m_hEnv = nullptr;
    SQLHDBC m_hDbc = nullptr;
    SQLHSTMT m_hStmt = nullptr;
};

// One view with its own notification window.
class Viewer {
  public:
    Viewer() { m_view.SetHwndNotify(m_window.GetHwnd()); }
    // ms from SetRecords to WM_WORK_DONE; -1 when refused, failed or timed out.
    double Page(int nTop, int nCount, int bRefresh, DWORD dwTimeoutMs = 120000) {
        const auto t0 = Clock::now();
        if (!m_view.SetRecords(nTop, nCount, 1, bRefresh))
            return -1;
        MSG msg;
        for (;;) {
            if (!m_window.WaitMessage(msg, dwTimeoutMs))
                return -1;
            if (msg.message == WM_TOTAL_DONE && !m_bTotal) {
                m_bTotal = true;
                m_tTotal = Clock::now();
            }
            if (msg.message == WM_WORK_DONE)
                break;
        }
        const auto w = static_cast<unsigned long long>(msg.wParam);
        if ((w & 0xFFFF) == 1 && ((w >> 16) & 0xFFFF) == 0)
            return -1;
        return Ms(Clock::now() - t0);
    }
    CJobAbstraction& View() { return m_view; }
    // A background count's total: seen since the last ResetTotal, and when.
    bool m_bTotal = false;
    Clock::time_point m_tTotal;
    // Waits up to 120 s for WM_TOTAL_DONE when it has not come yet.
    bool WaitTotal() {
        MSG msg;
        while (!m_bTotal) {
            if (!m_window.WaitMessage(msg, 120000))
                return false;
            if (msg.message == WM_TOTAL_DONE) {
                m_bTotal = true;
                m_tTotal = Clock::now();
            }
        }
        return true;
    }

  private:
    MessageWindow m_window;
    CJobAbstraction m_view;
};

constexpr int kPage = 20;

int Sizes(int argc, char** argv) {
    const int nReps = std::stoi(Option(argc, argv, "reps", "9"));
    const int nPages = std::stoi(Option(argc, argv, "pages", "300"));
    std::vector<double> arrOpen, arrReload, arrPage;
    int nTotal = 0;
    for (int i = 0; i < nReps; ++i) {
        const auto t0 = Clock::now();
        Viewer v;
        if (v.Page(0, kPage, 1) < 0) {
            std::fprintf(stderr, "scale_bench: the first page failed\n");
            return 1;
        }
        arrOpen.push_back(Ms(Clock::now() - t0));
        if (i == 0)
            nTotal = v.View().GetTotalRecords(1, 0);
    }
    Viewer v;
    for (int i = 0; i < nReps; ++i)
        arrReload.push_back(v.Page(0, kPage, 1));
    std::mt19937 rng(15);
    std::uniform_int_distribution<int> top(1, std::max(1, nTotal - kPage));
    for (int i = 0; i < nPages; ++i)
        arrPage.push_back(v.Page(top(rng), kPage, 0));
    // The same pages after the view and its server session sat idle as long as a count takes at
    // 1M jobs: what a reload's first page, which comes after such a pause, is to be compared with.
    std::vector<double> arrIdlePage;
    for (int i = 0; i < std::max(nReps, 15); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        arrIdlePage.push_back(v.Page(top(rng), kPage, 0));
    }
    // Reloads that leave the count to a connection of its own: the first page, the pages asked at
    // random depths while the count runs, and the time until the total arrives.
    std::vector<double> arrBgReload, arrDuring, arrTotal;
    Viewer b;
    b.View().SetCountInBackground(1);
    for (int i = 0; i < nReps; ++i) {
        b.m_bTotal = false;
        const auto t0 = Clock::now();
        arrBgReload.push_back(b.Page(0, kPage, 1));
        while (!b.m_bTotal && Clock::now() - t0 < std::chrono::seconds(120))
            arrDuring.push_back(b.Page(top(rng), kPage, 0));
        if (!b.WaitTotal())
            arrTotal.push_back(-1);
        else
            arrTotal.push_back(Ms(b.m_tTotal - t0));
        int nCounted = 0;
        if (b.View().GetCountedTotal(nCounted) != 1 || nCounted != nTotal)
            arrTotal.back() = -1;
    }
    for (const auto* pArr :
         {&arrOpen, &arrReload, &arrPage, &arrIdlePage, &arrBgReload, &arrDuring, &arrTotal})
        if (std::count(pArr->begin(), pArr->end(), -1.0) > 0) {
            std::fprintf(stderr, "scale_bench: a fetch failed\n");
            return 1;
        }
    std::printf(
        "total=%d page=%.2f,%.2f reload=%.1f,%.1f open=%.1f,%.1f bgreload=%.2f,%.2f "
        "during=%.2f,%.2f,%zu counted=%.0f idlepage=%.2f,%.2f\n",
        nTotal, Quantile(arrPage, 0.5), Quantile(arrPage, 0.99), Quantile(arrReload, 0.5),
        Quantile(arrReload, 0.99), Quantile(arrOpen, 0.5), Quantile(arrOpen, 0.99),
        Quantile(arrBgReload, 0.5), Quantile(arrBgReload, 0.99), Quantile(arrDuring, 0.5),
        Quantile(arrDuring, 0.99), arrDuring.size(), Quantile(arrTotal, 0.5),
        Quantile(arrIdlePage, 0.5), Quantile(arrIdlePage, 0.99));
    return 0;
}

long long NowEpochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The wall-clock start of the paging window: at once without a go file; else, after the ready
// file is made, the time the go file holds once it has one.
long long WindowStart(const std::string& strReady, const std::string& strGo) {
    if (strGo.empty())
        return NowEpochMs();
    std::ofstream(strReady) << "ready\n";
    for (;;) {
        std::ifstream in(strGo);
        long long nStart = 0;
        if (in >> nStart)
            return nStart;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int Views(int argc, char** argv) {
    const int nViews = std::stoi(Option(argc, argv, "views", "1"));
    const double dSeconds = std::stod(Option(argc, argv, "seconds", "5"));
    const std::string strReady = Option(argc, argv, "ready", "");
    const std::string strGo = Option(argc, argv, "go", "");
    const std::string strOut = Option(argc, argv, "out", "");
    CJobAbstraction::SetConnectionSharing(std::stoi(Option(argc, argv, "share", "0")));
    CJobAbstraction::SetSharedConnectionViews(std::stoi(Option(argc, argv, "share-views", "0")));

    std::vector<std::unique_ptr<Viewer>> arrViewers;
    for (int i = 0; i < nViews; ++i)
        arrViewers.push_back(std::make_unique<Viewer>());
    // Many views opening a big history at once count it at once: on two cores a hundred counts
    // of a hundred million jobs take minutes, and they belong to no paging window.
    constexpr DWORD kLoadTimeoutMs = 3600 * 1000;
    int nTotal = 0;
    if (arrViewers[0]->Page(0, kPage, 1, kLoadTimeoutMs) >= 0)
        nTotal = arrViewers[0]->View().GetTotalRecords(1, 0);
    if (nTotal <= kPage) {
        std::fprintf(stderr, "scale_bench: no history to page\n");
        return 1;
    }
    std::mutex mtx;
    std::vector<double> arrAll;
    std::atomic<int> nFailed{0};
    std::atomic<int> nLoaded{0};
    std::atomic<long long> nStartAt{0};
    std::vector<std::thread> arrThreads;
    for (int i = 0; i < nViews; ++i) {
        arrThreads.emplace_back([&, i] {
            Viewer& v = *arrViewers[static_cast<std::size_t>(i)];
            if (v.Page(0, kPage, 1, kLoadTimeoutMs) < 0)  // the view's own first load
                ++nFailed;
            // The last view loaded opens the window for all of this process.
            if (++nLoaded == nViews)
                nStartAt = WindowStart(strReady, strGo);
            while (nStartAt.load() == 0 || NowEpochMs() < nStartAt.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::mt19937 rng(static_cast<unsigned>(1000 + i + getpid()));
            std::uniform_int_distribution<int> top(1, nTotal - kPage);
            const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(dSeconds));
            std::vector<double> arr;
            while (Clock::now() < end) {
                const double d = v.Page(top(rng), kPage, 0);
                if (d < 0) {
                    // The first failure of the process says why, for the run's record.
                    if (++nFailed == 1) {
                        CString strState, strMessage;
                        v.View().GetLastError(strState, strMessage);
                        std::fprintf(stderr, "scale_bench: a page failed: %ls %ls\n",
                                     strState.c_str(), strMessage.c_str());
                    }
                } else if (Clock::now() <= end)
                    arr.push_back(d);
            }
            std::lock_guard<std::mutex> lock(mtx);
            arrAll.insert(arrAll.end(), arr.begin(), arr.end());
        });
    }
    for (std::thread& t : arrThreads)
        t.join();
    if (!strOut.empty()) {
        std::ofstream out(strOut);
        for (double d : arrAll)
            out << d << "\n";
    }
    std::printf("pages=%zu failed=%d p50=%.2f p99=%.2f\n", arrAll.size(), nFailed.load(),
                Quantile(arrAll, 0.5), Quantile(arrAll, 0.99));
    return nFailed.load() ? 1 : 0;
}

int Standby(int argc, char** argv) {
    const double dSeconds = std::stod(Option(argc, argv, "seconds", "10"));
    const std::wstring strWriter = Widen(Option(argc, argv, "writer-dsn", "HvPrimary"));
    const int nRate = std::stoi(Option(argc, argv, "rate", "1000"));
    Session writer, monitor;
    if (!writer.Open(strWriter) || !monitor.Open(strWriter)) {
        std::fprintf(stderr, "scale_bench: cannot connect the writer\n");
        return 1;
    }
    const double dTop = writer.Number(L"select max(JOB_NUMBER) from AgentSS0_12JOBHISTORY");
    std::atomic<bool> bStop{false};
    std::atomic<long long> nWritten{0};
    // Ten inserts a second of R/10 jobs each, paced on the clock.
    std::thread writerThread([&] {
        long long nNext = static_cast<long long>(dTop) + 1;
        const int nBatch = std::max(1, nRate / 10);
        auto due = Clock::now();
        while (!bStop) {
            const std::wstring strSql =
                L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, StartTime, EndTime, "
                L"Message) select n, 'App' || (n % 50), localtimestamp, localtimestamp, 'new' "
                L"from generate_series(" +
                std::to_wstring(nNext) + L", " + std::to_wstring(nNext + nBatch - 1) + L") n";
            if (writer.Run(strSql)) {
                nNext += nBatch;
                nWritten += nBatch;
            }
            due += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(due);
        }
    });
    std::vector<double> arrLag;
    std::thread lagThread([&] {
        while (!bStop) {
            const double d = monitor.Number(
                L"select coalesce(extract(epoch from replay_lag), 0) * 1000 from "
                L"pg_stat_replication limit 1");
            if (d >= 0)
                arrLag.push_back(d);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    Viewer v;
    std::vector<double> arrPage, arrReload;
    int nFailed = 0;
    if (v.Page(0, kPage, 1) < 0)
        ++nFailed;
    const int nTotal = v.View().GetTotalRecords(1, 0);
    std::mt19937 rng(15);
    std::uniform_int_distribution<int> top(1, std::max(1, nTotal - kPage));
    const auto t0 = Clock::now();
    const auto end =
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dSeconds));
    int n = 0;
    while (Clock::now() < end) {
        // One reload in fifty, as a viewer following the newest jobs would.
        const bool bReload = ++n % 50 == 0;
        const double d = v.Page(bReload ? 0 : top(rng), kPage, bReload ? 1 : 0);
        if (d < 0)
            ++nFailed;
        else
            (bReload ? arrReload : arrPage).push_back(d);
    }
    const double dElapsed = Ms(Clock::now() - t0) / 1000;
    bStop = true;
    writerThread.join();
    lagThread.join();

    // A delete through the view: it goes to the primary (write_dsn); the standby shows it later.
    double dVisible = -1;
    // The newest jobs as the primary has them: the standby may not have replayed the last insert.
    const int nMax =
        static_cast<int>(monitor.Number(L"select max(JOB_NUMBER) from AgentSS0_12JOBHISTORY"));
    const int nBefore = v.View().GetTotalRecords(0, 0);
    const auto tDelete = Clock::now();
    const int bDeleted = v.View().DeleteRecords(nMax, nMax - 99, 1, nullptr, 1);
    if (bDeleted) {
        const auto tDeleted = Clock::now();
        while (Clock::now() - tDeleted < std::chrono::seconds(30)) {
            if (v.View().GetMaxRecordKey(0, 0) <= nMax - 100) {
                dVisible = Ms(Clock::now() - tDelete);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    } else {
        CString strState, strMessage;
        v.View().GetLastError(strState, strMessage);
        std::fprintf(stderr, "scale_bench: the delete failed: %ls %ls\n", strState.c_str(),
                     strMessage.c_str());
    }
    std::printf(
        "written_per_s=%.0f pages=%zu page=%.2f,%.2f reload=%.1f,%.1f lag=%.1f,%.1f "
        "delete_visible=%.0f failed=%d total_before_delete=%d\n",
        static_cast<double>(nWritten.load()) / dElapsed, arrPage.size(), Quantile(arrPage, 0.5),
        Quantile(arrPage, 0.99), Quantile(arrReload, 0.5), Quantile(arrReload, 0.99),
        Quantile(arrLag, 0.5), Quantile(arrLag, 1.0), dVisible, nFailed, nBefore);
    return nFailed || !bDeleted ? 1 : 0;
}

int Count(int argc, char** argv) {
    Session s;
    if (!s.Open(Widen(Option(argc, argv, "dsn", "QRNReportsDB"))))
        return 1;
    std::printf("%.0f\n", s.Number(L"select count(*) from pg_stat_activity where datname = "
                                   L"current_database() and backend_type = 'client backend' and "
                                   L"pid <> pg_backend_pid()"));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Many views in one process: on an SQLite source they would queue on SQLite's process-wide
    // memory-statistics mutex. Before any view starts SQLite.
    CAbstraction::DisableSqliteMemoryStatistics();
    const std::string strCommand = argc > 1 ? argv[1] : "";
    if (strCommand == "sizes")
        return Sizes(argc, argv);
    if (strCommand == "views")
        return Views(argc, argv);
    if (strCommand == "standby")
        return Standby(argc, argv);
    if (strCommand == "count")
        return Count(argc, argv);
    std::fprintf(stderr, "usage: scale_bench sizes|views|standby|count [options]\n");
    return 2;
}
