// Fuzz target: Blowfish::Decrypt on arbitrary stored texts (with and without the "bf1:" prefix) and
// keys. Property: never crashes; garbage gives 0 and leaves the output unchanged; a text it made
// itself decrypts back to the password.
#include <cstddef>
#include <cstdint>
#include <string>

#include <histview/histview.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t nKey = data[0] % 64;
    std::wstring strKey, strStored;
    for (size_t i = 1; i < size && strKey.size() < nKey; ++i)
        strKey += static_cast<wchar_t>(data[i] ? data[i] : 'k');
    if (strKey.empty())
        strKey = L"abcdefghijklmnopqrstuvwxyz";
    const size_t nStart = 1 + nKey < size ? 1 + nKey : size;
    if (nStart < size && (data[nStart] & 1))
        strStored = L"bf1:";
    for (size_t i = nStart + 1; i < size; ++i)
        strStored += static_cast<wchar_t>(data[i]);

    CString strPlain = L"unchanged";
    const int nResult =
        Blowfish::Decrypt(CString(strKey.c_str()), CString(strStored.c_str()), strPlain);
    if (nResult == 0 && strPlain != CString(L"unchanged"))
        __builtin_trap();
    if (nResult != 0 && nResult != 1)
        __builtin_trap();
    // Garbage without the prefix never decrypts.
    if (strStored.rfind(L"bf1:", 0) != 0 && nResult != 0)
        __builtin_trap();

    // Round trip of the stored text taken as a password.
    CString strMade;
    if (Blowfish::Encrypt(CString(strKey.c_str()), CString(strStored.c_str()), strMade) == 1) {
        CString strBack;
        if (Blowfish::Decrypt(CString(strKey.c_str()), strMade, strBack) != 1 ||
            strBack != CString(strStored.c_str()))
            __builtin_trap();
    }
    return 0;
}
