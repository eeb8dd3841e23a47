// Following the history from the command line.
#include "commands/page_follow.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "shared/cli_options.h"

namespace histview_cli {

namespace {

std::atomic<bool> g_bStop{false};

extern "C" void OnStopSignal(int) {
    g_bStop = true;
}

// The lines of a batch in the format, the header only on the first one.
std::wstring BatchText(Format eFormat, const std::vector<std::wstring>& arrHeaders,
                       const CellKinds& arrKinds, const TextRows& rows, bool bHeader) {
    if (eFormat == Format::Json) {
        std::wstring str;
        for (const auto& r : rows) {
            std::vector<std::pair<std::wstring, std::wstring>> arrPairs;
            for (std::size_t i = 0; i < r.size(); ++i)
                arrPairs.emplace_back(
                    i < arrHeaders.size() ? arrHeaders[i] : L"column" + std::to_wstring(i + 1),
                    r[i]);
            str += FormatRecord(Format::Json, arrPairs, arrKinds);
        }
        return str;
    }
    std::wstring str =
        eFormat == Format::Csv ? FormatCsv(arrHeaders, rows) : FormatTable(arrHeaders, rows);
    // The table has a header line and a rule, CSV a header line.
    for (int nLines = bHeader ? 0 : (eFormat == Format::Csv ? 1 : 2); nLines > 0; --nLines)
        str.erase(0, str.find(L'\n') + 1);
    return str;
}

// The key of a row in the list's order: the job number, or the submit time and request id.
struct FollowKey {
    bool bSet = false;
    unsigned nJob = 0;
    std::wstring strTime, strId;
};

FollowKey KeyOf(unsigned nMode, const Row& row) {
    FollowKey k;
    k.bSet = true;
    if (nMode == JOB_MODE)
        k.nJob = row.nJobNumber;
    else {
        k.strTime = row.strOdbcTime;
        k.strId = row.strKey;
    }
    return k;
}

bool SameKey(const FollowKey& a, const FollowKey& b) {
    return a.nJob == b.nJob && a.strTime == b.strTime && a.strId == b.strId;
}

// Whether the row comes after the key in the list, i.e. is newer. Where the key's own row is among
// the rows read, its place decides (the database's order of ids); this is for the rows read when
// it is not.
bool Newer(unsigned nMode, const Row& row, const FollowKey& last) {
    if (!last.bSet)
        return true;
    if (nMode == JOB_MODE)
        return row.nJobNumber > last.nJob;
    return row.strOdbcTime > last.strTime ||
           (row.strOdbcTime == last.strTime && row.strKey > last.strId);
}

// The rows above the last key printed, newest first, read from the top: as many as the count of
// them says plus one, and more while every row read is still newer (records came in between).
// Empty rows and true when there are none; false when a read failed or the backlog is beyond one
// read, so that the next poll tries again from the same key.
bool ReadAbove(Session& session, const FollowKey& last, std::vector<Row>& arrNew, bool& bTooMany) {
    arrNew.clear();
    bTooMany = false;
    CJobAbstraction& view = session.View();
    const unsigned nMode = session.Mode();
    constexpr int kMaxRead = 100000;
    int nWant = 64;
    if (last.bSet) {
        const int nAbove =
            nMode == JOB_MODE
                ? view.GetPositionOfKey(CString(std::to_wstring(last.nJob)), CString())
                : view.GetPositionOfKey(CString(last.strTime), CString(last.strId));
        if (nAbove < 0)
            return false;
        if (nAbove == 0)
            return true;
        nWant = std::min(nAbove + 1, kMaxRead);
    }
    for (;;) {
        std::vector<Row> arrRows;
        const FetchResult e = session.FetchNewest(nWant, arrRows);
        if (e == FetchResult::Empty)
            return true;
        if (e != FetchResult::Ok)
            return false;
        // The key's own row, where it is read, marks the end of the new rows in the database's
        // order (its collation of ids may not be ours); without it the keys are compared.
        std::size_t nNew = arrRows.size();
        bool bReached = false;
        for (std::size_t i = 0; last.bSet && i < arrRows.size() && !bReached; ++i) {
            if (SameKey(KeyOf(nMode, arrRows[i]), last)) {
                nNew = i;
                bReached = true;
            }
        }
        for (std::size_t i = 0; last.bSet && i < arrRows.size() && !bReached; ++i) {
            if (!Newer(nMode, arrRows[i], last)) {
                nNew = i;
                bReached = true;
            }
        }
        if (bReached || static_cast<int>(arrRows.size()) < nWant) {
            arrRows.resize(nNew);
            arrNew = std::move(arrRows);
            return true;
        }
        if (nWant >= kMaxRead) {
            bTooMany = true;
            return false;
        }
        nWant = std::min(nWant * 2, kMaxRead);
    }
}

}  // namespace

int FollowPage(Session& session, Format eFormat, const std::vector<std::wstring>& arrHeaders,
               const CellKinds& arrKinds, const std::vector<Row>& arrFirst, const Row* pNewestSeen,
               const std::function<TextRows(const std::vector<Row>&)>& fnText) {
    g_bStop = false;
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    TextRows firstRows = fnText(arrFirst);
    std::reverse(firstRows.begin(), firstRows.end());
    Write(stdout, BatchText(eFormat, arrHeaders, arrKinds, firstRows, true));
    CJobAbstraction& view = session.View();
    const unsigned nMode = session.Mode();
    // Following goes on from the newest record the command has seen: the first page's newest row,
    // or the top row read before a page further down. A reload of the top after the page would
    // pass over what arrived meanwhile.
    FollowKey last;
    if (pNewestSeen)
        last = KeyOf(nMode, *pNewestSeen);
    else if (!arrFirst.empty())
        last = KeyOf(nMode, arrFirst.front());
    int nFailures = 0;
    bool bPending = true;  // records above the last key may be waiting
    while (!g_bStop) {
        for (int n = 0; n < 20 && !g_bStop; ++n)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (g_bStop)
            break;
        int nNewer = 0;
        std::vector<Row> arrNew;
        bool bTooMany = false;
        bool bOk = view.FollowNewRecords(nNewer) != 0;
        if (bOk && (bPending || nNewer > 0))
            bOk = ReadAbove(session, last, arrNew, bTooMany);
        if (bTooMany) {
            Write(stderr, std::wstring(L"histview: more than 100000 records arrived at once; "
                                       L"following stops after the last one printed\n"));
            return EXIT_FAILED;
        }
        if (!bOk) {
            // A lost connection is made again by the next call; a history that stays away ends
            // the command. What was not printed is read again from the same key.
            bPending = true;
            if (++nFailures == 30) {
                std::wstring strDiag = session.LastError();
                Write(stderr, L"histview: the history does not answer" +
                                  (strDiag.empty() ? L"" : L": " + strDiag) + L"\n");
                return EXIT_FAILED;
            }
            continue;
        }
        nFailures = 0;
        bPending = false;
        if (arrNew.empty())
            continue;
        last = KeyOf(nMode, arrNew.front());
        TextRows rows = fnText(arrNew);
        std::reverse(rows.begin(), rows.end());
        Write(stdout, BatchText(eFormat, arrHeaders, arrKinds, rows, false));
    }
    return EXIT_OK;
}

}  // namespace histview_cli
