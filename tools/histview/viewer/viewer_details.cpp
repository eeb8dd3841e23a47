// The details screen of the record at the cursor and, for a job, its application report fields.
#include "viewer/viewer.h"

#include <algorithm>

#include "viewer/viewer_private.h"

namespace histview_cli {

using namespace viewer_detail;

namespace {

// The value wrapped to nWidth columns: at its own line breaks, then at the last blank that fits,
// or mid-word when none does. Never empty: an empty value is one empty line.
std::vector<std::wstring> Wrap(const std::wstring& strValue, int nWidth) {
    std::vector<std::wstring> arr;
    // The caller subtracts label and margins from the screen width, which can reach zero or less;
    // without this floor no character would fit and the cutting loop below could go on forever.
    nWidth = std::max(nWidth, 8);
    std::size_t nStart = 0;
    for (;;) {
        const std::size_t nEnd = strValue.find(L'\n', nStart);
        std::wstring strLine = strValue.substr(
            nStart, nEnd == std::wstring::npos ? std::wstring::npos : nEnd - nStart);
        if (!strLine.empty() && strLine.back() == L'\r')
            strLine.pop_back();
        while (DisplayWidth(strLine) > nWidth) {
            std::size_t nCut = 0;
            int nCols = 0;
            // Widths are summed in screen columns, not characters, so a character two columns wide
            // is left for the next line when one column remains.
            while (nCut < strLine.size() && nCols + DisplayWidth(strLine.substr(nCut, 1)) <= nWidth)
                nCols += DisplayWidth(strLine.substr(nCut++, 1));
            // The search includes the character at nCut, so a blank just past the last fitting
            // column counts: "abcdefgh ij" at width 8 gives "abcdefgh" and "ij".
            const std::size_t nBlank = strLine.rfind(L' ', nCut);
            // A blank at index 0 is no place to break, as it would give an empty line.
            const std::size_t nAt = nBlank != std::wstring::npos && nBlank > 0 ? nBlank : nCut;
            arr.push_back(strLine.substr(0, nAt));
            // The blank at the break is dropped, while a cut inside a word loses nothing:
            // "abcdefghij" at width 8 becomes "abcdefgh" and "ij".
            strLine = strLine.substr(nAt + (nAt == nBlank ? 1 : 0));
        }
        arr.push_back(strLine);
        // The part after the last line break is added too, so a value that ends in a line break
        // gets a final empty line.
        if (nEnd == std::wstring::npos)
            return arr;
        nStart = nEnd + 1;
    }
}

}  // namespace

// A time as the list shows it in ISO form (the library gives the locale's text), other values as
// they are.
std::wstring viewer_detail::DetailValue(const std::wstring& strColumn,
                                        const std::wstring& strValue) {
    if (TypeOfColumn(strColumn) != ColumnType::Time)
        return strValue;
    auto t = ParseDisplayTime(strValue);
    return t ? FormatLocalTime(*t) : strValue;
}

// Runs its own key loop and returns true when the user asks for the other set of fields with 'a',
// false when the screen is left. Lines are wrapped anew on each pass, so a resize needs no
// handling beyond another pass.
bool Viewer::ShowFields(const std::wstring& strTitle,
                        const std::vector<std::pair<std::wstring, std::wstring>>& arrFields,
                        const std::wstring& strKeys, bool bOfferReport) {
    int nField = 0;  // the field under the cursor
    int nFirst = 0;  // the first line shown
    for (;;) {
        const int W = m_screen.Cols(), H = m_screen.Rows();
        int nLabel = 0;
        for (const auto& f : arrFields)
            nLabel = std::max(nLabel, DisplayWidth(f.first));
        // Every field wrapped whole: the lines, and the first line of each field.
        std::vector<std::wstring> arrLines;
        // arrFieldOf has one entry per line and arrStartOf one per field. Wrap gives at least one
        // line, so an empty value still has a line for the cursor.
        std::vector<int> arrFieldOf, arrStartOf;
        for (std::size_t i = 0; i < arrFields.size(); ++i) {
            arrStartOf.push_back(static_cast<int>(arrLines.size()));
            // Lines start at column 2 and two blanks follow the label. With 80 columns and a label
            // of 12, 62 are left, from column 16 to 77.
            const auto arrWrapped = Wrap(arrFields[i].second, W - 4 - nLabel - 2);
            for (std::size_t j = 0; j < arrWrapped.size(); ++j) {
                arrLines.push_back(FitWidth(j == 0 ? arrFields[i].first : L"", nLabel) + L"  " +
                                   arrWrapped[j]);
                arrFieldOf.push_back(static_cast<int>(i));
            }
        }
        // The title, the blank row under it and the bottom bar take three rows: a screen of 24
        // shows 21 lines.
        const int nRows = std::max(1, H - 3);
        const int nLines = static_cast<int>(arrLines.size());
        // The cursor's field in sight: its first line, and as much of it as fits.
        if (!arrFields.empty()) {
            const int nStart = arrStartOf[static_cast<std::size_t>(nField)];
            const int nEndLine = nField + 1 < static_cast<int>(arrFields.size())
                                     ? arrStartOf[static_cast<std::size_t>(nField + 1)]
                                     : nLines;
            if (nStart < nFirst)
                nFirst = nStart;
            else if (nEndLine > nFirst + nRows)
                nFirst = std::min(nStart, nEndLine - nRows);
        }
        // The lower limit comes last because nLines - nRows is negative when everything fits on
        // one screen.
        nFirst = std::max(0, std::min(nFirst, nLines - nRows));
        m_screen.Clear();
        m_screen.Put(0, 0, L" " + strTitle, W, Screen::Reverse());
        for (int i = 0; i < nRows && nFirst + i < nLines; ++i) {
            const int nLine = nFirst + i;
            const bool bCursor = arrFieldOf[static_cast<std::size_t>(nLine)] == nField;
            m_screen.Put(i + 2, 2, arrLines[static_cast<std::size_t>(nLine)], W - 2,
                         bCursor ? Screen::Bold() : 0);
            if (bCursor)
                m_screen.Put(i + 2, 0, L">", 1);
        }
        std::wstring strBottom = m_strMessage.empty()
                                     ? L" Up/Down: field  PgUp/PgDn: scroll  " + strKeys
                                     : L" " + m_strMessage;
        m_screen.Put(H - 1, 0, strBottom, W, Screen::Reverse());
        m_screen.Show();
        // The message is cleared only after a key has arrived, so a pass without one draws it
        // again.
        auto k = m_screen.ReadKey(-1);
        if (!k)
            continue;
        m_strMessage.clear();
        const int nCount = static_cast<int>(arrFields.size());
        if ((IsFn(*k, KEY_DOWN) || IsKey(*k, L'j')) && nField + 1 < nCount)
            ++nField;
        else if ((IsFn(*k, KEY_UP) || IsKey(*k, L'k')) && nField > 0)
            --nField;
        else if (IsFn(*k, KEY_NPAGE) || IsKey(*k, 6) || IsKey(*k, L' ')) {
            // One line of the old page stays in sight. The cursor moves on to a field that starts
            // on the new page, since the next pass scrolls back to wherever the cursor is.
            nFirst += nRows - 1;
            while (nField + 1 < nCount && arrStartOf[static_cast<std::size_t>(nField)] < nFirst)
                ++nField;
        } else if (IsFn(*k, KEY_PPAGE) || IsKey(*k, 2) || IsKey(*k, L'b')) {
            nFirst = std::max(0, nFirst - (nRows - 1));
            while (nField > 0 && arrStartOf[static_cast<std::size_t>(nField)] > nFirst + nRows - 1)
                --nField;
        } else if (IsFn(*k, KEY_HOME) || IsKey(*k, L'g')) {
            nField = 0;
            nFirst = 0;
        } else if (IsFn(*k, KEY_END) || IsKey(*k, L'G')) {
            nField = std::max(0, nCount - 1);
        } else if (IsKey(*k, L'y') && nField < nCount) {
            // Copies the value as it was passed in, without the line breaks of the wrapping.
            CopyText(arrFields[static_cast<std::size_t>(nField)].first,
                     arrFields[static_cast<std::size_t>(nField)].second);
        } else if (IsFn(*k, KEY_RESIZE)) {
            continue;
        } else if (IsKey(*k, L'a') && bOfferReport) {
            return true;
        } else if (IsEscape(*k) || IsEnter(*k) || IsFn(*k, KEY_BACKSPACE)) {
            return false;
        }
    }
}

// Reads the record and hands its fields to ShowFields, over and over, as 'a' switches between
// details and report fields. Only jobs have the report, so for requests bReportFirst has no
// effect.
void Viewer::ShowDetails(bool bReportFirst) {
    if (!CursorRow())
        return;
    const Row* p = CursorRowWhenIdle();
    if (!p)
        return;
    CJobAbstraction& view = m_pSession->View();
    // The view counts records from the start of the list, the cursor from the top of the page: top
    // 100 and cursor 5 read record 105.
    int nIndex = m_nTop + m_nCursor;
    bool bReport = bReportFirst && m_nMode == JOB_MODE;
    std::wstring strName =
        m_nMode == JOB_MODE ? L"Job " + std::to_wstring(p->nJobNumber) : L"Request " + p->strKey;
    for (;;) {
        CStringArray arr;
        // Must be taken before the read, as the comparison after it tells a failed read from an
        // empty one.
        const unsigned long long nErrors = view.GetErrorCount();
        // The last argument picks the overload: a number for the report fields, and for the
        // details a null that needs the cast to be a text pointer.
        int nOk = bReport ? view.GetRecordDetails(nIndex, arr, CString(), 1)
                          : view.GetRecordDetails(nIndex, arr, CString(),
                                                  static_cast<const wchar_t*>(nullptr));
        const auto& arrKnown = bReport ? ReportFieldColumns() : TableColumns(m_nMode);
        std::vector<std::pair<std::wstring, std::wstring>> arrFields;
        if (!nOk) {
            // A read that recorded an error failed; one without found nothing.
            bool bHealthy = view.GetErrorCount() == nErrors && m_pSession->Healthy();
            if (bReport && bHealthy)
                arrFields.emplace_back(L"", L"This job has no application report fields.");
            else if (bHealthy)
                arrFields.emplace_back(L"",
                                       L"The record is gone (deleted since the page was read?).");
            else
                arrFields.emplace_back(L"",
                                       L"The record could not be read: " + m_pSession->LastError());
        } else {
            for (int i = 0; i < arr.GetSize(); ++i) {
                // Names are matched by position, so they are used only when the counts agree;
                // otherwise the fields are numbered from 1.
                std::wstring strLabel = static_cast<std::size_t>(arr.GetSize()) == arrKnown.size()
                                            ? arrKnown[static_cast<std::size_t>(i)]
                                            : L"column " + std::to_wstring(i + 1);
                std::wstring strValue = DetailValue(strLabel, arr[i].str());
                // Zero and empty values get no code name, and neither does a code that cannot be
                // converted.
                if (strLabel == L"LastError" && !strValue.empty() && strValue != L"0") {
                    CString strCode;
                    if (view.ConvertToMsgCodeName(arr[i], strCode))
                        strValue += L"  (" + strCode.str() + L")";
                }
                arrFields.emplace_back(strLabel, strValue);
            }
            if (bReport)
                arrFields.emplace_back(L"", L"(the first report field row of the job)");
        }
        std::wstring strKeys = m_nMode == JOB_MODE
                                   ? (bReport ? L"y: copy  a: job details  Esc: back"
                                              : L"y: copy  a: report fields  Esc: back")
                                   : L"y: copy  Esc: back";
        if (!ShowFields(strName + (bReport ? L" - application report fields" : L" - details"),
                        arrFields, strKeys, m_nMode == JOB_MODE))
            return;
        // The next pass reads the record again in the other form, at the same index.
        bReport = !bReport;
    }
}

}  // namespace histview_cli
