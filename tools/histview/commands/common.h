// What the scriptable commands share and the viewer does not: opening a view for the options,
// the count and the key range under the filter, the confirmation of a delete, and the texts of
// their output.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shared/audit_log.h"
#include "shared/cli_options.h"
#include "shared/export_writer.h"
#include "shared/output.h"
#include "shared/session.h"

namespace histview_cli {

// Writes "histview: <text>" to standard error.
void Error(const std::wstring& str);
// Opens a view in the options' mode with their filter; nullptr (and the message written) when
// the mode's database cannot be read.
std::unique_ptr<Session> Open(const Options& opts, unsigned nMode, int& nExit);
// The key range under the filter as last built: texts, empty when there is none. False when a
// statement failed: that is no empty range.
bool KeyRange(CJobAbstraction& view, std::wstring& strMin, std::wstring& strMax);
// The number of records under the filter, rebuilt from the options; false (and the message
// written) when it could not be counted, which is no count of 0.
bool CountUnderFilter(Session& session, int bUseFilter, int& nTotal);
// When nothing passed a filter that lists names (or statuses): a note on standard error that they
// compare exactly, case included, and how to match any part in any case instead.
void NoteExactNames(const Options& opts, int nTotal);
// Appends the entry with its result to the audit log: nCode, or EXIT_FAILED (said on stderr) when
// the log could not take it after a success.
int RecordAudit(AuditLog& audit, AuditEntry& entry, const std::wstring& strResult, int nCode);
// Asks on the terminal unless --yes; false when not confirmed.
bool Confirm(const Options& opts, const std::wstring& strQuestion);
// A time of the library as ISO 8601 with the zone offset: from ODBC time text or the locale's
// display text; the text unchanged when it is neither.
std::wstring IsoText(const std::wstring& str);
// Times in ISO 8601 from the values the records carry, not from the locale's display text.
TextRows PageText(const std::vector<Row>& arrRows);
// Labels for the values of a details read: the table's columns when the count matches.
std::vector<std::wstring> Labels(const std::vector<std::wstring>& arrKnown, int nValues);

}  // namespace histview_cli
