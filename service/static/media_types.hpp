// The media type of a file name by its extension, from one built-in table (the same on every
// machine); text types carry "; charset=utf-8". Unknown extensions: "application/octet-stream".
#pragma once

#include <string>
#include <string_view>

namespace torvik::service::bundle {

std::string media_type_for(std::string_view file_name);

}  // namespace torvik::service::bundle
