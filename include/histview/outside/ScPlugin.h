// The configuration plug-in: the databases configured for a subsystem, read from a TOML file.
//
// The file is the one named by HISTVIEW_CONFIG, else $XDG_CONFIG_HOME/histview/config.toml
// (~/.config/histview/config.toml), else /etc/histview/config.toml. See docs/CONFIGURATION.md.
// Objects are not thread-safe.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "histview/platform/strings.h"

// Opaque descriptors of the product's configuration tree; this configuration source has none.
class ScSSTypes;
class ScSWPackage;
class ScSubsystems;

class HISTVIEW_API Config {
  public:
    explicit Config(int nRecordHandle = 10);
    virtual ~Config();
    // The configuration's base location: here, the path of the configuration file.
    const wchar_t* GetBaseTable() const { return m_strBaseTable.c_str(); }

  protected:
    int GetRecordHandle() const { return m_nRecordHandle; }

    int m_nRecordHandle;
    CString m_strBaseTable;
};

class ScPlugin;
// The ordered collection that GetUserDRTypes fills; the caller owns the entries.
using ScPluginList = std::vector<std::unique_ptr<ScPlugin>>;

class HISTVIEW_API ScPlugin : public Config {
  public:
    // bLoad TRUE reads the configuration file now; FALSE makes an empty plug-in (an entry).
    explicit ScPlugin(BOOL bLoad = FALSE);
    ScPlugin(const ScPlugin& other);
    ScPlugin& operator=(const ScPlugin& other);  // copies every member
    ~ScPlugin() override;

    // Selects the subsystem by name. 0 on success; nonzero when the file is missing, unreadable or
    // malformed, or does not configure the subsystem.
    virtual long long SelectSubsystem(const wchar_t* pszName, int nFlags);
    // Appends one entry per configured database of the selected subsystem, in file order.
    // 0 on success; nonzero when no subsystem is selected.
    long long GetUserDRTypes(ScPluginList& list);
    // The password key (26 characters) from the key file that the configuration names, or that
    // HISTVIEW_PASSWORD_KEY_FILE overrides. 1 with the key; 0 with strKey empty when there is no
    // key file, it cannot be read or the key has the wrong length. Never logged.
    int GetPasswordKey(CString& strKey) const;
    // The path of that key file (HISTVIEW_PASSWORD_KEY_FILE, else the configuration's); 0 with
    // strPath empty when none is named.
    int GetPasswordKeyFile(CString& strPath) const;
    // Reads the 26-character key from the file at strPath. 1 with the key; 0 with strKey empty
    // (and the reason in *pProblem, never a secret) otherwise. Every buffer that held key bytes is
    // wiped before it is released. Thread-safe.
    static int ReadPasswordKey(const CString& strPath, CString& strKey,
                               CString* pProblem = nullptr);
    // The audit log file the configuration names (absolute), or empty when none.
    CString GetAuditLogFile() const;
    // The files holding secrets that group or others may read: the password key file, and the
    // configuration file when one of its entries holds a password (stored or plain). Each comes
    // with its permission bits. Empty when all are private or none can be examined.
    std::vector<std::pair<CString, unsigned int>> GetExposedSecretFiles() const;
    // What went wrong in the last load, select or key read, for a diagnostic (never a secret).
    CString GetLastProblem() const { return m_strProblem; }
    // The configuration file the plug-in looks for, whether it exists or not.
    static CString FindConfigFile();

    // The entry accessors: copies of the entry's texts.
    CString GetDetailDSN() const { return m_strDsn; }
    // Every data source the entry names, in order (GetDetailDSN is the first): an entry may name
    // the nodes of a cluster, or a primary and its standbys, to be tried in turn.
    std::vector<CString> GetDetailDSNs() const { return m_arrDsns; }
    CString GetDetailUser() const { return m_strUser; }
    CString GetDetailPassword() const { return m_strPassword; }
    CString GetDetailType() const { return m_strType; }
    // The entry's write data source (deletes go there; the pages read from GetDetailDSN): empty
    // when the entry names none. The password is in its stored form, like GetDetailPassword's.
    CString GetDetailWriteDSN() const { return m_strWriteDsn; }
    CString GetDetailWriteUser() const { return m_strWriteUser; }
    CString GetDetailWritePassword() const { return m_strWritePassword; }
    // 1 when the entry says read_only = true: no delete may run on its data source.
    int GetDetailReadOnly() const { return m_bReadOnly; }
    // 1 when the entry says delete_on_fallback = true: deletes may run on the default data source
    // when this entry's data source fails and the view falls back to it.
    int GetDetailDeleteOnFallback() const { return m_bDeleteOnFallback; }
    // 1 when the loaded configuration file exists (whether or not it could be read or used); 0
    // when there is none, and for an entry.
    int HasConfigFile() const;

    // Members of the plug-in interface that a viewer may call.
    const wchar_t* GetPluginName() const { return m_strName.c_str(); }
    int GetNumOfAttributes() const { return m_nAttributes; }
    int GetNumOfEvents() const { return m_nEvents; }
    int GetNumOfLibraryClass() const { return m_nLibraryClasses; }
    ScSSTypes* GetCurrentSST() const { return m_pCurrentSST; }
    ScSWPackage* GetCurrentSWP() const { return m_pCurrentSWP; }
    ScSubsystems* GetCurrentSS() const { return m_pCurrentSS; }
    CString GetLabel() const { return m_strLabel; }
    CString GetDomainIdAsStr() const { return m_strDomainId; }
    DWORD GetDetailExp() const { return m_nDetailExp; }
    void SetREnabled() { SetRDisabled(0); }
    void SetRUpped() { SetRDowned(0, L" "); }
    long long SetSSDisable() { return SetSSEnable(0); }
    virtual void SetRDisabled(int bDisabled) { m_bRDisabled = bDisabled; }
    virtual void SetRDowned(int bDowned, const wchar_t* pszReason);
    virtual long long SetSSEnable(int bEnable) {
        m_bSSEnabled = bEnable;
        return 0;
    }

  private:
    struct Document;  // the parsed file
    std::shared_ptr<const Document> m_pDocument;
    CString m_strSubsystem;
    CString m_strProblem;

    CString m_strName = L"histview";
    CString m_strLabel;
    CString m_strDomainId;
    CString m_strDsn;
    std::vector<CString> m_arrDsns;
    CString m_strUser;
    CString m_strPassword;
    CString m_strType;
    CString m_strWriteDsn;
    CString m_strWriteUser;
    CString m_strWritePassword;
    int m_bReadOnly = 0;
    int m_bDeleteOnFallback = 0;
    int m_nAttributes = 0;
    int m_nEvents = 0;
    int m_nLibraryClasses = 0;
    ScSSTypes* m_pCurrentSST = nullptr;
    ScSWPackage* m_pCurrentSWP = nullptr;
    ScSubsystems* m_pCurrentSS = nullptr;
    DWORD m_nDetailExp = 0;
    int m_bRDisabled = 0;
    int m_bRDowned = 0;
    CString m_strDownReason;
    int m_bSSEnabled = 1;
};
