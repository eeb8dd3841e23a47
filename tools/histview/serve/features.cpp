// Routes of viewer features that plug into the API: each answers from the browser session's view
// (ViewAccess::Prepare gives it in the request's mode and filter) and gets sign-in, the CSRF check,
// the limits and the audit of refused deletes from the server, as the core routes do.
#include "serve/routes.h"

namespace histview_serve {

void AddFeatureRoutes(std::vector<ApiRoute>& arr) {
    // Summaries ("/api/summary"), the export of the filtered list ("/api/export") and the
    // drill-down between requests and jobs add their ApiRoute entries here.
    (void)arr;
}

}  // namespace histview_serve
