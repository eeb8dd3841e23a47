// Wide text and the growable arrays of the exported signatures, over std::wstring and std::vector.
//
// CString is a value type with the MFC-style members the library and a viewer use. It is not
// thread-safe; like std::wstring, distinct objects may be used from distinct threads.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "histview/platform/export.h"
#include "histview/platform/types.h"

class HISTVIEW_API CString {
  public:
    CString() = default;
    CString(const wchar_t* psz) : m_str(psz ? psz : L"") {}  // NOLINT: implicit like MFC
    CString(std::wstring str) : m_str(std::move(str)) {}     // NOLINT
    CString(const wchar_t* p, int nLength) : m_str(p, static_cast<std::size_t>(nLength)) {}

    const wchar_t* c_str() const { return m_str.c_str(); }
    const wchar_t* GetString() const { return m_str.c_str(); }
    const std::wstring& str() const { return m_str; }
    std::wstring& str() { return m_str; }

    int GetLength() const { return static_cast<int>(m_str.size()); }
    bool IsEmpty() const { return m_str.empty(); }
    void Empty() { m_str.clear(); }
    wchar_t GetAt(int i) const { return m_str.at(static_cast<std::size_t>(i)); }
    wchar_t operator[](int i) const { return GetAt(i); }

    CString& operator+=(const CString& s) {
        m_str += s.m_str;
        return *this;
    }
    CString& operator+=(const wchar_t* psz) {
        if (psz)
            m_str += psz;
        return *this;
    }
    CString& operator+=(wchar_t ch) {
        m_str += ch;
        return *this;
    }

    // Removes trailing white space (blank, tab, CR, LF, VT, FF); returns *this.
    CString& TrimRight();
    // Removes leading white space; returns *this.
    CString& TrimLeft();
    // Case-insensitive comparison (towlower per character): <0, 0 or >0.
    int CompareNoCase(const CString& other) const;
    // Copy with every single quote doubled: the text becomes one SQL string literal between quotes.
    CString QuoteDoubled() const;

    // printf-style formatting. As in the wide MFC class, %s takes wide text: pass a const wchar_t*,
    // a CString or a std::wstring (the last two are converted for you). %d, %u, %ld ... as usual.
    // true when the whole text was written. false when vswprintf rejects the format or an
    // argument, or the formatted part would be longer than FORMAT_MAX_LENGTH characters: Format
    // then leaves the text empty and AppendFormat leaves it as it was, so a caller that builds a
    // statement must check the answer (a part silently missing would change what it says).
    // Texts of unbounded length are appended with +=, which has no such limit.
    template <class... Args>
    bool Format(const wchar_t* pszFormat, const Args&... args) {
        m_str.clear();
        return AppendFormatV(pszFormat, Pass(args)...);
    }
    template <class... Args>
    bool AppendFormat(const wchar_t* pszFormat, const Args&... args) {
        return AppendFormatV(pszFormat, Pass(args)...);
    }
    // The longest text one Format or AppendFormat call writes.
    static constexpr std::size_t FORMAT_MAX_LENGTH = (std::size_t{1} << 22) - 1;

    friend bool operator==(const CString& a, const CString& b) { return a.m_str == b.m_str; }
    friend bool operator<(const CString& a, const CString& b) { return a.m_str < b.m_str; }
    friend CString operator+(CString a, const CString& b) { return a += b; }

  private:
    // Arguments reach the C varargs as themselves, except texts, which become wide pointers.
    static const wchar_t* Pass(const CString& s) { return s.c_str(); }
    static const wchar_t* Pass(const std::wstring& s) { return s.c_str(); }
    template <class T>
    static T Pass(const T& v) {
        static_assert(std::is_scalar_v<T>, "Format takes numbers, pointers and texts only");
        return v;
    }
    bool AppendFormatV(const wchar_t* pszFormat, ...);

    std::wstring m_str;
};

// Rogue Wave's wide string: the same type here.
using RWWString = CString;

// A growable array in the style of MFC's CStringArray and CUIntArray.
template <class T>
class CTypedArray {
  public:
    int GetSize() const { return static_cast<int>(m_arr.size()); }
    int GetCount() const { return GetSize(); }
    bool IsEmpty() const { return m_arr.empty(); }
    // REQUIRES: 0 <= i < GetSize(); checked, throws std::out_of_range otherwise.
    const T& GetAt(int i) const { return m_arr.at(static_cast<std::size_t>(i)); }
    T& operator[](int i) { return m_arr.at(static_cast<std::size_t>(i)); }
    const T& operator[](int i) const { return GetAt(i); }
    void SetAt(int i, const T& v) { m_arr.at(static_cast<std::size_t>(i)) = v; }
    // Appends and returns the new element's index.
    int Add(const T& v) {
        m_arr.push_back(v);
        return GetSize() - 1;
    }
    // Removes nCount elements from index i on; out-of-range parts are ignored.
    void RemoveAt(int i, int nCount = 1) {
        if (i < 0 || nCount <= 0 || i >= GetSize())
            return;
        auto first = m_arr.begin() + i;
        auto last = (nCount >= GetSize() - i) ? m_arr.end() : first + nCount;
        m_arr.erase(first, last);
    }
    void RemoveAll() { m_arr.clear(); }
    // Makes the array nSize elements long: the first ones stay as they are, new ones are
    // default-constructed (a negative size counts as 0).
    void SetSize(int nSize) { m_arr.resize(static_cast<std::size_t>(nSize < 0 ? 0 : nSize)); }

    auto begin() const { return m_arr.begin(); }
    auto end() const { return m_arr.end(); }
    auto begin() { return m_arr.begin(); }
    auto end() { return m_arr.end(); }
    std::size_t size() const { return m_arr.size(); }

  private:
    std::vector<T> m_arr;
};

using CStringArray = CTypedArray<CString>;
using CUIntArray = CTypedArray<UINT>;
