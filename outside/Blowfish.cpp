// Stored passwords: "bf1:" + base64(IV || Blowfish-CBC(PKCS#7-padded UTF-8 password)), with
// nettle's Blowfish, CBC and base64. Every buffer that held key or password bytes is wiped.
#include "histview/outside/Blowfish.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <nettle/base64.h>
#include <nettle/blowfish.h>
#include <nettle/cbc.h>

#include "outside/config_file.h"

namespace ho = histview::outside;

namespace {

// Turns a password into a storable text and back, given a 26-character key. Encrypt and Decrypt
// both prepare the cipher through SetKey, then run nettle's CBC over whole 8-byte blocks by way of
// two small adapters. Encrypt draws a random IV on every call, so the same password normally gives
// a different text each time, and Decrypt takes that IV from the front of the decoded data. Both
// return 1 on success and 0 on failure, and set their output argument only on success.
constexpr wchar_t kPrefix[] = L"bf1:";
constexpr std::size_t kPrefixLength = 4;
constexpr std::size_t kKeyLength = 26;
constexpr std::size_t kBlock = BLOWFISH_BLOCK_SIZE;

// Wipes its bytes when it goes out of scope.
struct SecretBytes {
    // Sized once, in the constructor: growing the vector later could free the old block without
    // wiping it.
    std::vector<std::uint8_t> m_arr;
    explicit SecretBytes(std::size_t n = 0) : m_arr(n) {}
    ~SecretBytes() {
        if (!m_arr.empty())
            explicit_bzero(m_arr.data(), m_arr.size());
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
};

struct Cipher {
    blowfish_ctx m_ctx{};
    ~Cipher() { explicit_bzero(&m_ctx, sizeof m_ctx); }
};

// The key's UTF-8 bytes set up as a Blowfish key; false for a key that is not 26 characters,
// that does not fit Blowfish's 56 bytes, or that nettle calls weak.
bool SetKey(const CString& strKey, Cipher& cipher) {
    // This counts characters, while the limit below counts bytes: 26 two-byte characters make 52
    // bytes and fit, 26 three-byte ones make 78 and are refused.
    if (strKey.str().size() != kKeyLength)
        return false;
    std::string strBytes = ho::ToUtf8(strKey.str());
    bool bOk = strBytes.size() <= BLOWFISH_MAX_KEY_SIZE &&
               blowfish_set_key(&cipher.m_ctx, strBytes.size(),
                                reinterpret_cast<const std::uint8_t*>(strBytes.data())) == 1;
    ho::WipeSecret(strBytes);
    return bOk;
}

// CBC hands its cipher function an untyped context, so the pointer given to cbc_encrypt must be
// that of a blowfish_ctx.
void CipherEncrypt(const void* ctx, std::size_t length, std::uint8_t* dst,
                   const std::uint8_t* src) {
    blowfish_encrypt(static_cast<const blowfish_ctx*>(ctx), length, dst, src);
}

void CipherDecrypt(const void* ctx, std::size_t length, std::uint8_t* dst,
                   const std::uint8_t* src) {
    blowfish_decrypt(static_cast<const blowfish_ctx*>(ctx), length, dst, src);
}

bool FillRandom(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        // A call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // runs until n reaches 0.
        ssize_t nGot = getrandom(p, n, 0);
        if (nGot < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += nGot;
        n -= static_cast<std::size_t>(nGot);
    }
    return true;
}

}  // namespace

int Blowfish::Decrypt(const CString& strKey, const CString& strStored, CString& strPlain) {
    const std::wstring& strIn = strStored.str();
    if (strIn.compare(0, kPrefixLength, kPrefix) != 0)
        return 0;
    // Only the base64 alphabet passes: the narrowing below must not alias other characters.
    std::string strB64;
    for (std::size_t i = kPrefixLength; i < strIn.size(); ++i) {
        wchar_t c = strIn[i];
        bool bAlphabet = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') ||
                         (c >= L'0' && c <= L'9') || c == L'+' || c == L'/' || c == L'=';
        if (!bAlphabet)
            return 0;
        strB64 += static_cast<char>(c);
    }
    Cipher cipher;
    if (!SetKey(strKey, cipher))
        return 0;

    SecretBytes raw(BASE64_DECODE_LENGTH(strB64.size()) + 1);
    base64_decode_ctx ctx;
    base64_decode_init(&ctx);
    std::size_t nRaw = raw.m_arr.size();
    if (!base64_decode_update(&ctx, &nRaw, raw.m_arr.data(), strB64.size(), strB64.data()) ||
        !base64_decode_final(&ctx))
        return 0;
    // Even an empty password is padded to a full block, so the shortest valid data is 8 bytes of
    // IV plus 8 of cipher text; 20 bytes would be refused as a broken block.
    if (nRaw < 2 * kBlock || nRaw % kBlock != 0)
        return 0;

    std::uint8_t iv[kBlock];
    // CBC updates the IV in place, so it works on a copy.
    std::memcpy(iv, raw.m_arr.data(), kBlock);
    std::size_t nCipher = nRaw - kBlock;
    SecretBytes plain(nCipher);
    cbc_decrypt(&cipher.m_ctx, CipherDecrypt, kBlock, iv, nCipher, plain.m_arr.data(),
                raw.m_arr.data() + kBlock);
    // The last byte tells the padding length, and each padding byte must repeat it: a single block
    // ending in 3, 3, 3 leaves a 5-byte password. The range check also keeps nCipher - nPad from
    // wrapping below zero.
    std::uint8_t nPad = plain.m_arr[nCipher - 1];
    if (nPad < 1 || nPad > kBlock)
        return 0;
    for (std::size_t i = nCipher - nPad; i < nCipher; ++i)
        if (plain.m_arr[i] != nPad)
            return 0;

    std::string_view strBytes(reinterpret_cast<const char*>(plain.m_arr.data()), nCipher - nPad);
    std::wstring strWide;
    if (!ho::FromUtf8(strBytes, strWide))
        return 0;
    strPlain = CString(std::move(strWide));
    return 1;
}

int Blowfish::Encrypt(const CString& strKey, const CString& strPlain, CString& strStored) {
    Cipher cipher;
    if (!SetKey(strKey, cipher))
        return 0;
    // A password with a NUL could not come back through Decrypt; refuse it here.
    if (strPlain.str().find(L'\0') != std::wstring::npos)
        return 0;
    std::string strBytes = ho::ToUtf8(strPlain.str());
    // Runs from 1 to 8, never 0, because Decrypt always expects padding: 5 bytes get 3 more, 8
    // bytes get another 8.
    std::size_t nPad = kBlock - strBytes.size() % kBlock;
    SecretBytes padded(strBytes.size() + nPad);
    std::memcpy(padded.m_arr.data(), strBytes.data(), strBytes.size());
    ho::WipeSecret(strBytes);
    std::memset(padded.m_arr.data() + padded.m_arr.size() - nPad, static_cast<int>(nPad), nPad);

    std::vector<std::uint8_t> out(kBlock + padded.m_arr.size());
    if (!FillRandom(out.data(), kBlock))
        return 0;
    std::uint8_t iv[kBlock];
    std::memcpy(iv, out.data(), kBlock);
    cbc_encrypt(&cipher.m_ctx, CipherEncrypt, kBlock, iv, padded.m_arr.size(), out.data() + kBlock,
                padded.m_arr.data());

    // A 5-byte password gives 16 bytes of IV and cipher text, hence 24 base64 characters, 28 with
    // the prefix.
    std::string strB64(BASE64_ENCODE_RAW_LENGTH(out.size()), '\0');
    base64_encode_raw(strB64.data(), out.size(), out.data());
    std::wstring strResult = kPrefix;
    strResult.append(strB64.begin(), strB64.end());
    strStored = CString(std::move(strResult));
    return 1;
}
