/*
 * Sends one JSON request to the local model server and turns each kind of failure into an HTTP
 * error for the browser's side. The payload decides the method: with one it is a POST, without one
 * a GET. Error bodies pass through a tolerant UTF-8 decoder, so the text placed in the message is
 * valid whatever the server sent.
 */
#include "service/assistant/ollama_client.hpp"

#include "service/assistant/base_address.hpp"
#include "service/assistant/loopback_http.hpp"
#include "service/web/http_error.hpp"

#include <exception>

namespace torvik::service::assistant {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t valid_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // These limits apply to the second byte alone. They shut out overlong forms (after E0 and F0),
    // surrogates (after ED) and values above U+10FFFF (after F4); C0 and C1 are already refused as
    // first bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
  }
  return n;
}

}  // namespace

std::string error_body_text(std::string_view body, std::size_t max_bytes, std::size_t max_chars) {
  // The byte cut may split a character. Its leftover bytes are then replaced one by one: a "€" cut
  // after E2 82 shows as two U+FFFD, each counting as one character.
  body = body.substr(0, std::min(body.size(), max_bytes));
  std::string out;
  std::size_t chars = 0;
  while (!body.empty() && chars < max_chars) {
    const std::size_t n = valid_sequence(body);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      body.remove_prefix(1);
    } else {
      out.append(body.substr(0, n));
      body.remove_prefix(n);
    }
    ++chars;
  }
  return out;
}

std::string request_text(const json::Json& payload) { return json::dumps(payload); }

json::Json ollama_json(const std::string& path, const std::optional<json::Json>& payload, std::chrono::seconds timeout) {
  // Stands outside the try blocks, so an error about the address itself passes on unchanged.
  const BaseAddress base = current_base_address();
  LoopbackRequest request;
  request.path = path;
  request.timeout = timeout;
  request.headers.emplace_back("Accept", "application/json");
  if (payload) {
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = request_text(*payload);
  }
  LoopbackReply reply;
  try {
    reply = loopback_fetch(base, request);
  } catch (const LoopbackError& e) {
    throw web::HttpError(503, "Could not reach local Ollama at " + base.text + ": " + e.what());
  }
  // Redirects are not followed, so a 3xx ends here as a 502 too.
  if (reply.status < 200 || reply.status > 299) {
    throw web::HttpError(502, "Ollama returned HTTP " + std::to_string(reply.status) + ": " + error_body_text(reply.body));
  }
  json::Json value;
  try {
    value = json::parse(reply.body);
  } catch (const std::exception& e) {
    throw web::HttpError(503, "Could not reach local Ollama at " + base.text + ": " + e.what());
  }
  // Callers can look up members without first checking for an array, a number or null.
  return value.is_object() ? value : json::Json::object();
}

}  // namespace torvik::service::assistant
