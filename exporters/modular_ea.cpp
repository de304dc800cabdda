/*
 * Refuses every modular request with an InvalidValueError, reading neither the genome nor the
 * request.
 */
#include "exporters/modular_ea.hpp"

#include "engine/errors/errors.hpp"

namespace torvik::exporters {

std::string generate_modular_gp_ea(const Json&, const EaRequest&) {
  throw InvalidValueError("The modular expert advisor cannot be exported yet");
}

}  // namespace torvik::exporters
