// Message-code names from the [message_codes] table of the configuration file.
#include "histview/outside/CMsgCodeTranslator.h"

#include "outside/config_file.h"

namespace ho = histview::outside;

// Loads the message-code names once, at construction, and answers lookups from that map. Later
// changes to the file are not seen, and an unknown code returns 0 with strName untouched.
CMsgCodeTranslator::CMsgCodeTranslator() {
    ho::ConfigDocument doc = ho::ReadConfigFile(ho::FindConfigPath());
    m_mapNames = std::move(doc.m_mapMsgCodes);
}

CMsgCodeTranslator::~CMsgCodeTranslator() = default;

int CMsgCodeTranslator::GetQRNMsgCodeName(CString strCode, CString& strName, int /*nFlags*/) {
    auto it = m_mapNames.find(strCode.str());
    if (it == m_mapNames.end())
        return 0;
    strName = it->second;
    return 1;
}
