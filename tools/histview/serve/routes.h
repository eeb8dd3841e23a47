// What a request handler of `histview serve` gets: the signed-in caller and the browser session's
// view, locked for the handler's run. Handlers of the API live in api.cpp; features that answer
// from the same view (summaries, export of the filtered list, drill-down between requests and
// jobs) add their routes in AddFeatureRoutes (features.cpp), without touching sign-in, limits or
// the view's life cycle.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "serve/accounts.h"
#include "shared/session.h"

namespace histview_serve {

// The signed-in user of a request.
struct Caller {
    std::string strUser;
    Role eRole = Role::Viewer;
    std::string strSessionId;  // the browser session: the key of its view
    std::string strAddress;    // the client's address (from a trusted proxy's header, if any)
};

// A browser session's view: the library view, and the mode and filter it was last loaded with.
struct BrowserView;

// The view of a request, in the mode and under the filter its query names (mode=job|request and
// the filter parameters), loaded again when they differ from the last request's.
class ViewAccess {
  public:
    virtual ~ViewAccess() = default;
    // The session, switched to the request's mode and filter; nullptr with an error answer
    // already written into the response (bad filter 400, no database 503).
    virtual histview_cli::Session* Prepare(const httplib::Request& req, httplib::Response& res) = 0;
    // The view's mode after Prepare.
    virtual unsigned Mode() const = 0;
    // Incremented by every reload: a follow event names the load it counts from.
    virtual int Generation() const = 0;
};

using ApiHandler =
    std::function<void(const httplib::Request&, httplib::Response&, const Caller&, ViewAccess&)>;

struct ApiRoute {
    std::string strMethod;  // "GET" or "POST"; every POST needs the CSRF token
    std::string strPath;    // exact path, e.g. "/api/page"
    bool bDeletes = false;  // true: refused (and audited) unless the role may delete
    ApiHandler fn;
};

// The JSON body of an answer, and a refusal in the API's one form: {"error": "..."}.
void SendJson(httplib::Response& res, const nlohmann::json& j, int nStatus = 200);
void SendError(httplib::Response& res, int nStatus, const std::string& strMessage);

// The core API (api.cpp) and the routes of further features (features.cpp).
void AddApiRoutes(std::vector<ApiRoute>& arr);
void AddFeatureRoutes(std::vector<ApiRoute>& arr);

}  // namespace histview_serve
