// The built-in payload of the program, generated at build time by torvik-seal-bundle from the
// interface files and the link expert-advisor source.
#pragma once

#include "service/static/payload.hpp"

namespace torvik::ui_payload {

const service::bundle::Payload& embedded_ui_payload();

}  // namespace torvik::ui_payload
