/*
 * Signs and checks session cookies, derives their CSRF tokens, and keeps the tables that slow down
 * repeated failed sign-ins and limit requests. Init must set the key before a cookie is issued or
 * checked. Issue writes the fields and a MAC over them; Verify recomputes the MAC before it reads
 * a field, then refuses expired and revoked sessions. After Init the key is just read, so Mac
 * takes no lock, while each table is guarded by its object's mutex.
 */
#include "serve/auth.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

namespace histview_serve {

namespace {

std::string Hex(const unsigned char* p, std::size_t n) {
    // sodium_bin2hex ends its output with a NUL, so the buffer has one place more than the digits
    // and pop_back drops it: 16 bytes need 33 places and give 32 digits.
    std::string str(n * 2 + 1, '\0');
    sodium_bin2hex(str.data(), str.size(), p, n);
    str.pop_back();
    return str;
}

long long Now() {
    return static_cast<long long>(std::time(nullptr));
}

}  // namespace

bool SessionKeys::Init(const std::string& strFile, std::string& strError) {
    if (sodium_init() < 0) {
        strError = "libsodium could not start";
        return false;
    }
    if (strFile.empty()) {
        randombytes_buf(m_key, sizeof(m_key));
        return true;
    }
    // The iterators leave the stream's state alone, so the test below catches a file that could
    // not be opened; an empty one fails by its size.
    std::ifstream in(strFile, std::ios::binary);
    std::vector<char> arr((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && !in) {
        strError = "cannot read the session key file " + strFile + ": " + std::strerror(errno);
        return false;
    }
    if (arr.size() < 32) {
        strError = "the session key file " + strFile +
                   " holds fewer than 32 bytes (head -c 32 /dev/urandom > FILE makes one)";
        return false;
    }
    // Any length of key material, folded into the 32 bytes the MAC takes.
    crypto_generichash(m_key, sizeof(m_key), reinterpret_cast<const unsigned char*>(arr.data()),
                       arr.size(), nullptr, 0);
    sodium_memzero(arr.data(), arr.size());
    return true;
}

std::string SessionKeys::Mac(const std::string& strText) const {
    unsigned char mac[crypto_auth_BYTES];
    crypto_auth(mac, reinterpret_cast<const unsigned char*>(strText.data()), strText.size(), m_key);
    return Hex(mac, sizeof(mac));
}

std::string SessionKeys::Issue(const std::string& strUser, long long nLifetime, SessionToken& t) {
    unsigned char id[16];
    randombytes_buf(id, sizeof(id));
    t.strUser = strUser;
    t.nExpires = Now() + nLifetime;
    t.strId = Hex(id, sizeof(id));
    // User names hold no ':' (accounts.h), so the fields split back unambiguously.
    const std::string strText =
        "s1:" + t.strUser + ":" + std::to_string(t.nExpires) + ":" + t.strId;
    return strText + ":" + Mac(strText);
}

std::optional<SessionToken> SessionKeys::Verify(const std::string& strCookie) {
    // Issued cookies stay below this: 3 for the version and its colon, up to 64 for the name, 10
    // for the expiry, 32 for the id, 64 for the MAC and 3 more colons make 176.
    if (strCookie.size() > 400)
        return std::nullopt;
    const std::size_t nMac = strCookie.rfind(':');
    if (nMac == std::string::npos)
        return std::nullopt;
    const std::string strText = strCookie.substr(0, nMac);
    const std::string strMac = strCookie.substr(nMac + 1);
    const std::string strWant = Mac(strText);
    if (strMac.size() != strWant.size() ||
        sodium_memcmp(strMac.data(), strWant.data(), strWant.size()) != 0)
        return std::nullopt;
    std::vector<std::string> arr;
    std::size_t nStart = 0;
    for (std::size_t n; (n = strText.find(':', nStart)) != std::string::npos; nStart = n + 1)
        arr.push_back(strText.substr(nStart, n - nStart));
    arr.push_back(strText.substr(nStart));
    // A matching MAC is not enough: CsrfToken signs with the same key, so "csrf:ID:TOKEN" gets
    // this far and is refused for having two fields.
    if (arr.size() != 4 || arr[0] != "s1")
        return std::nullopt;
    SessionToken t{arr[1], std::atoll(arr[2].c_str()), arr[3]};
    if (t.nExpires <= Now())
        return std::nullopt;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_revoked.count(t.strId))
        return std::nullopt;
    return t;
}

std::string SessionKeys::CsrfToken(const std::string& strId) const {
    return Mac("csrf:" + strId);
}

bool SessionKeys::CheckCsrf(const std::string& strId, const std::string& strGiven) const {
    const std::string strWant = CsrfToken(strId);
    return strGiven.size() == strWant.size() &&
           sodium_memcmp(strGiven.data(), strWant.data(), strWant.size()) == 0;
}

void SessionKeys::Revoke(const SessionToken& t) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const long long nNow = Now();
    // Expired ids are dropped here, as Verify refuses them by their time anyway; so old sign-outs
    // do not pile up.
    for (auto it = m_revoked.begin(); it != m_revoked.end();)
        it = it->second <= nNow ? m_revoked.erase(it) : std::next(it);
    m_revoked[t.strId] = t.nExpires;
}

// Needs the lock held. With nFree 5 the fifth failure costs 2 seconds, the sixth 4, the twelfth
// 256, and from the thirteenth on it is 300. The added 1 keeps a remaining part of a second from
// reading as 0, which would mean go on.
long long LoginThrottle::WaitOf(const Entry& e, int nFree) const {
    if (e.nFailures < nFree)
        return 0;
    const long long nDelay = std::min(300LL, 1LL << std::min(e.nFailures - nFree + 1, 9));
    const auto tFree = e.tLast + std::chrono::seconds(nDelay);
    const auto tNow = std::chrono::steady_clock::now();
    return tFree <= tNow
               ? 0
               : std::chrono::duration_cast<std::chrono::seconds>(tFree - tNow).count() + 1;
}

long long LoginThrottle::Wait(const std::string& strUser, const std::string& strAddress) {
    std::lock_guard<std::mutex> lock(m_mutex);
    long long n = 0;
    for (const std::string& k : {"u:" + strUser, "a:" + strAddress}) {
        auto it = m_entries.find(k);
        if (it != m_entries.end())
            n = std::max(n, WaitOf(it->second, k[0] == 'u' ? kFreeUser : kFreeAddress));
    }
    return n;
}

void LoginThrottle::Failed(const std::string& strUser, const std::string& strAddress) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Bounded: a flood of made-up names cannot grow the table without end.
    if (m_entries.size() > 100000)
        m_entries.clear();
    for (const std::string& k : {"u:" + strUser, "a:" + strAddress}) {
        Entry& e = m_entries[k];
        ++e.nFailures;
        e.tLast = std::chrono::steady_clock::now();
    }
}

void LoginThrottle::Succeeded(const std::string& strUser) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.erase("u:" + strUser);
}

bool RateLimiter::Allow(const std::string& strClient) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto tNow = std::chrono::steady_clock::now();
    if (m_buckets.size() > 100000)
        m_buckets.clear();
    auto [it, bNew] = m_buckets.try_emplace(strClient);
    Bucket& b = it->second;
    // At a rate of 50 a new client starts with 100 tokens, and an emptied bucket allows the next
    // request after 20 ms. A refused call takes no token but keeps what the elapsed time earned.
    if (bNew)
        b.nTokens = 2 * m_nRate;
    else
        b.nTokens =
            std::min(2 * m_nRate,
                     b.nTokens + m_nRate * std::chrono::duration<double>(tNow - b.tLast).count());
    b.tLast = tNow;
    if (b.nTokens < 1)
        return false;
    b.nTokens -= 1;
    return true;
}

}  // namespace histview_serve
