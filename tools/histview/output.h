// Output of the scriptable commands: a table of rows as an aligned text table, CSV or JSON, and
// name/value records. Everything is written in the locale's encoding.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli_options.h"

namespace histview_cli {

using TextRows = std::vector<std::vector<std::wstring>>;

// An aligned table with a header line and a rule; cells wider than nMaxCell columns are cut.
std::wstring FormatTable(const std::vector<std::wstring>& arrHeaders, const TextRows& rows,
                         int nMaxCell = 40);
// RFC 4180: every cell that holds a comma, quote, CR or LF is quoted, quotes doubled.
std::wstring FormatCsv(const std::vector<std::wstring>& arrHeaders, const TextRows& rows);
// A JSON array of objects, one per row, keyed by the headers.
std::wstring FormatJson(const std::vector<std::wstring>& arrHeaders, const TextRows& rows);
std::wstring JsonString(const std::wstring& str);
std::wstring FormatRows(Format eFormat, const std::vector<std::wstring>& arrHeaders,
                        const TextRows& rows);

// Name/value pairs of one record (details, count): "name: value" lines, a two-column CSV or one
// JSON object.
std::wstring FormatRecord(Format eFormat,
                          const std::vector<std::pair<std::wstring, std::wstring>>& arrPairs);

void Write(std::FILE* pFile, const std::wstring& str);

}  // namespace histview_cli
