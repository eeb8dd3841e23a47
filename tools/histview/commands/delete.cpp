// `histview delete`: records by key, by range or under the filter, after a confirmation and with
// the audit log.
#include "commands/commands.h"

#include "commands/common.h"
#include "shared/audit_log.h"
#include "shared/text.h"

namespace histview_cli {

// Deletes records listed by key or lying in a range, once every check has passed and the user has
// agreed. The branches only prepare: they set the audit condition, the question and runDelete, a
// closure called later. The order after them matters: read-only, refused fall-back, audit log
// ready, confirmation, recorded intent, delete. Record ends a path by logging its result and
// passing on the exit code; failures during the preparation return without an entry. The number
// reported is the one the view gives after the delete, not the one counted for the question.
int RunDelete(const Options& opts) {
    int nExit = EXIT_OK;
    auto pSession = Open(opts, opts.nMode, nExit);
    if (!pSession)
        return nExit;
    CJobAbstraction& view = pSession->View();
    bool bJob = opts.nMode == JOB_MODE;
    const wchar_t* pszWord = bJob ? L"job record" : L"request record";
    AuditLog audit;
    AuditEntry entry;
    entry.strDataSource = view.GetDataSourceName().str();
    entry.strMode = ModeName(opts.nMode);
    // Captures the entry by reference, so each call logs the fields as they stand at that moment,
    // including strCondition and nRemoved, which are filled in further down.
    auto Record = [&](const std::wstring& strResult, int nCode) {
        return RecordAudit(audit, entry, strResult, nCode);
    };

    // What is to go, in words for the question and the audit log.
    std::wstring strQuestion;
    std::function<int()> runDelete;
    if (opts.bRange) {
        // Bounds: job numbers or local submit times; missing ones default to the filtered range.
        std::wstring strMin, strMax;
        // The filter's clause, built by an indexed lookup of the highest key: the range's own
        // count below is the one count this command runs.
        if (!RebuildFilterClause(view)) {
            Error(L"the records could not be read: " + pSession->LastError());
            return EXIT_FAILED;
        }
        if (!KeyRange(view, strMin, strMax)) {
            Error(L"the key range under the filter could not be read: " + pSession->LastError());
            return EXIT_FAILED;
        }
        // An empty lowest key means that no record passes the filter. This ends the command even
        // when both bounds were given.
        if (strMin.empty()) {
            Error(L"no " + std::wstring(pszWord) + L" passes the filter; nothing was deleted");
            return EXIT_NOT_FOUND;
        }
        // A bound left out becomes the end of the filtered range. Request keys are cut to 19
        // characters, the length of YYYY-MM-DD HH:MM:SS, the longest form that the usage message
        // below names.
        std::wstring strFrom = opts.strFrom.value_or(bJob ? strMin : strMin.substr(0, 19));
        std::wstring strTo = opts.strTo.value_or(bJob ? strMax : strMax.substr(0, 19));
        if (bJob) {
            auto a = ParseInteger(strFrom), b = ParseInteger(strTo);
            // Job numbers must fit a signed 32-bit integer: 2147483647 passes and 2147483648 is
            // refused. This also keeps the casts to unsigned below from changing a value.
            if (!a || !b || *a < 0 || *b < 0 || *a > 0x7FFFFFFF || *b > 0x7FFFFFFF) {
                Error(L"--from and --to are job numbers in the job history");
                return EXIT_USAGE;
            }
            // Equal bounds are allowed and select a single job number.
            if (*a > *b) {
                Error(L"--from must not be above --to");
                return EXIT_USAGE;
            }
            unsigned nLower = static_cast<unsigned>(*a), nUpper = static_cast<unsigned>(*b);
            int nMatching = CountJobRange(view, nLower, nUpper);
            // A negative result is a failed count. A count of 0 is valid and goes on to the
            // question.
            if (nMatching < 0) {
                Error(L"the job records in the range could not be counted: " +
                      pSession->LastError());
                return EXIT_FAILED;
            }
            entry.strCondition = L"job numbers " + strFrom + L" to " + strTo;
            strQuestion = L"Delete " + Plural(nMatching, pszWord) + L" with job numbers " +
                          strFrom + L" to " + strTo +
                          L" that pass the filter (and their application report fields)?";
            // The bounds are captured by value because they go out of scope before runDelete is
            // called. The view is captured by reference and belongs to pSession, which lives until
            // the command returns.
            runDelete = [&view, nLower, nUpper] { return DeleteJobRange(view, nLower, nUpper); };
        } else {
            auto a = ParseTimeArgument(strFrom, NowTimeValue()),
                 b = ParseTimeArgument(strTo, NowTimeValue());
            if (!a || !b) {
                Error(
                    L"--from and --to are local submit times (YYYY-MM-DD[ HH:MM[:SS]]) in the "
                    L"request history");
                return EXIT_USAGE;
            }
            if (*a > *b) {
                Error(L"--from must not be after --to");
                return EXIT_USAGE;
            }
            DWORD nLower = *a, nUpper = *b;
            int nMatching = CountRequestRange(view, nLower, nUpper);
            if (nMatching < 0) {
                Error(L"the request records in the range could not be counted: " +
                      pSession->LastError());
                return EXIT_FAILED;
            }
            // The log and the question show the parsed bounds rather than the typed text, so a
            // short form such as a bare date appears as the full time that the delete uses.
            entry.strCondition =
                L"submitted from " + FormatLocalTime(nLower) + L" to " + FormatLocalTime(nUpper);
            strQuestion = L"Delete " + Plural(nMatching, pszWord) + L" submitted from " +
                          FormatLocalTime(nLower) + L" to " + FormatLocalTime(nUpper) +
                          L" that pass the filter?";
            runDelete = [&view, nLower, nUpper] {
                return DeleteRequestRange(view, nLower, nUpper);
            };
        }
        // The filter narrows a range delete, so the logged bounds alone would overstate what was
        // to go.
        if (!opts.filter.IsEmpty())
            entry.strCondition += L", under the filter options";
    } else {
        int nState = opts.bAllExcept ? 1 : 0;
        // State 0 selects the listed keys for the delete; state 1 turns the list into the
        // exceptions.
        view.SetSelectionState(nState);
        std::vector<std::wstring> arrKeys;
        if (bJob) {
            for (unsigned n : opts.arrJobs) {
                view.AddSelectionItem(n);
                arrKeys.push_back(std::to_wstring(n));
            }
        } else {
            for (const auto& s : opts.arrRequests) {
                view.AddSelectionItem(CString(s));
                arrKeys.push_back(s);
            }
        }
        const std::wstring strKeys = DescribeKeys(arrKeys);
        int nAll = 0;
        // Only the all-except form needs a count, and it is taken with the filter off because the
        // filter does not limit that delete. The figure includes the exceptions: with 500 records
        // and 2 listed keys the question says "all 500 ... except".
        if (nState && !CountUnderFilter(*pSession, 0, nAll))
            return EXIT_FAILED;
        entry.strCondition = (nState ? L"all except " : L"") +
                             std::wstring(bJob ? L"jobs " : L"requests ") + strKeys;
        strQuestion = nState
                          ? L"Delete all " + Plural(nAll, pszWord) + L" except " + strKeys +
                                L"? The filter does not limit this."
                          : L"Delete " + Plural(static_cast<long long>(arrKeys.size()), pszWord) +
                                L" (" + strKeys + L")?";
        if (bJob)
            strQuestion += L" Their application report fields go too.";
        runDelete = [&view] { return view.DeleteSelectedRecords(); };
    }

    // The option can only add the restriction. Without it, a view that is already read-only stays
    // so and is refused below.
    if (opts.bReadOnly)
        view.SetReadOnly(1);
    if (view.IsReadOnly()) {
        Error(L"the " + std::wstring(ModeName(opts.nMode)) + L" history on " + entry.strDataSource +
              L" is read-only (" +
              (opts.bReadOnly ? L"--read-only" : L"read_only in the configuration") +
              L"); nothing was deleted");
        return Record(L"refused: read-only", EXIT_READ_ONLY);
    }
    // The library refuses such a delete too; asked first, it gets its own exit code and no
    // question.
    CString strFallback;
    if (view.IsFallbackDeleteRefused(strFallback)) {
        Error(strFallback.str() +
              L"; nothing was deleted (--allow-fallback, or delete_on_fallback = true in the "
              L"configuration entry, allows it)");
        return Record(L"refused: fall-back", EXIT_FALLBACK);
    }
    std::wstring strError;
    // Tested before the question, so that nobody is asked to confirm a delete that would then be
    // turned down for want of a log.
    if (!audit.CanAppend(strError)) {
        Error(strError + L"; nothing was deleted");
        return EXIT_FAILED;
    }
    if (!Confirm(opts, strQuestion))
        return Record(L"not confirmed", EXIT_DECLINED);

    // Written ahead: a delete that cannot be recorded does not run, and one cut off after its
    // commit leaves its intent for doctor to report.
    entry.strFilter = opts.bRange ? DescribeFilter(view, opts.nMode) : L"";
    if (!audit.Intend(entry, strError)) {
        Error(strError + L"; nothing was deleted");
        return EXIT_FAILED;
    }
    const int nResult = runDelete();
    // The driver's count of the rows the statements removed: a live writer cannot skew it.
    entry.nRemoved = view.GetLastDeleteCount();
    // Only job deletes have report rows; for requests the figure stays 0, which keeps them out of
    // the report-only case below.
    const long long nReportRows = bJob ? view.GetLastReportDeleteCount() : 0;
    // Written before the result is judged, so a failed delete or one that matched nothing also
    // yields a JSON object, with "complete" telling whether the delete ran through.
    if (opts.eFormat == Format::Json)
        Write(stdout,
              L"{\"mode\": " + JsonString(ModeName(opts.nMode)) + L", \"deleted\": " +
                  std::to_wstring(entry.nRemoved) +
                  (bJob ? L", \"report_rows_deleted\": " + std::to_wstring(nReportRows) : L"") +
                  L", \"complete\": " + (nResult ? L"true" : L"false") + L"}\n");
    if (!nResult) {
        // Read once, so that the message and the audit entry carry the same text.
        const std::wstring strWhy = pSession->LastError();
        Error(L"the delete did not complete (" + Plural(entry.nRemoved, pszWord) + L" removed): " +
              strWhy);
        return Record(L"failed: " + strWhy, EXIT_FAILED);
    }
    // Must come before the plain zero test: 0 jobs with 12 report rows is a success here, while
    // the test below would report it as not found.
    if (entry.nRemoved == 0 && nReportRows > 0) {
        // The re-run of a delete whose report part had failed: the jobs went the first time.
        const std::wstring strWhat =
            Plural(nReportRows, L"application report row") + L" left by an earlier delete";
        if (opts.eFormat != Format::Json)
            Write(stdout, L"No job record matched; deleted " + strWhat + L".\n");
        return Record(L"deleted " + strWhat + L" (no job record matched)", EXIT_OK);
    }
    if (entry.nRemoved == 0) {
        Error(L"no " + std::wstring(pszWord) + L" matched; nothing was deleted");
        return Record(L"no record matched", EXIT_NOT_FOUND);
    }
    if (opts.eFormat != Format::Json)
        Write(stdout, L"Deleted " + Plural(entry.nRemoved, pszWord) + L".\n");
    return Record(L"deleted", EXIT_OK);
}

}  // namespace histview_cli
