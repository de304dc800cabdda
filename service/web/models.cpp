/*
 * Checks JSON bodies against declared fields and turns path and query texts into typed values.
 * validate_model walks the declared fields and hands each present value to check_value, which
 * calls back into validate_model for objects with a model and into itself for list items, so
 * nesting is followed to any depth. Errors pile up in one array passed down by reference, and
 * checking goes on after a failure so that one reply can report them all. The returned object is
 * therefore usable only if that array gained nothing. bind_params handles the flat parameters with
 * the same error form, but throws by itself.
 */
#include "service/web/models.hpp"

#include "service/core/text.hpp"

#include <algorithm>
#include <charconv>
#include <regex>

namespace torvik::service::web {

namespace {

using json::Json;

// Copies the path before extending it, so siblings do not see each other's steps. Item 2 of a
// field "tags" is reported at `loc` plus "tags", 2.
Json at(const Json& loc, const Json& key) {
  Json out = loc;
  out.push_back(key);
  return out;
}

const char* type_name(FieldType t) {
  switch (t) {
    case FieldType::Text: return "a valid string";
    case FieldType::Integer: return "a valid integer";
    case FieldType::Number: return "a valid number";
    case FieldType::Boolean: return "a valid boolean";
    case FieldType::Object: return "a valid dictionary";
    case FieldType::List: return "a valid list";
    case FieldType::Any: return "any value";
  }
  return "";
}

const char* type_code(FieldType t) {
  switch (t) {
    case FieldType::Text: return "string_type";
    case FieldType::Integer: return "int_type";
    case FieldType::Number: return "float_type";
    case FieldType::Boolean: return "bool_type";
    case FieldType::Object: return "dict_type";
    case FieldType::List: return "list_type";
    case FieldType::Any: return "any";
  }
  return "";
}

// A new FieldType needs a case here and in both functions above; without one this answers false
// and the value is refused with an empty type code.
bool has_type(const Json& v, FieldType t) {
  switch (t) {
    case FieldType::Text: return v.is_string();
    case FieldType::Integer: return v.is_number_integer();
    case FieldType::Number: return v.is_number();
    case FieldType::Boolean: return v.is_boolean();
    case FieldType::Object: return v.is_object();
    case FieldType::List: return v.is_array();
    case FieldType::Any: return true;
  }
  return false;
}

// Drops a trailing ".0" so that a bound reads naturally in a message: 10.0 shows as "10", while
// 0.5 is left alone.
std::string number_text(double d) {
  std::string s = json::repr_double(d);
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

// `type` and `model` are passed apart from the field because list items are checked with the
// list's own field but a different type. A wrong type ends the check at once, since the tests
// below rely on it; after that each broken rule adds its own error.
Json check_value(const Field& f, FieldType type, const Model* model, const Json& v, const Json& loc, Json& errors) {
  if (v.is_null() && f.nullable) return v;
  if (!has_type(v, type)) {
    errors.push_back(field_error(type_code(type), loc, std::string("Input should be ") + type_name(type)));
    return v;
  }
  if (v.is_number()) {
    const double d = v.get<double>();
    if (f.ge && d < *f.ge) {
      errors.push_back(field_error("greater_than_equal", loc, "Input should be greater than or equal to " + number_text(*f.ge)));
    }
    if (f.gt && !(d > *f.gt)) {
      errors.push_back(field_error("greater_than", loc, "Input should be greater than " + number_text(*f.gt)));
    }
    if (f.le && d > *f.le) {
      errors.push_back(field_error("less_than_equal", loc, "Input should be less than or equal to " + number_text(*f.le)));
    }
  }
  if (v.is_string() || v.is_array()) {
    // Texts are measured in code points, not bytes: "é" counts as 1 although UTF-8 stores it in 2
    // bytes.
    const std::size_t n = v.is_string() ? code_points(v.get_ref<const std::string&>()) : v.size();
    if (f.min_length && n < *f.min_length) {
      errors.push_back(field_error("too_short", loc, "Input should have at least " + std::to_string(*f.min_length) +
                                                          (v.is_string() ? " characters" : " items")));
    }
    if (f.max_length && n > *f.max_length) {
      errors.push_back(field_error("too_long", loc, "Input should have at most " + std::to_string(*f.max_length) +
                                                         (v.is_string() ? " characters" : " items")));
    }
  }
  // The expression is built anew for each checked text, and a malformed pattern throws
  // std::regex_error here, at request time, not when the field is declared.
  if (v.is_string() && !f.pattern.empty() &&
      !std::regex_match(v.get_ref<const std::string&>(), std::regex(f.pattern, std::regex::ECMAScript))) {
    errors.push_back(field_error("string_pattern_mismatch", loc, "String should match pattern '" + f.pattern + "'"));
  }
  if (v.is_string() && !f.choices.empty() &&
      std::find(f.choices.begin(), f.choices.end(), v.get_ref<const std::string&>()) == f.choices.end()) {
    std::string list;
    for (const auto& c : f.choices) list += (list.empty() ? "'" : ", '") + c + "'";
    errors.push_back(field_error("enum", loc, "Input should be " + list));
  }
  if (v.is_object() && model) return validate_model(*model, v, loc, errors);
  // Lists without a model and with items of type Any skip this and are returned as they came,
  // their items unchecked.
  if (v.is_array() && type == FieldType::List && (model || f.items != FieldType::Any)) {
    Json out = Json::array();
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The copy keeps number bounds, pattern and choices, so these apply to each item. Lengths
      // are lifted because they belong to the list: with max_length 3, a list of three long texts
      // passes. Nulls are refused inside the list even when the list itself may be null.
      Field item = f;
      item.min_length.reset();
      item.max_length.reset();
      item.nullable = false;
      out.push_back(check_value(item, model ? FieldType::Object : f.items, model, v[i], at(loc, i), errors));
    }
    return out;
  }
  return v;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  text = trim(text);
  // std::from_chars accepts a minus sign but no plus, so one plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "+5" gives 5, while "5.0", "5x", an empty text and a number
  // beyond 64 bits give nothing.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Field required_field(std::string name, FieldType type) {
  Field f;
  f.name = std::move(name);
  f.type = type;
  return f;
}

Field optional_field(std::string name, FieldType type, Json fallback) {
  Field f = required_field(std::move(name), type);
  f.required = false;
  f.default_value = std::move(fallback);
  return f;
}

Json field_error(const char* type, Json loc, const std::string& message) {
  Json e = Json::object();
  e["type"] = type;
  e["loc"] = std::move(loc);
  e["msg"] = message;
  return e;
}

Json validate_model(const Model& model, const Json& value, const Json& loc, Json& errors) {
  if (!value.is_object()) {
    errors.push_back(field_error("model_attributes_type", loc, "Input should be a valid dictionary or object"));
    return Json::object();
  }
  Json out = Json::object();
  for (const auto& f : model.fields) {
    auto it = value.find(f.name);
    if (it == value.end()) {
      if (f.required) {
        errors.push_back(field_error("missing", at(loc, f.name), "Field required"));
      } else {
        // Defaults are taken as declared, without a check against the field's own bounds.
        out[f.name] = f.default_value;
      }
      continue;
    }
    // Stored even when the check failed; the caller has to look at `errors` before using the
    // result.
    out[f.name] = check_value(f, f.type, f.model, *it, at(loc, f.name), errors);
  }
  return out;
}

Json bind_params(const std::vector<Param>& params, const std::map<std::string, std::string>& path,
                 const std::vector<std::pair<std::string, std::string>>& query) {
  Json out = Json::object();
  Json errors = Json::array();
  for (const auto& p : params) {
    const Json loc = Json::array({p.in == ParamIn::Path ? "path" : "query", p.name});
    std::optional<std::string> raw;
    if (p.in == ParamIn::Path) {
      if (auto it = path.find(p.name); it != path.end()) raw = it->second;
    } else {
      // The first value of a repeated name wins: "?n=1&n=2" binds 1.
      for (const auto& [k, v] : query) {
        if (k == p.name) {
          raw = v;
          break;
        }
      }
    }
    if (!raw) {
      if (p.required) {
        errors.push_back(field_error("missing", loc, "Field required"));
      } else {
        out[p.name] = p.default_value;
      }
      continue;
    }
    if (p.type == FieldType::Integer) {
      if (auto n = parse_integer(*raw)) {
        out[p.name] = *n;
      } else {
        errors.push_back(
            field_error("int_parsing", loc, "Input should be a valid integer, unable to parse string as an integer"));
      }
    } else {
      // Parameters of every type but Integer are bound as plain text, so declaring Number or
      // Boolean here does not convert the value.
      out[p.name] = *raw;
    }
  }
  // Thrown only after the loop, so one reply lists the errors of all parameters.
  if (!errors.empty()) throw ValidationError(std::move(errors));
  return out;
}

}  // namespace torvik::service::web
