// histview: the terminal viewer of the job and request histories, and its scriptable commands.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/commands.h"
#ifdef HISTVIEW_WITH_SERVE
#include "serve/serve.h"
#endif
#include "shared/cli_options.h"
#include "shared/output.h"
#include "shared/session.h"
#include "shared/text.h"

using namespace histview_cli;

int main(int argc, char** argv) {
    // No core dump, and no other process of the same user reading this one's memory: a connect
    // briefly holds a plain password and the key.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // A file size limit (ulimit -f) reached by an audit line ends the write with EFBIG instead of
    // killing the process: the delete is then refused with a message, not cut off unannounced.
    signal(SIGXFSZ, SIG_IGN);
    // Before anything starts SQLite: the viewer keeps several views open at once, whose SQLite
    // drivers would otherwise queue on SQLite's process-wide memory-statistics mutex. Nothing here
    // reads SQLite's memory counters or sets a heap limit.
    CAbstraction::DisableSqliteMemoryStatistics();
    SetUpLocale();
    // Names and ids go to the database as UTF-8: a byte that is not would become '?' and match
    // or delete something else.
    for (int i = 1; i < argc; ++i) {
        if (auto nAt = FirstInvalidUtf8(argv[i])) {
            char szByte[8];
            std::snprintf(szByte, sizeof(szByte), "0x%02x",
                          static_cast<unsigned>(static_cast<unsigned char>(argv[i][*nAt])));
            Write(stderr, L"histview: argument " + std::to_wstring(i) +
                              L" is not valid UTF-8 (byte " + Widen(szByte) + L" at offset " +
                              std::to_wstring(*nAt) + L"); give names and ids as UTF-8 text\n");
            return EXIT_USAGE;
        }
    }
    // The browser viewer and its accounts parse their own options.
#ifdef HISTVIEW_WITH_SERVE
    if (argc > 1 && std::string(argv[1]) == "serve")
        return histview_serve::RunServe(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "user")
        return histview_serve::RunUser(argc, argv);
#else
    if (argc > 1 && (std::string(argv[1]) == "serve" || std::string(argv[1]) == "user")) {
        std::fputs(
            "histview: this build has no browser viewer (it was configured with "
            "-DHISTVIEW_SERVE=OFF, as ./run demo does); the default build has it\n",
            stderr);
        return 2;
    }
#endif
    Options opts;
    std::wstring strError;
    if (!ParseCommandLine(argc, argv, opts, strError)) {
        Write(stderr, L"histview: " + strError + L"\nTry 'histview help'.\n");
        return EXIT_USAGE;
    }
    if (opts.bHelp) {
        Write(stdout, Widen(CommandUsage(opts.eCommand)));
        return EXIT_OK;
    }
    // Every command that reads the configuration says when it is missing or broken; the demo
    // writes its own, and the viewer shows the warning on its screen.
    bool bReadsConfig = opts.eCommand == Command::Count || opts.eCommand == Command::Page ||
                        opts.eCommand == Command::Export || opts.eCommand == Command::Details ||
                        opts.eCommand == Command::Delete || opts.eCommand == Command::Prune ||
                        opts.eCommand == Command::Doctor || opts.eCommand == Command::Summary;
    if (bReadsConfig) {
        std::wstring strWarning = ConfigurationWarning();
        if (!strWarning.empty())
            Write(stderr, L"histview: warning: " + strWarning + L"\n");
    }
    SetSessionsReadOnly(opts.bReadOnly);
    SetSessionsAllowFallback(opts.bAllowFallback);
    switch (opts.eCommand) {
        case Command::Help:
            Write(stdout, Widen(UsageText()));
            return EXIT_OK;
        case Command::Version:
            Write(stdout, opts.eFormat == Format::Json ? L"{\"version\": \"0.1.0\"}\n"
                                                       : L"histview 0.1.0\n");
            return EXIT_OK;
        case Command::Demo:
            return RunDemo(opts);
        case Command::Count:
            return RunCount(opts);
        case Command::Page:
            return RunPage(opts);
        case Command::Export:
            return RunExport(opts);
        case Command::Details:
            return RunDetails(opts);
        case Command::Delete:
            return RunDelete(opts);
        case Command::Doctor:
            return RunDoctor(opts);
        case Command::Prune:
            return RunPrune(opts);
        case Command::Summary:
            return RunSummary(opts);
        case Command::View:
            break;
    }
    return RunViewer(opts, L"histview");
}
