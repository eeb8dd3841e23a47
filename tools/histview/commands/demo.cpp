// `histview demo`: the demo history made (or reused) and shown; off a terminal, its totals and
// first page.
#include <unistd.h>

#include "commands/commands.h"
#include "commands/demo_data.h"
#include "shared/output.h"
#include "shared/text.h"

namespace histview_cli {

int RunDemo(const Options& opts) {
    DemoSettings settings;
    settings.nJobs = opts.nDemoJobs;
    settings.nRequests = opts.nDemoRequests;
    settings.bRegenerate = opts.bRegenerate;
    DemoPaths paths;
    double nSeconds = 0;
    std::string strError;
    if (!PrepareDemo(settings, paths, nSeconds, strError)) {
        Write(stderr, L"histview demo: " + Widen(strError) + L"\n");
        return EXIT_FAILED;
    }
    if (isatty(STDOUT_FILENO) && isatty(STDIN_FILENO))
        return RunViewer(opts, L"histview demo");
    // Not on a terminal: the totals and the first page of the job history.
    Options page;
    page.eCommand = Command::Page;
    page.nMode = JOB_MODE;
    page.eFormat = opts.eFormat;
    // JSON: one object that holds the path, the count and the page.
    bool bJson = opts.eFormat == Format::Json;
    Write(stdout,
          bJson ? L"{\"database\": " + JsonString(Widen(paths.strDatabase)) + L",\n\"count\": "
                : L"Demo history: " + Widen(paths.strDatabase) + L"\n\n");
    int nExit = RunCount(page);
    if (nExit != EXIT_OK)
        return nExit;
    Write(stdout, bJson ? L",\n\"page\": " : L"\n");
    nExit = RunPage(page);
    if (bJson && nExit == EXIT_OK)
        Write(stdout, L"}\n");
    return nExit;
}

}  // namespace histview_cli
