// Request models: declarative field specs for JSON bodies and the path and query parameters of a
// route. Validation collects every field error ({"type", "loc", "msg"}) and answers the object
// holding the declared fields only (defaults filled in, undeclared fields dropped); a route's
// failures become 422 {"detail": [errors]} before its handler runs.
#pragma once

#include "engine/json/json.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace torvik::service::web {

enum class FieldType { Text, Integer, Number, Boolean, Object, List, Any };

struct Model;

struct Field {
  std::string name;
  FieldType type = FieldType::Any;
  bool required = true;
  json::Json default_value;                 // taken when the field is absent and not required
  std::optional<double> ge, le;             // bounds of numbers
  std::optional<double> gt;                 // an exclusive lower bound of numbers
  std::string pattern;                      // a text must match it whole (ECMAScript), when set
  std::optional<std::size_t> min_length, max_length;  // of texts (in characters) and lists
  std::vector<std::string> choices;         // the allowed texts, when not empty
  const Model* model = nullptr;             // an object field's model, or a list's item model
  FieldType items = FieldType::Any;         // a list's item type when it has no model
  bool nullable = false;                    // null accepted
};

// A required field, and a field that takes `fallback` when absent; set bounds on the result.
Field required_field(std::string name, FieldType type);
Field optional_field(std::string name, FieldType type, json::Json fallback);

struct Model {
  std::string name;
  std::vector<Field> fields;
};

// The validation failure of a request: the field errors, answered as 422.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(json::Json errors) : std::runtime_error("request validation failed"), errors_(std::move(errors)) {}
  const json::Json& errors() const { return errors_; }

 private:
  json::Json errors_;
};

json::Json field_error(const char* type, json::Json loc, const std::string& message);

// Validates `value` against `model`; errors are appended to `errors` with `loc` as prefix.
json::Json validate_model(const Model& model, const json::Json& value, const json::Json& loc, json::Json& errors);

enum class ParamIn { Path, Query };

// A path or query parameter: a text or an integer, required unless it has a default.
struct Param {
  std::string name;
  ParamIn in = ParamIn::Path;
  FieldType type = FieldType::Text;
  bool required = true;
  json::Json default_value;
};

// Converts the parameters to their types: an object of name to value. Throws ValidationError.
json::Json bind_params(const std::vector<Param>& params, const std::map<std::string, std::string>& path,
                       const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace torvik::service::web
