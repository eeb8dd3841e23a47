// One PgDn for callgrind (bench/run_pgdn_files.sh): the tool's session and page client on a
// 200,000-job demo history read the first two pages, then one page more with instrumentation on,
// so the profile holds the page move alone (caller and worker). The demo lives under
// $XDG_DATA_HOME/histview, which the script points at a folder of its own.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands/demo_data.h"
#include "shared/session.h"

int main() {
    histview_cli::DemoSettings settings;
    settings.nJobs = 200000;
    settings.nRequests = 2000;
    settings.bProgress = false;
    settings.tNow = 1790000000;  // one history every run
    histview_cli::DemoPaths paths;
    double nSeconds = 0;
    std::string strError;
    if (!histview_cli::PrepareDemo(settings, paths, nSeconds, strError)) {
        std::fprintf(stderr, "pgdn_trace: the demo history: %s\n", strError.c_str());
        return 1;
    }
    histview_cli::Session session;
    session.SetMode(JOB_MODE, {});
    std::vector<histview_cli::Row> arrRows;
    constexpr int kPage = 40;
    for (int nTop : {0, kPage}) {
        if (session.FetchPage(nTop, kPage, arrRows) != histview_cli::FetchResult::Ok) {
            std::fprintf(stderr, "pgdn_trace: page %d: %ls\n", nTop, session.LastError().c_str());
            return 1;
        }
    }
    CALLGRIND_START_INSTRUMENTATION;
    const histview_cli::FetchResult e = session.FetchPage(2 * kPage, kPage, arrRows);
    CALLGRIND_STOP_INSTRUMENTATION;
    if (e != histview_cli::FetchResult::Ok || arrRows.size() != kPage) {
        std::fprintf(stderr, "pgdn_trace: the page move failed: %ls\n",
                     session.LastError().c_str());
        return 1;
    }
    return 0;
}
