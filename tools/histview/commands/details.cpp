// `histview details`: every column of one job or request, or a job's report fields.
#include "commands/commands.h"

#include "commands/common.h"

namespace histview_cli {

// Shows one record per call: the first job given, else the first request, so without a job
// arrRequests must hold at least one entry. The values are read into arr by position, then paired
// with column labels and cell kinds for FormatRecord.
int RunDetails(const Options& opts) {
    bool bJob = !opts.arrJobs.empty();
    unsigned nMode = bJob ? JOB_MODE : REQUEST_MODE;
    int nExit = EXIT_OK;
    auto pSession = Open(opts, nMode, nExit);
    if (!pSession)
        return nExit;
    CJobAbstraction& view = pSession->View();
    CStringArray arr;
    int nOk = 0;
    // A read that answers 0 without a new error found no such record; one with a new error failed.
    const unsigned long long nErrorsBefore = view.GetErrorCount();
    std::vector<std::wstring> arrKnown;
    std::wstring strWhat;
    if (bJob) {
        int nJob = static_cast<int>(opts.arrJobs[0]);
        strWhat = L"job " + std::to_wstring(nJob);
        if (opts.bReport) {
            // The report fields have a connection of their own, which may have fallen back too.
            const std::wstring strFallback = DescribeFallback(view, 0);
            // Goes to standard error so that the record on standard output stays parseable, for
            // instance as JSON.
            if (!strFallback.empty())
                Write(stderr, L"histview: warning: " + strFallback + L"\n");
            nOk = view.GetJobRecordDetails(nJob, arr, CString(), 1);
            arrKnown = ReportFieldColumns();
            strWhat = L"application report fields of " + strWhat;
        } else {
            // The typed null picks the overload that takes a wide string; the report read above
            // picks another one with its integer 1.
            nOk = view.GetJobRecordDetails(nJob, arr, CString(),
                                           static_cast<const wchar_t*>(nullptr));
            arrKnown = TableColumns(JOB_MODE);
        }
    } else {
        strWhat = L"request " + opts.arrRequests[0];
        nOk = view.GetRequestRecordDetails(CString(opts.arrRequests[0]), arr, CString(), nullptr);
        arrKnown = TableColumns(REQUEST_MODE);
    }
    if (!nOk) {
        // An unhealthy session counts as a failed read even when the error count did not move, so
        // a lost connection is not reported as a missing record.
        if (view.GetErrorCount() != nErrorsBefore || !pSession->Healthy()) {
            Error(L"the " + strWhat + L" could not be read: " + pSession->LastError());
            return EXIT_FAILED;
        }
        Error(L"no " + strWhat + L" found");
        return EXIT_NOT_FOUND;
    }
    // Sized by the values actually read, not by arrKnown, because the loop indexes the labels by
    // position in arr.
    std::vector<std::wstring> arrLabels = Labels(arrKnown, arr.GetSize());
    std::vector<std::pair<std::wstring, std::wstring>> arrPairs;
    CellKinds arrKinds;
    for (int i = 0; i < arr.GetSize(); ++i) {
        const std::wstring& strLabel = arrLabels[static_cast<std::size_t>(i)];
        // Report fields other than JOB_NUMBER are shown as plain text, whatever their label would
        // suggest. The kind is pushed before the pair because the pair reads it back.
        arrKinds.push_back(opts.bReport && strLabel != L"JOB_NUMBER" ? CellKind::Text
                                                                     : KindOf(strLabel));
        arrPairs.emplace_back(
            strLabel, arrKinds.back() == CellKind::Time ? IsoText(arr[i].str()) : arr[i].str());
        // A code such as 5 that has a name adds a second pair after its own; empty and 0 add none.
        // Pair and kind are added together, since both lists must stay aligned.
        if (arrLabels[static_cast<std::size_t>(i)] == L"LastError" && !arr[i].IsEmpty() &&
            arr[i].str() != L"0") {
            CString strName;
            if (view.ConvertToMsgCodeName(arr[i], strName)) {
                arrPairs.emplace_back(L"LastError name", strName.str());
                arrKinds.push_back(CellKind::Text);
            }
        }
    }
    Write(stdout, FormatRecord(opts.eFormat, arrPairs, arrKinds));
    return EXIT_OK;
}

}  // namespace histview_cli
