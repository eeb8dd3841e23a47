// `histview summary`: the records under the filter counted by status, by application or by time
// bucket, as the library's summary counts them in the background.
#include <condition_variable>
#include <mutex>

#include "commands/commands.h"
#include "commands/common.h"
#include "shared/text.h"

namespace histview_cli {

namespace {

// The summary-done callback's calls, which come on the summary's thread.
struct SummaryWait {
    std::mutex mtx;
    std::condition_variable cv;
    int nCalls = 0;
    static void OnDone(void* p) {
        auto* pWait = static_cast<SummaryWait*>(p);
        std::lock_guard<std::mutex> lock(pWait->mtx);
        ++pWait->nCalls;
        pWait->cv.notify_all();
    }
};

// The text of a group: NULL as empty, the folded rest as "(N others)", a bucket in ISO 8601.
std::wstring GroupText(const CSummaryGroup& g, bool bTime) {
    if (g.nFolded > 0)
        return L"(" + std::to_wstring(g.nFolded) + L" others)";
    if (g.bNull)
        return L"";
    return bTime ? IsoText(g.strGroup.str()) : g.strGroup.str();
}

}  // namespace

int RunSummary(const Options& opts) {
    int nExit = EXIT_OK;
    auto pSession = Open(opts, opts.nMode, nExit);
    if (!pSession)
        return nExit;
    CJobAbstraction& view = pSession->View();
    SummaryWait wait;
    view.SetFuncSummaryDone(&SummaryWait::OnDone, &wait);
    CSummaryRequest request;
    request.nGroupings = opts.nSummaryBy;
    if (opts.nSummaryBucket != 0)
        request.nBucket = opts.nSummaryBucket;
    request.nTopApps = opts.nTopApps;
    request.bAppsByFailures = opts.bByFailures ? 1 : 0;
    if (!view.RequestSummary(request)) {
        Error(L"the summary could not be started: " + pSession->LastError());
        return EXIT_FAILED;
    }
    CHistorySummary summary;
    int nState = 0;
    {
        std::unique_lock<std::mutex> lock(wait.mtx);
        // Each call is one grouping done or the end; the state is read after each.
        wait.cv.wait(lock, [&] {
            nState = view.GetSummary(summary);
            return nState != 0;
        });
    }
    view.SetFuncSummaryDone(nullptr, nullptr);
    if (nState < 0) {
        Error(L"the summary failed: " + summary.strErrorState.str() + L": " +
              summary.strErrorMessage.str());
        return EXIT_FAILED;
    }
    const bool bStatus = opts.nSummaryBy == SUMMARY_BY_STATUS;
    const bool bTime = opts.nSummaryBy == SUMMARY_BY_TIME;
    const std::vector<CSummaryGroup>& arr = bStatus ? summary.arrStatus
                                            : bTime ? summary.arrBuckets
                                                    : summary.arrApps;
    std::vector<std::wstring> arrHeaders = {L"group", L"count"};
    CellKinds arrKinds = {bTime ? CellKind::Time : CellKind::Text, CellKind::Number};
    if (!bStatus) {
        arrHeaders.push_back(L"failed");
        arrKinds.push_back(CellKind::Number);
    }
    TextRows rows;
    for (const CSummaryGroup& g : arr) {
        std::vector<std::wstring> row = {GroupText(g, bTime), opts.eFormat == Format::Table
                                                                  ? GroupDigits(g.nCount)
                                                                  : std::to_wstring(g.nCount)};
        if (!bStatus)
            row.push_back(opts.eFormat == Format::Table ? GroupDigits(g.nFailed)
                                                        : std::to_wstring(g.nFailed));
        rows.push_back(std::move(row));
    }
    Write(stdout, FormatRows(opts.eFormat, arrHeaders, rows, arrKinds));
    return EXIT_OK;
}

}  // namespace histview_cli
