// Text conversions at the edge of the ODBC driver manager (private to view_base/).
//
// The library's texts are std::wstring of 32-bit wchar_t (UTF-32 on Linux). unixODBC's wide entry
// points take SQLWCHAR, 16-bit UTF-16, so every wide text crosses this boundary here, characters
// outside the Basic Multilingual Plane as surrogate pairs. Text columns are read as 8-bit data in
// the locale's encoding and widened by WidenLocaleText.
#pragma once

#include <sqltypes.h>

#include <cstddef>
#include <string>

namespace histview::detail {

using SqlWideString = std::basic_string<SQLWCHAR>;

// UTF-32 to UTF-16. A value that is no Unicode scalar value (a lone surrogate, beyond U+10FFFF)
// becomes U+FFFD.
SqlWideString ToSqlWide(const std::wstring& str);

// UTF-32 to UTF-8, for a driver whose narrow entry points take UTF-8 (see ExecuteSql). A value
// that is no Unicode scalar value becomes U+FFFD, as in ToSqlWide.
std::string ToSqlUtf8(const std::wstring& str);

// UTF-16 (nLength units, or up to the first 0 when nLength is negative) to UTF-32. A lone surrogate
// becomes U+FFFD.
std::wstring FromSqlWide(const SQLWCHAR* p, std::ptrdiff_t nLength);

// Widens nLength bytes of text in the current locale's encoding (LC_CTYPE, via mbrtowc).
// A byte the locale cannot decode becomes U+FFFD and decoding goes on after it. A multi-byte
// character left incomplete at the end is dropped when bCut is true (the driver cut the value
// there), otherwise each of its bytes becomes U+FFFD.
std::wstring WidenLocaleText(const char* p, std::size_t nLength, bool bCut);
// The same into out, whose memory is reused.
void WidenLocaleText(const char* p, std::size_t nLength, bool bCut, std::wstring& out);

}  // namespace histview::detail
