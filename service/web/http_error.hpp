// An HTTP error reply raised by a handler, a route's refusal or an identity hook: the web core
// answers it with its status, a JSON body {"detail": ...} and the extra headers. Code below the
// web layer never raises it; it raises its own kinds, which error_reply.hpp maps.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace torvik::service::web {

class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string detail, std::vector<std::pair<std::string, std::string>> headers = {})
      : std::runtime_error(detail), status_(status), detail_(std::move(detail)), headers_(std::move(headers)) {}

  int status() const noexcept { return status_; }
  const std::string& detail() const noexcept { return detail_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const noexcept { return headers_; }

 private:
  int status_;
  std::string detail_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace torvik::service::web
