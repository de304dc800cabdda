// The library's desktop link filled with the desktop accounts' session requests: each forwarded
// route goes to the account service with the signed-in desktop user's remote cookies and CSRF
// value, through the one account-service client of the accounts.
#pragma once

#include "service/accounts/accounts.hpp"
#include "service/library/desktop_forward.hpp"
#include "service/web/app.hpp"

namespace torvik::library {

DesktopLink account_service_link(const service::accounts::Accounts& accounts);

}  // namespace torvik::library

namespace torvik::service::library {

// Fills the library's link from the accounts' state record; runs after install_accounts and
// install_library (a service without either keeps the empty link and its 503).
void install_desktop_link(web::App& app);

}  // namespace torvik::service::library
