// The one place an error raised below the web layer, or by a handler, becomes a reply:
//   HttpError                       its status, {"detail": ...} and its headers
//   ValidationError (request model) 422 {"detail": [field errors]}
//   engine InvalidValueError and DataValidationError   422 {"detail": message}
//   engine RunCancelled             409 {"detail": message}
//   core InvalidInputError          400 {"detail": message}
//   core MissingFileError           404 {"detail": message}; a file system "no such file" 404
//                                   {"detail": "Not Found"} (its path is not shown)
//   anything else                   nothing: it goes on to the guard's 500
#pragma once

#include "service/web/http.hpp"

#include <exception>
#include <optional>

namespace torvik::service::web {

std::optional<Response> error_reply(const std::exception_ptr& error);

}  // namespace torvik::service::web
