// The interface bundle built into the program: the payload that torvik-seal-bundle seals from
// the interface files (service/static/ui) and the link expert-advisor source at build time.
// This folder's library is that generated source alone, so the program and its tests reach the
// payload without knowing how it is made.
#pragma once

#include "service/static/payload.hpp"

namespace torvik::ui_payload {

const service::bundle::Payload& embedded_ui_payload();

}  // namespace torvik::ui_payload
