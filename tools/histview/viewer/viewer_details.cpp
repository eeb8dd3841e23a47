// The details screen of the record at the cursor and, for a job, its application report fields.
#include "viewer/viewer.h"

#include <algorithm>

#include "viewer/viewer_private.h"

namespace histview_cli {

using namespace viewer_detail;

void Viewer::ShowDetails(bool bReportFirst) {
    if (!CursorRow())
        return;
    const Row* p = CursorRowWhenIdle();
    if (!p)
        return;
    CJobAbstraction& view = m_pSession->View();
    int nIndex = m_nTop + m_nCursor;
    bool bReport = bReportFirst && m_nMode == JOB_MODE;
    std::wstring strName =
        m_nMode == JOB_MODE ? L"Job " + std::to_wstring(p->nJobNumber) : L"Request " + p->strKey;
    for (;;) {
        CStringArray arr;
        const unsigned long long nErrors = view.GetErrorCount();
        int nOk = bReport ? view.GetRecordDetails(nIndex, arr, CString(), 1)
                          : view.GetRecordDetails(nIndex, arr, CString(),
                                                  static_cast<const wchar_t*>(nullptr));
        const auto& arrKnown = bReport ? ReportFieldColumns() : TableColumns(m_nMode);
        std::vector<std::wstring> arrLines;
        if (!nOk) {
            // A read that recorded an error failed; one without found nothing.
            bool bHealthy = view.GetErrorCount() == nErrors && m_pSession->Healthy();
            if (bReport && bHealthy)
                arrLines.push_back(L"This job has no application report fields.");
            else if (bHealthy)
                arrLines.push_back(L"The record is gone (deleted since the page was read?).");
            else
                arrLines.push_back(L"The record could not be read: " + m_pSession->LastError());
        } else {
            int nWidth = 0;
            for (const auto& s : arrKnown)
                nWidth = std::max(nWidth, DisplayWidth(s));
            for (int i = 0; i < arr.GetSize(); ++i) {
                std::wstring strLabel = static_cast<std::size_t>(arr.GetSize()) == arrKnown.size()
                                            ? arrKnown[static_cast<std::size_t>(i)]
                                            : L"column " + std::to_wstring(i + 1);
                std::wstring strValue = arr[i].str();
                if (strLabel == L"LastError" && !strValue.empty() && strValue != L"0") {
                    CString strCode;
                    if (view.ConvertToMsgCodeName(arr[i], strCode))
                        strValue += L"  (" + strCode.str() + L")";
                }
                arrLines.push_back(FitWidth(strLabel, nWidth) + L"  " + strValue);
            }
            if (bReport)
                arrLines.push_back(L"(the first report field row of the job)");
        }
        std::wstring strKeys = m_nMode == JOB_MODE ? (bReport ? L"a: job details   Esc: back"
                                                              : L"a: report fields   Esc: back")
                                                   : L"Esc: back";
        // The details screen.
        int nFirst = 0;
        for (;;) {
            m_screen.Clear();
            int W = m_screen.Cols(), H = m_screen.Rows();
            m_screen.Put(
                0, 0, L" " + strName + (bReport ? L" - application report fields" : L" - details"),
                W, Screen::Reverse());
            for (int i = 0; i + 1 < H - 1 && nFirst + i < static_cast<int>(arrLines.size()); ++i)
                m_screen.Put(i + 2, 2, arrLines[static_cast<std::size_t>(nFirst + i)], W - 2);
            m_screen.Put(H - 1, 0, L" " + strKeys, W, Screen::Reverse());
            m_screen.Show();
            auto k = m_screen.ReadKey(-1);
            if (!k)
                continue;
            if (IsFn(*k, KEY_DOWN) && nFirst + 1 < static_cast<int>(arrLines.size()))
                ++nFirst;
            else if (IsFn(*k, KEY_UP) && nFirst > 0)
                --nFirst;
            else if (IsFn(*k, KEY_RESIZE))
                continue;
            else if (IsKey(*k, L'a') && m_nMode == JOB_MODE) {
                bReport = !bReport;
                break;
            } else if (IsEscape(*k) || IsEnter(*k) || IsFn(*k, KEY_BACKSPACE)) {
                if (IsFn(*k, KEY_RESIZE))
                    continue;
                return;
            }
        }
    }
}

}  // namespace histview_cli
