// The product's version: the one place it is written. The build reads it from here for the
// project's own version, and the `version` command, the service's documents and the desktop shell
// report it.
#pragma once

namespace torvik::service {

inline constexpr const char* PRODUCT_VERSION = "0.2.0";

}  // namespace torvik::service
