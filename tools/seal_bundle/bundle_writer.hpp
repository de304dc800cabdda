// Build-time side of the interface bundle: zipping a folder of interface files with libzip,
// sealing a payload under fresh key shares, and writing the built-in payload as C++ source or an
// outside payload file.
#pragma once

#include "service/static/payload.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace torvik::tools {

// A zip archive (deflated members) of name -> bytes. Throws std::runtime_error.
std::string zip_members(const std::map<std::string, std::string>& members);
// Every regular file below `folder`, named by its path relative to it with "/" separators.
std::map<std::string, std::string> folder_members(const std::filesystem::path& folder);
// The members of several folders together; throws std::runtime_error naming a file that two of
// them hold, so one folder never silently replaces another's page.
std::map<std::string, std::string> folders_members(const std::vector<std::string>& folders);

// Two random 32-byte key shares.
std::pair<std::string, std::string> random_shares();
// A payload of the built-in kind: the archive and the source sealed under the shares.
service::bundle::Payload sealed_payload(const std::string& archive, const std::string& ea_source,
                                        const std::pair<std::string, std::string>& shares);

// C++ source defining torvik::ui_payload::embedded_ui_payload() (see service/builtin_ui/builtin_ui.hpp).
std::string payload_source_text(const service::bundle::Payload& payload);

}  // namespace torvik::tools
