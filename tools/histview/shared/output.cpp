/*
 * Turns text cells that were already read into one finished string in the layout asked for, and
 * puts such strings on a stream. FormatRows and FormatRecord choose the layout by format; the CSV
 * and JSON paths send each cell through one quoting function, so the escaping rules stand in one
 * place. Nothing is kept between calls, and Write is the step that leaves the wide text and
 * converts it with Narrow.
 */
#include "shared/output.h"

#include <algorithm>

#include "shared/text.h"

namespace histview_cli {

// Works in two passes, because a column's width is known only after every row has been measured.
// The column count is that of the longest row or the header, so a short row is filled up with
// empty cells. A header of 4 columns over cells of 2 and 55, with nMaxCell 40, gives a width of
// 40.
std::wstring FormatTable(const std::vector<std::wstring>& arrHeaders, const TextRows& rows,
                         int nMaxCell) {
    std::size_t nCols = arrHeaders.size();
    for (const auto& r : rows)
        nCols = std::max(nCols, r.size());
    std::vector<int> arrWidth(nCols, 0);
    auto cell = [](const std::vector<std::wstring>& r, std::size_t i) {
        return i < r.size() ? r[i] : std::wstring();
    };
    for (std::size_t i = 0; i < nCols; ++i) {
        arrWidth[i] = std::min(nMaxCell, DisplayWidth(cell(arrHeaders, i)));
        for (const auto& r : rows)
            arrWidth[i] = std::max(arrWidth[i], std::min(nMaxCell, DisplayWidth(cell(r, i))));
    }
    std::wstring str;
    auto line = [&](const std::vector<std::wstring>& r) {
        std::wstring strLine;
        for (std::size_t i = 0; i < nCols; ++i) {
            if (i)
                strLine += L"  ";
            strLine += FitWidth(cell(r, i), arrWidth[i]);
        }
        // The padding of the last column is dropped again, so lines do not end in spaces; blanks
        // that a last cell itself ends with go too.
        while (!strLine.empty() && strLine.back() == L' ')
            strLine.pop_back();
        str += strLine + L"\n";
    };
    line(arrHeaders);
    std::vector<std::wstring> arrRule;
    for (int w : arrWidth)
        arrRule.push_back(std::wstring(static_cast<std::size_t>(w), L'-'));
    line(arrRule);
    for (const auto& r : rows)
        line(r);
    return str;
}

// A cell without a special character is passed through as it is. Otherwise it is wrapped and its
// quotes doubled: a"b becomes "a""b".
static std::wstring CsvCell(const std::wstring& s) {
    if (s.find_first_of(L",\"\r\n") == std::wstring::npos)
        return s;
    std::wstring out = L"\"";
    for (wchar_t ch : s) {
        if (ch == L'"')
            out += L'"';
        out += ch;
    }
    return out + L"\"";
}

std::wstring FormatCsv(const std::vector<std::wstring>& arrHeaders, const TextRows& rows) {
    std::wstring str;
    auto line = [&](const std::vector<std::wstring>& r) {
        for (std::size_t i = 0; i < r.size(); ++i)
            str += (i ? L"," : L"") + CsvCell(r[i]);
        str += L"\r\n";
    };
    line(arrHeaders);
    for (const auto& r : rows)
        line(r);
    return str;
}

std::wstring JsonString(const std::wstring& s) {
    std::wstring out = L"\"";
    for (wchar_t ch : s) {
        switch (ch) {
            case L'"':
                out += L"\\\"";
                break;
            case L'\\':
                out += L"\\\\";
                break;
            case L'\n':
                out += L"\\n";
                break;
            case L'\r':
                out += L"\\r";
                break;
            case L'\t':
                out += L"\\t";
                break;
            default:
                if (ch < 0x20) {
                    wchar_t buf[8];
                    std::swprintf(buf, 8, L"\\u%04x", static_cast<unsigned>(ch));
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out + L"\"";
}

// A Number cell goes out bare only if it parses as an integer: " 42 " gives 42 and a blank cell
// null. Other text in a number column, such as n/a, falls through to a quoted string rather than
// breaking the JSON.
std::wstring JsonValue(const std::wstring& str, CellKind eKind) {
    if (eKind == CellKind::Number) {
        if (ParseInteger(str))
            return Trim(str);
        if (Trim(str).empty())
            return L"null";
    }
    if (eKind == CellKind::Time && Trim(str).empty())
        return L"null";
    return JsonString(str);
}

namespace {

CellKind KindAt(const CellKinds& arrKinds, std::size_t i) {
    return i < arrKinds.size() ? arrKinds[i] : CellKind::Text;
}

}  // namespace

std::wstring FormatJson(const std::vector<std::wstring>& arrHeaders, const TextRows& rows,
                        const CellKinds& arrKinds) {
    std::wstring str = L"[";
    for (std::size_t r = 0; r < rows.size(); ++r) {
        str += r ? L",\n {" : L"\n {";
        for (std::size_t i = 0; i < rows[r].size(); ++i) {
            // A cell beyond the headers still needs a key, so it is named by its place counted
            // from 1: the third cell becomes column3.
            std::wstring strName =
                i < arrHeaders.size() ? arrHeaders[i] : L"column" + std::to_wstring(i + 1);
            str += (i ? L", " : L"") + JsonString(strName) + L": " +
                   JsonValue(rows[r][i], KindAt(arrKinds, i));
        }
        str += L"}";
    }
    return str + (rows.empty() ? L"]\n" : L"\n]\n");
}

std::wstring FormatRows(Format eFormat, const std::vector<std::wstring>& arrHeaders,
                        const TextRows& rows, const CellKinds& arrKinds) {
    switch (eFormat) {
        case Format::Csv:
            return FormatCsv(arrHeaders, rows);
        case Format::Json:
            return FormatJson(arrHeaders, rows, arrKinds);
        default:
            return FormatTable(arrHeaders, rows);
    }
}

// The kinds in arrKinds go by the position of the pair, as they go by column for rows, and matter
// only for JSON. In the plain layout the values start in one column: names are padded to the
// longest name plus one for the colon.
std::wstring FormatRecord(Format eFormat,
                          const std::vector<std::pair<std::wstring, std::wstring>>& arrPairs,
                          const CellKinds& arrKinds) {
    if (eFormat == Format::Json) {
        std::wstring str = L"{";
        for (std::size_t i = 0; i < arrPairs.size(); ++i)
            str += (i ? L", " : L"") + JsonString(arrPairs[i].first) + L": " +
                   JsonValue(arrPairs[i].second, KindAt(arrKinds, i));
        return str + L"}\n";
    }
    if (eFormat == Format::Csv) {
        TextRows rows;
        for (const auto& p : arrPairs)
            rows.push_back({p.first, p.second});
        return FormatCsv({L"name", L"value"}, rows);
    }
    int nWidth = 0;
    for (const auto& p : arrPairs)
        nWidth = std::max(nWidth, DisplayWidth(p.first));
    std::wstring str;
    for (const auto& p : arrPairs)
        str += FitWidth(p.first + L":", nWidth + 1) + L" " + p.second + L"\n";
    return str;
}

// The flush hands the text on before the call returns, so a reader at the other end of a pipe need
// not wait for more output. No result is returned; a failure stays in the stream's error
// indicator.
void Write(std::FILE* pFile, const std::wstring& str) {
    std::string s = Narrow(str);
    std::fwrite(s.data(), 1, s.size(), pFile);
    std::fflush(pFile);
}

}  // namespace histview_cli
