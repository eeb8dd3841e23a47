// The configuration plug-in over the TOML configuration file (outside/config_file.cpp reads it).
#include "histview/outside/ScPlugin.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>

#include "outside/config_file.h"

namespace ho = histview::outside;

// Gives callers access to the parsed configuration: the data source entries of a subsystem, the
// password key and the audit log path. Constructing with bLoad set reads the file once into a
// document that copies of the object share. SelectSubsystem must succeed before GetUserDRTypes,
// which turns each entry of the selected subsystem into a ScPlugin of its own that holds values
// but no document. m_strProblem carries the latest diagnostic, and const methods overwrite it too.
struct ScPlugin::Document : ho::ConfigDocument {};

namespace {

constexpr int kPasswordKeyLength = 26;

// The status values of SelectSubsystem and GetUserDRTypes.
constexpr long long kOk = 0;
constexpr long long kNoFile = 1;       // missing or unreadable
constexpr long long kMalformed = 2;    // not valid TOML
constexpr long long kNoSubsystem = 3;  // the file does not configure the subsystem
constexpr long long kNotLoaded = 4;    // an entry, or nothing selected

// Puts one problem on each line, those of arrFirst before those of arrSecond; with no problems the
// result is empty.
CString JoinProblems(const std::vector<std::wstring>& arrFirst,
                     const std::vector<std::wstring>& arrSecond = {}) {
    std::wstring str;
    for (const auto* pArr : {&arrFirst, &arrSecond}) {
        for (const std::wstring& s : *pArr) {
            if (!str.empty())
                str += L'\n';
            str += s;
        }
    }
    return CString(std::move(str));
}

}  // namespace

Config::Config(int nRecordHandle) : m_nRecordHandle(nRecordHandle) {}
Config::~Config() = default;

// Without bLoad there is no document, so SelectSubsystem and GetUserDRTypes return kNotLoaded. A
// failed read still leaves a document, whose status SelectSubsystem reports later.
ScPlugin::ScPlugin(BOOL bLoad) {
    if (!bLoad)
        return;
    auto pDocument = std::make_shared<Document>();
    static_cast<ho::ConfigDocument&>(*pDocument) = ho::ReadConfigFile(ho::FindConfigPath());
    m_strBaseTable = pDocument->m_strPath;
    m_strProblem = JoinProblems(pDocument->m_arrProblems);
    // Moved last, since the lines above still read from pDocument.
    m_pDocument = std::move(pDocument);
}

ScPlugin::ScPlugin(const ScPlugin& other) = default;
ScPlugin& ScPlugin::operator=(const ScPlugin& other) = default;
ScPlugin::~ScPlugin() = default;

long long ScPlugin::SelectSubsystem(const wchar_t* pszName, int /*nFlags*/) {
    // Cleared first, so that a failed call leaves nothing selected rather than the previous
    // subsystem.
    m_strSubsystem.Empty();
    if (!m_pDocument) {
        m_strProblem = L"no configuration was loaded";
        return kNotLoaded;
    }
    const Document& doc = *m_pDocument;
    if (doc.m_eStatus == ho::ConfigStatus::Missing ||
        doc.m_eStatus == ho::ConfigStatus::Unreadable) {
        m_strProblem = JoinProblems(doc.m_arrProblems);
        return kNoFile;
    }
    if (doc.m_eStatus == ho::ConfigStatus::Malformed) {
        m_strProblem = JoinProblems(doc.m_arrProblems);
        return kMalformed;
    }
    std::wstring strName = pszName ? pszName : L"";
    auto it = doc.m_mapSubsystems.find(strName);
    if (it == doc.m_mapSubsystems.end()) {
        m_strProblem =
            JoinProblems(doc.m_arrProblems, {L"the configuration file " + doc.m_strPath.str() +
                                             L" does not configure the subsystem " + strName});
        return kNoSubsystem;
    }
    // Set on success as well: kOk can come with a non-empty problem text, for instance about
    // another part of the file.
    m_strProblem = JoinProblems(doc.m_arrProblems, it->second.m_arrProblems);
    // The name is present but its value was not usable as a table; the problems just joined stay
    // available to the caller.
    if (!it->second.m_bTable)
        return kNoSubsystem;
    m_strSubsystem = CString(strName);
    return kOk;
}

// Appends to the list without clearing it, so a second call with the same list adds the entries
// again.
long long ScPlugin::GetUserDRTypes(ScPluginList& list) {
    if (!m_pDocument || m_strSubsystem.IsEmpty())
        return kNotLoaded;
    auto it = m_pDocument->m_mapSubsystems.find(m_strSubsystem.str());
    if (it == m_pDocument->m_mapSubsystems.end())
        return kNotLoaded;
    for (const ho::ConfigEntry& e : it->second.m_arrEntries) {
        auto pEntry = std::make_unique<ScPlugin>(FALSE);
        pEntry->m_strBaseTable = m_strBaseTable;
        pEntry->m_strLabel = m_strSubsystem;
        pEntry->m_strDsn = e.m_strDsn;
        pEntry->m_arrDsns = e.m_arrDsns;
        pEntry->m_strUser = e.m_strUser;
        pEntry->m_strPassword = e.m_strPassword;
        pEntry->m_strType = e.m_strType;
        pEntry->m_strWriteDsn = e.m_strWriteDsn;
        pEntry->m_strWriteUser = e.m_strWriteUser;
        pEntry->m_strWritePassword = e.m_strWritePassword;
        pEntry->m_bReadOnly = e.m_bReadOnly ? 1 : 0;
        pEntry->m_bDeleteOnFallback = e.m_bDeleteOnFallback ? 1 : 0;
        list.push_back(std::move(pEntry));
    }
    return kOk;
}

int ScPlugin::HasConfigFile() const {
    // An unreadable or malformed file still counts as present; only a missing one, or no document,
    // gives 0.
    return m_pDocument && m_pDocument->m_eStatus != ho::ConfigStatus::Missing ? 1 : 0;
}

int ScPlugin::GetPasswordKeyFile(CString& strPath) const {
    // The problem text is diagnostic state, not part of the plug-in's value.
    auto& strProblem = const_cast<CString&>(m_strProblem);
    strPath.Empty();
    const char* pszEnv = std::getenv("HISTVIEW_PASSWORD_KEY_FILE");
    // The environment variable wins over the file's setting, and an empty value counts as unset. A
    // value that is not UTF-8 fails outright instead of falling back to the file.
    if (pszEnv && *pszEnv) {
        std::wstring str;
        if (!ho::FromUtf8(pszEnv, str)) {
            strProblem = L"HISTVIEW_PASSWORD_KEY_FILE is not a UTF-8 path";
            return 0;
        }
        strPath = CString(std::move(str));
        return 1;
    }
    if (m_pDocument && !m_pDocument->m_strKeyFile.IsEmpty()) {
        strPath = m_pDocument->m_strKeyFile;
        return 1;
    }
    strProblem =
        L"no password key file is configured (password_key_file or HISTVIEW_PASSWORD_KEY_FILE)";
    return 0;
}

int ScPlugin::GetPasswordKey(CString& strKey) const {
    strKey.Empty();
    CString strPath;
    if (!GetPasswordKeyFile(strPath))
        return 0;
    CString strProblem;
    const int bOk = ReadPasswordKey(strPath, strKey, &strProblem);
    // Replaces whatever problem was there before; after a successful read the text is empty.
    const_cast<CString&>(m_strProblem) = strProblem;
    return bOk;
}

int ScPlugin::ReadPasswordKey(const CString& strPath, CString& strKey, CString* pProblem) {
    strKey.Empty();
    auto Fail = [&](const std::wstring& strWhy) {
        if (pProblem)
            *pProblem = CString(strWhy);
        return 0;
    };
    // Plain read(2) into a buffer of our own: a stream's buffer would keep the key after it is
    // freed.
    // O_NONBLOCK: a FIFO in its place would hold the open until something writes to it; it is
    // refused below instead, like anything else that is not a regular file.
    const int fd =
        ::open(ho::ToUtf8(strPath.str()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return Fail(L"the password key file " + strPath.str() + L" cannot be read");
    struct stat st {};
    // Room for 26 characters of up to 4 bytes, 104 in all, plus 8 for line ends. A file that fills
    // all 112 bytes may go on beyond them and is refused below.
    char buffer[4 * kPasswordKeyLength + 8];
    std::size_t nRead = 0;
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Fail(L"the password key file " + strPath.str() + L" is not a regular file");
    }
    // If fstat failed, st is still all zero, so this is false and the file is reported as
    // unreadable.
    bool bReadable = S_ISREG(st.st_mode);
    while (bReadable && nRead < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + nRead, sizeof buffer - nRead);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            bReadable = false;
        if (n <= 0)
            break;
        nRead += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::wstring strWide;
    std::size_t nLength = nRead;
    // Strips line ends only: 26 ASCII characters followed by CR LF read as 28 bytes and pass,
    // while a trailing space makes 27 characters and is refused.
    while (nLength > 0 && (buffer[nLength - 1] == '\n' || buffer[nLength - 1] == '\r'))
        --nLength;
    const bool bText = bReadable && nRead < sizeof buffer &&
                       ho::FromUtf8(std::string_view(buffer, nLength), strWide);
    // Comes before the checks below so that every return after the read leaves the buffer wiped.
    explicit_bzero(buffer, sizeof buffer);
    if (!bReadable)
        return Fail(L"the password key file " + strPath.str() + L" cannot be read");
    if (!bText || strWide.size() != static_cast<std::size_t>(kPasswordKeyLength)) {
        ho::WipeSecret(strWide);
        return Fail(L"the password key in " + strPath.str() + L" is not a text of 26 characters");
    }
    strKey = CString(std::move(strWide));
    if (pProblem)
        pProblem->Empty();
    return 1;
}

std::vector<std::pair<CString, unsigned int>> ScPlugin::GetExposedSecretFiles() const {
    std::vector<std::pair<CString, unsigned int>> arrFiles;
    // Lists a file when group or others have any permission on it: mode 0640 is reported, 0600 is
    // not. An empty path or a failed stat adds nothing.
    auto Check = [&](const CString& strPath) {
        struct stat st {};
        if (!strPath.IsEmpty() && ::stat(ho::ToUtf8(strPath.str()).c_str(), &st) == 0 &&
            (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
            arrFiles.emplace_back(strPath, static_cast<unsigned int>(st.st_mode & 07777));
    };
    bool bPasswords = false;
    if (m_pDocument) {
        for (const auto& [strName, ss] : m_pDocument->m_mapSubsystems)
            for (const ho::ConfigEntry& e : ss.m_arrEntries)
                bPasswords =
                    bPasswords || !e.m_strPassword.IsEmpty() || !e.m_strWritePassword.IsEmpty();
    }
    // The configuration file matters here only if some entry, in whichever subsystem, holds a
    // password; the key file is checked whenever one is configured.
    if (bPasswords)
        Check(m_strBaseTable);
    CString strKeyFile;
    // Saved because GetPasswordKeyFile overwrites the problem text when it finds no key file.
    const CString strProblem = m_strProblem;
    if (GetPasswordKeyFile(strKeyFile))
        Check(strKeyFile);
    const_cast<CString&>(m_strProblem) = strProblem;  // asking is no problem of the file
    return arrFiles;
}

CString ScPlugin::GetAuditLogFile() const {
    // Empty both without a document and when the document names no log.
    return m_pDocument ? m_pDocument->m_strAuditLog : CString();
}

CString ScPlugin::FindConfigFile() {
    return ho::FindConfigPath();
}

void ScPlugin::SetRDowned(int bDowned, const wchar_t* pszReason) {
    m_bRDowned = bDowned;
    m_strDownReason = pszReason;
}
