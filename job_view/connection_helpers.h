// Small steps that the read and the write connections of a view share.
#pragma once

#include <string.h>

#include <string>

#include "job_view/db_connection.h"

namespace histview::detail {

// Overwrites a key or a password before its memory is released; explicit_bzero is not removed
// as a dead store.
inline void Wipe(CString& str) {
    std::wstring& s = str.str();
    if (!s.empty())
        explicit_bzero(s.data(), s.size() * sizeof(wchar_t));
    str.Empty();
}

}  // namespace histview::detail
