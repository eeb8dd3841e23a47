// The filtered list of a history written whole, as CSV or JSON lines: by the export command and by
// the viewer's export key. It reads a window of records at a time through the session's page
// client, each window following the last one by key, so that memory stays the same whatever the
// size of the list and every record is written once even while a writer adds records above.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "shared/cli_options.h"
#include "shared/output.h"
#include "shared/session.h"

namespace histview_cli {

// How a column's cells are written: numbers and times by the column's type, the rest as text.
CellKind KindOf(const std::wstring& strColumn);

struct ExportResult {
    bool bOk = false;       // every record under the filter was written
    bool bStopped = false;  // the progress callback asked to stop
    long long nRows = 0;    // the records written
    std::wstring strError;  // why it failed: a read or a write
};

// Called after each window with the records written and the total counted at the start; false
// stops the export.
using ExportProgress = std::function<bool(long long nDone, long long nTotal)>;

// The records per window: large enough that a million records take a few thousand reads, small
// enough that a window of the widest rows is a few megabytes.
inline constexpr int kExportWindow = 1000;

// Writes the mode's list under the session's filter (as last set on its view) to pFile, newest
// first: Format::Csv (a header line, RFC 4180 cells) or Format::Jsonl (one object per line,
// numbers as numbers, times ISO 8601). A write that fails (a full disk) ends it with an error.
ExportResult ExportList(Session& session, Format eFormat, std::FILE* pFile,
                        const ExportProgress& progress = {});

// "[#####-----]  45%  450,000/1,000,000": the bar of a progress line, nWidth columns for the bar.
std::wstring ProgressText(long long nDone, long long nTotal, int nWidth = 30);

}  // namespace histview_cli
