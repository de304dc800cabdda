/*
 * Answers the fixed local user without reading the call, or throws 401 when PRODUCTION or DESKTOP
 * is set.
 */
#include "service/datasets/caller.hpp"

#include "service/core/http_error.hpp"

namespace torvik::service::datasets {

std::string caller_email(const web::Call&, const Config& config) {
  if (!config.PRODUCTION && !config.DESKTOP) return kLocalUser;
  throw HttpError(401, "Sign in is required");
}

}  // namespace torvik::service::datasets
