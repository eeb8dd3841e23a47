/*
 * Carries out the count, page, details, delete and doctor commands, each from parsed options to
 * the exit code of the process. The commands that work on records start with Open, which yields a
 * connected and filtered Session or an exit code, and then read or delete through the session's
 * view. A delete first settles what is to go and stores the call that does it; that call runs only
 * after the refusals, the audit log check, the confirmation and the written intent, in that order.
 * The doctor command makes its own connections instead, because it has to go on where the others
 * stop.
 */
#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>

#include "audit_log.h"
#include "output.h"
#include "page_follow.h"
#include "session.h"
#include "text.h"

namespace histview_cli {

namespace {

// Adds a line end only when the text has none, so a message that already ends in one is not
// followed by a blank line.
void Error(const std::wstring& str) {
    Write(stderr, L"histview: " + str + (str.empty() || str.back() != L'\n' ? L"\n" : L""));
}

// Opens a view in the options' mode with their filter; nullptr (and the message written) when
// the mode's database cannot be read.
std::unique_ptr<Session> Open(const Options& opts, unsigned nMode, int& nExit) {
    // nExit is written only where nullptr is returned. Callers preset it to EXIT_OK and return it
    // as it stands when they get no session.
    auto pSession = std::make_unique<Session>();
    pSession->SetMode(nMode, opts.arrColumns);
    // Both filters are filled whatever the mode is; the one that belongs to the mode is what
    // RunCount later reports as on or off.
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

// The key range under the filter as last built: texts, empty when there is none. False when a
// statement failed: that is no empty range.
bool KeyRange(CJobAbstraction& view, std::wstring& strMin, std::wstring& strMax) {
    // Callers run CountUnderFilter first, because that call rebuilds the filter these two reads
    // depend on. The second read is skipped when the first fails, so the texts mean something only
    // after a true result.
    CString a, b;
    const bool bRead = view.GetMinRecordKey(a, 1, 0) && view.GetMaxRecordKey(b, 1, 0);
    strMin = a.str();
    strMax = b.str();
    return bRead;
}

// The number of records under the filter, rebuilt from the options; false (and the message
// written) when it could not be counted, which is no count of 0.
bool CountUnderFilter(Session& session, int bUseFilter, int& nTotal) {
    // Only an answer of 1 is a success. After a false nTotal must not be used, not even as 0.
    if (session.View().GetTotalRecords(bUseFilter, bUseFilter, nTotal) == 1)
        return true;
    Error(L"the records could not be counted: " + session.LastError());
    return false;
}

// One record gives "1 job record"; other counts, 0 included, take a plain s. Words with another
// plural have to be built by the caller, as RunDoctor does for "entry" and "entries".
std::wstring Plural(long long n, const wchar_t* pszWord) {
    return GroupDigits(n) + L" " + pszWord + (n == 1 ? L"" : L"s");
}

// --yes skips the question and is the only way to agree when standard input is not a terminal. On
// a terminal just "y", "Y" and "yes" agree: an empty line, the end of input and "YES" all decline.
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
    return strAnswer == "y" || strAnswer == "Y" || strAnswer == "yes";
}

// A time of the library as ISO 8601 with the zone offset: from ODBC time text or the locale's
// display text; the text unchanged when it is neither.
std::wstring IsoText(const std::wstring& str) {
    // Text made of blanks alone becomes empty, so a missing time is written as an empty value and
    // is not handed to the parser.
    if (Trim(str).empty())
        return L"";
    auto t = ParseDisplayTime(str);
    return t ? FormatIsoTime(*t) : str;
}

// Times in ISO 8601 from the values the records carry, not from the locale's display text.
TextRows PageText(const std::vector<Row>& arrRows) {
    TextRows rows;
    for (const Row& r : arrRows) {
        std::vector<std::wstring> arr = r.arrColumns;
        // Columns and ODBC times are paired by index. A column whose ODBC text is empty, or that
        // lies beyond the end of that list, keeps its display text: with five columns and three
        // time texts, the last two columns stay as they are.
        for (std::size_t i = 0; i < arr.size() && i < r.arrOdbcTimes.size(); ++i)
            if (!r.arrOdbcTimes[i].empty())
                arr[i] = IsoText(r.arrOdbcTimes[i]);
        rows.push_back(std::move(arr));
    }
    return rows;
}

// Derives how a value is written from the type of its column; types other than integer and time
// are written as text.
CellKind KindOf(const std::wstring& strColumn) {
    switch (TypeOfColumn(strColumn)) {
        case ColumnType::Integer:
            return CellKind::Number;
        case ColumnType::Time:
            return CellKind::Time;
        default:
            return CellKind::Text;
    }
}

// Labels for the values of a details read: the table's columns when the count matches.
std::vector<std::wstring> Labels(const std::vector<std::wstring>& arrKnown, int nValues) {
    // The names are used only when their number equals the number of values, since pairing goes by
    // position and one column more or less would shift names onto wrong values. Three known names
    // and four values give column1 to column4. An empty list of names asks for the numbered labels
    // outright, as RunPage does.
    std::vector<std::wstring> arr;
    for (int i = 0; i < nValues; ++i)
        arr.push_back(static_cast<std::size_t>(nValues) == arrKnown.size()
                          ? arrKnown[static_cast<std::size_t>(i)]
                          : L"column" + std::to_wstring(i + 1));
    return arr;
}

// The warning goes through the caller's callback, so that in RunDoctor it joins the other checks,
// the JSON list included. The mode is written as four octal digits, for example 0644.
void WarnExposedSecretFiles(
    const ScPlugin& plugin,
    const std::function<void(const std::wstring&, const std::wstring&)>& warn) {
    for (const auto& [strPath, nMode] : plugin.GetExposedSecretFiles()) {
        wchar_t szMode[8];
        std::swprintf(szMode, 8, L"%04o", nMode);
        warn(L"the file " + strPath.str() + L" holds a secret and is readable by group or others " +
                 L"(mode " + szMode + L")",
             L"chmod 600 " + strPath.str());
    }
}

// The journal mode an SQLite history is used in, as the driver's connect settings left it; empty
// when it cannot be read.
std::wstring SqliteJournalMode(CJobAbstraction& probe, SQLHENV hEnv, SQLHDBC hDbc,
                               SQLHSTMT& hStmt) {
    CString strMode, strScratch;
    if (!probe.ExecuteSql(hEnv, hDbc, hStmt, CString(L"PRAGMA journal_mode")) ||
        !probe.GetSqlResult(hStmt, strMode, strScratch, 0))
        strMode.Empty();
    // Released whether or not the read worked, because RunDoctor uses the same hStmt for the table
    // checks that follow.
    probe.ReleaseSqlStatement(hDbc, hStmt);
    // Lower case lets the caller compare with "wal" however the driver spells the answer.
    std::wstring str = strMode.str();
    for (wchar_t& c : str)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return str;
}

}  // namespace

int RunCount(const Options& opts) {
    int nExit = EXIT_OK;
    auto pSession = Open(opts, opts.nMode, nExit);
    if (!pSession)
        return nExit;
    CJobAbstraction& view = pSession->View();
    int nTotal = 0;
    // The count has to come before KeyRange: it rebuilds the filter under which the smallest and
    // largest key are then read.
    if (!CountUnderFilter(*pSession, 1, nTotal))
        return EXIT_FAILED;
    std::wstring strMin, strMax;
    if (!KeyRange(view, strMin, strMax)) {
        Error(L"the key range could not be read: " + pSession->LastError());
        return EXIT_FAILED;
    }
    // Each mode has a filter of its own, so the flag is taken from the one that limited the count
    // above.
    int bFilter = opts.nMode == JOB_MODE ? view.GetJobFilter()->AreFiltersActive()
                                         : view.GetReqFilter()->AreFiltersActive();
    // Request keys are submit times: written as ISO 8601 like every other time.
    if (opts.nMode != JOB_MODE) {
        strMin = IsoText(strMin);
        strMax = IsoText(strMax);
    }
    CellKind eKey = opts.nMode == JOB_MODE ? CellKind::Number : CellKind::Time;
    // JSON and CSV carry the total as plain digits for programs to read, the table groups them for
    // people: 120000 against 120,000.
    if (opts.eFormat == Format::Json) {
        Write(stdout, L"{\"mode\": " + JsonString(ModeName(opts.nMode)) + L", \"total\": " +
                          std::to_wstring(nTotal) + L", \"min_key\": " + JsonValue(strMin, eKey) +
                          L", \"max_key\": " + JsonValue(strMax, eKey) + L", \"filter\": " +
                          (bFilter ? L"true" : L"false") + L"}\n");
    } else if (opts.eFormat == Format::Csv) {
        Write(stdout, FormatCsv({L"mode", L"total", L"min_key", L"max_key", L"filter"},
                                {{ModeName(opts.nMode), std::to_wstring(nTotal), strMin, strMax,
                                  bFilter ? L"on" : L"off"}}));
    } else {
        Write(stdout, FormatRecord(Format::Table, {{L"mode", ModeName(opts.nMode)},
                                                   {L"total", GroupDigits(nTotal)},
                                                   {L"min key", strMin},
                                                   {L"max key", strMax},
                                                   {L"filter", bFilter ? L"on" : L"off"}}));
    }
    return EXIT_OK;
}

int RunPage(const Options& opts) {
    int nExit = EXIT_OK;
    auto pSession = Open(opts, opts.nMode, nExit);
    if (!pSession)
        return nExit;
    int nTotal = 0;
    if (!CountUnderFilter(*pSession, 1, nTotal))
        return EXIT_FAILED;
    std::vector<Row> arrRows;
    // Following starts above the newest record seen: read first where the page does not show it.
    std::vector<Row> arrNewest;
    // A page that starts at 0 with records present shows the newest record itself, so no extra
    // read is needed. A start of 20 skips it, and an empty history (0 >= 0) has none to show: both
    // cases ask here, and Empty is accepted as an answer.
    if (opts.bFollow && (opts.nTop > 0 || opts.nTop >= nTotal)) {
        const FetchResult e = pSession->FetchPage(0, 1, arrNewest);
        if (e != FetchResult::Ok && e != FetchResult::Empty) {
            Error(L"the newest record could not be read: " + pSession->LastError());
            return EXIT_FAILED;
        }
    }
    // With 95 records, a start of 90 and a count of 20, five rows are asked for. A start at or
    // beyond the total fetches nothing, and the page without rows still ends in EXIT_OK.
    if (opts.nTop < nTotal) {
        // A page that reaches the end is asked for as exactly the last records: that request is
        // answered exactly, where a page past the end would be estimated.
        int nCount = std::min(opts.nCount, nTotal - opts.nTop);
        // The session's view jumps exactly, also over gaps in the job numbers.
        FetchResult e = pSession->FetchPage(opts.nTop, nCount, arrRows);
        // Only these three outcomes are errors. Other answers, Empty among them, go on with the
        // rows that did arrive.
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
    // Headers and values are matched by position, so numbered labels replace the names when the
    // first row has another width. The kinds are built afterwards, from the labels finally chosen,
    // to keep the two lists equally long.
    if (!rows.empty() && rows[0].size() != arrHeaders.size())
        arrHeaders = Labels({}, static_cast<int>(rows[0].size()));
    CellKinds arrKinds;
    for (const auto& h : arrHeaders)
        arrKinds.push_back(KindOf(h));
    // A null pointer says that no newest record was read separately, because the page shows it or
    // because there is none. PageText is local to this source, so it is handed over as a callback
    // that gives later rows the same ISO times.
    if (opts.bFollow)
        return FollowPage(*pSession, opts.eFormat, arrHeaders, arrKinds, arrRows,
                          arrNewest.empty() ? nullptr : &arrNewest.front(),
                          [](const std::vector<Row>& arrNew) { return PageText(arrNew); });
    Write(stdout, FormatRows(opts.eFormat, arrHeaders, rows, arrKinds));
    return EXIT_OK;
}

int RunDetails(const Options& opts) {
    // A job number takes precedence over a request key, and just the first element of the chosen
    // list is read. The options must name one of the two: without a job, arrRequests[0] is taken
    // as given.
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
            if (!strFallback.empty())
                Write(stderr, L"histview: warning: " + strFallback + L"\n");
            // The last argument selects the read: the integer 1 asks for the application report
            // fields, while the typed null pointer in the other branch asks for the job's own row.
            // arrKnown has to follow the same choice, since Labels takes the names from it.
            nOk = view.GetJobRecordDetails(nJob, arr, CString(), 1);
            arrKnown = ReportFieldColumns();
            strWhat = L"application report fields of " + strWhat;
        } else {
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
        // The error counter tells a failed read from a missing record. A session that is no longer
        // healthy counts as failed too, even when the counter has not moved, so a lost connection
        // is not reported as "not found".
        if (view.GetErrorCount() != nErrorsBefore || !pSession->Healthy()) {
            Error(L"the " + strWhat + L" could not be read: " + pSession->LastError());
            return EXIT_FAILED;
        }
        Error(L"no " + strWhat + L" found");
        return EXIT_NOT_FOUND;
    }
    std::vector<std::wstring> arrLabels = Labels(arrKnown, arr.GetSize());
    std::vector<std::pair<std::wstring, std::wstring>> arrPairs;
    CellKinds arrKinds;
    for (int i = 0; i < arr.GetSize(); ++i) {
        const std::wstring& strLabel = arrLabels[static_cast<std::size_t>(i)];
        // Report fields stay text even when a field's name matches a column that KindOf would
        // treat as a number or time; JOB_NUMBER is the exception and keeps its own type.
        arrKinds.push_back(opts.bReport && strLabel != L"JOB_NUMBER" ? CellKind::Text
                                                                     : KindOf(strLabel));
        arrPairs.emplace_back(
            strLabel, arrKinds.back() == CellKind::Time ? IsoText(arr[i].str()) : arr[i].str());
        // A LastError other than empty or 0 gets a further pair holding the name of the code, if
        // the view knows one. Pair and kind are added together, because FormatRecord receives the
        // two lists side by side and they must stay in step.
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
    // Logs the outcome and passes the exit code through. A failed write turns EXIT_OK into
    // EXIT_FAILED but leaves other codes alone: EXIT_NOT_FOUND stays EXIT_NOT_FOUND, so the first
    // cause is what the caller sees. The entry is captured by reference, so the line holds
    // whatever condition and count have been filled in by the time of the call.
    auto Record = [&](const std::wstring& strResult, int nCode) {
        entry.strResult = strResult;
        std::wstring strError;
        if (!audit.Append(entry, strError)) {
            Error(strError);
            return nCode == EXIT_OK ? EXIT_FAILED : nCode;
        }
        return nCode;
    };

    // What is to go, in words for the question and the audit log.
    std::wstring strQuestion;
    // Set by whichever branch below applies and called once, after the checks and the
    // confirmation. It refers to the view by reference, which pSession keeps alive until the
    // function returns.
    std::function<int()> runDelete;
    if (opts.bRange) {
        // Bounds: job numbers or local submit times; missing ones default to the filtered range.
        std::wstring strMin, strMax;
        // The number itself is not used. The count is made because it rebuilds the filter that
        // KeyRange then reads under; without it the default bounds could come from another filter.
        int nPassing = 0;
        if (!CountUnderFilter(*pSession, 1, nPassing))
            return EXIT_FAILED;
        if (!KeyRange(view, strMin, strMax)) {
            Error(L"the key range under the filter could not be read: " + pSession->LastError());
            return EXIT_FAILED;
        }
        // Tested even when --from and --to are both given: if nothing passes the filter, no range
        // can match, and the command ends here without a question or a line in the audit log.
        if (strMin.empty()) {
            Error(L"no " + std::wstring(pszWord) + L" passes the filter; nothing was deleted");
            return EXIT_NOT_FOUND;
        }
        // A bound that was not given comes from the filtered range. Request keys are cut to 19
        // characters, the length of YYYY-MM-DD HH:MM:SS, so a fraction of a second behind it does
        // not reach ParseTimeArgument.
        std::wstring strFrom = opts.strFrom.value_or(bJob ? strMin : strMin.substr(0, 19));
        std::wstring strTo = opts.strTo.value_or(bJob ? strMax : strMax.substr(0, 19));
        if (bJob) {
            auto a = ParseInteger(strFrom), b = ParseInteger(strTo);
            // Both numbers must lie between 0 and 2147483647. The test runs on the parsed values,
            // before the casts below, so -1 or 2147483648 is refused here and cannot turn into
            // another job number.
            if (!a || !b || *a < 0 || *b < 0 || *a > 0x7FFFFFFF || *b > 0x7FFFFFFF) {
                Error(L"--from and --to are job numbers in the job history");
                return EXIT_USAGE;
            }
            if (*a > *b) {
                Error(L"--from must not be above --to");
                return EXIT_USAGE;
            }
            unsigned nLower = static_cast<unsigned>(*a), nUpper = static_cast<unsigned>(*b);
            // A negative count marks a failed statement. A count of 0 is no error: the question
            // then names 0 records, and a confirmed delete ends as "no record matched".
            int nMatching = CountJobRange(view, nLower, nUpper);
            if (nMatching < 0) {
                Error(L"the job records in the range could not be counted: " +
                      pSession->LastError());
                return EXIT_FAILED;
            }
            entry.strCondition = L"job numbers " + strFrom + L" to " + strTo;
            strQuestion = L"Delete " + Plural(nMatching, pszWord) + L" with job numbers " +
                          strFrom + L" to " + strTo +
                          L" that pass the filter (and their application report fields)?";
            // The bounds are copied into the lambda because they go out of scope before it runs.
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
            // Equal bounds pass the test above, so a range may start and end at the same submit
            // time.
            DWORD nLower = *a, nUpper = *b;
            int nMatching = CountRequestRange(view, nLower, nUpper);
            if (nMatching < 0) {
                Error(L"the request records in the range could not be counted: " +
                      pSession->LastError());
                return EXIT_FAILED;
            }
            // Formatted back from the parsed values, so the question and the audit log show the
            // times the delete works with and not the text that was typed.
            entry.strCondition =
                L"submitted from " + FormatLocalTime(nLower) + L" to " + FormatLocalTime(nUpper);
            strQuestion = L"Delete " + Plural(nMatching, pszWord) + L" submitted from " +
                          FormatLocalTime(nLower) + L" to " + FormatLocalTime(nUpper) +
                          L" that pass the filter?";
            runDelete = [&view, nLower, nUpper] {
                return DeleteRequestRange(view, nLower, nUpper);
            };
        }
        // Noted because the range alone would overstate what was to go: records inside it that
        // fail the filter stay.
        if (!opts.filter.IsEmpty())
            entry.strCondition += L", under the filter options";
    } else {
        // State 1 turns the selection round: the keys added below then name the records that stay,
        // and the rest go. In state 0 the added keys are the ones to delete.
        int nState = opts.bAllExcept ? 1 : 0;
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
        // Only the inverted selection needs a count from the database, and it is made without the
        // filter because that delete ignores it. The exceptions are not subtracted: with 100
        // records and 3 keys the question reads "all 100 job records except" and then lists the
        // three.
        if (nState && !CountUnderFilter(*pSession, 0, nAll))
            return EXIT_FAILED;
        entry.strCondition = (nState ? L"all except " : L"") +
                             std::wstring(bJob ? L"jobs " : L"requests ") + strKeys;
        // For a plain selection the number is that of the keys given, not of records found. A key
        // without a record shows up later, when nRemoved is smaller than the number asked about.
        strQuestion = nState
                          ? L"Delete all " + Plural(nAll, pszWord) + L" except " + strKeys +
                                L"? The filter does not limit this."
                          : L"Delete " + Plural(static_cast<long long>(arrKeys.size()), pszWord) +
                                L" (" + strKeys + L")?";
        if (bJob)
            strQuestion += L" Their application report fields go too.";
        runDelete = [&view] { return view.DeleteSelectedRecords(); };
    }

    // The option can only add the protection. Without it the view keeps the setting it already
    // has, so a read_only in the configuration cannot be lifted from here.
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
    // Like the read-only refusal, this one is settled before the question, and it leaves a line in
    // the audit log although nothing is deleted.
    if (view.IsFallbackDeleteRefused(strFallback)) {
        Error(strFallback.str() +
              L"; nothing was deleted (--allow-fallback, or delete_on_fallback = true in the "
              L"configuration entry, allows it)");
        return Record(L"refused: fall-back", EXIT_FALLBACK);
    }
    std::wstring strError;
    // Asked before the confirmation, so nobody agrees to a delete that its log would then stop.
    // This exit does not go through Record, which would have to write to the very log that failed.
    if (!audit.CanAppend(strError)) {
        Error(strError + L"; nothing was deleted");
        return EXIT_FAILED;
    }
    if (!Confirm(opts, strQuestion))
        return Record(L"not confirmed", EXIT_DECLINED);

    // Written ahead: a delete that cannot be recorded does not run, and one cut off after its
    // commit leaves its intent for doctor to report.
    entry.strFilter = opts.bRange ? DescribeFilter(view, opts.nMode) : L"";
    // Placed after the confirmation, so a declined delete leaves no open intent, and right before
    // the delete, so the intent covers the whole time in which records can vanish.
    if (!audit.Intend(entry, strError)) {
        Error(strError + L"; nothing was deleted");
        return EXIT_FAILED;
    }
    // Nonzero means that the delete ran to its end. The counts are read in either case, because a
    // delete that fails part of the way may already have removed records, and the message and the
    // log have to name them.
    const int nResult = runDelete();
    // The driver's count of the rows the statements removed: a live writer cannot skew it.
    entry.nRemoved = view.GetLastDeleteCount();
    // Report rows belong to jobs. The fixed 0 for requests also keeps them out of the branch for
    // an earlier, unfinished delete further down.
    const long long nReportRows = bJob ? view.GetLastReportDeleteCount() : 0;
    // Written before the result is judged, so a failed delete yields an object too, with
    // "complete" false. A delete that matched nothing gives "deleted" 0 and "complete" true; the
    // exit code then tells it from a successful one.
    if (opts.eFormat == Format::Json)
        Write(stdout,
              L"{\"mode\": " + JsonString(ModeName(opts.nMode)) + L", \"deleted\": " +
                  std::to_wstring(entry.nRemoved) +
                  (bJob ? L", \"report_rows_deleted\": " + std::to_wstring(nReportRows) : L"") +
                  L", \"complete\": " + (nResult ? L"true" : L"false") + L"}\n");
    if (!nResult) {
        // Taken once, so that the message and the audit log give the same reason.
        const std::wstring strWhy = pSession->LastError();
        Error(L"the delete did not complete (" + Plural(entry.nRemoved, pszWord) + L" removed): " +
              strWhy);
        return Record(L"failed: " + strWhy, EXIT_FAILED);
    }
    // Has to come before the test for no match: rows did go here and the exit code is EXIT_OK,
    // where the next test would answer EXIT_NOT_FOUND.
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

// Works from the configuration through the key and the connections to the finished view, and goes
// on after a failed check so that one run shows as much as possible. Only failures count as
// problems; warnings leave the exit code at EXIT_OK. One or more problems give EXIT_NO_DATABASE,
// whatever their kind.
int RunDoctor(const Options& opts) {
    // Each check is one line (and its fix), written as it is made; JSON collects them.
    struct Check {
        // Points to one of the literals "ok", "warn" and "fail", which live as long as the
        // program, so no copy is needed.
        const wchar_t* pszLevel;
        std::wstring strWhat, strFix;
    };
    std::vector<Check> arrChecks;
    int nProblems = 0;
    auto report = [&](const wchar_t* pszLevel, const std::wstring& s, const std::wstring& fix) {
        arrChecks.push_back({pszLevel, s, fix});
        if (opts.eFormat == Format::Json)
            return;
        std::wstring strTag = pszLevel;
        if (strTag == L"fail")
            strTag = L"FAIL";
        // Pads the tag to six characters, so the texts line up and the fix, indented by six
        // blanks, stands right below them: "ok" gets four blanks, "FAIL" two.
        strTag.resize(6, L' ');
        Write(stdout, strTag + s + L"\n" + (fix.empty() ? L"" : L"      fix: " + fix + L"\n"));
    };
    auto ok = [&](const std::wstring& s) { report(L"ok", s, L""); };
    auto warn = [&](const std::wstring& s, const std::wstring& fix) { report(L"warn", s, fix); };
    auto fail = [&](const std::wstring& s, const std::wstring& fix) {
        // The one place that raises nProblems. A check that should change the exit code has to be
        // reported through this lambda.
        ++nProblems;
        report(L"fail", s, fix);
    };

    // 1. The configuration file and the subsystem.
    struct Entry {
        std::wstring strType, strDsn, strUser;
        CString strPassword;
    };
    std::vector<Entry> arrEntries;
    CString strConfig = ScPlugin::FindConfigFile();
    std::error_code ec;
    ScPlugin plugin(TRUE);
    // The form with an error code answers false when the path cannot be examined, where the other
    // form would throw. Such a file is then treated like a missing one.
    bool bHaveConfig = !strConfig.IsEmpty() && std::filesystem::exists(Narrow(strConfig.str()), ec);
    if (!bHaveConfig) {
        warn(L"no configuration file at " + strConfig.str() +
                 L"; every database uses the default data source " + kDefaultDsn,
             L"write one (docs/CONFIGURATION.md) or set HISTVIEW_CONFIG, unless the default is "
             L"what you want");
    } else if (plugin.SelectSubsystem(kSubsystem, 0) != 0) {
        // An answer other than 0 means that the subsystem could not be selected. arrEntries then
        // stays empty, so step 3 tests the default data source for all three types.
        fail(L"configuration " + strConfig.str() + L": " + plugin.GetLastProblem().str(),
             std::wstring(L"correct the file so that it configures the subsystem ") + kSubsystem +
                 L" (docs/CONFIGURATION.md); until then the default data source is used");
    } else {
        ScPluginList list;
        plugin.GetUserDRTypes(list);
        ok(L"configuration " + strConfig.str() + L": subsystem " + kSubsystem + L" with " +
           std::to_wstring(list.size()) + L" database entr" + (list.size() == 1 ? L"y" : L"ies"));
        // Entries the reader skipped or doubted (wrong value types, no dsn or type, unknown
        // keys) are told here: they are not in the list.
        if (!plugin.GetLastProblem().IsEmpty())
            warn(L"configuration " + strConfig.str() + L": " + plugin.GetLastProblem().str(),
                 L"correct these entries (docs/CONFIGURATION.md); a skipped entry's database "
                 L"uses the default data source");
        for (const auto& p : list) {
            if (!p)
                continue;
            CString strType = p->GetDetailType();
            // Trailing blanks would make the exact comparisons below fail, so they are dropped
            // first.
            strType.TrimRight();
            Entry e{strType.str(), p->GetDetailDSN().str(), p->GetDetailUser().str(),
                    p->GetDetailPassword()};
            // A misspelt type is a warning and not a failure, but the entry is left out of
            // arrEntries. Its database is therefore tested on the default data source, unless
            // another entry has the right type.
            if (e.strType != L"JobHistory" && e.strType != L"RequestHistory" &&
                e.strType != L"App_Report_Field")
                warn(L"entry of type '" + e.strType + L"' (data source " + e.strDsn +
                         L") is ignored",
                     L"use the type JobHistory, RequestHistory or App_Report_Field (exact "
                     L"spelling)");
            else
                arrEntries.push_back(e);
        }
    }

    // The audit log: a delete whose intent has no outcome may have removed records that no line
    // accounts for (the process ended between the two).
    if (AuditLog audit; bHaveConfig && audit.IsConfigured()) {
        std::vector<std::wstring> arrOpen;
        std::wstring strAuditError;
        // A log that cannot be examined is a failure, because deletes are refused until that is
        // put right. An intent without an outcome is just a warning, since the delete may still be
        // running.
        if (!audit.UnfinishedIntents(arrOpen, strAuditError)) {
            fail(strAuditError + L"; every delete is refused until it can be written",
                 L"make " + audit.Path() + L" a regular file (not a link, FIFO or folder)");
        } else if (arrOpen.empty()) {
            ok(L"audit log " + audit.Path() + L": every delete begun has its outcome");
        } else {
            for (const std::wstring& strLine : arrOpen)
                warn(L"audit log " + audit.Path() +
                         L": a delete was begun and its outcome was never written (the process "
                         L"ended in between, or it is still running): " +
                         strLine,
                     L"check the history for what it removed; the line's id names it");
        }
    }

    // 2. The key file, needed only for stored (encrypted) passwords.
    bool bEncrypted = false;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test for the prefix of the stored form. One such password is enough to make the key
    // necessary.
    for (const auto& e : arrEntries)
        bEncrypted = bEncrypted || e.strPassword.str().rfind(L"bf1:", 0) == 0;
    CString strKey;
    // strKey may be used only while bKey is true. A key that cannot be read is a failure when a
    // stored password depends on it; otherwise the check passes.
    bool bKey = bHaveConfig && plugin.GetPasswordKey(strKey);
    if (bEncrypted && !bKey)
        fail(L"passwords are stored encrypted but the password key cannot be read: " +
                 plugin.GetLastProblem().str(),
             L"name a readable key file of 26 characters in the configuration or in "
             L"HISTVIEW_PASSWORD_KEY_FILE");
    else if (bKey)
        ok(L"password key file readable");
    else
        ok(L"no stored passwords need the key file");

    // Secrets other users may read: the key file, a configuration file holding passwords.
    if (bHaveConfig)
        WarnExposedSecretFiles(plugin, warn);

    // 3. Each data source, as the library connects it: configured entries first, the default for
    // every database without one.
    struct Target {
        // An entry made ready for connecting: the password is in plain text where it could be
        // decrypted, and arrTables lists what must answer on that connection.
        std::wstring strType, strDsn, strUser;
        CString strPassword;
        std::vector<std::wstring> arrTables;
    };
    std::vector<Target> arrTargets;
    // Job deletes take the report rows through the job connection only when the report table is
    // on the same data source; otherwise they go to the report connection.
    std::wstring strReportDsn = kDefaultDsn, strJobDsn = kDefaultDsn;
    // Later entries overwrite earlier ones here, just as in the search for pEntry below, so both
    // places settle on the same data source.
    for (const auto& e : arrEntries) {
        if (e.strType == L"App_Report_Field")
            strReportDsn = e.strDsn;
        else if (e.strType == L"JobHistory")
            strJobDsn = e.strDsn;
    }
    // Compared without regard to case, so Hist and hist count as one data source, and the report
    // table is then looked for on the job connection as well.
    const bool bReportsApart = CString(strReportDsn).CompareNoCase(CString(strJobDsn)) != 0;
    auto tablesOf = [&](const std::wstring& strType) -> std::vector<std::wstring> {
        if (strType == L"JobHistory" && bReportsApart)
            return {std::wstring(kSubsystem) + L"JOBHISTORY"};
        if (strType == L"JobHistory")
            return {std::wstring(kSubsystem) + L"JOBHISTORY",
                    std::wstring(kSubsystem) + L"APP_REPORT_FIELD"};
        if (strType == L"RequestHistory")
            return {std::wstring(kSubsystem) + L"REQUESTHISTORY"};
        return {std::wstring(kSubsystem) + L"APP_REPORT_FIELD"};
    };
    // Each type gets a target, with or without an entry. One without an entry is tested with the
    // default data source and an empty user and password.
    for (const wchar_t* pszType : {L"JobHistory", L"RequestHistory", L"App_Report_Field"}) {
        const Entry* pEntry = nullptr;
        for (const auto& e : arrEntries)
            if (e.strType == pszType)
                pEntry = &e;  // a later entry of a type replaces an earlier one
        Target t{pszType, pEntry ? pEntry->strDsn : kDefaultDsn, pEntry ? pEntry->strUser : L"",
                 pEntry ? pEntry->strPassword : CString(), tablesOf(pszType)};
        if (pEntry && t.strPassword.str().rfind(L"bf1:", 0) == 0) {
            CString strPlain;
            // bKey comes first, so Decrypt is not called with a key that was not read. When
            // decryption fails the stored text stays in place as the password, and the connection
            // check below shows whether the data source accepts it.
            if (bKey && Blowfish::Decrypt(strKey, t.strPassword, strPlain))
                t.strPassword = strPlain;
            else
                warn(L"the stored password of " + t.strDsn +
                         L" does not decrypt with the key; it is used as it stands",
                     L"store it again with histview-encrypt-password and the deployment's key");
        }
        arrTargets.push_back(t);
    }
    // Checked before anything connects: the SQLite driver would create an empty file in its place.
    std::vector<std::wstring> arrMissing;
    // Kept in the order of arrTargets, so one index serves both lists. An empty text means that no
    // file is missing.
    for (const auto& t : arrTargets)
        arrMissing.push_back(MissingFileAdvice(t.strDsn));
    CJobAbstraction probe;
    std::vector<std::wstring> arrJournalChecked;
    for (std::size_t nTarget = 0; nTarget < arrTargets.size(); ++nTarget) {
        Target& t = arrTargets[nTarget];
        // The handles start as null for each target. Once ConnectODBC has been called, both ways
        // out pass them to DisconnectODBC, the way after a failed connect included.
        SQLHENV hEnv = nullptr;
        SQLHDBC hDbc = nullptr;
        SQLHSTMT hStmt = nullptr;
        std::wstring strWhat = t.strType + L" database on data source " + t.strDsn +
                               (t.strUser.empty() ? L"" : L" as " + t.strUser);
        if (!arrMissing[nTarget].empty()) {
            fail(strWhat + L": its database file is missing", arrMissing[nTarget]);
            continue;
        }
        if (!probe.ConnectODBC(hEnv, hDbc, hStmt, CString(t.strDsn), CString(t.strUser),
                               t.strPassword)) {
            // Fetched before DisconnectODBC, so that the text is that of the failed connect.
            CString s, m;
            probe.GetLastError(s, m);
            // The hint about the fall-back is left out when the default data source itself failed,
            // as there is then nothing else to fall back to.
            bool bDefault = t.strDsn == kDefaultDsn;
            fail(strWhat + L": cannot connect: " + s.str() + L" " + m.str(),
                 ConnectAdvice(t.strDsn) +
                     (bDefault ? L""
                               : L"; meanwhile the library falls back to QRNReportsDB for reads "
                                 L"and refuses deletes there"));
            probe.DisconnectODBC(hEnv, hDbc, hStmt);
            continue;
        }
        ok(strWhat + L": connected");
        // Each SQLite file once: its journal mode decides whether the viewer and the program
        // that writes the history wait for each other.
        const DataSourceEntry source = FindDataSource(t.strDsn);
        if (source.bSqlite && std::find(arrJournalChecked.begin(), arrJournalChecked.end(),
                                        t.strDsn) == arrJournalChecked.end()) {
            arrJournalChecked.push_back(t.strDsn);
            const std::wstring strMode = SqliteJournalMode(probe, hEnv, hDbc, hStmt);
            const std::wstring strFile = L"SQLite file of " + t.strDsn + L": journal mode ";
            // A mode that could not be read comes back empty and is passed over without a line;
            // the table checks below still run.
            if (strMode == L"wal")
                ok(strFile +
                   L"wal: readers read a snapshot while the writer appends to the log, "
                   L"so the viewer and the program that writes the history never wait "
                   L"for each other");
            else if (!strMode.empty())
                warn(strFile + strMode +
                         L": a writer waits until no one reads, and readers wait while it "
                         L"writes (up to the busy timeout, Timeout= in ms, then the write fails)",
                     L"set JournalMode = WAL in [" + t.strDsn + L"] of " + Widen(source.strFile) +
                         L" (the file keeps the mode), so that readers and the writer never wait "
                         L"for each other; every program that opens the file needs write access "
                         L"to its folder, and the file must not be on a network file system");
        }
        for (const auto& strTable : t.arrTables) {
            // Only whether the table answers: the counting is the library's (step 4).
            SQLSMALLINT nColumns = 0;
            // The condition is false for every row, so the answer has the table's columns but no
            // records. A missing table or one that may not be read makes the statement fail.
            if (probe.ExecuteSql(hEnv, hDbc, hStmt,
                                 CString(L"select * from " + strTable + L" where 1=0")) &&
                probe.GetSqlColCount(hStmt, nColumns)) {
                ok(L"  table " + strTable + L": " + Plural(nColumns, L"column"));
            } else {
                CString s, m;
                probe.GetLastError(s, m);
                // The report table counts as a companion when it is tested through the job
                // connection: job deletes need it there, but the job history can be read without
                // it, so this is a warning. Tested as the target of its own type, the same missing
                // table is a failure.
                bool bCompanion = t.strType == L"JobHistory" &&
                                  strTable.find(L"APP_REPORT") != std::wstring::npos;
                DataSourceEntry e = FindDataSource(t.strDsn);
                std::wstring strFix =
                    L"create it in the database of [" + t.strDsn + L"] in " + Widen(e.strFile) +
                    (e.strDatabase.empty() ? L"" : L" (Database=" + Widen(e.strDatabase) + L")") +
                    L" with the statements of " +
                    (e.bSqlite ? L"schema/sqlite.sql"
                               : L"schema/postgresql.sql (MariaDB, MySQL: schema/mariadb.sql)");
                if (bCompanion) {
                    warn(L"  table " + strTable +
                             L" cannot be read on the job history connection: " + m.str(),
                         L"job deletes remove report fields through this connection; " + strFix);
                } else {
                    fail(L"  table " + strTable + L": " + s.str() + L" " + m.str(), strFix);
                }
            }
        }
        probe.DisconnectODBC(hEnv, hDbc, hStmt);
    }

    // 4. The view end to end: the first page of each history.
    for (unsigned nMode : {JOB_MODE, REQUEST_MODE}) {
        // A new Session connects the way the other commands do, with the fall-back for reads. This
        // check can therefore succeed on the default data source although the configured one
        // failed in step 3.
        Session session;
        session.SetMode(nMode, {});
        std::vector<Row> arrRows;
        FetchResult e = session.FetchPage(0, 5, arrRows, 20000);
        std::wstring strWhat = std::wstring(L"first page of the ") + ModeName(nMode) + L" history";
        // Empty is told apart from a failed fetch: a history without records is a warning with no
        // fix and leaves the exit code alone, while other outcomes count as problems.
        if (e == FetchResult::Ok)
            ok(strWhat + L": " + Plural(static_cast<long long>(arrRows.size()), L"row") + L" of " +
               Plural(session.View().GetTotalRecords(0, 0), L"record"));
        else if (e == FetchResult::Empty)
            warn(strWhat + L": the history is empty", L"");
        else
            fail(strWhat + L": " +
                     (session.LastError().empty() ? L"the fetch failed" : session.LastError()),
                 L"see the failures above");
    }
    // 5. The settings in force on each connection, as the library made them.
    {
        Session session;
        const wchar_t* arrNames[] = {L"JobHistory", L"RequestHistory", L"App_Report_Field"};
        // The index selects the connection in the library and the name in arrNames alike, so the
        // order of the names must stay job, request, report.
        for (int n = 0; n < 3; ++n) {
            CString strSettings;
            int bWholeResults = 0;
            session.View().GetConnectionSettings(n, strSettings, bWholeResults);
            // The settings arrive as one text with a setting on each line. Each line becomes a
            // check of its own, and an empty text adds none.
            std::wstringstream lines(strSettings.str());
            for (std::wstring strLine; std::getline(lines, strLine);)
                ok(std::wstring(arrNames[n]) + L" connection: " + strLine);
            if (bWholeResults)
                warn(std::wstring(arrNames[n]) +
                         L" connection: the data source turns UseDeclareFetch off, so every page "
                         L"reads the statement's whole result into memory first",
                     L"set UseDeclareFetch = 1 in the data source, or remove the line and "
                     L"histview sets it");
        }
    }
    if (opts.eFormat == Format::Json) {
        std::wstring str = L"{\"problems\": " + std::to_wstring(nProblems) + L", \"checks\": [";
        // The comma goes in front of each element but the first, so an empty list is valid JSON
        // too. A check without a fix carries null, which a reader can tell from a text.
        for (std::size_t i = 0; i < arrChecks.size(); ++i)
            str += std::wstring(i ? L"," : L"") + L"\n {\"level\": " +
                   JsonString(arrChecks[i].pszLevel) + L", \"check\": " +
                   JsonString(arrChecks[i].strWhat) + L", \"fix\": " +
                   (arrChecks[i].strFix.empty() ? L"null" : JsonString(arrChecks[i].strFix)) + L"}";
        Write(stdout, str + L"\n]}\n");
    } else {
        Write(stdout, nProblems ? L"\n" + std::to_wstring(nProblems) + L" problem(s) found.\n"
                                : L"\nAll checks passed.\n");
    }
    return nProblems ? EXIT_NO_DATABASE : EXIT_OK;
}

}  // namespace histview_cli
