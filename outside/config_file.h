// The configuration file as the outside components read it: the databases of each subsystem, the
// password key file and the message-code names. Internal to the library.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "histview/platform/strings.h"
#include "outside/utf8.h"

namespace histview::outside {

// One configured database of a subsystem; fields the file leaves out are empty.
struct ConfigEntry {
    CString m_strDsn;
    // Every data source the entry names, in its order (dsn = ["A", "B", "C"]: the nodes of a
    // cluster, or a primary and its standbys); m_strDsn is the first. One name for dsn = "A".
    std::vector<CString> m_arrDsns;
    CString m_strUser;
    CString m_strPassword;
    CString m_strType;
    // Where deletes of this type go when the history is read from a standby or replica; empty
    // when the entry names no write data source (deletes then use the read one).
    CString m_strWriteDsn;
    CString m_strWriteUser;
    CString m_strWritePassword;
    bool m_bReadOnly = false;  // read_only = true: no delete may run on this data source
    // delete_on_fallback = true: deletes may follow a fall-back from this entry's data source to
    // the default one.
    bool m_bDeleteOnFallback = false;
};

struct ConfigSubsystem {
    // False when the file names the subsystem with something other than a table.
    bool m_bTable = true;
    std::vector<ConfigEntry> m_arrEntries;
    // What was skipped or looks wrong in this subsystem's part of the file.
    std::vector<std::wstring> m_arrProblems;
};

enum class ConfigStatus { Read, Missing, Unreadable, Malformed };

struct ConfigDocument {
    ConfigStatus m_eStatus = ConfigStatus::Missing;
    CString m_strPath;
    // The password key file, already made absolute against the file's folder; empty when unset.
    CString m_strKeyFile;
    // The audit log of deletes, made absolute the same way; empty when unset.
    CString m_strAuditLog;
    std::map<std::wstring, ConfigSubsystem> m_mapSubsystems;
    std::map<std::wstring, CString> m_mapMsgCodes;
    // Why the file could not be read, and what was skipped outside the subsystems. Never holds
    // a value of the file, so no password can reach a diagnostic.
    std::vector<std::wstring> m_arrProblems;
};

// The file that HISTVIEW_CONFIG names; else the user's file when it exists; else the system file.
CString FindConfigPath();

// Reads a whole file that must be a regular one (a symbolic link to one is followed), without
// blocking on a FIFO or a device; false with why (an errno text or "it is a directory", ...).
bool ReadRegularFile(const std::string& strFile, std::string& strText, std::wstring& strWhy);

// Reads and checks the file. Never throws.
ConfigDocument ReadConfigFile(const CString& strPath);

// Overwrites a buffer that held a secret before it is released.
void WipeSecret(std::string& str);
void WipeSecret(std::wstring& str);

}  // namespace histview::outside
