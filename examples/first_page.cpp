// A first program: open a view on the configured job history (or the data source
// "QRNReportsDB"), ask for the 20 newest jobs, wait for the worker's WM_WORK_DONE and print the
// notification pair and the rows.
#include <clocale>
#include <cstdio>

#include <histview/histview.h>

int main() {
    std::setlocale(LC_ALL, "");
    CJobAbstraction view;
    MessageWindow window;
    view.SetHwndNotify(window.GetHwnd());
    view.SetMode(JOB_MODE);
    if (!view.SetRecords(0, 20, 0, 1)) {
        std::fprintf(stderr, "first_page: the view refused the request\n");
        return 1;
    }

    MSG msg;
    while (window.WaitMessage(msg, 10000)) {
        if (msg.message != WM_WORK_DONE)
            continue;
        // The pair travels as two 16-bit halves; (1, 0) means the fetch failed.
        const int nFirst = static_cast<short>(msg.wParam & 0xFFFF);
        const int nLast = static_cast<short>((msg.wParam >> 16) & 0xFFFF);
        std::printf("WM_WORK_DONE (%d, %d): %d records in view from position %d\n", nFirst, nLast,
                    view.GetNumOfRecordsInView(), view.GetCurrentTopIndex());
        for (CRecord* p = view.GetNextRecord(1); p != nullptr; p = view.GetNextRecord(0)) {
            for (int i = 0; i < p->m_arrColumns.GetSize(); ++i)
                std::printf("%s%ls", i ? " | " : "", p->m_arrColumns[i].c_str());
            std::printf("\n");
        }
        if (nFirst == 1 && nLast == 0) {
            CString strState;
            CString strMessage;
            view.GetLastError(strState, strMessage);
            if (!strState.IsEmpty())
                std::fprintf(stderr, "first_page: %ls %ls\n", strState.c_str(), strMessage.c_str());
            return 2;
        }
        return 0;
    }
    std::fprintf(stderr, "first_page: no answer within 10 s\n");
    return 3;
}
