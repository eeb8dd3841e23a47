/*
 * Opens a session for a command and gives the commands their shared messages, count, confirmation
 * and output texts. Open puts the mode and the filter on a new session, then checks the connection
 * and after it the filter values, so a caller gets either a session that passed both checks or a
 * null pointer with nExit set. CountUnderFilter and RecordAudit report their own failures, while
 * KeyRange leaves that to its callers. Messages and the confirmation question go to standard
 * error, which keeps standard output for the result.
 */
#include "commands/common.h"

#include <unistd.h>

#include <iostream>

#include "shared/text.h"

namespace histview_cli {

void Error(const std::wstring& str) {
    // Adds the line end where the text lacks one. The empty test comes first because back() on an
    // empty string is undefined.
    Write(stderr, L"histview: " + str + (str.empty() || str.back() != L'\n' ? L"\n" : L""));
}

std::unique_ptr<Session> Open(const Options& opts, unsigned nMode, int& nExit) {
    auto pSession = std::make_unique<Session>();
    pSession->SetMode(nMode, opts.arrColumns);
    ApplyFilter(opts.filter, *pSession->View().GetJobFilter(), *pSession->View().GetReqFilter());
    // Reads keep the fall-back to the default data source, but say so: what they show is not
    // the configured database.
    const std::wstring strFallback = DescribeFallback(pSession->View(), nMode);
    if (!strFallback.empty())
        Write(stderr, L"histview: warning: " + strFallback + L"\n");
    if (!pSession->Healthy()) {
        Write(stderr, DescribeConnectionProblem(nMode, pSession->LastError()));
        nExit = EXIT_NO_DATABASE;
        return nullptr;
    }
    // A filter value the library refuses would fail every statement under the filter: say which
    // one, before anything is counted, shown or deleted.
    if (!pSession->View().CheckFilterValues()) {
        Error(L"bad filter option: " + pSession->LastError());
        nExit = EXIT_USAGE;
        return nullptr;
    }
    return pSession;
}

bool KeyRange(CJobAbstraction& view, std::wstring& strMin, std::wstring& strMax) {
    CString a, b;
    // After a failed first lookup the second is not run, so callers must test the result before
    // they use either text.
    const bool bRead = view.GetMinRecordKey(a, 1, 0) && view.GetMaxRecordKey(b, 1, 0);
    strMin = a.str();
    strMax = b.str();
    return bRead;
}

bool CountUnderFilter(Session& session, int bUseFilter, int& nTotal) {
    // Only a result of 1 is a count; after anything else nTotal must not be used.
    if (session.View().GetTotalRecords(bUseFilter, bUseFilter, nTotal) == 1)
        return true;
    Error(L"the records could not be counted: " + session.LastError());
    return false;
}

void NoteExactNames(const Options& opts, int nTotal) {
    const FilterOptions& f = opts.filter;
    if (nTotal != 0)
        return;
    std::wstring strNote;
    // Names and labels take precedence over statuses, and the hint quotes just the first value of
    // the list.
    if (!f.arrOnlyApps.empty() || !f.arrOnlyLabels.empty())
        strNote = L"names and labels match exactly, case included; " +
                  (!f.arrOnlyApps.empty() ? L"--app-contains " + f.arrOnlyApps.front()
                                          : L"--label-contains " + f.arrOnlyLabels.front()) +
                  L" matches any part in any case";
    else if (opts.nMode == REQUEST_MODE && !f.arrStatuses.empty())
        strNote = L"statuses match exactly, case included";
    else
        return;
    Write(stderr, L"histview: note: " + strNote + L"\n");
}

int RecordAudit(AuditLog& audit, AuditEntry& entry, const std::wstring& strResult, int nCode) {
    entry.strResult = strResult;
    std::wstring strError;
    if (!audit.Append(entry, strError)) {
        Error(strError);
        // A failed audit write changes only a success: an EXIT_NOT_FOUND stays EXIT_NOT_FOUND.
        return nCode == EXIT_OK ? EXIT_FAILED : nCode;
    }
    return nCode;
}

bool Confirm(const Options& opts, const std::wstring& strQuestion) {
    if (opts.bYes)
        return true;
    if (!isatty(STDIN_FILENO)) {
        Error(strQuestion +
              L"\nNot confirmed: standard input is not a terminal; add --yes to delete without "
              L"asking.");
        return false;
    }
    Write(stderr, strQuestion + L" [y/N] ");
    std::string strAnswer;
    if (!std::getline(std::cin, strAnswer))
        return false;
    // The match is exact: "Yes", an empty line and end of input all decline.
    return strAnswer == "y" || strAnswer == "Y" || strAnswer == "yes";
}

std::wstring IsoText(const std::wstring& str) {
    if (Trim(str).empty())
        return L"";
    auto t = ParseDisplayTime(str);
    return t ? FormatIsoTime(*t) : str;
}

TextRows PageText(const std::vector<Row>& arrRows) {
    TextRows rows;
    for (const Row& r : arrRows) {
        std::vector<std::wstring> arr = r.arrColumns;
        // Only columns that carry an ODBC time are replaced; the others keep their display text.
        // Both sizes bound the loop, as the two lists may differ in length.
        for (std::size_t i = 0; i < arr.size() && i < r.arrOdbcTimes.size(); ++i)
            if (!r.arrOdbcTimes[i].empty())
                arr[i] = IsoText(r.arrOdbcTimes[i]);
        rows.push_back(std::move(arr));
    }
    return rows;
}

std::vector<std::wstring> Labels(const std::vector<std::wstring>& arrKnown, int nValues) {
    std::vector<std::wstring> arr;
    // Known names are used for all values or for none: 3 values against 4 known names give
    // column1, column2 and column3.
    for (int i = 0; i < nValues; ++i)
        arr.push_back(static_cast<std::size_t>(nValues) == arrKnown.size()
                          ? arrKnown[static_cast<std::size_t>(i)]
                          : L"column" + std::to_wstring(i + 1));
    return arr;
}

}  // namespace histview_cli
