/*
 * Converts text between wchar_t strings, taken as one code point per element, and UTF-16 units in
 * SQLWCHAR, UTF-8 bytes and the multibyte encoding of the current locale. Malformed input raises
 * no error: U+FFFD takes its place and the conversion goes on. The locale direction depends on the
 * calling thread's locale at the time of the call. The only state kept between calls is a
 * per-thread note on whether that encoding allows a fast path for ASCII.
 */
#include "view_base/sql_wide.h"

#include <langinfo.h>

#include <cstring>
#include <cwchar>

namespace histview::detail {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The cast to char32_t turns a negative wchar_t into a huge value, so the upper bound rejects it
// too.
bool IsScalarValue(char32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Whether every byte below 0x80 is, on its own, the character of the same code in the current
// locale's encoding (true of UTF-8, ASCII and the ISO 8859 sets), so that such bytes may be widened
// without mbrtowc. Asked once per thread and encoding.
bool AsciiMapsToItself() {
    thread_local std::string t_strCodeset;
    thread_local bool t_bKnown = false;
    thread_local bool t_bIdentity = false;
    const char* pszCodeset = nl_langinfo(CODESET);
    if (!pszCodeset)
        return false;
    // Comparing the codeset name makes a changed locale trigger a new probe. The name is kept as a
    // copy because nl_langinfo may overwrite its buffer.
    if (t_bKnown && t_strCodeset == pszCodeset)
        return t_bIdentity;
    bool bIdentity = true;
    // Starts at 1 because mbrtowc returns 0, not 1, for a NUL byte.
    for (int c = 1; c < 0x80 && bIdentity; ++c) {
        const char ch = static_cast<char>(c);
        std::mbstate_t state{};
        wchar_t wc = 0;
        bIdentity = std::mbrtowc(&wc, &ch, 1, &state) == 1 && wc == static_cast<wchar_t>(c) &&
                    std::mbsinit(&state);
    }
    t_strCodeset = pszCodeset;
    t_bKnown = true;
    t_bIdentity = bIdentity;
    return bIdentity;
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
            // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give 0xD83D and the lower ten,
            // 0x200, give 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<SQLWCHAR>(0xD800 + (c >> 10)));
            out.push_back(static_cast<SQLWCHAR>(0xDC00 + (c & 0x3FF)));
        }
    }
    return out;
}

std::string ToSqlUtf8(const std::wstring& str) {
    std::string out;
    out.reserve(str.size());
    for (wchar_t wc : str) {
        char32_t c = static_cast<char32_t>(wc);
        if (!IsScalarValue(c))
            c = kReplacement;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // U+20AC becomes E2 82 AC: 4, 6 and 6 bits from the top.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::wstring FromSqlWide(const SQLWCHAR* p, std::ptrdiff_t nLength) {
    std::wstring out;
    if (!p)
        return out;
    // A negative length means NUL-terminated; with an explicit length, embedded NULs are kept.
    if (nLength < 0) {
        nLength = 0;
        while (p[nLength] != 0)
            ++nLength;
    }
    out.reserve(static_cast<std::size_t>(nLength));
    for (std::ptrdiff_t i = 0; i < nLength; ++i) {
        char32_t c = p[i];
        // The bound on i + 1 stops a high surrogate in last place from reading past the end; it
        // becomes U+FFFD below.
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
    WidenLocaleText(p, nLength, bCut, out);
    return out;
}

void WidenLocaleText(const char* p, std::size_t nLength, bool bCut, std::wstring& out) {
    out.clear();
    if (!p)
        return;
    out.reserve(nLength);
    const bool bAscii = AsciiMapsToItself();
    std::mbstate_t state{};
    std::size_t i = 0;
    while (i < nLength) {
        if (bAscii && static_cast<unsigned char>(p[i]) < 0x80 && std::mbsinit(&state)) {
            // A run of plain ASCII (a NUL byte included) widens byte by byte.
            std::size_t j = i + 1;
            while (j < nLength && static_cast<unsigned char>(p[j]) < 0x80)
                ++j;
            out.append(p + i, p + j);
            i = j;
            continue;
        }
        wchar_t wc = 0;
        const std::size_t n = std::mbrtowc(&wc, p + i, nLength - i, &state);
        // With bCut the incomplete tail is dropped; otherwise each leftover byte yields one
        // U+FFFD, so a final E2 82 in UTF-8 gives two.
        if (n == static_cast<std::size_t>(-2)) {
            // The rest is the start of a character that never ends.
            if (!bCut)
                out.append(nLength - i, static_cast<wchar_t>(kReplacement));
            break;
        }
        if (n == static_cast<std::size_t>(-1)) {
            out.push_back(static_cast<wchar_t>(kReplacement));
            // The state is unspecified after an encoding error, so it is reset before decoding
            // resumes one byte further on.
            state = std::mbstate_t{};
            ++i;
            continue;
        }
        out.push_back(wc);  // n == 0 is an embedded NUL byte: keep it, it is one byte long
        i += (n == 0) ? 1 : n;
    }
}

}  // namespace histview::detail
