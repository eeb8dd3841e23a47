/*
 * Writes the session's list of records to an open stream as CSV or as one JSON object per line,
 * and draws the text of a progress bar. ExportList counts the records once, then fetches them in
 * windows; each row has its times put in ISO form, becomes one line of text and joins a buffer
 * that is written in a single call. The running row count is at once the offset of the next
 * window, the loop's limit and the figure given to the progress callback, so it grows only after a
 * window is written.
 */
#include "shared/export_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "shared/output.h"
#include "shared/text.h"

namespace histview_cli {

CellKind KindOf(const std::wstring& strColumn) {
    switch (TypeOfColumn(strColumn)) {
        case ColumnType::Integer:
            return CellKind::Number;
        case ColumnType::Time:
            return CellKind::Time;
        default:
            return CellKind::Text;
    }
}

namespace {

// Times from the values the records carry, in ISO 8601, not from the locale's display text.
std::vector<std::wstring> CellsOf(const Row& r) {
    std::vector<std::wstring> arr = r.arrColumns;
    // Both lengths bound the loop, since the two arrays may differ in size. A cell keeps its
    // display text when its time value is empty or does not parse.
    for (std::size_t i = 0; i < arr.size() && i < r.arrOdbcTimes.size(); ++i) {
        if (r.arrOdbcTimes[i].empty())
            continue;
        auto t = ParseDisplayTime(r.arrOdbcTimes[i]);
        if (t)
            arr[i] = FormatIsoTime(*t);
    }
    return arr;
}

std::wstring Line(Format eFormat, const std::vector<std::wstring>& arrHeaders,
                  const CellKinds& arrKinds, const std::vector<std::wstring>& arrCells) {
    if (eFormat == Format::Csv) {
        // FormatCsv writes a header line first: take only the row's line.
        const std::wstring str = FormatCsv({}, {arrCells});
        return str.substr(2);  // the empty header line is "\r\n"
    }
    // Every format but Csv ends up here, so Json and Jsonl give the same lines, with no enclosing
    // array.
    std::wstring str = L"{";
    for (std::size_t i = 0; i < arrCells.size(); ++i) {
        // A cell beyond the headers still needs a key: the third one would be named "column3", and
        // its value is written as text.
        const std::wstring strName =
            i < arrHeaders.size() ? arrHeaders[i] : L"column" + std::to_wstring(i + 1);
        str += (i ? L", " : L"") + JsonString(strName) + L": " +
               JsonValue(arrCells[i], i < arrKinds.size() ? arrKinds[i] : CellKind::Text);
    }
    return str + L"}\n";
}

bool WriteAll(std::FILE* pFile, const std::wstring& str, std::wstring& strError) {
    const std::string s = Narrow(str);
    // The flush makes a buffered write error show up in this window, while errno still tells the
    // reason.
    if (std::fwrite(s.data(), 1, s.size(), pFile) != s.size() || std::fflush(pFile) != 0) {
        strError = L"the output could not be written: " + Widen(std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

ExportResult ExportList(Session& session, Format eFormat, std::FILE* pFile,
                        const ExportProgress& progress) {
    ExportResult result;
    int nTotal = 0;
    if (session.View().GetTotalRecords(1, 1, nTotal) != 1) {
        result.strError = L"the records could not be counted: " + session.LastError();
        return result;
    }
    const std::vector<std::wstring>& arrHeaders = session.Columns();
    CellKinds arrKinds;
    for (const auto& h : arrHeaders)
        arrKinds.push_back(KindOf(h));
    // The CSV header goes out before any fetch, so an empty list still gives a file with its
    // column names.
    if (eFormat == Format::Csv && !WriteAll(pFile, FormatCsv(arrHeaders, {}), result.strError))
        return result;
    std::vector<Row> arrRows;
    // Each window asks for the records right after the page in view, which the library reads
    // from that page's last key: a record written meanwhile above it moves no window.
    while (result.nRows < nTotal) {
        // The last window is cut to what remains of the first count: with 2500 records and windows
        // of 1000, it asks for 500.
        const int nCount =
            static_cast<int>(std::min<long long>(kExportWindow, nTotal - result.nRows));
        const FetchResult e = session.FetchPage(static_cast<int>(result.nRows), nCount, arrRows);
        if (e == FetchResult::Empty)
            break;
        if (e != FetchResult::Ok) {
            const std::wstring strDiag = session.LastError();
            result.strError = std::wstring(e == FetchResult::TimedOut
                                               ? L"a window of records did not arrive in time"
                                               : L"a window of records could not be read") +
                              (strDiag.empty() ? L"" : L": " + strDiag);
            return result;
        }
        std::wstring str;
        for (const Row& r : arrRows)
            str += Line(eFormat, arrHeaders, arrKinds, CellsOf(r));
        if (!WriteAll(pFile, str, result.strError))
            return result;
        result.nRows += static_cast<long long>(arrRows.size());
        // A callback that returns false ends the export with bOk not set, even after the last
        // window; the rows already written stay in the output.
        if (progress && !progress(result.nRows, nTotal)) {
            result.bStopped = true;
            return result;
        }
        if (static_cast<int>(arrRows.size()) < nCount)
            break;  // records deleted meanwhile: the list ended early
    }
    result.bOk = true;
    return result;
}

std::wstring ProgressText(long long nDone, long long nTotal, int nWidth) {
    // The clamp keeps nFilled within nWidth; a larger value would turn the count of dashes below
    // negative, and huge once cast. With 50 of 200 and a width of 20, 5 marks and 25% are shown; a
    // total of zero shows a full bar.
    const long long nShown = nTotal > 0 ? std::min(nDone, nTotal) : 0;
    const int nFilled = nTotal > 0 ? static_cast<int>(nShown * nWidth / nTotal) : nWidth;
    const int nPercent = nTotal > 0 ? static_cast<int>(nShown * 100 / nTotal) : 100;
    std::wstring str = L"[" + std::wstring(static_cast<std::size_t>(nFilled), L'#') +
                       std::wstring(static_cast<std::size_t>(nWidth - nFilled), L'-') + L"] ";
    std::wstring strPercent = std::to_wstring(nPercent) + L"%";
    // Pads the percentage to four characters, so "7%" gets two spaces and the text after it keeps
    // its place.
    str += std::wstring(4 - std::min<std::size_t>(4, strPercent.size()), L' ') + strPercent;
    return str + L"  " + GroupDigits(nDone) + L"/" + GroupDigits(nTotal);
}

}  // namespace histview_cli
