// The statements of a schema file (schema/*.sql): comments dropped, split at semicolons. Header
// only, for the test support and for the benchmarks, which do not link the test support.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace histview::test {

// An unreadable file gives no statements. The schema files are ASCII: each byte becomes one
// character.
inline std::vector<std::wstring> SplitSchemaFile(const std::string& strPath) {
    std::ifstream in(strPath);
    std::vector<std::wstring> arr;
    std::string strLine, strCurrent;
    while (std::getline(in, strLine)) {
        if (auto pos = strLine.find("--"); pos != std::string::npos)
            strLine.erase(pos);
        strCurrent += strLine + "\n";
        for (std::size_t pos; (pos = strCurrent.find(';')) != std::string::npos;) {
            std::string strStmt = strCurrent.substr(0, pos);
            strCurrent.erase(0, pos + 1);
            if (strStmt.find_first_not_of(" \t\r\n") != std::string::npos)
                arr.emplace_back(strStmt.begin(), strStmt.end());
        }
    }
    return arr;
}

}  // namespace histview::test
