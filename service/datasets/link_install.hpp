// Wires the terminal link and the history import into a loaded service, and the view of them that
// the link listener serves on the terminal's fixed loopback port.
#pragma once

#include "service/web/app.hpp"

#include <memory>

namespace torvik::service::datasets {

// The desktop's link port when TORVIK_LINK_PORT does not name one.
inline constexpr int kDefaultLinkPort = 8765;

// Sets the request models and handlers of mt5_new_pairing, mt5_pair, mt5_heartbeat, mt5_status,
// mt5_revoke, mt5_import_start, mt5_import_config and mt5_import_chunk, the identity hook of
// link-token routes (the owner of the bearer token's active link), and the link's state record;
// deletes the chunk rows of expired and completed imports.
void install_terminal_link(web::App& app);

// An application serving only pair, heartbeat, import config and import chunk of `app` (loaded,
// with install_terminal_link), under the same Host and peer rules; `app` must outlive it.
std::unique_ptr<web::App> link_listener_app(web::App& app);

}  // namespace torvik::service::datasets
