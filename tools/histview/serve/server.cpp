// `histview serve`: sign-in, limits, the browser sessions' views and their follow streams, and the
// static page. The API's handlers are in api.cpp and features.cpp.
#include <arpa/inet.h>
#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <thread>

#include "commands/demo_data.h"
#include "serve/auth.h"
#include "serve/routes.h"
#include "serve/serve.h"
#include "serve/static_files.h"
#include "shared/audit_log.h"
#include "shared/cli_options.h"
#include "shared/text.h"

namespace histview_serve {

using histview_cli::Narrow;
using histview_cli::Session;
using histview_cli::Widen;
using nlohmann::json;

void SendJson(httplib::Response& res, const json& j, int nStatus) {
    // The replace handler puts U+FFFD for bytes that are not valid UTF-8; by default dump throws
    // on them, and the whole answer would be lost.
    res.status = nStatus;
    res.set_content(j.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void SendError(httplib::Response& res, int nStatus, const std::string& strMessage) {
    SendJson(res, {{"error", strMessage}}, nStatus);
}

// There is one per browser session, so the tabs of a browser share it: two tabs with different
// filters make Prepare load the view again at each turn. The mutex guards pSession, strSignature
// and nMode for the whole run of a handler or one poll of a stream. Reap reads the atomics without
// it, since it must not wait for a running query while it holds the table of views.
struct BrowserView {
    std::mutex m;
    std::unique_ptr<Session> pSession;  // made on first use, released when idle
    std::string strSignature;           // the mode and filter last loaded
    unsigned nMode = JOB_MODE;
    std::atomic<int> nGeneration{0};
    std::atomic<long long> nLastUsed{0};  // steady seconds
    std::atomic<int> nStreams{0};
};

namespace {

long long SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Settings {
    std::string strHost = "127.0.0.1";
    int nPort = 8080;
    bool bDemo = false;
    int nDemoJobs = 1000000, nDemoRequests = 200000;
    std::string strUsers, strKeyFile, strCert, strKey;
    // A follow stream holds one of these threads for as long as it is open, so Follow caps the
    // streams at 16 fewer.
    int nThreads = 256;
    int nStreamsPerUser = 4;
    int nViewsPerConnection = 8;
    double nRate = 50;
    std::size_t nMaxBody = 64 * 1024;
    int nReadTimeout = 5;
    long long nSessionSeconds = 8 * 3600;
    long long nViewIdleSeconds = 300;
    std::vector<std::string> arrProxies;
    std::string strUserHeader;
    bool bReadOnly = false, bAllowFallback = false;
};

const char kServeUsage[] =
    "usage: histview serve [--listen ADDRESS:PORT] [--demo [--jobs N] [--requests N]]\n"
    "         [--users FILE] [--session-key FILE] [--tls-cert FILE --tls-key FILE]\n"
    "         [--threads N] [--views-per-connection N] [--streams-per-user N] [--rate N]\n"
    "         [--max-body BYTES]\n"
    "         [--read-timeout SECONDS] [--session-hours H] [--view-idle SECONDS]\n"
    "         [--trusted-proxy ADDRESS]... [--user-header NAME] [--read-only] [--allow-fallback]\n"
    "Serves the history viewer to browsers (default 127.0.0.1:8080; port 0 picks a free one) and\n"
    "prints the address to open. --demo serves the demo history; without --users it signs in a\n"
    "one-time admin 'demo' whose password it prints.\n";

// Needs argc of 2 or more and an empty strError on entry, because the end of the option chain
// tells its cases apart by strError. A later option overrides an earlier one of the same name,
// except --trusted-proxy, whose values add up.
bool ParseSettings(int argc, char** argv, Settings& s, std::string& strError) {
    std::vector<std::string> arr(argv + 2, argv + argc);
    for (std::size_t i = 0; i < arr.size(); ++i) {
        const std::string& o = arr[i];
        auto Value = [&](std::string& v) {
            if (i + 1 >= arr.size()) {
                strError = o + " needs a value";
                return false;
            }
            // Steps over the value, so the loop does not take it for an option. The reference o
            // still names the option itself, for the messages.
            v = arr[++i];
            return true;
        };
        auto Number = [&](long long nMin, long long nMax, long long& n) {
            std::string v;
            if (!Value(v))
                return false;
            auto p = histview_cli::ParseInteger(Widen(v));
            if (!p || *p < nMin || *p > nMax) {
                strError = o + " takes a number from " + std::to_string(nMin) + " to " +
                           std::to_string(nMax);
                return false;
            }
            n = *p;
            return true;
        };
        // A missing or out-of-range value makes its condition false, and the chain runs on to its
        // last branches. There a strError already set means that the option was known but its
        // value bad; an empty one means that no option matched.
        long long n = 0;
        std::string v;
        if (o == "--demo")
            s.bDemo = true;
        else if (o == "--read-only")
            s.bReadOnly = true;
        else if (o == "--allow-fallback")
            s.bAllowFallback = true;
        else if (o == "--listen") {
            if (!Value(v))
                return false;
            // The last colon splits off the port, so an IPv6 address can hold colons of its own:
            // [::1]:8080 gives port 8080 and, once the brackets are taken off, the host ::1. An
            // address must stand before the colon, so :8080 is refused.
            const std::size_t nColon = v.rfind(':');
            auto p = nColon == std::string::npos
                         ? std::nullopt
                         : histview_cli::ParseInteger(Widen(v.substr(nColon + 1)));
            if (!p || *p < 0 || *p > 65535 || nColon == 0) {
                strError = "--listen takes ADDRESS:PORT";
                return false;
            }
            s.strHost = v.substr(0, nColon);
            if (s.strHost.size() > 2 && s.strHost.front() == '[' && s.strHost.back() == ']')
                s.strHost = s.strHost.substr(1, s.strHost.size() - 2);
            s.nPort = static_cast<int>(*p);
        } else if (o == "--jobs" && Number(1, 100000000, n))
            s.nDemoJobs = static_cast<int>(n);
        else if (o == "--requests" && Number(1, 100000000, n))
            s.nDemoRequests = static_cast<int>(n);
        else if (o == "--users" && Value(v))
            s.strUsers = v;
        else if (o == "--session-key" && Value(v))
            s.strKeyFile = v;
        else if (o == "--tls-cert" && Value(v))
            s.strCert = v;
        else if (o == "--tls-key" && Value(v))
            s.strKey = v;
        else if (o == "--threads" && Number(8, 20000, n))
            s.nThreads = static_cast<int>(n);
        else if (o == "--views-per-connection" && Number(0, 100000, n))
            s.nViewsPerConnection = static_cast<int>(n);
        else if (o == "--streams-per-user" && Number(0, 10000, n))
            s.nStreamsPerUser = static_cast<int>(n);
        else if (o == "--rate" && Number(1, 1000000, n))
            s.nRate = static_cast<double>(n);
        else if (o == "--max-body" && Number(1024, 16 * 1024 * 1024, n))
            s.nMaxBody = static_cast<std::size_t>(n);
        else if (o == "--read-timeout" && Number(1, 300, n))
            s.nReadTimeout = static_cast<int>(n);
        else if (o == "--session-hours" && Number(1, 24 * 30, n))
            s.nSessionSeconds = n * 3600;
        else if (o == "--view-idle" && Number(1, 86400, n))
            s.nViewIdleSeconds = n;
        else if (o == "--trusted-proxy" && Value(v))
            s.arrProxies.push_back(v);
        else if (o == "--user-header" && Value(v))
            s.strUserHeader = v;
        else if (strError.empty()) {
            strError = "unknown option " + o;
            return false;
        } else
            return false;
        if (!strError.empty())
            return false;
    }
    if (s.strCert.empty() != s.strKey.empty()) {
        strError = "--tls-cert and --tls-key go together";
        return false;
    }
    // The header names a user without any password, so it needs a list of the peers that may send
    // it.
    if (!s.strUserHeader.empty() && s.arrProxies.empty()) {
        strError = "--user-header is accepted only with --trusted-proxy";
        return false;
    }
    return true;
}

bool IsLoopback(const std::string& strHost) {
    in_addr a4{};
    if (inet_pton(AF_INET, strHost.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (inet_pton(AF_INET6, strHost.c_str(), &a6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&a6);
    return strHost == "localhost";
}

// The query's filter as the command line's filter options: the same names, values and checks.
struct FilterParam {
    const char* pszParam;
    const char* pszFlag;
    bool bValue;  // false: a switch, on with "1"
};
// Prepare walks this table and not the query, so the order of different parameters in the URL does
// not change the signature. The order also fixes how the arguments reach the parser. A parameter
// missing from the table has no effect on the filter.
constexpr FilterParam kFilterParams[] = {
    {"app", "--app", true},
    {"hide_app", "--hide-app", true},
    {"label", "--label", true},
    {"hide_label", "--hide-label", true},
    {"app_contains", "--app-contains", true},
    {"label_contains", "--label-contains", true},
    {"job_below", "--job-below", true},
    {"job_above", "--job-above", true},
    {"trn_below", "--trn-below", true},
    {"trn_above", "--trn-above", true},
    {"errors", "--errors", false},
    {"no_errors", "--no-errors", false},
    {"start_before", "--start-before", true},
    {"start_after", "--start-after", true},
    {"end_before", "--end-before", true},
    {"end_after", "--end-after", true},
    {"submit_before", "--submit-before", true},
    {"submit_after", "--submit-after", true},
};

class RequestView : public ViewAccess {
  public:
    explicit RequestView(BrowserView& bv) : m_bv(bv) {}
    Session* Prepare(const httplib::Request& req, httplib::Response& res) override;
    unsigned Mode() const override { return m_bv.nMode; }
    int Generation() const override { return m_bv.nGeneration; }

  private:
    BrowserView& m_bv;
};

class Server {
  public:
    explicit Server(Settings s) : m_s(std::move(s)), m_accounts(m_s.strUsers), m_rate(m_s.nRate) {}

    int Run();
    AccountStore& Accounts() { return m_accounts; }

  private:
    void Routes();
    void Guarded(const ApiRoute& r, const httplib::Request& req, httplib::Response& res);
    std::optional<Caller> Authenticate(const httplib::Request& req, SessionToken* pToken);
    std::string ClientAddress(const httplib::Request& req) const;
    std::shared_ptr<BrowserView> ViewOf(const std::string& strId);
    void Login(const httplib::Request& req, httplib::Response& res);
    void Follow(const httplib::Request& req, httplib::Response& res);
    void Reap();
    void AuditRefusal(const Caller& c, const httplib::Request& req, const std::string& strWhy);

    Settings m_s;
    AccountStore m_accounts;
    SessionKeys m_keys;
    LoginThrottle m_throttle;
    RateLimiter m_rate;
    std::unique_ptr<httplib::Server> m_pHttp;
    std::vector<ApiRoute> m_arrRoutes;

    std::mutex m_mViews;
    std::map<std::string, std::shared_ptr<BrowserView>> m_views;
    std::mutex m_mStreams;
    std::map<std::string, int> m_streamsOfUser;
    std::atomic<int> m_nStreams{0};

    std::mutex m_mStop;
    std::condition_variable m_cvStop;
    bool m_bStop = false;
};

// Runs with the view's mutex held by Guarded. It turns the query into a command line, joins that
// into a signature, and loads the view again when the signature changed, when reload is 1 or when
// there is no session yet. For example mode=job and app=x give histview, count, --mode, job,
// --app, x, each followed by a line break.
Session* RequestView::Prepare(const httplib::Request& req, httplib::Response& res) {
    const std::string strMode = req.has_param("mode") ? req.get_param_value("mode") : "job";
    if (strMode != "job" && strMode != "request") {
        SendError(res, 400, "mode is job or request");
        return nullptr;
    }
    std::vector<std::string> arrArgs = {"histview", "count", "--mode", strMode};
    for (const FilterParam& f : kFilterParams) {
        const std::size_t n = req.get_param_value_count(f.pszParam);
        for (std::size_t i = 0; i < n && i < 100; ++i) {
            const std::string v = req.get_param_value(f.pszParam, i);
            if (histview_cli::FirstInvalidUtf8(v)) {
                SendError(res, 400, std::string(f.pszParam) + " is not valid UTF-8");
                return nullptr;
            }
            // A switch counts with the value 1 and no other, and an empty value adds no argument.
            // So a form can send its blank fields and still match the signature of a query without
            // them.
            if (!f.bValue) {
                if (v == "1")
                    arrArgs.push_back(f.pszFlag);
            } else if (!v.empty()) {
                arrArgs.push_back(f.pszFlag);
                arrArgs.push_back(v);
            }
        }
    }
    std::string strSignature;
    for (const auto& a : arrArgs)
        strSignature += a + '\n';
    const bool bReload = req.get_param_value("reload") == "1";
    m_bv.nLastUsed = SteadySeconds();
    // First use, or the last load failed. The emptied signature matches no request, so the new
    // session is loaded below before a handler gets it.
    if (!m_bv.pSession) {
        m_bv.pSession = std::make_unique<Session>();
        m_bv.strSignature.clear();
    }
    Session& s = *m_bv.pSession;
    if (strSignature != m_bv.strSignature || bReload) {
        histview_cli::Options opts;
        // These pointers lead into the strings of arrArgs, which must stay as they are until the
        // parser has returned.
        std::vector<char*> argv;
        for (auto& a : arrArgs)
            argv.push_back(a.data());
        std::wstring strError;
        if (!histview_cli::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), opts,
                                            strError)) {
            SendError(res, 400, Narrow(strError));
            return nullptr;
        }
        // Emptied before the mode and the filter change. If a step below fails, the view is half
        // switched; the empty signature makes the next request load it again and keeps Follow from
        // polling it meanwhile.
        m_bv.strSignature.clear();
        m_bv.nMode = opts.nMode;
        s.SetMode(opts.nMode, {});
        histview_cli::ApplyFilter(opts.filter, *s.View().GetJobFilter(), *s.View().GetReqFilter());
        if (!s.View().CheckFilterValues()) {
            SendError(res, 400, "bad filter value");
            return nullptr;
        }
        // The rows are thrown away: the fetch is there to load the view under its new filter, and
        // Page and Search read the totals straight after it. A filter that matches nothing gives
        // Empty, which counts as loaded.
        std::vector<histview_cli::Row> arr;
        const auto e = s.FetchPage(0, 50, arr);
        if (e != histview_cli::FetchResult::Ok && e != histview_cli::FetchResult::Empty) {
            // Read before the session is destroyed below, as s refers to that session. The client
            // gets what stands before the first colon, not the message after it.
            const std::wstring str = s.LastError();
            SendError(
                res, 503,
                "the history could not be read" +
                    (str.empty() ? std::string()
                                 : " (SQLSTATE " + Narrow(str.substr(0, str.find(L':'))) + ")"));
            // A view that failed is made again by the next request.
            m_bv.pSession.reset();
            return nullptr;
        }
        // Recorded once the load has succeeded, so an equal query can use the view as it stands.
        // The new generation tells the browser that earlier counts belong to another load.
        m_bv.strSignature = strSignature;
        ++m_bv.nGeneration;
    }
    return &s;
}

// The header counts when a listed proxy sends it; any other client could write what it likes
// there. It is cut to 64 characters because the address becomes a key of the limiter tables and
// part of log lines.
std::string Server::ClientAddress(const httplib::Request& req) const {
    if (std::find(m_s.arrProxies.begin(), m_s.arrProxies.end(), req.remote_addr) !=
            m_s.arrProxies.end() &&
        req.has_header("X-Real-IP"))
        return req.get_header_value("X-Real-IP").substr(0, 64);
    return req.remote_addr;
}

// Takes the user from a listed proxy's header, or else from the signed cookie, and looks the
// account up in both cases, so a removed user is refused even with a cookie that verifies. For a
// proxied user nExpires stays 0, which Follow reads as no expiry and logout as nothing to revoke.
// pToken may be null.
std::optional<Caller> Server::Authenticate(const httplib::Request& req, SessionToken* pToken) {
    std::string strUser;
    SessionToken token;
    const bool bFromProxy = std::find(m_s.arrProxies.begin(), m_s.arrProxies.end(),
                                      req.remote_addr) != m_s.arrProxies.end();
    if (!m_s.strUserHeader.empty() && bFromProxy && req.has_header(m_s.strUserHeader.c_str())) {
        // The proxy signed the user in; its session is keyed by user, since it sends no cookie of
        // ours.
        strUser = req.get_header_value(m_s.strUserHeader.c_str());
        token.strUser = strUser;
        token.strId = "proxy:" + strUser;
    } else {
        const std::string strCookies = req.get_header_value("Cookie");
        const std::string kName = "hv_session=";
        // The name must start the header or follow a space or a semicolon; without that test a
        // cookie called xhv_session would be taken for this one.
        std::size_t n = strCookies.find(kName);
        while (n != std::string::npos && n > 0 && strCookies[n - 1] != ' ' &&
               strCookies[n - 1] != ';')
            n = strCookies.find(kName, n + 1);
        if (n == std::string::npos)
            return std::nullopt;
        const std::size_t nStart = n + kName.size();
        const std::size_t nEnd = strCookies.find(';', nStart);
        auto t = m_keys.Verify(strCookies.substr(
            nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart));
        if (!t)
            return std::nullopt;
        token = *t;
        strUser = t->strUser;
    }
    auto a = m_accounts.Find(strUser);
    if (!a)
        return std::nullopt;
    if (pToken)
        *pToken = token;
    return Caller{a->strName, a->eRole, token.strId, ClientAddress(req)};
}

// The shared pointer keeps the view alive for a handler or stream after Reap has taken it out of
// the table. nLastUsed is set under the lock that Reap holds while it judges, so a view just
// handed out is not dropped as idle.
std::shared_ptr<BrowserView> Server::ViewOf(const std::string& strId) {
    std::lock_guard<std::mutex> lock(m_mViews);
    auto& p = m_views[strId];
    if (!p)
        p = std::make_shared<BrowserView>();
    p->nLastUsed = SteadySeconds();
    return p;
}

// The sender may not be signed in, so the body is read with care: parsing does not throw, entries
// that are not valid text are left out, and each key is cut to 64 bytes. A log that cannot be
// written is reported on stderr, and the refusal stands.
void Server::AuditRefusal(const Caller& c, const httplib::Request& req, const std::string& strWhy) {
    histview_cli::AuditLog audit;
    histview_cli::AuditEntry e;
    e.strMode = Widen(req.has_param("mode") ? req.get_param_value("mode").substr(0, 16) : "job");
    // What the refused request asked for, as far as it can be read; nothing of it ran.
    std::vector<std::wstring> arrKeys;
    json body = json::parse(req.body, nullptr, false);
    if (body.is_object() && body.contains("keys") && body["keys"].is_array())
        for (const auto& k : body["keys"])
            if (k.is_string() && !histview_cli::FirstInvalidUtf8(k.get<std::string>()))
                arrKeys.push_back(Widen(k.get<std::string>().substr(0, 64)));
    e.strCondition = L"keys " + histview_cli::DescribeKeys(arrKeys);
    e.strWebUser = Widen(c.strUser);
    e.strAddress = Widen(c.strAddress);
    e.strResult = L"refused: " + Widen(strWhy);
    std::wstring strError;
    if (!audit.Append(e, strError))
        std::fprintf(stderr, "histview serve: %s\n", Narrow(strError).c_str());
}

// The gate in front of the API's handlers: sign-in, rate, CSRF token, role, then the view. The
// order matters. The token can be checked against a known session alone, and the view comes last
// so that a refused request neither creates one nor waits for a running query.
void Server::Guarded(const ApiRoute& r, const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    auto c = Authenticate(req, nullptr);
    // Signed-in users are limited each on their own (many may share a proxy's address); others
    // by their address.
    if (!c && !m_rate.Allow("a:" + ClientAddress(req)))
        return SendError(res, 429, "too many requests");
    if (!c) {
        if (r.bDeletes)
            AuditRefusal({"", Role::Viewer, "", ClientAddress(req)}, req, "not signed in");
        return SendError(res, 401, "sign in first");
    }
    if (!m_rate.Allow("u:" + c->strUser))
        return SendError(res, 429, "too many requests");
    if (r.strMethod == "POST" &&
        !m_keys.CheckCsrf(c->strSessionId, req.get_header_value("X-CSRF-Token"))) {
        if (r.bDeletes)
            AuditRefusal(*c, req, "missing or wrong CSRF token");
        return SendError(res, 403, "missing or wrong CSRF token");
    }
    // Read-only is named ahead of the role, since it holds for admins as well.
    if (r.bDeletes && (!MayDelete(c->eRole) || m_s.bReadOnly)) {
        AuditRefusal(*c, req,
                     m_s.bReadOnly ? "read-only" : std::string("role ") + RoleName(c->eRole));
        return SendError(res, 403,
                         m_s.bReadOnly ? "this server is read-only" : "your role may not delete");
    }
    auto pView = ViewOf(c->strSessionId);
    // Held for the whole handler, so the requests of one browser session run one after another and
    // none sees the view while another changes its filter or its selection. Other sessions have
    // views of their own and do not wait here.
    std::lock_guard<std::mutex> lock(pView->m);
    RequestView access(*pView);
    r.fn(req, res, *c, access);
}

void Server::Login(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    const std::string strAddress = ClientAddress(req);
    if (!m_rate.Allow("a:" + strAddress))
        return SendError(res, 429, "too many requests");
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("user") || !body["user"].is_string() ||
        !body.contains("password") || !body["password"].is_string())
        return SendError(res, 400, "the body is {\"user\": \"...\", \"password\": \"...\"}");
    const std::string strUser = body["user"].get<std::string>();
    std::string strPassword = body["password"].get<std::string>();
    // Names that cannot exist share the entry "?", which is no valid name itself. So invented ones
    // do not each take a place in the table, and no unchecked name reaches the log line below.
    const std::string strThrottleUser = IsValidUserName(strUser) ? strUser : "?";
    // Asked before the password is checked, so a blocked attempt costs no argon2id run.
    if (long long nWait = m_throttle.Wait(strThrottleUser, strAddress)) {
        res.set_header("Retry-After", std::to_string(nWait));
        return SendError(res, 429, "too many failed sign-ins; try again later");
    }
    // An invalid name or a password over 1024 bytes is not hashed at all. It counts as a failure
    // like a wrong password and gets the same answer.
    std::optional<Account> a;
    if (IsValidUserName(strUser) && strPassword.size() <= 1024)
        a = m_accounts.Authenticate(strUser, strPassword);
    sodium_memzero(strPassword.data(), strPassword.size());
    if (!a) {
        m_throttle.Failed(strThrottleUser, strAddress);
        std::fprintf(stderr, "histview serve: failed sign-in for %s from %s\n",
                     strThrottleUser.c_str(), strAddress.c_str());
        return SendError(res, 401, "wrong user or password");
    }
    // Clears the count of the user; the failures of the address remain, as other names may have
    // been tried from there.
    m_throttle.Succeeded(strUser);
    SessionToken t;
    const std::string strCookie = m_keys.Issue(a->strName, m_s.nSessionSeconds, t);
    // Max-Age equals the lifetime signed into the cookie. HttpOnly hides it from scripts, and
    // SameSite=Strict keeps it out of requests that other sites start. Secure is added when this
    // process serves TLS itself, as browsers may refuse such a cookie over plain HTTP. The CSRF
    // token goes into the JSON instead, for the page to send back in X-CSRF-Token.
    res.set_header("Set-Cookie", "hv_session=" + strCookie +
                                     "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                     std::to_string(m_s.nSessionSeconds) +
                                     (m_s.strCert.empty() ? "" : "; Secure"));
    SendJson(res, {{"user", a->strName},
                   {"role", RoleName(a->eRole)},
                   {"may_delete", MayDelete(a->eRole) && !m_s.bReadOnly},
                   {"csrf", m_keys.CsrfToken(t.strId)}});
}

// Sends server-sent events: about once a second it asks the session's view for newer records and
// reports how many there are. The stream does not load a view itself. It stays quiet until a page
// request has loaded one, and after a change of filter it follows the new load, named by its
// generation.
void Server::Follow(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    SessionToken token;
    auto c = Authenticate(req, &token);
    if (!c)
        return SendError(res, 401, "sign in first");
    {
        // Test and count happen under one lock, so two streams opened at once cannot both take the
        // last place. With the default 256 threads the limit over all users is 240; with 16 or
        // fewer no stream opens.
        std::lock_guard<std::mutex> lock(m_mStreams);
        int& n = m_streamsOfUser[c->strUser];
        // Every stream holds a server thread: keep some for pages however many streams open.
        if (n >= m_s.nStreamsPerUser || m_nStreams >= m_s.nThreads - 16)
            return SendError(res, 429, "too many open follow streams");
        ++n;
        ++m_nStreams;
    }
    auto pView = ViewOf(c->strSessionId);
    // While this is above 0 Reap leaves the view in the table, so the stream and the page requests
    // go on sharing one view. The last callback below takes it back together with the two other
    // counts.
    ++pView->nStreams;
    const std::string strUser = c->strUser;
    const long long nExpires = token.nExpires;
    // Held by pointer because the lambda's captures are read-only and std::function may copy it;
    // the copies then share one count.
    auto nTick = std::make_shared<int>(0);
    res.set_header("X-Accel-Buffering", "no");
    // The library calls the first callback again and again on the stream's thread until it returns
    // false, and the second when the answer is done with.
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, pView, nExpires, nTick](std::size_t, httplib::DataSink& sink) {
            {
                // The pause between two polls. A shutdown cuts it short, so open streams do not
                // hold up the end of the server. The lock is given back before the view's is
                // taken, so the two are not held together.
                std::unique_lock<std::mutex> lock(m_mStop);
                if (m_cvStop.wait_for(lock, std::chrono::seconds(1), [this] { return m_bStop; }))
                    return false;
            }
            // Compared in Unix time, as the cookie's expiry is. The event lets the page tell an
            // ended session from a lost connection.
            if (nExpires && std::time(nullptr) >= nExpires) {
                const std::string str = "event: expired\ndata: {}\n\n";
                sink.write(str.data(), str.size());
                return false;
            }
            std::string strEvent;
            {
                // Released before the write below, so a client that reads slowly does not block
                // the page requests of its session.
                std::lock_guard<std::mutex> lock(pView->m);
                pView->nLastUsed = SteadySeconds();
                int nNewer = 0;
                if (pView->pSession && !pView->strSignature.empty() &&
                    pView->pSession->View().FollowNewRecords(nNewer) && nNewer > 0) {
                    int nTotal = 0;
                    CString a, b;
                    pView->pSession->View().GetLastTotals(nTotal, a, b);
                    strEvent = "event: newer\ndata: " +
                               json{{"newer", nNewer},
                                    {"total", nTotal},
                                    {"generation", pView->nGeneration.load()}}
                                   .dump() +
                               "\n\n";
                }
            }
            // A comment now and then finds a closed connection when nothing else is sent.
            if (strEvent.empty() && ++*nTick % 15 == 0)
                strEvent = ": keep\n\n";
            // Ticks count the polls without an event, so the comment goes out after 15 of them,
            // about 15 seconds. Returning true without a write keeps the stream open; a failed
            // write ends it.
            return strEvent.empty() || sink.write(strEvent.data(), strEvent.size());
        },
        [this, pView, strUser](bool) {
            // Runs however the stream ended, so a closed tab gives its place back as well.
            --pView->nStreams;
            std::lock_guard<std::mutex> lock(m_mStreams);
            --m_streamsOfUser[strUser];
            --m_nStreams;
        });
}

// Views idle longer than the set time give their connections back; the next request of the
// browser session makes a new view and loads its mode and filter again.
void Server::Reap() {
    // wait_for gives up the lock while it sleeps. A timeout returns false and starts a round, a
    // stop returns true and ends the loop. The lock is open during the round so that the shutdown
    // can set its flag meanwhile, and is taken again for the next wait.
    std::unique_lock<std::mutex> lockStop(m_mStop);
    while (!m_cvStop.wait_for(lockStop, std::chrono::seconds(1), [this] { return m_bStop; })) {
        lockStop.unlock();
        std::vector<std::shared_ptr<BrowserView>> arrIdle;
        {
            std::lock_guard<std::mutex> lock(m_mViews);
            const long long nNow = SteadySeconds();
            for (auto it = m_views.begin(); it != m_views.end();) {
                BrowserView& bv = *it->second;
                // Needs no view's mutex, so a long query does not hold up the table and with it
                // all other sessions. With the default of 300, a view last used at second 1000 is
                // taken out at 1300 if no stream is open on it.
                if (bv.nStreams == 0 && nNow - bv.nLastUsed >= m_s.nViewIdleSeconds) {
                    arrIdle.push_back(it->second);
                    it = m_views.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Destroyed outside the table's lock: closing a view's connections may take a while.
        for (auto& p : arrIdle) {
            // Waits for a handler that got the view before it left the table and is still running;
            // it works with a plain pointer to the session, which must not be destroyed under it.
            std::lock_guard<std::mutex> lock(p->m);
            p->pSession.reset();
        }
        arrIdle.clear();
        lockStop.lock();
    }
}

// Starts from no source at all and then allows scripts, styles, images and connections from this
// server. Inline scripts and styles are therefore blocked by the browser, so the page has to keep
// them in files of their own.
void SecurityHeaders(httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                   "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cross-Origin-Opener-Policy", "same-origin");
}

void Server::Routes() {
    httplib::Server& h = *m_pHttp;
    // The list must be complete before the loop below and stay unchanged after it: the handlers
    // keep references to its elements, which a growing vector would move.
    AddApiRoutes(m_arrRoutes);
    AddFeatureRoutes(m_arrRoutes);
    // Runs ahead of the routes, for the static files too. The content type is compared as a
    // prefix, so "application/json; charset=utf-8" passes.
    h.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        SecurityHeaders(res);
        // Every state-changing request is JSON: a form of another site cannot send that
        // without the browser asking this server first, which it never allows.
        if (req.method == "POST" &&
            req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
            SendError(res, 415, "requests with a body send application/json");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && req.method != "POST" && req.method != "HEAD") {
            SendError(res, 405, "method not allowed");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    for (const StaticFile& f : StaticFiles()) {
        // The handler keeps a reference into the table of files, so that table has to live as long
        // as the server. With no-cache the browser may store the file but has to ask again before
        // it uses it.
        const std::string strPath = f.pszPath;
        h.Get(strPath, [&f](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_content(f.pszBody, f.nSize, f.pszType);
        });
    }
    h.Post("/api/login",
           [this](const httplib::Request& req, httplib::Response& res) { Login(req, res); });
    // A caller without a live session gets the same answer and has its cookie removed; with one,
    // the CSRF token is required first. Removing the cookie would not be enough, since a copy of
    // it would verify until its expiry, so the session is revoked as well.
    h.Post("/api/logout", [this](const httplib::Request& req, httplib::Response& res) {
        SessionToken t;
        auto c = Authenticate(req, &t);
        if (c && !m_keys.CheckCsrf(c->strSessionId, req.get_header_value("X-CSRF-Token")))
            return SendError(res, 403, "missing or wrong CSRF token");
        if (c && t.nExpires)
            m_keys.Revoke(t);
        res.set_header("Set-Cookie", "hv_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
        SendJson(res, {{"signed_out", true}});
    });
    // Gives a reloaded page its user and CSRF token again. The page cannot work them out itself,
    // as the cookie is hidden from scripts.
    h.Get("/api/me", [this](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        auto c = Authenticate(req, nullptr);
        if (!c)
            return SendError(res, 401, "sign in first");
        SendJson(res, {{"user", c->strUser},
                       {"role", RoleName(c->eRole)},
                       {"may_delete", MayDelete(c->eRole) && !m_s.bReadOnly},
                       {"csrf", m_keys.CsrfToken(c->strSessionId)}});
    });
    h.Get("/api/follow",
          [this](const httplib::Request& req, httplib::Response& res) { Follow(req, res); });
    for (const ApiRoute& r : m_arrRoutes) {
        auto fn = [this, &r](const httplib::Request& req, httplib::Response& res) {
            Guarded(r, req, res);
        };
        if (r.strMethod == "POST")
            h.Post(r.strPath, fn);
        else
            h.Get(r.strPath, fn);
    }
    // No answer carries an exception's text or a trace: only that it failed.
    h.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                               std::exception_ptr) { SendError(res, 500, "internal error"); });
    // Runs for error answers, also those that SendError wrote, so a body already there is kept. A
    // request refused before the routing handler ran has no security headers yet, hence the first
    // test.
    h.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.has_header("Content-Security-Policy"))
            SecurityHeaders(res);
        if (res.body.empty())
            SendError(res, res.status, res.status == 404 ? "not found" : "refused");
    });
}

// Returns 1 when the server cannot start and 0 after an orderly end. The steps depend on each
// other: the key comes before any cookie, limits and routes before the port is bound, the port
// before its address is printed, and the signal mask before the first thread.
int Server::Run() {
    std::string strError;
    if (!m_keys.Init(m_s.strKeyFile, strError)) {
        std::fprintf(stderr, "histview serve: %s\n", strError.c_str());
        return 1;
    }
    if (!m_s.strCert.empty())
        m_pHttp = std::make_unique<httplib::SSLServer>(m_s.strCert.c_str(), m_s.strKey.c_str());
    else
        m_pHttp = std::make_unique<httplib::Server>();
    if (!m_pHttp->is_valid()) {
        std::fprintf(stderr, "histview serve: the TLS certificate or key cannot be used\n");
        return 1;
    }
    if (!IsLoopback(m_s.strHost) && m_s.strCert.empty())
        std::fprintf(stderr,
                     "histview serve: warning: listening on %s without TLS; put a reverse proxy "
                     "with TLS in front (docs/SERVE.md) or give --tls-cert and --tls-key\n",
                     m_s.strHost.c_str());
    const int nThreads = m_s.nThreads;
    m_pHttp->new_task_queue = [nThreads] {
        return new httplib::ThreadPool(static_cast<std::size_t>(nThreads));
    };
    m_pHttp->set_payload_max_length(m_s.nMaxBody);
    m_pHttp->set_read_timeout(m_s.nReadTimeout, 0);
    m_pHttp->set_write_timeout(10, 0);
    m_pHttp->set_keep_alive_timeout(5);
    // An answer's header and body go out as separate writes: without this the second waits for
    // the client's delayed acknowledgement (40 ms a page).
    m_pHttp->set_tcp_nodelay(true);
    Routes();
    int nPort = m_s.nPort;
    // For port 0 the system picks one and nPort becomes its number, which is the one printed. Both
    // ways of binding report failure as a value of 0 or less.
    if (nPort == 0)
        nPort = m_pHttp->bind_to_any_port(m_s.strHost);
    else if (!m_pHttp->bind_to_port(m_s.strHost, nPort))
        nPort = -1;
    if (nPort <= 0) {
        std::fprintf(stderr, "histview serve: cannot listen on %s:%d\n", m_s.strHost.c_str(),
                     m_s.nPort);
        return 1;
    }
    // An IPv6 address needs its brackets back in a URL: ::1 is printed as [::1].
    const std::string strHost =
        m_s.strHost.find(':') != std::string::npos ? "[" + m_s.strHost + "]" : m_s.strHost;
    std::printf("histview serve: open %s://%s:%d/\n", m_s.strCert.empty() ? "http" : "https",
                strHost.c_str(), nPort);
    // Standard output is buffered when it goes to a pipe. Without the flush a program that started
    // this one could wait for the address in vain, as the call below blocks.
    std::fflush(stdout);

    // SIGINT and SIGTERM end the server in order: a thread of its own waits for them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // New threads inherit this mask, so it is set before any is started here. A thread without it
    // could receive the signal and the default action would end the process at once, without the
    // steps below.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread reaper([this] { Reap(); });
    std::thread waiter([this, signals] {
        int nSignal = 0;
        sigwait(&signals, &nSignal);
        {
            // Set under the mutex, so that a stream or Reap which has just tested the flag and is
            // about to sleep cannot miss the wake-up.
            std::lock_guard<std::mutex> lock(m_mStop);
            m_bStop = true;
        }
        // Wakes the streams and Reap first; the streams' threads have to come free before the
        // server can finish.
        m_cvStop.notify_all();
        m_pHttp->stop();
    });
    m_pHttp->listen_after_bind();
    {
        // Listening may also end without a signal. The flag is then still false, Reap would go on
        // with its rounds, and the join below would hang.
        std::lock_guard<std::mutex> lock(m_mStop);
        m_bStop = true;
    }
    m_cvStop.notify_all();
    reaper.join();
    // Wakes the waiter if it is still in sigwait. The signal is blocked in that thread, so it is
    // either taken by sigwait or left pending, and does not end the process.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    std::lock_guard<std::mutex> lock(m_mViews);
    m_views.clear();
    return 0;
}

}  // namespace

// Returns 2 for a bad command line and 1 when the demo or the server cannot start. Help is looked
// for ahead of the parsing, so it is printed even next to an option that is wrong.
int RunServe(int argc, char** argv) {
    Settings s;
    std::string strError;
    for (int i = 2; i < argc; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            std::fputs(kServeUsage, stdout);
            return 0;
        }
    if (!ParseSettings(argc, argv, s, strError)) {
        std::fprintf(stderr, "histview serve: %s\n%s", strError.c_str(), kServeUsage);
        return 2;
    }
    // These hold for the whole process and are set before a request can create the first session.
    histview_cli::SetSessionsReadOnly(s.bReadOnly);
    histview_cli::SetSessionsAllowFallback(s.bAllowFallback);
    // Views of this process that log in alike share their server connections, a few views on
    // each: one connection runs one statement at a time (0: every view its own connection).
    if (s.nViewsPerConnection > 0) {
        CJobAbstraction::SetConnectionSharing(1);
        CJobAbstraction::SetSharedConnectionViews(s.nViewsPerConnection);
    }
    std::string strDemoPassword;
    if (s.bDemo) {
        histview_cli::DemoSettings demo;
        demo.nJobs = s.nDemoJobs;
        demo.nRequests = s.nDemoRequests;
        histview_cli::DemoPaths paths;
        double nSeconds = 0;
        if (!histview_cli::PrepareDemo(demo, paths, nSeconds, strError)) {
            std::fprintf(stderr, "histview serve: %s\n", strError.c_str());
            return 1;
        }
        // With --users the demo history is served to the accounts of that file and no demo user is
        // made. Otherwise nine random bytes give a password of 18 hex digits, and the array has a
        // 19th place for the NUL.
        if (s.strUsers.empty()) {
            unsigned char bytes[9];
            randombytes_buf(bytes, sizeof(bytes));
            char sz[sizeof(bytes) * 2 + 1];
            sodium_bin2hex(sz, sizeof(sz), bytes, sizeof(bytes));
            strDemoPassword = sz;
        }
    }
    if (s.strUsers.empty() && !s.bDemo)
        s.strUsers = DefaultAccountsFile();
    Server server(s);
    if (!strDemoPassword.empty()) {
        // The store gets the hash alone. The password is printed here and kept in no file, so the
        // next start makes a new one.
        server.Accounts().AddInMemory({"demo", Role::Admin, HashPassword(strDemoPassword)});
        std::printf("histview serve: the demo history; sign in as demo with the password %s\n",
                    strDemoPassword.c_str());
    }
    return server.Run();
}

int RunUser(int argc, char** argv) {
    return RunUserCommand(argc, argv);
}

}  // namespace histview_serve
