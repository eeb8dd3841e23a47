// Decryption of stored passwords with the deployment's password key (Blowfish-CBC, nettle).
//
// Stored form: "bf1:" followed by base64 of an 8-byte random IV and the CBC ciphertext of the
// UTF-8 password, padded to the block size (PKCS#7). The key is the 26-character password key
// setting, used as UTF-8 bytes. Thread-safe (no state).
#pragma once

#include "histview/platform/strings.h"

class HISTVIEW_API Blowfish {
  public:
    // Decrypts strStored into strPlain and returns 1; returns 0 and leaves strPlain unchanged for
    // anything that is not the stored form above or does not decrypt with the key.
    static int Decrypt(const CString& strKey, const CString& strStored, CString& strPlain);
    // Produces the stored form of a password (a fresh random IV each time); 0 on failure.
    static int Encrypt(const CString& strKey, const CString& strPlain, CString& strStored);
};
