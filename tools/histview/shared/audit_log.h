// The audit log of deletes: every delete the tools run (or refuse) is appended to the file that
// the configuration's "audit_log" names, one JSON object per line. No log is kept when the
// configuration names none.
//
// A delete is written ahead: its intent line ("result": "intent", with a unique "id") is appended
// and flushed to disk before the delete runs, and a delete whose intent cannot be written does not
// run. Its outcome line, with the same "id", follows. An intent without an outcome is a delete
// that may have run and was not told (the process died in between); `histview doctor` lists them.
#pragma once

#include <string>
#include <vector>

#include <histview/histview.h>

namespace histview_cli {

struct AuditEntry {
    std::wstring strDataSource;  // the data source the delete ran on
    std::wstring strMode;        // "job" or "request"
    std::wstring strCondition;   // what was to be deleted, in words and keys
    std::wstring strFilter;      // the filter the delete ran under, in words; empty: none
    long long nRemoved = 0;      // records removed, as the driver counted them
    std::wstring strResult;      // "deleted", "no record matched", "failed: ...", "refused: ..."
    std::wstring strId;          // the id of its intent line; empty until Intend wrote one
    // A delete asked over the network (histview serve): the signed-in user and the client's
    // address, written next to the operating-system user; empty for the terminal's deletes.
    std::wstring strWebUser, strAddress;
};

class AuditLog {
  public:
    AuditLog();  // reads the configuration's audit_log setting

    bool IsConfigured() const { return !m_strPath.empty(); }
    const std::wstring& Path() const { return m_strPath; }
    // Whether a line can be appended now (creating the file, mode 0600, if it does not exist);
    // false with the reason. Only a first check, before a question: Intend decides.
    bool CanAppend(std::wstring& strError) const;
    // Appends the intent line of the delete the entry describes and flushes it to disk, giving
    // the entry its id. True when written or when no log is configured; false with the reason,
    // and then the delete must not run.
    bool Intend(AuditEntry& entry, std::wstring& strError) const;
    // Appends one line: time (UTC), operating-system user, the entry's id when it has one, then
    // the entry. True when written or when no log is configured; false with the reason otherwise.
    bool Append(const AuditEntry& entry, std::wstring& strError) const;
    // The intent lines that no later line of the same id answers, as they stand in the file.
    // False with the reason when the file cannot be read; true with none when no log is
    // configured or the file does not exist yet.
    bool UnfinishedIntents(std::vector<std::wstring>& arrLines, std::wstring& strError) const;

  private:
    std::wstring m_strPath;
};

// Listed keys for the log and the messages: all of them, or the first ones when there are many
// ("5, 9, ... (120,000 keys)").
std::wstring DescribeKeys(const std::vector<std::wstring>& arrKeys);

// The criteria of the mode's filter in words ("application only alpha, beta; job number above
// 110"); empty when no criterion is on.
std::wstring DescribeFilter(CJobAbstraction& view, unsigned nMode);

}  // namespace histview_cli
