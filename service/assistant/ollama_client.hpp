// The JSON calls to the local model server. Bodies are the JSON text of the object with
// non-ASCII characters escaped. Every refusal is an HTTP error of the web core:
//   503 the base address refused (before any request), or no connection, a time-out, another
//       transfer failure or a body that is not JSON: "Could not reach local Ollama at <base>: <text>"
//   502 a status outside 200 to 299: "Ollama returned HTTP <n>: <first 400 characters>"
#pragma once

#include "engine/json/json.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::service::assistant {

inline constexpr std::size_t kErrorBodyBytes = 1200;
inline constexpr std::size_t kErrorTextChars = 400;

// The reply object (a reply that is JSON but not an object counts as an empty object).
json::Json ollama_json(const std::string& path, const std::optional<json::Json>& payload = std::nullopt,
                       std::chrono::seconds timeout = std::chrono::seconds(30));

// The text an error body shows: its first `max_bytes` bytes decoded as UTF-8 with every
// undecodable byte replaced by U+FFFD, cut to `max_chars` characters.
std::string error_body_text(std::string_view body, std::size_t max_bytes = kErrorBodyBytes,
                            std::size_t max_chars = kErrorTextChars);

// The text of a JSON body sent to the model server.
std::string request_text(const json::Json& payload);

}  // namespace torvik::service::assistant
