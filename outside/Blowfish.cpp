// Stored-password decryption (stub while the cipher code is written).
#include "histview/outside/Blowfish.h"

int Blowfish::Decrypt(const CString&, const CString&, CString&) { return 0; }
int Blowfish::Encrypt(const CString&, const CString&, CString&) { return 0; }
