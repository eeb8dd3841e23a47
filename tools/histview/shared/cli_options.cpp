#include "shared/cli_options.h"

#include <cstring>
#include <functional>
#include <map>

#include "shared/session.h"
#include "shared/text.h"

namespace histview_cli {

bool FilterOptions::HasJobOnlyCriteria() const {
    return nJobBelow || nJobAbove || nTrnBelow || nTrnAbove || nLastError || nStartBefore ||
           nStartAfter || nEndBefore || nEndAfter;
}

bool FilterOptions::HasRequestOnlyCriteria() const {
    return nSubmitBefore || nSubmitAfter;
}

bool FilterOptions::IsEmpty() const {
    return arrOnlyApps.empty() && arrHideApps.empty() && arrOnlyLabels.empty() &&
           arrHideLabels.empty() && strAppContains.empty() && strLabelContains.empty() &&
           !HasJobOnlyCriteria() && !HasRequestOnlyCriteria();
}

namespace {

bool ParseCount(const std::wstring& str, long long nMin, long long nMax, long long& n) {
    auto v = ParseInteger(str);
    if (!v || *v < nMin || *v > nMax)
        return false;
    n = *v;
    return true;
}

void SetList(RWTValSlist<RWWString>* pList, const std::vector<std::wstring>& arr) {
    pList->clear();
    for (const auto& s : arr)
        pList->append(CString(s));
}

}  // namespace

bool ParseCommandLine(int argc, char** argv, Options& opts, std::wstring& strError) {
    static const std::map<std::string, Command> mapCommands = {
        {"view", Command::View},     {"demo", Command::Demo},       {"count", Command::Count},
        {"page", Command::Page},     {"details", Command::Details}, {"delete", Command::Delete},
        {"doctor", Command::Doctor}, {"help", Command::Help},       {"--help", Command::Help},
        {"-h", Command::Help},       {"version", Command::Version}, {"--version", Command::Version},
    };
    int i = 1;
    if (i < argc && argv[i][0] != '-') {
        auto it = mapCommands.find(argv[i]);
        if (it == mapCommands.end()) {
            strError = L"unknown command '" + Widen(argv[i]) + L"'";
            return false;
        }
        opts.eCommand = it->second;
        ++i;
    } else if (i < argc &&
               (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 ||
                std::strcmp(argv[i], "--version") == 0)) {
        opts.eCommand = mapCommands.at(argv[i]);
        return true;
    }

    FilterOptions& f = opts.filter;
    bool bSawTop = false, bSawCount = false;
    for (; i < argc; ++i) {
        std::string strArg = argv[i];
        std::optional<std::string> strInline;
        if (strArg.rfind("--", 0) == 0) {
            std::size_t eq = strArg.find('=');
            if (eq != std::string::npos) {
                strInline = strArg.substr(eq + 1);
                strArg.resize(eq);
            }
        }
        std::wstring strName = Widen(strArg);
        // Takes the option's value, inline or the next argument.
        auto value = [&](std::wstring& strValue) -> bool {
            if (strInline) {
                strValue = Widen(*strInline);
                return true;
            }
            if (i + 1 >= argc) {
                strError = L"option " + strName + L" needs a value";
                return false;
            }
            strValue = Widen(argv[++i]);
            return true;
        };
        auto flag = [&]() -> bool {
            if (strInline) {
                strError = L"option " + strName + L" takes no value";
                return false;
            }
            return true;
        };
        auto badValue = [&](const std::wstring& strValue, const wchar_t* pszWhat) {
            strError = L"option " + strName + L": '" + strValue + L"' is not " + pszWhat;
            return false;
        };
        auto number = [&](Bound<unsigned>& target) -> bool {
            std::wstring v;
            long long n = 0;
            if (!value(v))
                return false;
            if (!ParseCount(v, 0, 0xFFFFFFFFLL, n))
                return badValue(v, L"a number from 0 to 4294967295");
            target = static_cast<unsigned>(n);
            return true;
        };
        auto time = [&](Bound<DWORD>& target) -> bool {
            std::wstring v;
            if (!value(v))
                return false;
            auto t = ParseTimeArgument(v, NowTimeValue());
            if (!t)
                return badValue(v,
                                L"a local time (YYYY-MM-DD[ HH:MM[:SS]]) or a relative one (24h, "
                                L"7d, today, yesterday)");
            target = *t;
            return true;
        };
        auto name = [&](std::vector<std::wstring>& target) -> bool {
            std::wstring v;
            if (!value(v))
                return false;
            if (v.empty())
                return badValue(v, L"a name");
            target.push_back(v);
            return true;
        };

        std::wstring v;
        long long n = 0;
        if (strArg == "--help" || strArg == "-h") {
            opts.bHelp = true;
            return true;  // the rest of the line does not matter
        }
        if (strArg == "--mode") {
            if (!value(v))
                return false;
            if (v == L"job" || v == L"jobs")
                opts.nMode = JOB_MODE;
            else if (v == L"request" || v == L"requests")
                opts.nMode = REQUEST_MODE;
            else
                return badValue(v, L"job or request");
        } else if (strArg == "--format") {
            if (!value(v))
                return false;
            if (v == L"table")
                opts.eFormat = Format::Table;
            else if (v == L"csv")
                opts.eFormat = Format::Csv;
            else if (v == L"json")
                opts.eFormat = Format::Json;
            else
                return badValue(v, L"table, csv or json");
        } else if (strArg == "--top") {
            if (!value(v))
                return false;
            if (!ParseCount(v, 0, 0x7FFFFFFF, n))
                return badValue(v, L"a position (0 or more)");
            opts.nTop = static_cast<int>(n);
            bSawTop = true;
        } else if (strArg == "--count") {
            if (!value(v))
                return false;
            if (!ParseCount(v, 1, 100000, n))
                return badValue(v, L"a count from 1 to 100000");
            opts.nCount = static_cast<int>(n);
            bSawCount = true;
        } else if (strArg == "--columns") {
            if (!value(v))
                return false;
            opts.arrColumns = SplitList(v);
            if (opts.arrColumns.empty())
                return badValue(v, L"a list of column names");
        } else if (strArg == "--job") {
            if (!value(v))
                return false;
            if (!ParseCount(v, 0, 0x7FFFFFFF, n))
                return badValue(v, L"a job number");
            opts.arrJobs.push_back(static_cast<unsigned>(n));
        } else if (strArg == "--request") {
            if (!value(v))
                return false;
            if (v.empty())
                return badValue(v, L"a request id");
            opts.arrRequests.push_back(v);
        } else if (strArg == "--report") {
            if (!flag())
                return false;
            opts.bReport = true;
        } else if (strArg == "--all-except") {
            if (!flag())
                return false;
            opts.bAllExcept = true;
        } else if (strArg == "--range") {
            if (!flag())
                return false;
            opts.bRange = true;
        } else if (strArg == "--from") {
            if (!value(v))
                return false;
            opts.strFrom = v;
        } else if (strArg == "--to") {
            if (!value(v))
                return false;
            opts.strTo = v;
        } else if (strArg == "--read-only") {
            if (!flag())
                return false;
            opts.bReadOnly = true;
        } else if (strArg == "--allow-fallback") {
            if (!flag())
                return false;
            opts.bAllowFallback = true;
        } else if (strArg == "--yes" || strArg == "-y") {
            if (!flag())
                return false;
            opts.bYes = true;
        } else if (strArg == "--follow") {
            if (!flag())
                return false;
            opts.bFollow = true;
        } else if (strArg == "--regenerate") {
            if (!flag())
                return false;
            opts.bRegenerate = true;
        } else if (strArg == "--jobs") {
            if (!value(v))
                return false;
            if (!ParseCount(v, 1, 50000000, n))
                return badValue(v, L"a count from 1 to 50000000");
            opts.nDemoJobs = static_cast<int>(n);
        } else if (strArg == "--requests") {
            if (!value(v))
                return false;
            if (!ParseCount(v, 1, 10000000, n))
                return badValue(v, L"a count from 1 to 10000000");
            opts.nDemoRequests = static_cast<int>(n);
        } else if (strArg == "--app") {
            if (!name(f.arrOnlyApps))
                return false;
        } else if (strArg == "--hide-app") {
            if (!name(f.arrHideApps))
                return false;
        } else if (strArg == "--label") {
            if (!name(f.arrOnlyLabels))
                return false;
        } else if (strArg == "--hide-label") {
            if (!name(f.arrHideLabels))
                return false;
        } else if (strArg == "--app-contains" || strArg == "--label-contains") {
            std::vector<std::wstring> arr;
            if (!name(arr))
                return false;
            (strArg == "--app-contains" ? f.strAppContains : f.strLabelContains) = arr[0];
        } else if (strArg == "--job-below") {
            if (!number(f.nJobBelow))
                return false;
        } else if (strArg == "--job-above") {
            if (!number(f.nJobAbove))
                return false;
        } else if (strArg == "--trn-below") {
            if (!number(f.nTrnBelow))
                return false;
        } else if (strArg == "--trn-above") {
            if (!number(f.nTrnAbove))
                return false;
        } else if (strArg == "--errors") {
            if (!flag())
                return false;
            f.nLastError = 0;
        } else if (strArg == "--no-errors") {
            if (!flag())
                return false;
            f.nLastError = 1;
        } else if (strArg == "--start-before") {
            if (!time(f.nStartBefore))
                return false;
        } else if (strArg == "--start-after") {
            if (!time(f.nStartAfter))
                return false;
        } else if (strArg == "--end-before") {
            if (!time(f.nEndBefore))
                return false;
        } else if (strArg == "--end-after") {
            if (!time(f.nEndAfter))
                return false;
        } else if (strArg == "--submit-before") {
            if (!time(f.nSubmitBefore))
                return false;
        } else if (strArg == "--submit-after") {
            if (!time(f.nSubmitAfter))
                return false;
        } else {
            strError = L"unknown option '" + Widen(argv[i]) + L"'";
            return false;
        }
    }

    // Combinations that cannot mean anything.
    if (!f.arrOnlyApps.empty() && !f.arrHideApps.empty()) {
        strError =
            L"--app and --hide-app cannot be combined (a criterion keeps or hides, not both)";
        return false;
    }
    if (!f.arrOnlyLabels.empty() && !f.arrHideLabels.empty()) {
        strError = L"--label and --hide-label cannot be combined";
        return false;
    }
    if (opts.nMode == JOB_MODE && f.HasRequestOnlyCriteria()) {
        strError = L"--submit-before/--submit-after filter the request history: add --mode request";
        return false;
    }
    if (opts.nMode == REQUEST_MODE && f.HasJobOnlyCriteria()) {
        strError =
            L"job number, transaction, error, start and end criteria filter the job history only";
        return false;
    }
    if (opts.bFollow && opts.eCommand != Command::Page) {
        strError = L"--follow belongs to the page command";
        return false;
    }
    if ((bSawTop || bSawCount) && opts.eCommand != Command::Page) {
        strError = L"--top and --count belong to the page command";
        return false;
    }
    if (!opts.arrColumns.empty()) {
        if (opts.eCommand != Command::Page) {
            strError = L"--columns belongs to the page command";
            return false;
        }
        std::wstring strWhy;
        if (!CheckColumnList(opts.nMode, opts.arrColumns, strWhy)) {
            strError = L"--columns: " + strWhy;
            return false;
        }
    }
    if (opts.eCommand == Command::Details) {
        if (opts.arrJobs.size() + opts.arrRequests.size() != 1) {
            strError = L"details needs exactly one --job N or --request ID";
            return false;
        }
        if (opts.bReport && opts.arrJobs.empty()) {
            strError = L"--report shows the application report fields of a job: use it with --job";
            return false;
        }
    }
    if (opts.eCommand == Command::Delete) {
        bool bKeys = !opts.arrJobs.empty() || !opts.arrRequests.empty();
        if (opts.nMode == JOB_MODE && !opts.arrRequests.empty()) {
            strError = L"--request deletes from the request history: add --mode request";
            return false;
        }
        if (opts.nMode == REQUEST_MODE && !opts.arrJobs.empty()) {
            strError = L"--job deletes from the job history: use --mode job";
            return false;
        }
        if (opts.bRange && (bKeys || opts.bAllExcept)) {
            strError = L"--range cannot be combined with listed keys or --all-except";
            return false;
        }
        if (!opts.bRange && !bKeys && !opts.bAllExcept) {
            strError =
                L"delete needs either keys (--job/--request, optionally --all-except) or --range";
            return false;
        }
        if (!opts.bRange && (opts.strFrom || opts.strTo)) {
            strError = L"--from and --to belong to --range";
            return false;
        }
        if (!opts.bRange && !f.IsEmpty()) {
            strError =
                L"filter options limit only a --range delete; listed keys are deleted as given";
            return false;
        }
    }
    return true;
}

void ApplyFilter(const FilterOptions& f, JobFilter& jf, ReqFilter& rf) {
    jf.ClearFilters();
    rf.ClearFilters();
    if (!f.arrOnlyApps.empty()) {
        SetList(jf.GetOnlyAppList(), f.arrOnlyApps);
        SetList(rf.GetOnlyAppList(), f.arrOnlyApps);
        jf.SetAppFilter(FILTER_ONLY);
        rf.SetAppFilter(FILTER_ONLY);
    } else if (!f.arrHideApps.empty()) {
        SetList(jf.GetHideAppList(), f.arrHideApps);
        SetList(rf.GetHideAppList(), f.arrHideApps);
        jf.SetAppFilter(FILTER_HIDE);
        rf.SetAppFilter(FILTER_HIDE);
    }
    if (!f.arrOnlyLabels.empty()) {
        SetList(jf.GetOnlyReqList(), f.arrOnlyLabels);
        SetList(rf.GetOnlyReqList(), f.arrOnlyLabels);
        jf.SetReqFilter(FILTER_ONLY);
        rf.SetReqFilter(FILTER_ONLY);
    } else if (!f.arrHideLabels.empty()) {
        SetList(jf.GetHideReqList(), f.arrHideLabels);
        SetList(rf.GetHideReqList(), f.arrHideLabels);
        jf.SetReqFilter(FILTER_HIDE);
        rf.SetReqFilter(FILTER_HIDE);
    }
    if (!f.strAppContains.empty()) {
        jf.SetAppContainsText(f.strAppContains.c_str());
        rf.SetAppContainsText(f.strAppContains.c_str());
        jf.SetAppContainsFilter(FILTER_ONLY);
        rf.SetAppContainsFilter(FILTER_ONLY);
    }
    if (!f.strLabelContains.empty()) {
        jf.SetReqContainsText(f.strLabelContains.c_str());
        rf.SetReqContainsText(f.strLabelContains.c_str());
        jf.SetReqContainsFilter(FILTER_ONLY);
        rf.SetReqContainsFilter(FILTER_ONLY);
    }
    auto uintBound = [](const Bound<unsigned>& b, auto setState, auto setValue) {
        if (b) {
            setValue(*b);
            setState(FILTER_ONLY);
        }
    };
    uintBound(
        f.nJobBelow, [&](FilterState e) { jf.SetJobIdBeforeFilter(e); },
        [&](unsigned n) { jf.SetJobIdBeforeValue(n); });
    uintBound(
        f.nJobAbove, [&](FilterState e) { jf.SetJobIdAfterFilter(e); },
        [&](unsigned n) { jf.SetJobIdAfterValue(n); });
    uintBound(
        f.nTrnBelow, [&](FilterState e) { jf.SetTrnIdBeforeFilter(e); },
        [&](unsigned n) { jf.SetTrnIdBeforeValue(n); });
    uintBound(
        f.nTrnAbove, [&](FilterState e) { jf.SetTrnIdAfterFilter(e); },
        [&](unsigned n) { jf.SetTrnIdAfterValue(n); });
    if (f.nLastError) {
        jf.SetLastErrorValue(*f.nLastError);
        jf.SetLastErrorFilter(FILTER_ONLY);
    }
    auto timeBound = [](const Bound<DWORD>& b, auto setState, auto setValue) {
        if (b) {
            setValue(*b);
            setState(FILTER_ONLY);
        }
    };
    timeBound(
        f.nStartBefore, [&](FilterState e) { jf.SetStartBeforeFilter(e); },
        [&](DWORD n) { jf.SetStartBeforeValue(n); });
    timeBound(
        f.nStartAfter, [&](FilterState e) { jf.SetStartAfterFilter(e); },
        [&](DWORD n) { jf.SetStartAfterValue(n); });
    timeBound(
        f.nEndBefore, [&](FilterState e) { jf.SetEndBeforeFilter(e); },
        [&](DWORD n) { jf.SetEndBeforeValue(n); });
    timeBound(
        f.nEndAfter, [&](FilterState e) { jf.SetEndAfterFilter(e); },
        [&](DWORD n) { jf.SetEndAfterValue(n); });
    timeBound(
        f.nSubmitBefore, [&](FilterState e) { rf.SetSubmitBeforeFilter(e); },
        [&](DWORD n) { rf.SetSubmitBeforeValue(n); });
    timeBound(
        f.nSubmitAfter, [&](FilterState e) { rf.SetSubmitAfterFilter(e); },
        [&](DWORD n) { rf.SetSubmitAfterValue(n); });
}

std::string CommandUsage(Command eCommand) {
    static const char* const kFilter = R"(
Filter options (see 'histview help'): --app, --hide-app, --app-contains, --label, --hide-label,
  --label-contains, --job-below/--job-above, --trn-below/--trn-above, --errors/--no-errors,
  --start-before/--start-after, --end-before/--end-after, --submit-before/--submit-after.
  Times: YYYY-MM-DD[ HH:MM[:SS]] (local), or 30m, 24h, 7d, 2w (that long ago), today, yesterday.
)";
    static const char* const kFormat =
        "  --format table|csv|json  output form (JSON: numbers as numbers, times ISO 8601)\n";
    std::string str;
    switch (eCommand) {
        case Command::View:
            return "usage: histview [view] [--mode job|request]\n\n"
                   "Opens the terminal viewer (keys: press ? in it; docs/VIEWER.md).\n"
                   "  --mode job|request   the history shown first (default job)\n";
        case Command::Demo:
            return "usage: histview demo [--regenerate] [--jobs N] [--requests N] [--format F]\n\n"
                   "Creates the demo history once (an SQLite file under ~/.local/share/histview),\n"
                   "then opens the viewer on it; not on a terminal, prints its count and first "
                   "page.\n"
                   "  --regenerate         build the history again\n"
                   "  --jobs N, --requests N  its size (default 1000000 and 200000)\n" +
                   std::string(kFormat);
        case Command::Count:
            str =
                "usage: histview count [--mode job|request] [--format F] [filter options]\n\n"
                "The number of records under the filter and their lowest and highest key.\n"
                "  --mode job|request   the history (default job)\n";
            return str + kFormat + kFilter;
        case Command::Page:
            str =
                "usage: histview page [--mode M] [--top N] [--count K] [--columns A,B] "
                "[--format F] [--follow]\n"
                "                     [filter options]\n\n"
                "K records from position N (0 = the newest) under the filter.\n"
                "  --top N              the first position (default 0)\n"
                "  --count K            how many (1 to 100000, default 20)\n"
                "  --columns A,B,...    the columns, the key column first\n"
                "  --follow             then print each new record as it arrives (oldest first,\n"
                "                       one JSON object per line with --format json) until\n"
                "                       interrupted\n";
            return str + kFormat + kFilter;
        case Command::Details:
            return "usage: histview details --job N [--report] | --request ID  [--format F]\n\n"
                   "Every field of one record; --report: a job's application report fields.\n"
                   "Exit code 3 when there is no such record.\n" +
                   std::string(kFormat);
        case Command::Delete:
            str =
                "usage: histview delete [--mode M] --job N... | --request ID... [--all-except]\n"
                "       histview delete [--mode M] --range [--from K] [--to K] [filter "
                "options]\n\n"
                "Deletes the listed records (or all but them), or the records from K to K that\n"
                "pass the filter (job numbers, or local submit times). Asks first unless --yes.\n"
                "  --yes, -y            delete without asking\n";
            return str + kFormat + kFilter;
        case Command::Doctor:
            return "usage: histview doctor [--format F]\n\n"
                   "Checks the configuration file, the password key, each data source and its\n"
                   "tables, and the first page of each history; says what to fix and where.\n"
                   "Exit code 4 when a check fails.\n" +
                   std::string(kFormat);
        case Command::Version:
            return "usage: histview version [--format json]\n";
        case Command::Help:
            break;
    }
    return UsageText();
}

const char* UsageText() {
    return R"(usage: histview [COMMAND] [OPTIONS]

Commands:
  view                 open the viewer (the default when no command is given)
  demo                 create the demo history once, then open the viewer on it
  count                the number of records and the key range under the filter
  page                 one page of records: --top N (position, 0 = newest) --count K
  details              one record: --job N [--report] | --request ID
  delete               --job N... | --request ID... [--all-except] | --range [--from K] [--to K]
  doctor               check the configuration, key file, data sources and tables
  help, version

Options:
  --mode job|request   the history to use (default job)
  --format table|csv|json
  --columns A,B,...    page: the columns to show (the key column comes first)
  --yes, -y            delete without asking
  --read-only          refuse every delete (viewer and commands)
  --allow-fallback     let deletes run on the default data source QRNReportsDB when the
                       configured one failed or the configuration cannot be used
  demo: --regenerate, --jobs N, --requests N

Filter options (every page, count and --range delete honours them):
  --app NAME           only this application (repeatable)   --hide-app NAME   hide it
  --label NAME         only this request label (repeatable) --hide-label NAME hide it
  --app-contains TEXT, --label-contains TEXT   names or labels containing TEXT (any case)
  --job-below N, --job-above N       job numbers (strict bounds)          [job]
  --trn-below N, --trn-above N       transaction numbers                  [job]
  --errors, --no-errors              jobs whose last error is / is not 0  [job]
  --start-before T, --start-after T, --end-before T, --end-after T        [job]
  --submit-before T, --submit-after T                                 [request]
  Times are local: YYYY-MM-DD[ HH:MM[:SS]], or relative: 30m, 24h, 7d, 2w (that long ago),
  today, yesterday (local midnight).

'histview COMMAND --help' describes one command.

Exit codes: 0 ok, 1 failed, 2 usage, 3 no record matched (details, delete), 4 no database or
configuration, 5 not confirmed, 6 refused: read-only, 7 refused: the history fell back to the
default data source.
)";
}

}  // namespace histview_cli
