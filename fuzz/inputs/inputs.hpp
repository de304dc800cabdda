// Hostile-input drivers shared by the fuzz targets and the corpus replay tests.
//
// Each driver feeds one input to a reading entry of the engine and to what is computed from its
// result next (resampling after the bar loader, the text form after the JSON reader, the chunked
// body after the HTTP request head, the kept cookie text after the Set-Cookie reader). The
// engine's own errors and file-system errors are the expected ways to refuse an input and are
// swallowed; any other exception leaves the driver, so the fuzzer reports it as a crash and the
// replay test as a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace torvik::fuzz {

void bar_file(std::string_view bytes);
void tick_file(std::string_view bytes);
void json_text(std::string_view text);
// Bytes as a client sends them: the request head, then a chunked body when the head says so.
void http_request(std::string_view bytes);
// Set-Cookie header values, one a line, as the account service might send them.
void set_cookie_headers(std::string_view bytes);

// The bytes of a fuzzer input as a text view.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace torvik::fuzz
