// An outside program: it sees only the installed headers and library. It builds a view without a
// data source, requests the first page and expects the failed-fetch notification (1, 0) quickly.
#include <histview/histview.h>

#include <cstdio>

int main() {
    CJobAbstraction view;
    MessageWindow window;
    view.SetHwndNotify(window.GetHwnd());
    if (!view.SetRecords(0, 20, 0, 1)) {
        std::fprintf(stderr, "SetRecords refused the request\n");
        return 1;
    }
    MSG msg;
    if (!window.WaitMessage(msg, 2000) || msg.message != WM_WORK_DONE || msg.wParam != 1) {
        std::fprintf(stderr, "no WM_WORK_DONE (1, 0) within 2 s\n");
        return 1;
    }
    std::printf("WM_WORK_DONE wParam=%lu\n", static_cast<unsigned long>(msg.wParam));
    return 0;
}
