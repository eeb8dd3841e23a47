// The focus of this file is the stored-password form: encrypting and decrypting with the password
// key, and refusing (0, output untouched) whatever is not that form under that key.
#include <string>

#include <gtest/gtest.h>

#include <histview/histview.h>

#include "outside/outside_fixture.h"

namespace histview::test {
namespace {

// Made once by Encrypt and checked with an independent Blowfish-CBC implementation: the IV is the
// first 8 bytes, the key is the 26 bytes of kTestKey, the padding PKCS#7.
constexpr const wchar_t* kKnownStored = L"bf1:/FoiC9zoFsCKZZOPzH6ZUA==";

TEST(BlowfishTest, KnownStoredFormDecrypts) {
    CString strPlain;
    ASSERT_EQ(Blowfish::Decrypt(kTestKeyW, kKnownStored, strPlain), 1);
    EXPECT_EQ(strPlain, CString(L"hunter2"));
}

TEST(BlowfishTest, RoundTripsAcrossBlockBoundariesAndNonAscii) {
    const wchar_t* passwords[] = {
        L"",
        L"1234567",
        L"12345678",
        L"123456789",
        L"O'Brien \"quoted\" ;--",
        L"p\u00e4ss\u20ac",
        L"\U0001F511 key",
        L"a somewhat longer password of forty bytes.",
    };
    for (const wchar_t* psz : passwords) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(psz)));
        CString strStored;
        ASSERT_EQ(Blowfish::Encrypt(kTestKeyW, psz, strStored), 1);
        EXPECT_EQ(strStored.str().rfind(L"bf1:", 0), 0u);
        EXPECT_EQ(strStored.str().find(psz[0] ? psz : L"\x1"), std::wstring::npos);
        CString strPlain = L"untouched";
        ASSERT_EQ(Blowfish::Decrypt(kTestKeyW, strStored, strPlain), 1);
        EXPECT_EQ(strPlain, CString(psz));
    }
}

TEST(BlowfishTest, EveryEncryptionHasAFreshIv) {
    CString strFirst, strSecond;
    ASSERT_EQ(Blowfish::Encrypt(kTestKeyW, L"same", strFirst), 1);
    ASSERT_EQ(Blowfish::Encrypt(kTestKeyW, L"same", strSecond), 1);
    EXPECT_NE(strFirst, strSecond);
    // The IV is the first 8 bytes: the first 10 base64 characters after the prefix differ too.
    EXPECT_NE(strFirst.str().substr(4, 10), strSecond.str().substr(4, 10));
}

TEST(BlowfishTest, AnythingElseIsRefusedAndLeavesTheOutput) {
    // The known form keeps these cases deterministic: with a random IV a wrong key or a changed
    // byte would yield valid padding now and then.
    const std::wstring strGood = kKnownStored;
    std::wstring strFlipped = strGood;
    strFlipped[strFlipped.size() - 4] = L'A';  // in the last (only) ciphertext block
    struct Case {
        const char* pszName;
        std::wstring strKey;
        std::wstring strStored;
    } cases[] = {
        {"plain password", kTestKeyW, L"hunter2"},
        {"plain password with the prefix letters", kTestKeyW, L"bf1"},
        {"prefix only", kTestKeyW, L"bf1:"},
        {"not base64", kTestKeyW, L"bf1:!!!!!!!!"},
        {"non-ASCII in the base64", kTestKeyW, L"bf1:/FoiC9zoFsCKZZOPzH6Z\u0155A=="},
        {"IV only", kTestKeyW, L"bf1:AAAAAAAAAAA="},
        {"not whole blocks", kTestKeyW, L"bf1:/FoiC9zoFsCKZZOPzH6ZUAAA"},
        {"truncated", kTestKeyW, strGood.substr(0, strGood.size() - 4)},
        {"corrupted", kTestKeyW, strFlipped},
        {"other prefix", kTestKeyW, L"bf2:" + strGood.substr(4)},
        {"wrong key", L"ABCDEFGHIJKLMNOPQRSTUVWXYZ", strGood},
        {"empty key", L"", strGood},
        {"key too short", std::wstring(kTestKeyW).substr(1), strGood},
        {"key too long", std::wstring(kTestKeyW) + L"!", strGood},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CString strPlain = L"untouched";
        EXPECT_EQ(Blowfish::Decrypt(c.strKey, c.strStored, strPlain), 0);
        EXPECT_EQ(strPlain, CString(L"untouched"));
    }
}

TEST(BlowfishTest, EncryptRefusesBadKeys) {
    const std::wstring keys[] = {
        L"", L"short", std::wstring(kTestKeyW) + L"x",
        std::wstring(26, L'\u20ac'),  // 26 characters, 78 bytes: more than Blowfish takes
    };
    for (const std::wstring& strKey : keys) {
        CString strStored = L"untouched";
        EXPECT_EQ(Blowfish::Encrypt(strKey, L"pw", strStored), 0);
        EXPECT_EQ(strStored, CString(L"untouched"));
    }
}

}  // namespace
}  // namespace histview::test
