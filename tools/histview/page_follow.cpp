// Following the history from the command line.
#include "page_follow.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "cli_options.h"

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

}  // namespace

int FollowPage(Session& session, Format eFormat, const std::vector<std::wstring>& arrHeaders,
               const CellKinds& arrKinds, TextRows firstRows,
               const std::function<TextRows(const std::vector<Row>&)>& fnText) {
    g_bStop = false;
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    std::reverse(firstRows.begin(), firstRows.end());
    Write(stdout, BatchText(eFormat, arrHeaders, arrKinds, firstRows, true));
    CJobAbstraction& view = session.View();
    // Following starts from a reload of the top under the command's own filter: the page may have
    // been read under a narrowed one, or not at all when the history was empty.
    std::vector<Row> arrTop;
    session.FetchPage(0, 1, arrTop);
    int nFailures = 0;
    while (!g_bStop) {
        for (int n = 0; n < 20 && !g_bStop; ++n)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (g_bStop)
            break;
        int nNewer = 0;
        if (!view.FollowNewRecords(nNewer)) {
            // A lost connection is made again by the next call; a history that stays away ends
            // the command.
            if (++nFailures == 30) {
                std::wstring strDiag = session.LastError();
                Write(stderr, L"histview: the history does not answer" +
                                  (strDiag.empty() ? L"" : L": " + strDiag) + L"\n");
                return EXIT_FAILED;
            }
            continue;
        }
        nFailures = 0;
        if (nNewer <= 0)
            continue;
        std::vector<Row> arrRows;
        if (session.FetchNewest(std::min(nNewer, 100000), arrRows) != FetchResult::Ok)
            continue;
        TextRows rows = fnText(arrRows);
        std::reverse(rows.begin(), rows.end());
        Write(stdout, BatchText(eFormat, arrHeaders, arrKinds, rows, false));
    }
    return EXIT_OK;
}

}  // namespace histview_cli
