// `histview` and `histview view`: the terminal viewer, which needs a terminal.
#include <unistd.h>

#include "commands/commands.h"
#include "shared/output.h"
#include "shared/session.h"
#include "viewer/viewer.h"

namespace histview_cli {

int RunViewer(const Options& opts, const wchar_t* pszTitle) {
    if (!isatty(STDOUT_FILENO) || !isatty(STDIN_FILENO)) {
        Write(stderr,
              L"histview: the viewer needs a terminal; use count, page or details in scripts.\n");
        return EXIT_USAGE;
    }
    ViewerOptions vo;
    vo.nMode = opts.nMode;
    vo.strTitle = pszTitle;
    vo.strFirstMessage = ConfigurationWarning();
    Viewer viewer(vo);
    return viewer.Run();
}

}  // namespace histview_cli
