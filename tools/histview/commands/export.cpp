// `histview export`: every record under the filter as CSV or JSON lines, to a file or standard
// output, with a progress bar on a terminal.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands/commands.h"
#include "commands/common.h"
#include "shared/export_writer.h"
#include "shared/text.h"

namespace histview_cli {

namespace {

struct FileCloser {
    void operator()(std::FILE* p) const {
        if (p != nullptr)
            std::fclose(p);
    }
};

}  // namespace

int RunExport(const Options& opts) {
    int nExit = EXIT_OK;
    auto pSession = Open(opts, opts.nMode, nExit);
    if (!pSession)
        return nExit;
    std::unique_ptr<std::FILE, FileCloser> pOwned;
    std::FILE* pOut = stdout;
    if (!opts.strOutput.empty()) {
        pOwned.reset(std::fopen(opts.strOutput.c_str(), "wb"));
        if (!pOwned) {
            Error(L"cannot write " + Widen(opts.strOutput) + L": " + Widen(std::strerror(errno)));
            return EXIT_FAILED;
        }
        pOut = pOwned.get();
    }
    // The bar goes to standard error, and only to a terminal that is not also the output.
    const bool bBar = isatty(STDERR_FILENO) && !(pOut == stdout && isatty(STDOUT_FILENO));
    ExportProgress progress;
    if (bBar)
        progress = [](long long nDone, long long nTotal) {
            Write(stderr, L"\rexporting " + ProgressText(nDone, nTotal));
            return true;
        };
    const ExportResult result = ExportList(*pSession, opts.eFormat, pOut, progress);
    if (bBar)
        Write(stderr, L"\n");
    if (!result.bOk) {
        Error(result.strError);
        return EXIT_FAILED;
    }
    if (pOwned) {
        std::FILE* p = pOwned.release();
        if (std::fclose(p) != 0) {
            Error(L"cannot write " + Widen(opts.strOutput) + L": " + Widen(std::strerror(errno)));
            return EXIT_FAILED;
        }
        Write(stderr, L"histview: " + Plural(result.nRows, L"record") + L" written to " +
                          Widen(opts.strOutput) + L"\n");
    }
    return EXIT_OK;
}

}  // namespace histview_cli
