/*
 * Binds both request functions of a DesktopLink to one Accounts record and puts the link into the
 * library's state while the app loads. The lambdas hold that record by reference, so the link is
 * usable only as long as the Accounts state stays alive at the same address.
 */
#include "service/library/desktop_link.hpp"

namespace torvik::library {

DesktopLink account_service_link(const service::accounts::Accounts& accounts) {
  return DesktopLink{
      [&accounts](service::web::Request& request, const ForwardedRequest& forwarded) {
        return accounts.desktop_proxy(request, forwarded.path, forwarded.body, forwarded.method);
      },
      [&accounts](service::web::Request& request, const ForwardedRequest& forwarded) {
        // The relay limit goes into the request itself, and the reply's strings are then moved
        // into the library's own RawReply.
        auto reply = accounts.desktop_proxy_raw(request, forwarded.path, forwarded.body, forwarded.method,
                                                kRelayedDownloadBytes);
        return RawReply{reply.status, std::move(reply.content_type), std::move(reply.content_disposition),
                        std::move(reply.body)};
      }};
}

}  // namespace torvik::library

namespace torvik::service::library {

void install_desktop_link(web::App& app) {
  if (!app.states().has<accounts::Accounts>() || !app.states().has<torvik::library::LibraryState>()) return;
  app.states().get<torvik::library::LibraryState>().link =
      torvik::library::account_service_link(app.states().get<accounts::Accounts>());
}

}  // namespace torvik::service::library
