// The model server's base address from OLLAMA_HOST (read at every use): trimmed, trailing "/"
// removed, and accepted only as an http or https address of localhost, 127.0.0.1 or ::1 on
// port 80, 11434 or 443 without user, path, query or fragment.
#pragma once

#include <string>
#include <string_view>

namespace torvik::service::assistant {

inline constexpr const char* kOllamaHostSetting = "OLLAMA_HOST";
inline constexpr const char* kDefaultOllamaHost = "http://127.0.0.1:11434";

struct BaseAddress {
  std::string text;  // the trimmed setting, not rebuilt from its parts
  std::string scheme;
  std::string host;  // lower-cased, without brackets
  int port = 0;
};

// Throws web::HttpError 503 "OLLAMA_HOST is invalid" or "Ollama must be configured on this
// device's loopback interface".
BaseAddress parse_base_address(std::string_view setting);
BaseAddress current_base_address();  // from the environment
std::string ollama_base_url();

}  // namespace torvik::service::assistant
