// `histview page`: a page of the history under the filter, and with --follow what arrives after it.
#include "commands/commands.h"

#include <algorithm>

#include "commands/common.h"
#include "commands/page_follow.h"

namespace histview_cli {

int RunPage(const Options& opts) {
    int nExit = EXIT_OK;
    auto pSession = Open(opts, opts.nMode, nExit);
    if (!pSession)
        return nExit;
    int nTotal = 0;
    if (!CountUnderFilter(*pSession, 1, nTotal))
        return EXIT_FAILED;
    NoteExactNames(opts, nTotal);
    std::vector<Row> arrRows;
    // Following starts above the newest record seen: read first where the page does not show it.
    std::vector<Row> arrNewest;
    if (opts.bFollow && (opts.nTop > 0 || opts.nTop >= nTotal)) {
        const FetchResult e = pSession->FetchPage(0, 1, arrNewest);
        if (e != FetchResult::Ok && e != FetchResult::Empty) {
            Error(L"the newest record could not be read: " + pSession->LastError());
            return EXIT_FAILED;
        }
    }
    if (opts.nTop < nTotal) {
        // A page that reaches the end is asked for as exactly the last records: that request is
        // answered exactly, where a page past the end would be estimated.
        int nCount = std::min(opts.nCount, nTotal - opts.nTop);
        // The session's view jumps exactly, also over gaps in the job numbers.
        FetchResult e = pSession->FetchPage(opts.nTop, nCount, arrRows);
        if (e == FetchResult::Failed || e == FetchResult::TimedOut || e == FetchResult::Refused) {
            std::wstring strDiag = pSession->LastError();
            Error(std::wstring(e == FetchResult::TimedOut ? L"the page did not arrive in time"
                                                          : L"the page could not be read") +
                  (strDiag.empty() ? L"" : L": " + strDiag));
            return EXIT_FAILED;
        }
    }
    TextRows rows = PageText(arrRows);
    std::vector<std::wstring> arrHeaders = pSession->Columns();
    if (!rows.empty() && rows[0].size() != arrHeaders.size())
        arrHeaders = Labels({}, static_cast<int>(rows[0].size()));
    CellKinds arrKinds;
    for (const auto& h : arrHeaders)
        arrKinds.push_back(KindOf(h));
    if (opts.bFollow)
        return FollowPage(*pSession, opts.eFormat, arrHeaders, arrKinds, arrRows,
                          arrNewest.empty() ? nullptr : &arrNewest.front(),
                          [](const std::vector<Row>& arrNew) { return PageText(arrNew); });
    Write(stdout, FormatRows(opts.eFormat, arrHeaders, rows, arrKinds));
    return EXIT_OK;
}

}  // namespace histview_cli
