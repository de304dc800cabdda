// The service core's own error kinds. The core knows nothing of HTTP: the web core maps each kind
// to its reply in one place (service/web/error_reply.hpp).
//   InvalidInputError  a name or value from the caller the core cannot take ("Invalid dataset
//                      name"): answered 400 with its message
//   MissingFileError   a file the caller named is not there: answered 404 with its message
#pragma once

#include <stdexcept>

namespace torvik::service {

class InvalidInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MissingFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace torvik::service
