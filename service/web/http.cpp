/*
 * Looks up and edits header fields, query values and cookies, and builds the replies that handlers
 * return. Header lookups all go through same_name and so ignore letter case, while query keys and
 * cookie names must match exactly. json_response and detail_response end in text_response, and
 * live_stream_response extends stream_response, so status, media type and body are put together in
 * few places. A reply made here carries a body or a stream producer, and a redirect has neither.
 */
#include "service/web/http.hpp"

#include <algorithm>
#include <cctype>

namespace torvik::service::web {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (same_name(n, name)) out.push_back(v);
  }
  return out;
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) { return same_name(f.first, name); }));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Takes out every field of that name first, so exactly one is left afterwards. The new field goes
// to the end of the list, not to the place of the old one.
void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return same_name(f.first, name); }),
                fields_.end());
}

std::optional<std::string> Request::query_value(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& header : headers.all("Cookie")) {
    std::string_view rest(header);
    while (!rest.empty()) {
      auto end = rest.find(';');
      auto pair = rest.substr(0, end);
      // Moves on before the pair is examined, so a pair without "=" or with another name is
      // skipped and the loop still ends. For "a=1; b=2" the first round leaves " b=2", whose
      // leading blank is dropped below.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      // Splits at the first "=" only, so a value may hold more of them: "t=ab==" gives "ab==" for
      // "t".
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        auto value = pair.substr(eq + 1);
        while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
        return std::string(value);
      }
    }
  }
  return std::nullopt;
}

std::string json_text(const json::Json& value) {
  json::DumpOptions options;
  options.compact = true;
  options.ensure_ascii = false;
  options.allow_nan = false;
  return json::dumps(value, options);
}

Response json_response(const json::Json& value, int status) {
  return text_response(json_text(value), "application/json", status);
}

Response text_response(std::string body, std::string media_type, int status) {
  Response r;
  r.status = status;
  r.headers.add("Content-Type", std::move(media_type));
  r.body = std::move(body);
  return r;
}

Response detail_response(int status, const std::string& detail) {
  json::Json body = json::Json::object();
  body["detail"] = detail;
  return json_response(body, status);
}

Response redirect_response(std::string location, int status) {
  Response r;
  r.status = status;
  r.headers.add("Location", std::move(location));
  return r;
}

Response stream_response(StreamProducer producer, std::string media_type) {
  Response r;
  r.headers.add("Content-Type", std::move(media_type));
  r.stream = std::move(producer);
  return r;
}

Response live_stream_response(StreamProducer producer, std::string media_type) {
  Response r = stream_response(std::move(producer), std::move(media_type));
  r.headers.add("Cache-Control", "no-cache");
  r.headers.add("X-Accel-Buffering", "no");
  return r;
}

std::string percent_decode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the "%"; anything else stays as it was sent, so "100%"
    // and "%zz" come out unchanged. "%2F" gives 2 * 16 + 15 = 47, a "/". The output is not scanned
    // again: "%2541" becomes "%41", not "A", so a second call on the result would change its
    // meaning.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
        hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else if (plus_is_blank && text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace torvik::service::web
