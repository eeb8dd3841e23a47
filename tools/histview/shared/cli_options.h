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

enum class Command { View, Demo, Count, Page, Details, Delete, Doctor, Help, Version };
enum class Format { Table, Csv, Json };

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
    bool bEstimate = false;       // count: the library's estimate instead of a full count
    int nDemoJobs = 1000000;
    int nDemoRequests = 200000;
    FilterOptions filter;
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
