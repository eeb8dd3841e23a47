// The audit log of deletes: every delete the tools run (or refuse) is appended to the file that
// the configuration's "audit_log" names, one JSON object per line. No log is kept when the
// configuration names none.
#pragma once

#include <string>
#include <vector>

#include <histview/histview.h>

namespace histview_cli {

struct AuditEntry {
    std::wstring strDataSource;  // the data source the delete ran on
    std::wstring strMode;        // "job" or "request"
    std::wstring strCondition;   // what was to be deleted, in words and keys
    long long nRemoved = 0;      // records removed, as the driver counted them
    std::wstring strResult;      // "deleted", "no record matched", "failed: ...", "refused: ..."
};

class AuditLog {
  public:
    AuditLog();  // reads the configuration's audit_log setting

    bool IsConfigured() const { return !m_strPath.empty(); }
    const std::wstring& Path() const { return m_strPath; }
    // Whether a line can be appended now (creating the file, mode 0600, if it does not exist);
    // false with the reason. A delete should not run when its record cannot be written.
    bool CanAppend(std::wstring& strError) const;
    // Appends one line: time (UTC), operating-system user, then the entry. True when written or
    // when no log is configured; false with the reason otherwise.
    bool Append(const AuditEntry& entry, std::wstring& strError) const;

  private:
    std::wstring m_strPath;
};

// Listed keys for the log and the messages: all of them, or the first ones when there are many
// ("5, 9, ... (120,000 keys)").
std::wstring DescribeKeys(const std::vector<std::wstring>& arrKeys);

}  // namespace histview_cli
