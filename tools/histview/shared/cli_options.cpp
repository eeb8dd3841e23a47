/*
 * Turns the command line into Options, refuses combinations that make no sense, copies the
 * criteria into the viewer's filters and holds the help texts. ParseCommandLine finds the command,
 * then offers each argument to ReadCommandOption and, when it is unknown there, to
 * ReadFilterOption; both take values through an Argument that shares the loop's index. The rules
 * between options run after the loop, since --mode or another option they depend on may come last.
 * strError is the message and also the verdict of those checks, so it must be empty when parsing
 * starts. ApplyFilter relies on the parse having refused contradictory criteria.
 */
#include "shared/cli_options.h"

#include <cstring>
#include <cwctype>
#include <functional>
#include <map>

#include "shared/session.h"
#include "shared/text.h"

namespace histview_cli {

// A new criterion of the job history has to be added here: CheckFilter uses this to refuse it in
// request mode, and IsEmpty to notice it at all. --status is left out because both histories take
// it.
bool FilterOptions::HasJobOnlyCriteria() const {
    return nJobBelow || nJobAbove || nTrnBelow || nTrnAbove || nLastError || nStartBefore ||
           nStartAfter || nEndBefore || nEndAfter || nDurationMin || nDurationMax ||
           !strRequestId.empty();
}

// The counterpart for the request history. --hide-status belongs here, while --status does not,
// since a job has the derived states failed, running and ok.
bool FilterOptions::HasRequestOnlyCriteria() const {
    return nSubmitBefore || nSubmitAfter || !arrHideStatuses.empty();
}

// CheckDeleteOptions relies on this to refuse a filter next to listed keys. A criterion missing
// here would be accepted there and then have no say in what is deleted.
bool FilterOptions::IsEmpty() const {
    return arrOnlyApps.empty() && arrHideApps.empty() && arrOnlyLabels.empty() &&
           arrHideLabels.empty() && strAppContains.empty() && strLabelContains.empty() &&
           arrStatuses.empty() && !HasJobOnlyCriteria() && !HasRequestOnlyCriteria();
}

namespace {

// One argument of the command line being read: its name and its value, inline ("--x=v") or the
// next argument. Every failure sets strError and answers false.
class Argument {
  public:
    // Holds i by reference, so that Value can move the caller's loop on. A name starting with two
    // dashes is split at its first equals sign: "--from=a=b" has the name "--from" and the value
    // "a=b". A short option is not split, so "-o=x" stays whole and matches no option.
    Argument(int argc, char** argv, int& i, std::wstring& strError)
        : m_argc(argc), m_argv(argv), m_i(i), m_strError(strError), m_strArg(argv[i]) {
        if (m_strArg.rfind("--", 0) == 0) {
            const std::size_t eq = m_strArg.find('=');
            if (eq != std::string::npos) {
                // The value is copied out before the resize below cuts it off the name.
                m_strInline = m_strArg.substr(eq + 1);
                m_strArg.resize(eq);
            }
        }
    }

    const std::string& Name() const { return m_strArg; }

    // Prefers the inline value. Otherwise it takes the next argument as it stands, even one that
    // starts with a dash: "--app --yes" asks for an application named "--yes".
    bool Value(std::wstring& strValue) {
        if (m_strInline) {
            strValue = Widen(*m_strInline);
            return true;
        }
        if (m_i + 1 >= m_argc)
            return Fail(L"option " + Widen(m_strArg) + L" needs a value");
        // Leaves m_i on the value, so the loop's own step goes to the argument after it. In
        // "histview page --top 5 --yes", i is 2 at --top, 3 after this line and 4 on the next
        // round.
        strValue = Widen(m_argv[++m_i]);
        return true;
    }
    // A switch with an inline value is refused, even an empty one: "--yes=" fails just as
    // "--yes=no" does, so nobody turns on by mistake what they meant to turn off.
    bool Flag() { return !m_strInline || Fail(L"option " + Widen(m_strArg) + L" takes no value"); }
    // Returns false like Fail, so a reader can return it directly. pszWhat completes the sentence
    // "... is not", so it has to be a noun phrase.
    bool BadValue(const std::wstring& strValue, const wchar_t* pszWhat) {
        return Fail(L"option " + Widen(m_strArg) + L": '" + strValue + L"' is not " + pszWhat);
    }
    // A whole number from nMin to nMax.
    bool Count(long long nMin, long long nMax, const wchar_t* pszWhat, long long& n) {
        std::wstring v;
        if (!Value(v))
            return false;
        auto parsed = ParseInteger(v);
        // Both limits are inclusive. n keeps its old value on failure, and the range test is what
        // makes the callers' casts to int or unsigned lossless.
        if (!parsed || *parsed < nMin || *parsed > nMax)
            return BadValue(v, pszWhat);
        n = *parsed;
        return true;
    }
    // The upper limit is the largest 32-bit unsigned number, so the cast keeps the value. The
    // target is assigned on success alone, and a repeated option replaces the earlier bound.
    bool Number(Bound<unsigned>& target) {
        long long n = 0;
        if (!Count(0, 0xFFFFFFFFLL, L"a number from 0 to 4294967295", n))
            return false;
        target = static_cast<unsigned>(n);
        return true;
    }
    bool Time(Bound<DWORD>& target) {
        std::wstring v;
        if (!Value(v))
            return false;
        // Relative times such as 24h are counted from the moment this option is read, so the bound
        // is a fixed time from then on.
        auto t = ParseTimeArgument(v, NowTimeValue());
        if (!t)
            return BadValue(v,
                            L"a local time (YYYY-MM-DD[ HH:MM[:SS]]) or a relative one (24h, 7d, "
                            L"today, yesterday)");
        target = *t;
        return true;
    }
    // For options where an empty text would mean nothing or match too much: both "--app=" and an
    // empty next argument are refused.
    bool NonEmpty(const wchar_t* pszWhat, std::wstring& strValue) {
        return Value(strValue) && (!strValue.empty() || BadValue(strValue, pszWhat));
    }
    // Returns false so that a caller can set the message and fail in one expression.
    bool Fail(const std::wstring& str) {
        m_strError = str;
        return false;
    }

  private:
    int m_argc;
    char** m_argv;
    int& m_i;
    std::wstring& m_strError;
    std::string m_strArg;
    // Unset when the argument had no equals sign. An empty text is something else, which is how
    // Flag tells "--yes" from "--yes=".
    std::optional<std::string> m_strInline;
};

// The options that only switch something on.
const std::map<std::string, bool Options::*>& FlagOptions() {
    // Built on the first call and shared afterwards. The values are pointers to members, so a new
    // switch needs a line here and a field in Options, but no code in ReadCommandOption. Two
    // spellings may name one field, as --yes and -y do.
    static const std::map<std::string, bool Options::*> map = {
        {"--report", &Options::bReport},
        {"--all-except", &Options::bAllExcept},
        {"--range", &Options::bRange},
        {"--read-only", &Options::bReadOnly},
        {"--allow-fallback", &Options::bAllowFallback},
        {"--yes", &Options::bYes},
        {"-y", &Options::bYes},
        {"--follow", &Options::bFollow},
        {"--estimate", &Options::bEstimate},
        {"--regenerate", &Options::bRegenerate},
        {"--per-app", &Options::bPerApp},
        {"--dry-run", &Options::bDryRun},
        {"--include-running", &Options::bIncludeRunning},
    };
    return map;
}

// The filter's name lists, number bounds and time bounds.
const std::map<std::string, std::vector<std::wstring> FilterOptions::*>& NameFilters() {
    // These options may be repeated: ReadFilterOption appends each name to the list found here.
    static const std::map<std::string, std::vector<std::wstring> FilterOptions::*> map = {
        {"--app", &FilterOptions::arrOnlyApps},
        {"--hide-app", &FilterOptions::arrHideApps},
        {"--label", &FilterOptions::arrOnlyLabels},
        {"--hide-label", &FilterOptions::arrHideLabels},
    };
    return map;
}
const std::map<std::string, Bound<unsigned> FilterOptions::*>& NumberFilters() {
    // Below and above become the Before and After criteria of the job filter in ApplyFilter.
    static const std::map<std::string, Bound<unsigned> FilterOptions::*> map = {
        {"--job-below", &FilterOptions::nJobBelow},
        {"--job-above", &FilterOptions::nJobAbove},
        {"--trn-below", &FilterOptions::nTrnBelow},
        {"--trn-above", &FilterOptions::nTrnAbove},
    };
    return map;
}
const std::map<std::string, Bound<DWORD> FilterOptions::*>& TimeFilters() {
    // The first four bounds reach the job filter and the two submit bounds the request filter;
    // CheckFilter refuses them in the other mode.
    static const std::map<std::string, Bound<DWORD> FilterOptions::*> map = {
        {"--start-before", &FilterOptions::nStartBefore},
        {"--start-after", &FilterOptions::nStartAfter},
        {"--end-before", &FilterOptions::nEndBefore},
        {"--end-after", &FilterOptions::nEndAfter},
        {"--submit-before", &FilterOptions::nSubmitBefore},
        {"--submit-after", &FilterOptions::nSubmitAfter},
    };
    return map;
}

// A filter option; false (with strError empty) when the argument is none.
bool ReadFilterOption(Argument& arg, FilterOptions& f, bool& bKnown) {
    const std::string& strName = arg.Name();
    // Assumed known until every test has missed, so an early return with false means a bad value,
    // and strError holds the reason.
    bKnown = true;
    std::wstring v;
    // Names are compared whole, so --job, --jobs and --job-below do not get in each other's way,
    // and abbreviations are not accepted.
    if (auto it = NameFilters().find(strName); it != NameFilters().end()) {
        if (!arg.NonEmpty(L"a name", v))
            return false;
        (f.*(it->second)).push_back(v);
        return true;
    }
    if (auto it = NumberFilters().find(strName); it != NumberFilters().end())
        return arg.Number(f.*(it->second));
    if (auto it = TimeFilters().find(strName); it != TimeFilters().end())
        return arg.Time(f.*(it->second));
    // Unlike the name lists, these hold a single text: a second one replaces the first.
    if (strName == "--app-contains" || strName == "--label-contains") {
        if (!arg.NonEmpty(L"a name", v))
            return false;
        (strName == "--app-contains" ? f.strAppContains : f.strLabelContains) = v;
        return true;
    }
    // The text is stored unchecked. Which words are valid depends on the mode, which may be given
    // later, so CheckFilter looks at it.
    if (strName == "--status" || strName == "--hide-status") {
        if (!arg.NonEmpty(L"a status", v))
            return false;
        (strName == "--status" ? f.arrStatuses : f.arrHideStatuses).push_back(v);
        return true;
    }
    if (strName == "--request-id") {
        if (!arg.NonEmpty(L"a request id", v))
            return false;
        f.strRequestId = v;
        return true;
    }
    if (strName == "--duration") {
        if (!arg.Value(v))
            return false;
        auto range = ParseDurationRange(v);
        if (!range)
            return arg.BadValue(v,
                                L"a duration range MIN..MAX (seconds, or with s, m, h, d; "
                                L"either side may be empty: 5m.., ..90)");
        // Both sides are assigned, so a second --duration replaces the whole earlier range and not
        // just one end. CheckFilter compares the two sides.
        f.nDurationMin = range->first;
        f.nDurationMax = range->second;
        return true;
    }
    if (strName == "--errors" || strName == "--no-errors") {
        if (!arg.Flag())
            return false;
        // The number is the value the job filter takes: 0 for jobs with an error, 1 for jobs
        // without. If both options are given, the last one counts.
        f.nLastError = strName == "--errors" ? 0 : 1;
        return true;
    }
    // No option matched. The caller tells this from a bad value by bKnown, not by the return
    // value.
    bKnown = false;
    return false;
}

// The options of what is read and how it is written; bKnown false when the argument is none.
bool ReadCommandOption(Argument& arg, Options& opts, bool& bSawPage, bool& bKnown) {
    const std::string& strName = arg.Name();
    bKnown = true;
    std::wstring v;
    long long n = 0;
    // Handles the plain switches in one place; the tests below are for options that take a value
    // or need more than one step.
    if (auto it = FlagOptions().find(strName); it != FlagOptions().end()) {
        if (!arg.Flag())
            return false;
        opts.*(it->second) = true;
        return true;
    }
    if (strName == "--mode") {
        if (!arg.Value(v))
            return false;
        // Singular and plural are both accepted, in lower case.
        if (v == L"job" || v == L"jobs")
            opts.nMode = JOB_MODE;
        else if (v == L"request" || v == L"requests")
            opts.nMode = REQUEST_MODE;
        else
            return arg.BadValue(v, L"job or request");
        return true;
    }
    if (strName == "--format") {
        if (!arg.Value(v))
            return false;
        // All four forms are accepted here. Which of them fits the command is decided in
        // CheckPageOptions, once the command's options are all read.
        if (v == L"table")
            opts.eFormat = Format::Table;
        else if (v == L"csv")
            opts.eFormat = Format::Csv;
        else if (v == L"json")
            opts.eFormat = Format::Json;
        else if (v == L"jsonl")
            opts.eFormat = Format::Jsonl;
        else
            return arg.BadValue(v, L"table, csv or json (export: csv or jsonl)");
        return true;
    }
    if (strName == "--output" || strName == "-o") {
        if (!arg.NonEmpty(L"a file name", v))
            return false;
        opts.strOutput = Narrow(v);
        return true;
    }
    if (strName == "--top" || strName == "--count") {
        // The two options share the code but not the limits: --top starts at 0, the newest record,
        // and --count at 1. Both upper limits fit an int.
        const bool bTop = strName == "--top";
        if (!arg.Count(bTop ? 0 : 1, bTop ? 0x7FFFFFFF : 100000,
                       bTop ? L"a position (0 or more)" : L"a count from 1 to 100000", n))
            return false;
        (bTop ? opts.nTop : opts.nCount) = static_cast<int>(n);
        // The stored number cannot show that the option was given, since --top 0 equals the
        // default. This flag lets CheckPageOptions refuse it on other commands.
        bSawPage = true;
        return true;
    }
    if (strName == "--columns") {
        if (!arg.Value(v))
            return false;
        // The names themselves are checked in CheckPageOptions, because the valid columns depend
        // on the mode. A repeated --columns replaces the list.
        opts.arrColumns = SplitList(v);
        return !opts.arrColumns.empty() || arg.BadValue(v, L"a list of column names");
    }
    if (strName == "--job") {
        if (!arg.Count(0, 0x7FFFFFFF, L"a job number", n))
            return false;
        // Repeating adds a key. delete takes many, while details insists on exactly one in all.
        opts.arrJobs.push_back(static_cast<unsigned>(n));
        return true;
    }
    if (strName == "--request") {
        if (!arg.NonEmpty(L"a request id", v))
            return false;
        opts.arrRequests.push_back(v);
        return true;
    }
    if (strName == "--from" || strName == "--to") {
        // Kept as text: it stands for a job number or a submit time depending on the mode, which
        // may not be known yet.
        if (!arg.Value(v))
            return false;
        (strName == "--from" ? opts.strFrom : opts.strTo) = v;
        return true;
    }
    if (strName == "--by") {
        if (!arg.Value(v))
            return false;
        // Maps a word to what is grouped by and the size of the time bucket. The bucket is 0 where
        // time plays no part: "hour" gives SUMMARY_BY_TIME with SUMMARY_BUCKET_HOUR, "app" gives
        // SUMMARY_BY_APP with 0.
        static const std::map<std::wstring, std::pair<int, int>> mapBy = {
            {L"status", {SUMMARY_BY_STATUS, 0}},
            {L"app", {SUMMARY_BY_APP, 0}},
            {L"minute", {SUMMARY_BY_TIME, SUMMARY_BUCKET_MINUTE}},
            {L"hour", {SUMMARY_BY_TIME, SUMMARY_BUCKET_HOUR}},
            {L"day", {SUMMARY_BY_TIME, SUMMARY_BUCKET_DAY}},
        };
        auto it = mapBy.find(v);
        if (it == mapBy.end())
            return arg.BadValue(v, L"status, app, minute, hour or day");
        opts.nSummaryBy = it->second.first;
        opts.nSummaryBucket = it->second.second;
        return true;
    }
    if (strName == "--top-apps") {
        // 0 is a real choice here and asks for all applications, so the range starts there and not
        // at 1.
        if (!arg.Count(0, 100000, L"a count from 0 (all) to 100000", n))
            return false;
        opts.nTopApps = static_cast<int>(n);
        return true;
    }
    if (strName == "--by-failures") {
        if (!arg.Flag())
            return false;
        opts.bByFailures = true;
        return true;
    }
    if (strName == "--jobs" || strName == "--requests") {
        // Each size has its own limit, and the message has to name the same number as the check
        // beside it.
        const bool bJobs = strName == "--jobs";
        if (!arg.Count(1, bJobs ? 50000000 : 10000000,
                       bJobs ? L"a count from 1 to 50000000" : L"a count from 1 to 10000000", n))
            return false;
        (bJobs ? opts.nDemoJobs : opts.nDemoRequests) = static_cast<int>(n);
        return true;
    }
    if (strName == "--older-than" || strName == "--before") {
        if (!arg.Value(v))
            return false;
        // --older-than takes a span (90d, 12h); --before a local time or a relative one.
        if (strName == "--older-than" && (v.empty() || !std::iswdigit(v[0])))
            return arg.BadValue(v, L"a span such as 90d, 12h or 2w");
        auto t = ParseTimeArgument(v, NowTimeValue());
        if (!t)
            return arg.BadValue(v,
                                strName == "--older-than"
                                    ? L"a span such as 90d, 12h or 2w"
                                    : L"a local time (YYYY-MM-DD[ HH:MM[:SS]]) or a relative one");
        // Both options fill the same cutoff. A second one, even the same option again, is refused
        // and does not quietly move the limit of what gets removed.
        if (opts.nPruneCutoff)
            return arg.Fail(L"give one of --older-than and --before, once");
        opts.nPruneCutoff = *t;
        return true;
    }
    if (strName == "--keep") {
        // The minimum of 1 keeps 0 free to mean that --keep was not given, which CheckPruneOptions
        // relies on.
        if (!arg.Count(1, 0x7FFFFFFF, L"a count of 1 or more", n))
            return false;
        opts.nKeep = static_cast<int>(n);
        return true;
    }
    if (strName == "--archive") {
        if (!arg.NonEmpty(L"a file name", v))
            return false;
        opts.strArchive = v;
        return true;
    }
    if (strName == "--batch-ms") {
        if (!arg.Count(1, 60000, L"milliseconds from 1 to 60000", n))
            return false;
        opts.nBatchMs = static_cast<int>(n);
        return true;
    }
    bKnown = false;
    return false;
}

// The command word, or a leading --help/--version; false with strError for an unknown command.
// bDone: nothing after it matters.
bool ReadCommand(int argc, char** argv, int& i, Options& opts, bool& bDone,
                 std::wstring& strError) {
    // The dashed entries are not reached by the first branch below, which takes words without a
    // leading dash. They serve the lookup in the second branch.
    static const std::map<std::string, Command> mapCommands = {
        {"view", Command::View},         {"demo", Command::Demo},
        {"count", Command::Count},       {"page", Command::Page},
        {"details", Command::Details},   {"delete", Command::Delete},
        {"export", Command::Export},     {"doctor", Command::Doctor},
        {"prune", Command::Prune},       {"summary", Command::Summary},
        {"help", Command::Help},         {"--help", Command::Help},
        {"-h", Command::Help},           {"version", Command::Version},
        {"--version", Command::Version},
    };
    bDone = false;
    // With no argument, or with an option first, neither branch needs to apply: eCommand keeps its
    // default, i stays put, and the loop in ParseCommandLine reads that option.
    if (i < argc && argv[i][0] != '-') {
        auto it = mapCommands.find(argv[i]);
        if (it == mapCommands.end()) {
            strError = L"unknown command '" + Widen(argv[i]) + L"'";
            return false;
        }
        opts.eCommand = it->second;
        // Steps over the command word so that the option loop starts behind it. "histview page
        // --top 5" leaves i at 2.
        ++i;
    } else if (i < argc &&
               (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 ||
                std::strcmp(argv[i], "--version") == 0)) {
        // at cannot throw here: the three spellings tested above are all keys of the map.
        opts.eCommand = mapCommands.at(argv[i]);
        // Set for the dashed forms alone. The words help and version go on to the option loop, so
        // "version --format json" works.
        bDone = true;
    }
    return true;
}

// Criteria that cannot be combined, or that filter the other history.
bool CheckFilter(const Options& opts, std::wstring& strError) {
    // The tests form one chain, so the first conflict found is the one reported.
    const FilterOptions& f = opts.filter;
    if (!f.arrOnlyApps.empty() && !f.arrHideApps.empty())
        strError =
            L"--app and --hide-app cannot be combined (a criterion keeps or hides, not both)";
    else if (!f.arrOnlyLabels.empty() && !f.arrHideLabels.empty())
        strError = L"--label and --hide-label cannot be combined";
    else if (!f.arrStatuses.empty() && !f.arrHideStatuses.empty())
        strError = L"--status and --hide-status cannot be combined";
    else if (opts.nMode == JOB_MODE && f.HasRequestOnlyCriteria())
        strError =
            L"--submit-before/--submit-after and --hide-status filter the request history: add "
            L"--mode request";
    else if (opts.nMode == JOB_MODE && f.arrStatuses.size() > 1)
        strError = L"--status: the job history takes one of failed, running, ok";
    else if (opts.nMode == JOB_MODE && !f.arrStatuses.empty() && f.arrStatuses[0] != L"failed" &&
             f.arrStatuses[0] != L"running" && f.arrStatuses[0] != L"ok")
        strError = L"--status: '" + f.arrStatuses[0] +
                   L"' is not a job status (failed, running or ok; the request history's Status "
                   L"texts need --mode request)";
    else if (f.nDurationMin && f.nDurationMax && *f.nDurationMin > *f.nDurationMax)
        strError = L"--duration: the minimum is above the maximum";
    else if (opts.nMode == REQUEST_MODE && f.HasJobOnlyCriteria())
        strError =
            L"job number, transaction, error, start and end criteria filter the job history only";
    // Reads the verdict off the message. This holds because a parse that has already failed
    // returns before the checks run.
    return strError.empty();
}

// Options that belong to the page command.
bool CheckPageOptions(const Options& opts, bool bSawPage, std::wstring& strError) {
    // Refuses options on commands that would ignore them. The column names are checked last, when
    // the command is known to take columns, and against the mode that was finally chosen.
    if (opts.bFollow && opts.eCommand != Command::Page)
        strError = L"--follow belongs to the page command";
    else if (opts.bEstimate && opts.eCommand != Command::Count)
        strError = L"--estimate belongs to the count command";
    else if (bSawPage && opts.eCommand != Command::Page)
        strError = L"--top and --count belong to the page command";
    else if (!opts.arrColumns.empty() && opts.eCommand != Command::Page &&
             opts.eCommand != Command::Export)
        strError = L"--columns belongs to the page and export commands";
    else if (!opts.strOutput.empty() && opts.eCommand != Command::Export)
        strError = L"--output belongs to the export command";
    else if (opts.eCommand == Command::Export && opts.eFormat != Format::Csv &&
             opts.eFormat != Format::Jsonl)
        strError = L"export writes --format csv or --format jsonl";
    else if (opts.eCommand != Command::Export && opts.eFormat == Format::Jsonl)
        strError = L"--format jsonl belongs to the export command";
    else if (std::wstring strWhy;
             !opts.arrColumns.empty() && !CheckColumnList(opts.nMode, opts.arrColumns, strWhy))
        strError = L"--columns: " + strWhy;
    return strError.empty();
}

bool CheckDetailsOptions(const Options& opts, std::wstring& strError) {
    // Both lists are counted together, so --job 5 --request X is refused just as two jobs are.
    // --mode has no say: the option used tells which history is meant.
    if (opts.arrJobs.size() + opts.arrRequests.size() != 1)
        strError = L"details needs exactly one --job N or --request ID";
    else if (opts.bReport && opts.arrJobs.empty())
        strError = L"--report shows the application report fields of a job: use it with --job";
    return strError.empty();
}

// What a delete removes: keys of its history, or a range under the filter.
bool CheckDeleteOptions(const Options& opts, std::wstring& strError) {
    // Tells apart the two ways to delete: by listed keys or by range. The tests below keep them
    // from mixing, since --from, --to and the filter would have no effect on listed keys.
    const bool bKeys = !opts.arrJobs.empty() || !opts.arrRequests.empty();
    // The kind of key has to match the mode. The mode is not inferred from the option, so a delete
    // in the request history has to name it.
    if (opts.nMode == JOB_MODE && !opts.arrRequests.empty())
        strError = L"--request deletes from the request history: add --mode request";
    else if (opts.nMode == REQUEST_MODE && !opts.arrJobs.empty())
        strError = L"--job deletes from the job history: use --mode job";
    else if (opts.bRange && (bKeys || opts.bAllExcept))
        strError = L"--range cannot be combined with listed keys or --all-except";
    else if (!opts.bRange && !bKeys && !opts.bAllExcept)
        strError =
            L"delete needs either keys (--job/--request, optionally --all-except) or --range";
    else if (!opts.bRange && (opts.strFrom || opts.strTo))
        strError = L"--from and --to belong to --range";
    else if (!opts.bRange && !opts.filter.IsEmpty())
        strError = L"filter options limit only a --range delete; listed keys are deleted as given";
    return strError.empty();
}

// What a prune removes: a rule of age or count; its options belong to it alone.
bool CheckPruneOptions(const Options& opts, std::wstring& strError) {
    // Runs for every command, unlike the details and delete checks, because its first test refuses
    // the prune options elsewhere.
    const bool bPrune = opts.eCommand == Command::Prune;
    if (!bPrune && (opts.nPruneCutoff || opts.nKeep || opts.bPerApp || opts.bDryRun ||
                    opts.bIncludeRunning || opts.strArchive || opts.nBatchMs != 50))
        strError =
            L"--older-than, --before, --keep, --per-app, --dry-run, --include-running, "
            L"--archive and --batch-ms belong to the prune command";
    else if (bPrune && !opts.nPruneCutoff && opts.nKeep == 0)
        strError = L"prune needs --older-than SPAN, --before TIME or --keep N";
    else if (bPrune && opts.bPerApp && opts.nKeep == 0)
        strError = L"--per-app counts --keep N per application: add --keep";
    else if (bPrune &&
             (!opts.arrJobs.empty() || !opts.arrRequests.empty() || opts.bRange || opts.bAllExcept))
        strError = L"prune selects by its rule and the filter options, not by keys or --range";
    return strError.empty();
}

}  // namespace

// Fills opts step by step and returns at the first problem, so after a false result opts is half
// filled and strError is what counts. i starts at 1 because argv[0] is the program.
bool ParseCommandLine(int argc, char** argv, Options& opts, std::wstring& strError) {
    int i = 1;
    bool bDone = false;
    if (!ReadCommand(argc, argv, i, opts, bDone, strError))
        return false;
    // The rest of the line is not even read, so "histview --version --bogus" still succeeds.
    if (bDone)
        return true;
    bool bSawPage = false;  // --top or --count
    for (; i < argc; ++i) {
        // A new Argument for each round, bound to the loop's own i; reading a value moves that i.
        Argument arg(argc, argv, i, strError);
        // Returns before the checks, so "histview delete --help" works without keys. Arguments in
        // front of it have been read by then, and a mistake in them is reported first.
        if (arg.Name() == "--help" || arg.Name() == "-h") {
            opts.bHelp = true;
            return true;  // the rest of the line does not matter
        }
        bool bKnown = false;
        // Three outcomes: true goes on to the next argument, false with bKnown is a bad value
        // already explained in strError, and false without it passes the argument to the filter
        // options.
        if (ReadCommandOption(arg, opts, bSawPage, bKnown))
            continue;
        if (bKnown)
            return false;
        if (ReadFilterOption(arg, opts.filter, bKnown))
            continue;
        if (bKnown)
            return false;
        // argv[i] is still the argument itself, as no value was taken for an unknown name. It is
        // shown whole, with any "=value" part.
        strError = L"unknown option '" + Widen(argv[i]) + L"'";
        return false;
    }
    // The filter comes first, so a criterion for the wrong history is named before anything about
    // the command.
    if (!CheckFilter(opts, strError) || !CheckPageOptions(opts, bSawPage, strError))
        return false;
    // These two run for their own command alone, since they demand options that other commands
    // have no use for.
    if (opts.eCommand == Command::Details && !CheckDetailsOptions(opts, strError))
        return false;
    if (opts.eCommand == Command::Delete && !CheckDeleteOptions(opts, strError))
        return false;
    if (!CheckPruneOptions(opts, strError))
        return false;
    // 0 stands for no --by, so summary requires it and the test below refuses it on the other
    // commands.
    if (opts.eCommand == Command::Summary && opts.nSummaryBy == 0) {
        strError = L"summary needs --by status|app|minute|hour|day";
        return false;
    }
    if (opts.eCommand != Command::Summary && opts.nSummaryBy != 0) {
        strError = L"--by belongs to the summary command";
        return false;
    }
    return true;
}

namespace {

// Replaces the contents of the filter's own list in place; clearing first keeps names of an
// earlier filter out.
void SetList(RWTValSlist<RWWString>* pList, const std::vector<std::wstring>& arr) {
    pList->clear();
    for (const auto& s : arr)
        pList->append(CString(s));
}

}  // namespace

// Fills both filters from one set of options, so the names and texts hold in whichever history is
// shown. Criteria that one history lacks go to the other filter alone. For each criterion the
// value or list is stored before the state is switched on, so it is not active with an older
// value.
void ApplyFilter(const FilterOptions& f, JobFilter& jf, ReqFilter& rf) {
    // Starts from nothing: the code below only switches criteria on, so one left from before would
    // otherwise stay active.
    jf.ClearFilters();
    rf.ClearFilters();
    // Keeping and hiding exclude each other. CheckFilter has refused both together; if both came
    // in anyway, the names to keep would win.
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
    // Writes one optional number through the two setters it is given. An unset bound calls neither
    // and leaves the criterion off. The setters come as lambdas because each criterion has member
    // functions of its own.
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
        // The stored 0 or 1 is passed on unchanged; being set is tested apart from the value,
        // since --errors stores 0.
        jf.SetLastErrorValue(*f.nLastError);
        jf.SetLastErrorFilter(FILTER_ONLY);
    }
    // The job statuses as the viewer derives them: FAILED a last error other than 0, running no
    // end time yet, ok the rest.
    if (!f.arrStatuses.empty() && f.arrStatuses[0] == L"failed") {
        // The same criterion as --errors, so a failed job means the same through either option.
        jf.SetLastErrorValue(0);
        jf.SetLastErrorFilter(FILTER_ONLY);
    } else if (!f.arrStatuses.empty() && f.arrStatuses[0] == L"running") {
        jf.SetRunningFilter(FILTER_ONLY);
    } else if (!f.arrStatuses.empty() && f.arrStatuses[0] == L"ok") {
        // ok takes two criteria: no last error, and not running. Without the second, a job that is
        // still running and has no error so far would be listed as ok.
        jf.SetLastErrorValue(1);
        jf.SetLastErrorFilter(FILTER_ONLY);
        jf.SetRunningFilter(FILTER_HIDE);
    }
    // The request filter takes the words as literal Status texts and can hold several, while the
    // job filter above looks at the first one alone; CheckFilter allows no more than one in job
    // mode.
    if (!f.arrStatuses.empty()) {
        SetList(rf.GetOnlyStatusList(), f.arrStatuses);
        rf.SetStatusFilter(FILTER_ONLY);
    } else if (!f.arrHideStatuses.empty()) {
        SetList(rf.GetHideStatusList(), f.arrHideStatuses);
        rf.SetStatusFilter(FILTER_HIDE);
    }
    // The duration is a property of jobs, so only the job filter gets it. Either end may be
    // missing, and then that side stays open.
    uintBound(
        f.nDurationMin, [&](FilterState e) { jf.SetDurationMinFilter(e); },
        [&](unsigned n) { jf.SetDurationMinValue(n); });
    uintBound(
        f.nDurationMax, [&](FilterState e) { jf.SetDurationMaxFilter(e); },
        [&](unsigned n) { jf.SetDurationMaxValue(n); });
    if (!f.strRequestId.empty()) {
        jf.SetRequestIdText(f.strRequestId.c_str());
        jf.SetRequestIdFilter(FILTER_ONLY);
    }
    // The same pattern as uintBound, for the DWORD times that ParseTimeArgument delivered.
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
    // The submit bounds are the ones that go to the request filter; the start and end bounds above
    // go to the job filter.
    timeBound(
        f.nSubmitBefore, [&](FilterState e) { rf.SetSubmitBeforeFilter(e); },
        [&](DWORD n) { rf.SetSubmitBeforeValue(n); });
    timeBound(
        f.nSubmitAfter, [&](FilterState e) { rf.SetSubmitAfterFilter(e); },
        [&](DWORD n) { rf.SetSubmitAfterValue(n); });
}

std::string CommandUsage(Command eCommand) {
    // The raw text begins with a line break. Appended to a text that ends in one, it gives the
    // blank line in front of the filter section.
    static const char* const kFilter = R"(
Filter options (see 'histview help'): --app, --hide-app, --app-contains, --label, --hide-label,
  --label-contains, --job-below/--job-above, --trn-below/--trn-above, --errors/--no-errors,
  --start-before/--start-after, --end-before/--end-after, --submit-before/--submit-after,
  --status S (jobs: failed, running, ok; requests: a Status text, repeatable), --hide-status S,
  --duration MIN..MAX (jobs; seconds or 90s, 5m, 2h, 1d; a side may be empty), --request-id ID.
  Times: YYYY-MM-DD[ HH:MM[:SS]] (local), or 30m, 24h, 7d, 2w (that long ago), today, yesterday.
)";
    static const char* const kFormat =
        "  --format table|csv|json  output form (JSON: numbers as numbers, times ISO 8601)\n";
    std::string str;
    // There is no default label, so a compiler that warns about unhandled enum values can point to
    // a new command without a text.
    switch (eCommand) {
        case Command::View:
            return "usage: histview [view] [--mode job|request]\n\n"
                   "Opens the terminal viewer (keys: press ? in it; docs/VIEWER.md).\n"
                   "  --mode job|request   the history shown first (default job)\n";
        case Command::Demo:
            // The literals join into one at compile time. The shared format line has to become a
            // std::string first, because two character pointers cannot be added.
            return "usage: histview demo [--regenerate] [--jobs N] [--requests N] [--format F]\n\n"
                   "Creates the demo history once (an SQLite file under ~/.local/share/histview),\n"
                   "then opens the viewer on it; not on a terminal, prints its count and first "
                   "page.\n"
                   "  --regenerate         build the history again\n"
                   "  --jobs N, --requests N  its size (default 1000000 and 200000)\n" +
                   std::string(kFormat);
        case Command::Count:
            str =
                "usage: histview count [--mode job|request] [--estimate] [--format F] [filter "
                "options]\n\n"
                "The number of records under the filter and their lowest and highest key.\n"
                "  --mode job|request   the history (default job)\n"
                "  --estimate           no full count: exact below 10,000 records, else about N\n"
                "                       (the engine's statistics) or at least N (the newest)\n";
            return str + kFormat + kFilter;
        case Command::Page:
            // The limits 1 to 100000 are a copy of those ReadCommandOption enforces for --count;
            // change them together.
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
        case Command::Export:
            // Leaves out the shared format line, which names table and json: export takes csv and
            // jsonl, as CheckPageOptions enforces.
            str =
                "usage: histview export --format csv|jsonl [--mode M] [--output FILE] "
                "[--columns A,B]\n"
                "                       [filter options]\n\n"
                "Every record under the filter, newest first, read a window at a time (any\n"
                "size, in constant memory); a progress bar on standard error when it is a\n"
                "terminal. CSV with one header line; jsonl: one JSON object per line.\n"
                "  --output FILE, -o FILE  write the file (default: standard output)\n";
            return str + kFilter;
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
        case Command::Summary:
            str =
                "usage: histview summary --by status|app|minute|hour|day [--mode M] [--format F]\n"
                "                        [--top-apps N] [--by-failures] [filter options]\n\n"
                "The records under the filter counted by status, by application or by local time\n"
                "bucket (with the failed ones: a last error other than 0). CSV: group,count\n"
                "(and failed for app and the time buckets).\n"
                "  --top-apps N         app: the N largest applications, the rest as one line\n"
                "                       (default 10; 0: all)\n"
                "  --by-failures        app: the largest by failed records\n";
            return str + kFormat + kFilter;
        case Command::Version:
            return "usage: histview version [--format json]\n";
        case Command::Prune:
            // The default of 50 for --batch-ms also appears in CheckPruneOptions, which takes
            // another value as a sign that the option was given. A new default has to be changed
            // there too.
            str =
                "usage: histview prune [--mode M] --older-than SPAN | --before TIME | --keep N\n"
                "                      [--per-app] [--dry-run] [--include-running] [--archive "
                "FILE]\n"
                "                      [--batch-ms MS] [--yes] [--format F] [filter options]\n\n"
                "Removes old records that pass the filter, in short batches beside a live writer.\n"
                "  --older-than SPAN    records older than that (90d, 12h, 2w); jobs by end time\n"
                "  --before TIME        records older than a local time\n"
                "  --keep N             keep the newest N (with a cutoff: at least N)\n"
                "  --per-app            count --keep N per application\n"
                "  --dry-run            per table: the rows that would go and their key and time\n"
                "                       range; changes nothing\n"
                "  --include-running    also running work (jobs without an end, requests Running\n"
                "                       or Queued), which is kept otherwise\n"
                "  --archive FILE       each batch's rows as JSON lines, on disk before the batch\n"
                "                       is removed (gzip when FILE ends in .gz)\n"
                "  --batch-ms MS        the time one batch should take (default 50)\n"
                "  --yes, -y            prune without asking\n";
            return str + kFormat + kFilter;
        case Command::Help:
            // Leaves the switch, so help gets the general text returned below.
            break;
    }
    return UsageText();
}

const char* UsageText() {
    // A string literal, valid for the whole run, so callers must not free it. Line breaks and
    // spaces print as they stand here. The raw text ends at the first closing parenthesis followed
    // by a double quote, so that pair must not occur inside it.
    return R"(usage: histview [COMMAND] [OPTIONS]

Commands:
  view                 open the viewer (the default when no command is given)
  demo                 create the demo history once, then open the viewer on it
  count                the number of records and the key range under the filter
  page                 one page of records: --top N (position, 0 = newest) --count K
  export               every record under the filter as CSV or JSON lines: --format csv|jsonl
  details              one record: --job N [--report] | --request ID
  delete               --job N... | --request ID... [--all-except] | --range [--from K] [--to K]
  doctor               check the configuration, key file, data sources and tables
  prune                --older-than SPAN | --before TIME | --keep N [--per-app] [--dry-run]
  serve                the viewer for browsers over HTTP (histview serve --help)
  user                 add, remove, passwd, list: the accounts of serve (histview user --help)
  summary              counts by --by status|app|minute|hour|day under the filter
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
  --status S           jobs: failed, running or ok; requests: a Status text (repeatable)
  --hide-status S      requests: hide a Status text (repeatable)              [request]
  --duration MIN..MAX  end minus start, inclusive: 90, 5m.., ..2h, 1m..10m      [job]
  --request-id ID      the jobs of one request                                [job]
  Times are local: YYYY-MM-DD[ HH:MM[:SS]], or relative: 30m, 24h, 7d, 2w (that long ago),
  today, yesterday (local midnight).

'histview COMMAND --help' describes one command.

Exit codes: 0 ok, 1 failed, 2 usage, 3 no record matched (details, delete), 4 no database or
configuration, 5 not confirmed, 6 refused: read-only, 7 refused: the history fell back to the
default data source.
)";
}

}  // namespace histview_cli
