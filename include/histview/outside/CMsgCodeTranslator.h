// Message codes to names, from the [message_codes] table of the configuration file.
#pragma once

#include <map>

#include "histview/platform/strings.h"

class HISTVIEW_API CMsgCodeTranslator {
  public:
    // Loads the table from the configuration file that ScPlugin finds; an empty table when there is
    // none or it cannot be read.
    CMsgCodeTranslator();
    virtual ~CMsgCodeTranslator();

    // 1 with the name in strName when the code is known; 0 with strName unchanged when not.
    // nFlags is accepted for the caller's sake and not used.
    int GetQRNMsgCodeName(CString strCode, CString& strName, int nFlags);

  private:
    std::map<std::wstring, CString> m_mapNames;
};
