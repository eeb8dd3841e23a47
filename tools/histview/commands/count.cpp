// `histview count`: the records under the filter and their key range.
#include "commands/commands.h"

#include "commands/common.h"
#include "shared/text.h"

namespace histview_cli {

// Counts the records under the filter, reads their lowest and highest key and writes both as JSON,
// CSV or a table. Open supplies the session, and a failure at any step ends the command before
// anything reaches standard output. The total comes from CountUnderFilter or, with bEstimate, from
// GetTotalEstimate, which also sets the kind of figure. That kind reaches JSON as a field of its
// own, and CSV and the table as a mark before the number.
int RunCount(const Options& opts) {
    int nExit = EXIT_OK;
    auto pSession = Open(opts, opts.nMode, nExit);
    if (!pSession)
        return nExit;
    CJobAbstraction& view = pSession->View();
    int nTotal = 0;
    int nKind = TOTAL_EXACT;
    if (opts.bEstimate) {
        // A figure whose cost does not grow with the history, marked by what it is.
        if (!view.GetTotalEstimate(nTotal, nKind)) {
            Error(L"the records could not be estimated: " + pSession->LastError());
            return EXIT_FAILED;
        }
    } else if (!CountUnderFilter(*pSession, 1, nTotal)) {
        return EXIT_FAILED;
    }
    NoteExactNames(opts, nTotal);
    const wchar_t* pszKind = nKind == TOTAL_ESTIMATED  ? L"estimated"
                             : nKind == TOTAL_AT_LEAST ? L"at_least"
                                                       : L"exact";
    // An estimate of 1200 appears in CSV as "≈ 1200", so that cell is text; an exact total has no
    // mark and stays a plain number.
    const std::wstring strMark = nKind == TOTAL_ESTIMATED  ? L"\u2248 "
                                 : nKind == TOTAL_AT_LEAST ? L"\u2265 "
                                                           : L"";
    std::wstring strMin, strMax;
    // A failed read must not pass for an empty range, so it ends the command although the total is
    // known.
    if (!KeyRange(view, strMin, strMax)) {
        Error(L"the key range could not be read: " + pSession->LastError());
        return EXIT_FAILED;
    }
    int bFilter = opts.nMode == JOB_MODE ? view.GetJobFilter()->AreFiltersActive()
                                         : view.GetReqFilter()->AreFiltersActive();
    // Request keys are submit times: written as ISO 8601 like every other time.
    if (opts.nMode != JOB_MODE) {
        // IsoText returns empty text for blank input, so a range without records stays empty.
        strMin = IsoText(strMin);
        strMax = IsoText(strMax);
    }
    CellKind eKey = opts.nMode == JOB_MODE ? CellKind::Number : CellKind::Time;
    if (opts.eFormat == Format::Json) {
        // total_kind is written only when an estimate was asked for; a plain count has just the
        // total.
        Write(stdout, L"{\"mode\": " + JsonString(ModeName(opts.nMode)) + L", \"total\": " +
                          std::to_wstring(nTotal) +
                          (opts.bEstimate ? std::wstring(L", \"total_kind\": \"") + pszKind + L"\""
                                          : std::wstring()) +
                          L", \"min_key\": " + JsonValue(strMin, eKey) + L", \"max_key\": " +
                          JsonValue(strMax, eKey) + L", \"filter\": " +
                          (bFilter ? L"true" : L"false") + L"}\n");
    } else if (opts.eFormat == Format::Csv) {
        Write(stdout, FormatCsv({L"mode", L"total", L"min_key", L"max_key", L"filter"},
                                {{ModeName(opts.nMode), strMark + std::to_wstring(nTotal), strMin,
                                  strMax, bFilter ? L"on" : L"off"}}));
    } else {
        Write(stdout, FormatRecord(Format::Table, {{L"mode", ModeName(opts.nMode)},
                                                   {L"total", strMark + GroupDigits(nTotal)},
                                                   {L"min key", strMin},
                                                   {L"max key", strMax},
                                                   {L"filter", bFilter ? L"on" : L"off"}}));
    }
    return EXIT_OK;
}

}  // namespace histview_cli
