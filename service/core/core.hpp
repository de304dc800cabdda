// The service core: what every part of the HTTP/JSON service stands on.
//   config.hpp    settings read once from the environment, frozen; the production refusals
//   folders.hpp   the per-user folder key, import folders and dataset paths
//   database.hpp  one block per operation on a fresh SQLite connection
//   schema.hpp    tables, migration and interrupted-run recovery
//   startup.hpp   the core's share of loading the service
//   errors.hpp    the core's error kinds (the web core maps them to replies)
//   log.hpp       log lines, each written whole
//   https_client.hpp, curl_easy.hpp  the outbound HTTPS client and the libcurl set-up it shares with the loopback client
//   crypto.hpp, text.hpp, secrets.hpp  their helpers
#pragma once

#include "service/core/config.hpp"
#include "service/core/database.hpp"
#include "service/core/folders.hpp"
#include "service/core/log.hpp"
#include "service/core/errors.hpp"
#include "service/core/schema.hpp"
#include "service/core/startup.hpp"
