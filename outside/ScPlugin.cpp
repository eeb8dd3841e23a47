// Configuration plug-in over a TOML file (stub while the reader is written).
#include "histview/outside/ScPlugin.h"

struct ScPlugin::Document {};

Config::Config(int nRecordHandle) : m_nRecordHandle(nRecordHandle) {}
Config::~Config() = default;

ScPlugin::ScPlugin(BOOL) {}
ScPlugin::ScPlugin(const ScPlugin& other) = default;
ScPlugin& ScPlugin::operator=(const ScPlugin& other) = default;
ScPlugin::~ScPlugin() = default;
long long ScPlugin::SelectSubsystem(const wchar_t*, int) { return 1; }
long long ScPlugin::GetUserDRTypes(ScPluginList&) { return 1; }
int ScPlugin::GetPasswordKey(CString& strKey) const { strKey.Empty(); return 0; }
CString ScPlugin::FindConfigFile() { return CString(); }
void ScPlugin::SetRDowned(int bDowned, const wchar_t* pszReason) { m_bRDowned = bDowned; m_strDownReason = pszReason; }
