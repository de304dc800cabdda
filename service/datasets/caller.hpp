// Who a dataset request acts for. The one place the dataset routes learn the caller, so the
// account rules reach them through this file alone.
#pragma once

#include "service/core/config.hpp"
#include "service/web/router.hpp"

#include <string>

namespace torvik::service::datasets {

// The fixed identity of local mode.
inline constexpr const char* kLocalUser = "local";

// The caller's e-mail: "local" in local mode (neither production nor desktop). Until accounts
// and sessions serve the other modes, a request there is refused with 401 "Sign in is required".
std::string caller_email(const web::Call& call, const Config& config);

}  // namespace torvik::service::datasets
