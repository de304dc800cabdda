// The service's web core: every later subsystem answers HTTP through it.
//   http.hpp      request and reply values, JSON replies, streams
//   models.hpp    request models and parameter binding (422 field errors)
//   router.hpp    routes, matching (404, 405, 307, HEAD as GET), the mount
//   session.hpp   the signed session cookie
//   layers.hpp    security headers, local access, session, cross-origin rules
//   state.hpp     shared-state blocks and the subsystems' state records
//   http_error.hpp  the HTTP error reply;  error_reply.hpp  errors mapped to replies
//   app.hpp       the application object and its layers, background tasks
//   routes.hpp    the route table; docs.hpp  /openapi.json and /api/docs
//   server.hpp    serving an App over HTTP; service.hpp  loading the service
//   request_head.hpp  the request head parser and chunked body decoder the server reads with
#pragma once

#include "service/web/app.hpp"
#include "service/web/http_error.hpp"
#include "service/web/routes.hpp"
#include "service/web/server.hpp"
#include "service/web/service.hpp"
