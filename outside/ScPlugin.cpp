// The configuration plug-in over the TOML configuration file (outside/config_file.cpp reads it).
#include "histview/outside/ScPlugin.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "outside/config_file.h"

namespace ho = histview::outside;

struct ScPlugin::Document : ho::ConfigDocument {};

namespace {

constexpr int kPasswordKeyLength = 26;

// The status values of SelectSubsystem and GetUserDRTypes.
constexpr long long kOk = 0;
constexpr long long kNoFile = 1;       // missing or unreadable
constexpr long long kMalformed = 2;    // not valid TOML
constexpr long long kNoSubsystem = 3;  // the file does not configure the subsystem
constexpr long long kNotLoaded = 4;    // an entry, or nothing selected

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

ScPlugin::ScPlugin(BOOL bLoad) {
    if (!bLoad)
        return;
    auto pDocument = std::make_shared<Document>();
    static_cast<ho::ConfigDocument&>(*pDocument) = ho::ReadConfigFile(ho::FindConfigPath());
    m_strBaseTable = pDocument->m_strPath;
    m_strProblem = JoinProblems(pDocument->m_arrProblems);
    m_pDocument = std::move(pDocument);
}

ScPlugin::ScPlugin(const ScPlugin& other) = default;
ScPlugin& ScPlugin::operator=(const ScPlugin& other) = default;
ScPlugin::~ScPlugin() = default;

long long ScPlugin::SelectSubsystem(const wchar_t* pszName, int /*nFlags*/) {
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
    m_strProblem = JoinProblems(doc.m_arrProblems, it->second.m_arrProblems);
    if (!it->second.m_bTable)
        return kNoSubsystem;
    m_strSubsystem = CString(strName);
    return kOk;
}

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
        pEntry->m_strUser = e.m_strUser;
        pEntry->m_strPassword = e.m_strPassword;
        pEntry->m_strType = e.m_strType;
        pEntry->m_strWriteDsn = e.m_strWriteDsn;
        pEntry->m_strWriteUser = e.m_strWriteUser;
        pEntry->m_strWritePassword = e.m_strWritePassword;
        list.push_back(std::move(pEntry));
    }
    return kOk;
}

int ScPlugin::GetPasswordKey(CString& strKey) const {
    // The problem text is diagnostic state, not part of the plug-in's value.
    auto& strProblem = const_cast<CString&>(m_strProblem);
    strKey.Empty();
    CString strPath;
    const char* pszEnv = std::getenv("HISTVIEW_PASSWORD_KEY_FILE");
    if (pszEnv && *pszEnv) {
        std::wstring str;
        if (!ho::FromUtf8(pszEnv, str)) {
            strProblem = L"HISTVIEW_PASSWORD_KEY_FILE is not a UTF-8 path";
            return 0;
        }
        strPath = CString(std::move(str));
    } else if (m_pDocument && !m_pDocument->m_strKeyFile.IsEmpty()) {
        strPath = m_pDocument->m_strKeyFile;
    } else {
        strProblem =
            L"no password key file is configured (password_key_file or "
            L"HISTVIEW_PASSWORD_KEY_FILE)";
        return 0;
    }
    std::error_code ec;
    std::ifstream in;
    if (!std::filesystem::is_directory(ho::ToUtf8(strPath.str()), ec))
        in.open(ho::ToUtf8(strPath.str()), std::ios::binary);
    std::string strBytes;
    // GCC 12 at -O3 sees a null stream buffer inside the iterator that cannot occur here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
    if (in)
        strBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
#pragma GCC diagnostic pop
    if (!in.is_open() || in.bad()) {
        ho::WipeSecret(strBytes);
        strProblem = L"the password key file " + strPath.str() + L" cannot be read";
        return 0;
    }
    while (!strBytes.empty() && (strBytes.back() == '\n' || strBytes.back() == '\r'))
        strBytes.pop_back();
    std::wstring strWide;
    bool bText = ho::FromUtf8(strBytes, strWide);
    ho::WipeSecret(strBytes);
    if (!bText || strWide.size() != static_cast<std::size_t>(kPasswordKeyLength)) {
        ho::WipeSecret(strWide);
        strProblem = L"the password key in " + strPath.str() + L" is not a text of 26 characters";
        return 0;
    }
    strKey = CString(std::move(strWide));
    strProblem.Empty();
    return 1;
}

CString ScPlugin::FindConfigFile() {
    return ho::FindConfigPath();
}

void ScPlugin::SetRDowned(int bDowned, const wchar_t* pszReason) {
    m_bRDowned = bDowned;
    m_strDownReason = pszReason;
}
