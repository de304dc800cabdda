// An HTTP error reply raised anywhere in the service: the web core answers it with its status, a
// JSON body {"detail": ...} and the extra headers. Raised by folder helpers (a bad dataset name
// is 400) as well as by handlers, so it lives at the bottom of the service.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace torvik::service {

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

}  // namespace torvik::service
