// CString's out-of-line members: trimming, comparison, quoting and formatting.
#include "histview/platform/strings.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cwchar>
#include <cwctype>

namespace {

// The white space that TrimRight and TrimLeft remove: blank, tab, CR, LF, VT and FF.
constexpr const wchar_t* kWhiteSpace = L" \t\r\n\v\f";

// The first buffer of a formatting run and the largest one it may grow to (the text and its
// terminating NUL). A text that needs more than the limit counts as a failed format.
constexpr std::size_t kFirstBufferSize = 256;
constexpr std::size_t kMaxBufferSize = CString::FORMAT_MAX_LENGTH + 1;

bool IsFlag(wchar_t ch) {
    return ch == L'-' || ch == L'+' || ch == L' ' || ch == L'#' || ch == L'0' || ch == L'\'';
}

bool IsLengthModifier(wchar_t ch) {
    return ch == L'h' || ch == L'l' || ch == L'L' || ch == L'q' || ch == L'j' || ch == L'z' ||
           ch == L't';
}

// Rewrites a format written for the wide MFC semantics into the C library's wide printf
// semantics: there a bare %s and %c take narrow text, so they become %ls and %lc. Conversions
// that carry a length modifier already say what they take and are left alone, as is everything
// else (flags, width, precision, positional arguments, %%).
std::wstring ToWidePrintfFormat(const wchar_t* pszFormat) {
    std::wstring strOut;
    for (const wchar_t* p = pszFormat; *p != L'\0';) {
        if (*p != L'%') {
            strOut += *p++;
            continue;
        }
        strOut += *p++;  // the '%'
        if (*p == L'%') {
            strOut += *p++;
            continue;
        }
        // Argument position ("1$"), flags, width and precision, copied as they are.
        while (*p != L'\0' && (IsFlag(*p) || std::iswdigit(static_cast<wint_t>(*p)) || *p == L'$' ||
                               *p == L'*' || *p == L'.'))
            strOut += *p++;
        bool bHasLength = false;
        while (*p != L'\0' && IsLengthModifier(*p)) {
            bHasLength = true;
            strOut += *p++;
        }
        if (*p == L'\0')
            break;  // a dangling conversion: vswprintf rejects it
        if (!bHasLength && (*p == L's' || *p == L'c'))
            strOut += L'l';
        strOut += *p++;
    }
    return strOut;
}

}  // namespace

CString& CString::TrimRight() {
    const std::size_t nLast = m_str.find_last_not_of(kWhiteSpace);
    m_str.erase(nLast == std::wstring::npos ? 0 : nLast + 1);
    return *this;
}

CString& CString::TrimLeft() {
    m_str.erase(0, m_str.find_first_not_of(kWhiteSpace));
    return *this;
}

int CString::CompareNoCase(const CString& other) const {
    const std::size_t nCommon = std::min(m_str.size(), other.m_str.size());
    for (std::size_t i = 0; i < nCommon; ++i) {
        const wint_t a = std::towlower(static_cast<wint_t>(m_str[i]));
        const wint_t b = std::towlower(static_cast<wint_t>(other.m_str[i]));
        if (a != b)
            return a < b ? -1 : 1;
    }
    if (m_str.size() == other.m_str.size())
        return 0;
    return m_str.size() < other.m_str.size() ? -1 : 1;
}

CString CString::QuoteDoubled() const {
    std::wstring strOut;
    strOut.reserve(m_str.size());
    for (wchar_t ch : m_str) {
        strOut += ch;
        if (ch == L'\'')
            strOut += L'\'';
    }
    return CString(std::move(strOut));
}

// vswprintf answers -1 both for a buffer that is too small and for a real error, so the buffer
// grows until the text fits. glibc sets errno only for a real error (an encoding error, a bad
// conversion); that, or reaching kMaxBufferSize, ends the run as a failure, which leaves the text
// as it was before the call and answers false. errno is restored, so formatting never disturbs a
// caller's errno.
bool CString::AppendFormatV(const wchar_t* pszFormat, ...) {
    if (pszFormat == nullptr)
        return false;
    const std::wstring strFormat = ToWidePrintfFormat(pszFormat);
    const int nSavedErrno = errno;

    bool bWritten = false;
    std::wstring strBuffer;
    for (std::size_t nSize = kFirstBufferSize; nSize <= kMaxBufferSize; nSize *= 2) {
        strBuffer.assign(nSize, L'\0');
        va_list args;
        va_start(args, pszFormat);
        errno = 0;
        const int nWritten = std::vswprintf(strBuffer.data(), nSize, strFormat.c_str(), args);
        const int nError = errno;
        va_end(args);
        if (nWritten >= 0) {
            m_str.append(strBuffer.data(), static_cast<std::size_t>(nWritten));
            bWritten = true;
            break;
        }
        if (nError != 0)
            break;
    }
    errno = nSavedErrno;
    return bWritten;
}
