// Message-code names from the configuration (stub).
#include "histview/outside/CMsgCodeTranslator.h"

CMsgCodeTranslator::CMsgCodeTranslator() = default;
CMsgCodeTranslator::~CMsgCodeTranslator() = default;
int CMsgCodeTranslator::GetQRNMsgCodeName(CString, CString&, int) { return 0; }
