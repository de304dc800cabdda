// The machine-readable route description "/openapi.json" (every mode), made from the route
// registry, and the self-contained interactive documentation "/api/docs" with its sign-in
// redirect page "/docs/oauth2-redirect" (outside production only).
#pragma once

#include "service/web/app.hpp"

namespace torvik::service::web {

json::Json openapi_document(const App& app);
void register_docs(App& app);

}  // namespace torvik::service::web
