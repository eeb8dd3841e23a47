// The command line of the histview tool: the command, its options and the filter options, parsed
// into plain values. Parsing never touches a database.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <histview/histview.h>

namespace histview_cli {

// Exit codes of every command (docs/VIEWER.md lists them for users).
enum ExitCode : int {
    EXIT_OK = 0,
    EXIT_FAILED = 1,       // a statement or fetch failed, or a delete did not complete
    EXIT_USAGE = 2,        // unknown command, bad option or value
    EXIT_NOT_FOUND = 3,    // details or delete: no record matched
    EXIT_NO_DATABASE = 4,  // the data source or configuration is missing or unreachable
    EXIT_DECLINED = 5,     // a delete was not confirmed
    EXIT_READ_ONLY = 6,    // a delete was refused: --read-only, or read_only in the configuration
    EXIT_FALLBACK = 7,     // a delete was refused: its history fell back to the default data source
};

enum class Command {
    View,
    Demo,
    Count,
    Page,
    Export,
    Details,
    Delete,
    Doctor,
    Help,
    Version,
    Prune,
    Summary
};
// Jsonl: one JSON object per line (export).
enum class Format { Table, Csv, Json, Jsonl };

// One bound criterion: on when set.
template <class T>
using Bound = std::optional<T>;

// The filter options, in the terms of JobFilter and ReqFilter.
struct FilterOptions {
    std::vector<std::wstring> arrOnlyApps, arrHideApps;
    std::vector<std::wstring> arrOnlyLabels, arrHideLabels;
    std::wstring strAppContains, strLabelContains;  // any part of the name, ASCII case ignored
    Bound<unsigned> nJobBelow, nJobAbove, nTrnBelow, nTrnAbove;
    Bound<int> nLastError;  // 0: only jobs with an error; 1: only jobs without
    Bound<DWORD> nStartBefore, nStartAfter, nEndBefore, nEndAfter;
    Bound<DWORD> nSubmitBefore, nSubmitAfter;
    // Jobs: "failed", "running" or "ok" (the status the viewer derives); requests: Status texts,
    // compared exactly.
    std::vector<std::wstring> arrStatuses, arrHideStatuses;
    Bound<unsigned> nDurationMin, nDurationMax;  // seconds, inclusive [job]
    std::wstring strRequestId;                   // the jobs of one request [job]

    bool HasJobOnlyCriteria() const;
    bool HasRequestOnlyCriteria() const;
    bool IsEmpty() const;
};

struct Options {
    Command eCommand = Command::View;
    unsigned nMode = JOB_MODE;
    Format eFormat = Format::Table;
    int nTop = 0;
    int nCount = 20;
    std::vector<std::wstring> arrColumns;   // page: the chosen columns (checked names)
    std::vector<unsigned> arrJobs;          // details, delete
    std::vector<std::wstring> arrRequests;  // details, delete
    bool bReport = false;                   // details: the application report fields
    bool bAllExcept = false;                // delete: every record but the listed ones
    bool bRange = false;  // delete: the records between two keys, under the filter
    std::optional<std::wstring> strFrom, strTo;
    bool bYes = false;
    bool bReadOnly = false;       // --read-only: no delete runs (viewer and commands)
    bool bAllowFallback = false;  // --allow-fallback: deletes follow a fall-back to the default
    bool bHelp = false;           // --help after a command: that command's usage
    bool bRegenerate = false;     // demo
    bool bFollow = false;         // page: print new records as they arrive, until interrupted
    std::string strOutput;        // export: the file written (empty: standard output)
    // summary: --by status|app|minute|hour|day (0: not given), --top-apps N, --by-failures
    int nSummaryBy = 0;
    int nSummaryBucket = 0;
    int nTopApps = 10;
    bool bByFailures = false;
    bool bEstimate = false;  // count: the library's estimate instead of a full count
    int nDemoJobs = 1000000;
    int nDemoRequests = 200000;
    FilterOptions filter;
    // prune: the rule (a cutoff by --older-than or --before, and/or --keep N [--per-app]), and how
    std::optional<DWORD> nPruneCutoff;
    int nKeep = 0;
    bool bPerApp = false;
    bool bDryRun = false;
    bool bIncludeRunning = false;
    std::optional<std::wstring> strArchive;  // JSON lines; gzip when the name ends in ".gz"
    int nBatchMs = 50;
};

// Parses argv[1..]. On failure returns false with the reason in strError.
bool ParseCommandLine(int argc, char** argv, Options& opts, std::wstring& strError);

// Writes the filter options into the view's filters (both of them; criteria of the other mode
// stay off).
void ApplyFilter(const FilterOptions& filter, JobFilter& jobFilter, ReqFilter& reqFilter);

// The usage text: of the tool, or of one command.
const char* UsageText();
std::string CommandUsage(Command eCommand);

}  // namespace histview_cli
