// The browser page's files, compiled into the program (static_files.cpp is generated from
// static/ by the build): a request names one of these paths or gets 404, and no part of a request
// ever reaches the file system.
#pragma once

#include <cstddef>
#include <vector>

namespace histview_serve {

struct StaticFile {
    const char* pszPath;  // "/", "/app.js", ...
    const char* pszType;  // its Content-Type
    const char* pszBody;
    std::size_t nSize;
};

const std::vector<StaticFile>& StaticFiles();

}  // namespace histview_serve
