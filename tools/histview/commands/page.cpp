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
    // The reload counts the records under the filter once and reads the newest ones; the page
    // asked for is planned by that total, so no other statement counts them again.
    std::vector<Row> arrRows;
    // Following starts above the newest record seen: the reload's first row where the page does
    // not show it.
    std::vector<Row> arrNewest;
    const int nFirst = opts.nTop == 0 ? std::max(1, opts.nCount) : 1;
    FetchResult e = pSession->FetchPage(0, nFirst, opts.nTop == 0 ? arrRows : arrNewest);
    auto Failed = [&](FetchResult eResult) {
        std::wstring strDiag = pSession->LastError();
        Error(std::wstring(eResult == FetchResult::TimedOut ? L"the page did not arrive in time"
                                                            : L"the page could not be read") +
              (strDiag.empty() ? L"" : L": " + strDiag));
        return EXIT_FAILED;
    };
    if (e == FetchResult::Failed || e == FetchResult::TimedOut || e == FetchResult::Refused)
        return Failed(e);
    int nTotal = 0;
    CString strMin, strMax;
    if (e == FetchResult::Ok && !pSession->View().GetLastTotals(nTotal, strMin, strMax)) {
        Error(L"the records could not be counted: " + pSession->LastError());
        return EXIT_FAILED;
    }
    NoteExactNames(opts, nTotal);
    if (opts.nTop == 0) {
        if (static_cast<int>(arrRows.size()) > opts.nCount)
            arrRows.resize(static_cast<std::size_t>(std::max(0, opts.nCount)));
    } else if (opts.nTop < nTotal) {
        // A page that reaches the end is asked for as exactly the last records: that request is
        // answered exactly, where a page past the end would be estimated.
        int nCount = std::min(opts.nCount, nTotal - opts.nTop);
        // The session's view jumps exactly, also over gaps in the job numbers.
        e = pSession->FetchPage(opts.nTop, nCount, arrRows);
        if (e == FetchResult::Failed || e == FetchResult::TimedOut || e == FetchResult::Refused)
            return Failed(e);
    }
    if (!opts.bFollow)
        arrNewest.clear();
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
