// Output of the scriptable commands: a table of rows as an aligned text table, CSV or JSON, and
// name/value records. Everything is written in the locale's encoding.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "shared/cli_options.h"

namespace histview_cli {

using TextRows = std::vector<std::vector<std::wstring>>;

// What a cell holds, for JSON: a number is written bare, a time or number without a value as
// null, everything else as a string.
enum class CellKind { Text, Number, Time };
using CellKinds = std::vector<CellKind>;

// An aligned table with a header line and a rule; cells wider than nMaxCell columns are cut.
std::wstring FormatTable(const std::vector<std::wstring>& arrHeaders, const TextRows& rows,
                         int nMaxCell = 40);
// RFC 4180: every cell that holds a comma, quote, CR or LF is quoted, quotes doubled.
std::wstring FormatCsv(const std::vector<std::wstring>& arrHeaders, const TextRows& rows);
// A JSON array of objects, one per row, keyed by the headers; cells typed by arrKinds (text where
// it says nothing).
std::wstring FormatJson(const std::vector<std::wstring>& arrHeaders, const TextRows& rows,
                        const CellKinds& arrKinds = {});
std::wstring JsonString(const std::wstring& str);
// One JSON value of a cell of the kind.
std::wstring JsonValue(const std::wstring& str, CellKind eKind);
std::wstring FormatRows(Format eFormat, const std::vector<std::wstring>& arrHeaders,
                        const TextRows& rows, const CellKinds& arrKinds = {});

// Name/value pairs of one record (details, count): "name: value" lines, a two-column CSV or one
// JSON object.
std::wstring FormatRecord(Format eFormat,
                          const std::vector<std::pair<std::wstring, std::wstring>>& arrPairs,
                          const CellKinds& arrKinds = {});

void Write(std::FILE* pFile, const std::wstring& str);

}  // namespace histview_cli
