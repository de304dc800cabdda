/*
 * Turns a caught exception into a reply by rethrowing it and letting the first matching catch
 * clause pick status and detail. An empty result means that no clause applies, and
 * App::call_route() then throws the exception on to the guard.
 */
#include "service/web/error_reply.hpp"

#include "engine/errors/errors.hpp"
#include "service/core/errors.hpp"
#include "service/web/http_error.hpp"
#include "service/web/models.hpp"

#include <filesystem>
#include <system_error>

namespace torvik::service::web {

namespace {

bool allows_body(int status) { return status >= 200 && status != 204 && status != 205 && status != 304; }

Response http_error_reply(const HttpError& e) {
  // Statuses such as 204 and 304 must not carry a body, so the reply starts empty and gets only
  // status and headers.
  Response r = allows_body(e.status()) ? detail_response(e.status(), e.detail()) : Response{};
  r.status = e.status();
  for (const auto& [name, value] : e.headers()) r.headers.add(name, value);
  return r;
}

}  // namespace

std::optional<Response> error_reply(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    return http_error_reply(e);
  } catch (const ValidationError& e) {
    json::Json body = json::Json::object();
    body["detail"] = e.errors();
    return json_response(body, 422);
  } catch (const InvalidValueError& e) {
    return detail_response(422, e.what());
  } catch (const RunCancelled& e) {
    return detail_response(409, e.what());
  } catch (const InvalidInputError& e) {
    return detail_response(400, e.what());
  } catch (const MissingFileError& e) {
    return detail_response(404, e.what());
  } catch (const std::filesystem::filesystem_error& e) {
    // Other file system errors, such as denied access, fall through to the empty result. The fixed
    // text keeps the path in what() out of the reply.
    if (e.code() == std::errc::no_such_file_or_directory) return detail_response(404, "Not Found");
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace torvik::service::web
