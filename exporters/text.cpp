#include "exporters/text.hpp"

#include "engine/errors/errors.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace torvik::exporters::text {

namespace {

[[noreturn]] void not_readable(const Json& value, std::string_view key, std::string_view kind) {
  throw InvalidValueError("Parameter " + std::string(key) + " must be " + std::string(kind) + ", got " +
                          json::dumps(value));
}

[[noreturn]] void wrong_kind(const Json& value, std::string_view key) {
  throw TypeMismatchError("Parameter " + std::string(key) + " must be a number, got " + json::dumps(value));
}

// A leading "+" is accepted once, as the decimal readers of stored settings accept it.
std::string_view unsigned_prefix(std::string_view s, bool& ok) {
  ok = true;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) ok = false;
  }
  return s;
}

}  // namespace

std::string fixed(double value, int decimals) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return json::repr_double(value);
  return std::string(buf, end);
}

std::string shortest(double value) { return json::repr_double(value); }

std::string_view trim(std::string_view value) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto b = value.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return value.substr(b, value.find_last_not_of(blanks) - b + 1);
}

std::int64_t whole_number(const Json& value, std::string_view key) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      not_readable(value, key, "a whole number in the 64-bit range");
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) not_readable(value, key, "a whole number in the 64-bit range");
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    bool ok = false;
    const auto s = unsigned_prefix(trim(value.get_ref<const std::string&>()), ok);
    std::int64_t out = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ok && !s.empty() && ec == std::errc() && ptr == s.data() + s.size()) return out;
    not_readable(value, key, "a whole number");
  }
  wrong_kind(value, key);
}

double real_number(const Json& value, std::string_view key) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    bool ok = false;
    const auto s = unsigned_prefix(trim(value.get_ref<const std::string&>()), ok);
    double out = 0.0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ok && !s.empty() && ec == std::errc() && ptr == s.data() + s.size()) return out;
    not_readable(value, key, "a number");
  }
  wrong_kind(value, key);
}

const Json* find(const Json& mapping, std::string_view key) {
  if (!mapping.is_object()) return nullptr;
  const auto it = mapping.find(key);
  return it == mapping.end() ? nullptr : &*it;
}

const Json& require(const Json& mapping, std::string_view key) {
  if (const Json* v = find(mapping, key)) return *v;
  throw MissingKeyError(std::string(key));
}

bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

std::string clean_name(std::string_view name, std::size_t max_length, std::string_view fallback) {
  std::string kept;
  for (const char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                         c == '_' || c == '.' || c == '-';
    if (allowed) kept += c;
  }
  const auto b = kept.find_first_not_of(' ');
  if (b == std::string::npos) return std::string(fallback);
  kept = kept.substr(b, kept.find_last_not_of(' ') - b + 1);
  if (kept.size() > max_length) kept.resize(max_length);
  return kept;
}

const std::string& require_text(const Json& value, std::string_view what) {
  if (!value.is_string()) throw TypeMismatchError(std::string(what) + " must be a text, got " + json::dumps(value));
  return value.get_ref<const std::string&>();
}

std::string fill(std::string_view source, std::initializer_list<Replacement> replacements) {
  std::string out;
  out.reserve(source.size() * 2);
  std::size_t i = 0;
  while (i < source.size()) {
    bool replaced = false;
    if (source.compare(i, 2, "__") == 0) {
      for (const auto& [placeholder, value] : replacements) {
        if (source.compare(i, placeholder.size(), placeholder) == 0) {
          out += value;
          i += placeholder.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += source[i++];
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view source) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const auto lf = source.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(source.substr(start));
      return lines;
    }
    lines.push_back(source.substr(start, lf - start));
    start = lf + 1;
  }
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += separator;
    out += pieces[i];
  }
  return out;
}

}  // namespace torvik::exporters::text
