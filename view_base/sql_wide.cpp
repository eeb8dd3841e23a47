#include "view_base/sql_wide.h"

#include <cwchar>

namespace histview::detail {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsScalarValue(char32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

}  // namespace

SqlWideString ToSqlWide(const std::wstring& str) {
    SqlWideString out;
    out.reserve(str.size());
    for (wchar_t wc : str) {
        char32_t c = static_cast<char32_t>(wc);
        if (!IsScalarValue(c))
            c = kReplacement;
        if (c < 0x10000) {
            out.push_back(static_cast<SQLWCHAR>(c));
        } else {
            c -= 0x10000;
            out.push_back(static_cast<SQLWCHAR>(0xD800 + (c >> 10)));
            out.push_back(static_cast<SQLWCHAR>(0xDC00 + (c & 0x3FF)));
        }
    }
    return out;
}

std::wstring FromSqlWide(const SQLWCHAR* p, std::ptrdiff_t nLength) {
    std::wstring out;
    if (!p)
        return out;
    if (nLength < 0) {
        nLength = 0;
        while (p[nLength] != 0)
            ++nLength;
    }
    out.reserve(static_cast<std::size_t>(nLength));
    for (std::ptrdiff_t i = 0; i < nLength; ++i) {
        char32_t c = p[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < nLength && p[i + 1] >= 0xDC00 &&
            p[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(p[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

std::wstring WidenLocaleText(const char* p, std::size_t nLength, bool bCut) {
    std::wstring out;
    if (!p)
        return out;
    out.reserve(nLength);
    std::mbstate_t state{};
    std::size_t i = 0;
    while (i < nLength) {
        wchar_t wc = 0;
        const std::size_t n = std::mbrtowc(&wc, p + i, nLength - i, &state);
        if (n == static_cast<std::size_t>(-2)) {
            // The rest is the start of a character that never ends.
            if (!bCut)
                out.append(nLength - i, static_cast<wchar_t>(kReplacement));
            break;
        }
        if (n == static_cast<std::size_t>(-1)) {
            out.push_back(static_cast<wchar_t>(kReplacement));
            state = std::mbstate_t{};
            ++i;
            continue;
        }
        out.push_back(wc);  // n == 0 is an embedded NUL byte: keep it, it is one byte long
        i += (n == 0) ? 1 : n;
    }
    return out;
}

}  // namespace histview::detail
