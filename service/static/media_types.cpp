/*
 * Maps a file name to its media type by isolating the last path piece, taking its last extension
 * in lower case and looking that up in a fixed table.
 */
#include "service/static/media_types.hpp"

#include "service/core/text.hpp"

#include <map>

namespace torvik::service::bundle {

std::string media_type_for(std::string_view file_name) {
  // Built once, on the first call. Keys need the leading dot and lower case, because the lookup
  // text has both.
  static const std::map<std::string, std::string, std::less<>> TABLE = {
      {".css", "text/css"},           {".csv", "text/csv"},          {".gif", "image/gif"},
      {".htm", "text/html"},          {".html", "text/html"},        {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},        {".jpg", "image/jpeg"},        {".js", "text/javascript"},
      {".json", "application/json"},  {".map", "application/json"},  {".md", "text/markdown"},
      {".mjs", "text/javascript"},    {".mq5", "text/plain"},        {".otf", "font/otf"},
      {".pdf", "application/pdf"},    {".png", "image/png"},         {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},           {".txt", "text/plain"},        {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},                 {".webp", "image/webp"},
      {".woff", "font/woff"},         {".woff2", "font/woff2"},      {".xml", "application/xml"},
  };
  const auto slash = file_name.find_last_of('/');
  const auto base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const auto dot = base.find_last_of('.');
  // A leading dot is no extension, so a file named just ".css" gets the fallback.
  // "css/App.min.CSS" is cut to "App.min.CSS", then to ".css", and gives "text/css;
  // charset=utf-8".
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const auto it = TABLE.find(ascii_lower(base.substr(dot)));
  if (it == TABLE.end()) return "application/octet-stream";
  // rfind from position 0 is a prefix test, so JSON and SVG go out without a charset.
  return it->second.rfind("text/", 0) == 0 ? it->second + "; charset=utf-8" : it->second;
}

}  // namespace torvik::service::bundle
