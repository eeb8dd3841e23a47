// Sign-in state of `histview serve` that needs no store shared between processes: a session is a
// cookie signed with the server's key (the user, its expiry and a random id), and its CSRF token
// is derived from the same key and id. Two processes that share the key accept each other's
// sessions, so a browser stays signed in when one of them restarts. Roles are never taken from
// the cookie: every request looks the user up in the accounts file.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace histview_serve {

struct SessionToken {
    std::string strUser;
    long long nExpires = 0;  // Unix seconds
    std::string strId;       // 32 hex digits, the key of the session's view
};

class SessionKeys {
  public:
    // A key from the file (32 bytes or more, taken whole), or a random one when strFile is empty.
    // False with the reason.
    bool Init(const std::string& strFile, std::string& strError);
    std::string Issue(const std::string& strUser, long long nLifetimeSeconds, SessionToken& t);
    std::optional<SessionToken> Verify(const std::string& strCookie);
    std::string CsrfToken(const std::string& strId) const;
    bool CheckCsrf(const std::string& strId, const std::string& strGiven) const;
    // A signed-out session stays refused by this process until it would have expired.
    void Revoke(const SessionToken& t);

  private:
    std::string Mac(const std::string& strText) const;

    unsigned char m_key[32] = {};
    std::mutex m_mutex;
    std::map<std::string, long long> m_revoked;  // id -> expiry
};

// Failed sign-ins, per user name and per address: after kFreeUser failures of a name (or
// kFreeAddress from one address, which many users behind one proxy share) each further attempt
// waits twice as long as the one before (up to five minutes), whether its password is right or
// not. A success clears the user's count.
class LoginThrottle {
  public:
    static constexpr int kFreeUser = 5;
    static constexpr int kFreeAddress = 20;
    // Seconds until the next attempt is allowed, 0 when it may go on now.
    long long Wait(const std::string& strUser, const std::string& strAddress);
    void Failed(const std::string& strUser, const std::string& strAddress);
    void Succeeded(const std::string& strUser);

  private:
    struct Entry {
        int nFailures = 0;
        std::chrono::steady_clock::time_point tLast;
    };
    long long WaitOf(const Entry& e, int nFree) const;
    std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;  // "u:NAME" and "a:ADDRESS"
};

// A token bucket per client (user, or address before sign-in): nRate requests a second on
// average, bursts of twice that.
class RateLimiter {
  public:
    explicit RateLimiter(double nRate) : m_nRate(nRate) {}
    bool Allow(const std::string& strClient);

  private:
    struct Bucket {
        double nTokens = 0;
        std::chrono::steady_clock::time_point tLast;
    };
    double m_nRate;
    std::mutex m_mutex;
    std::map<std::string, Bucket> m_buckets;
};

}  // namespace histview_serve
