// UTF-8 <-> wide text (UTF-32 wchar_t), independent of the locale: the configuration file, the key
// file and the stored passwords are UTF-8 whatever the process locale is. Header-only, so that the
// library's outside components and the password tool share one codec.
#pragma once

#include <string>
#include <string_view>

namespace histview::outside {

// FromUtf8 fails (false, strOut unchanged) on bytes that are not UTF-8 (overlong forms, surrogates
// and values past U+10FFFF included) and on NUL. ToUtf8 writes U+FFFD for a value that is no
// Unicode scalar value.
inline bool FromUtf8(std::string_view strIn, std::wstring& strOut) {
    std::wstring str;
    str.reserve(strIn.size());
    for (std::size_t i = 0; i < strIn.size();) {
        auto c = static_cast<unsigned char>(strIn[i]);
        char32_t cp;
        std::size_t n;
        if (c < 0x80) {
            cp = c, n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F, n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F, n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07, n = 4;
        } else {
            return false;
        }
        if (i + n > strIn.size())
            return false;
        for (std::size_t j = 1; j < n; ++j) {
            auto cc = static_cast<unsigned char>(strIn[i + j]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp == 0 || cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        str += static_cast<wchar_t>(cp);
        i += n;
    }
    strOut = std::move(str);
    return true;
}

inline std::string ToUtf8(const std::wstring& strIn) {
    std::string str;
    str.reserve(strIn.size());
    for (wchar_t wc : strIn) {
        auto cp = static_cast<char32_t>(wc);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            cp = 0xFFFD;
        if (cp < 0x80) {
            str += static_cast<char>(cp);
        } else if (cp < 0x800) {
            str += static_cast<char>(0xC0 | (cp >> 6));
            str += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            str += static_cast<char>(0xE0 | (cp >> 12));
            str += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            str += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            str += static_cast<char>(0xF0 | (cp >> 18));
            str += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            str += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            str += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return str;
}

}  // namespace histview::outside
