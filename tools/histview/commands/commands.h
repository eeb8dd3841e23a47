// The commands, one file each: the viewer, the demo, and the scriptable count, page, details,
// delete and doctor. Each returns an exit code (shared/cli_options.h), writes its result to
// standard output and its errors to standard error.
#pragma once

#include "shared/cli_options.h"

namespace histview_cli {

// The viewer on the terminal (EXIT_USAGE without one), titled pszTitle.
int RunViewer(const Options& opts, const wchar_t* pszTitle);
int RunDemo(const Options& opts);
int RunCount(const Options& opts);
int RunPage(const Options& opts);
int RunExport(const Options& opts);
int RunDetails(const Options& opts);
int RunDelete(const Options& opts);
int RunDoctor(const Options& opts);
int RunPrune(const Options& opts);
int RunSummary(const Options& opts);

}  // namespace histview_cli
