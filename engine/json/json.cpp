#include "engine/json/json.hpp"

#include "engine/errors/errors.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace torvik::json {

std::string repr_double(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // to_chars cannot run out of room and its error code is not read.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // sci is "[-]d[.ddd]e[+-]XX": split into sign, digits and decimal exponent.
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(epos + 1);
  // from_chars accepts a minus but no plus; with the '+' left in, it would fail and leave the
  // exponent at 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += ebuf;
  } else if (exponent < 0) {
    out += "0.";
    // 0.0015 arrives as digits "15" and exponent -3, so two zeros go between the point and the
    // digits.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    // The digits before the point number exponent + 1. With exponent 3 that is 4: "12345" becomes
    // "1234.5", while "15" is padded to "1500" and closed with ".0".
    auto int_len = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  }
  return out;
}

namespace {

void write_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out += '"';
  static const char* hex = "0123456789abcdef";
  auto escape_unit = [&](unsigned u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 0xF];
  };
  // Characters written as they are, the common case, go in runs rather than one at a time.
  const auto plain = [ensure_ascii](unsigned char c) {
    // Without ensure_ascii, bytes from 0x80 up count as plain, so UTF-8 text is copied through
    // byte for byte.
    return c >= 0x20 && c != '"' && c != '\\' && (!ensure_ascii || c < 0x7F);
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (plain(static_cast<unsigned char>(s[i]))) {
      size_t end = i + 1;
      while (end < s.size() && plain(static_cast<unsigned char>(s[end]))) ++end;
      out.append(s, i, end - i);
      // Stops on the last byte of the run, because the loop's own ++i then steps past it.
      i = end - 1;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20 || (c == 0x7F && ensure_ascii)) {  // DEL is no printable ASCII either
      escape_unit(c);
    } else if (c < 0x80 || !ensure_ascii) {
      out += static_cast<char>(c);
    } else {
      // Decode one UTF-8 sequence and escape it as UTF-16 units.
      unsigned cp = 0;
      size_t extra = 0;
      // The lead byte gives the top bits and the number of bytes to follow: E2 82 AC starts with
      // 2, grows to 0x82, then to 0x20AC. A byte that cannot lead a sequence becomes U+FFFD by
      // itself.
      if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
      else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
      else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; }
      else { escape_unit(0xFFFD); continue; }
      for (size_t k = 0; k < extra && i + 1 < s.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F);
      }
      // Code points past 16 bits need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
      // upper bits 0x3D give d83d and lower ten bits 0x200 give de00.
      if (cp >= 0x10000) {
        cp -= 0x10000;
        escape_unit(0xD800 + (cp >> 10));
        escape_unit(0xDC00 + (cp & 0x3FF));
      } else {
        escape_unit(cp);
      }
    }
  }
  out += '"';
}

// Carries the growing output through the recursion. It refers to the caller's options, so it must
// not outlive them.
struct Writer {
  const DumpOptions& opt;
  std::string out;

  void newline(int depth) {
    // A negative indent keeps everything on one line; an indent of 0 still breaks lines, with no
    // leading spaces.
    if (opt.indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(opt.indent * depth), ' ');
  }
  const char* item_sep() const {
    // When a line break follows the comma, a space would be left trailing at the end of the line.
    if (opt.compact || opt.indent >= 0) return ",";
    return ", ";
  }
  const char* key_sep() const { return opt.compact ? ":" : ": "; }

  void real(double d) {
    if (std::isfinite(d)) {
      out += repr_double(d);
      return;
    }
    if (!opt.allow_nan) {
      throw InvalidValueError("Out of range float values are not JSON compliant: " + repr_double(d));
    }
    // These are the same three words that prepare recognises, so text written with allow_nan can
    // be parsed back.
    out += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
  }

  template <class Int>
  void integer(Int i) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, static_cast<size_t>(res.ptr - buf));
  }

  // The depth is the number of containers already open and serves only the indentation; it does
  // not limit the recursion.
  void write(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null: out += "null"; break;
      case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: integer(v.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: integer(v.get<std::uint64_t>()); break;
      case Json::value_t::number_float: real(v.get<double>()); break;
      case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), opt.ensure_ascii); break;
      case Json::value_t::array: {
        if (v.empty()) { out += "[]"; break; }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += item_sep();
          first = false;
          newline(depth + 1);
          write(item, depth + 1);
        }
        newline(depth);
        out += ']';
        break;
      }
      case Json::value_t::object: {
        if (v.empty()) { out += "{}"; break; }
        // Sorting moves pointers to the entries, so the const value keeps its own order and no key
        // or member is copied.
        std::vector<const Json::object_t::value_type*> items;
        items.reserve(v.size());
        for (const auto& kv : v.get_ref<const Json::object_t&>()) items.push_back(&kv);
        const auto by_key = [](auto* a, auto* b) { return a->first < b->first; };
        // Most objects met often (a genome's) are built in key order already.
        if (opt.sort_keys && !std::is_sorted(items.begin(), items.end(), by_key)) {
          std::stable_sort(items.begin(), items.end(), by_key);
        }
        out += '{';
        bool first = true;
        for (auto* kv : items) {
          if (!first) out += item_sep();
          first = false;
          newline(depth + 1);
          write_string(out, kv->first, opt.ensure_ascii);
          out += key_sep();
          write(kv->second, depth + 1);
        }
        newline(depth);
        out += '}';
        break;
      }
      case Json::value_t::binary:
      case Json::value_t::discarded:
        out += "null";
        break;
    }
  }
};

}  // namespace

std::string dumps(const Json& value, const DumpOptions& options) {
  Writer w{options, {}};
  w.out.reserve(256);
  w.write(value, 0);
  // A member of a local is not moved on return by itself; without std::move the whole text would
  // be copied.
  return std::move(w.out);
}

// Sorting applies at every level, so objects that differ only in key order give the same text.
// Integer 1 and real 1.0 stay apart, as "1" and "1.0".
std::string canonical_text(const Json& value) {
  DumpOptions o;
  o.sort_keys = true;
  o.compact = true;
  return dumps(value, o);
}

namespace {

// Deeper nesting is refused: the text form, equality and copies walk values recursively, and
// no setting or stored record comes near this depth.
constexpr std::size_t kMaxDepth = 512;

// The bare words NaN, Infinity and -Infinity outside strings are replaced by a string the strict
// parser accepts; which string tokens are such stand-ins is recorded by their position among all
// string tokens of the text, so a text value that happens to read the same stays a text.
constexpr std::string_view kMark = "\"\\u0001\"";

struct Prepared {
  std::string text;
  std::vector<std::pair<std::size_t, double>> marks;  // string token number -> real, ascending
};

Prepared prepare(std::string_view text) {
  Prepared p;
  p.text.reserve(text.size());
  std::size_t strings = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      p.text += c;
      // An escaped character is copied along with its backslash, so an escaped quote does not end
      // the string.
      if (c == '\\' && i + 1 < text.size()) p.text += text[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++strings;
      p.text += c;
      continue;
    }
    double value = 0.0;
    std::size_t length = 0;
    // substr stops at the end of the text, so a cut-off word simply fails to match. The three
    // words begin with different characters, so the order of the tests does not matter.
    if (text.substr(i, 3) == "NaN") { value = std::nan(""); length = 3; }
    else if (text.substr(i, 8) == "Infinity") { value = HUGE_VAL; length = 8; }
    else if (text.substr(i, 9) == "-Infinity") { value = -HUGE_VAL; length = 9; }
    if (length == 0) {
      p.text += c;
      continue;
    }
    p.marks.emplace_back(strings++, value);
    p.text += kMark;
    i += length - 1;
  }
  return p;
}

// Builds the value through the library's own DOM builder, with a depth limit, the stand-ins
// turned back into reals, and every failure as an InvalidValueError (a number past the range of
// a double would otherwise leave as the library's out-of-range exception).
class Builder {
 public:
  // Keeps references to the root and the marks, which must both outlive the builder.
  Builder(Json& root, const std::vector<std::pair<std::size_t, double>>& marks) : dom_(root, true), marks_(marks) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& raw) { return dom_.number_float(v, raw); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool string(std::string& v) {
    if (const auto* mark = next_mark()) return dom_.number_float(*mark, "");
    return dom_.string(v);
  }
  bool key(std::string& v) {
    // Ordinary keys must pass through next_mark as well, or the later marks would land on the
    // wrong tokens.
    if (next_mark()) throw InvalidValueError("Invalid JSON text: a non-finite number cannot be a key");
    return dom_.key(v);
  }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_object() { --depth_; return dom_.end_object(); }
  bool end_array() { --depth_; return dom_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    throw InvalidValueError(std::string("Invalid JSON text: ") + e.what());
  }

 private:
  // Call exactly once per string token. The marks are ascending, so one cursor is enough: it moves
  // on only when its token number comes up.
  const double* next_mark() {
    const std::size_t token = strings_++;
    if (next_ < marks_.size() && marks_[next_].first == token) return &marks_[next_++].second;
    return nullptr;
  }
  bool enter() {
    // Counted before the container is opened: level 512 is accepted and level 513 throws. The end
    // handlers give the level back, so siblings do not add up.
    if (++depth_ > kMaxDepth) {
      throw InvalidValueError("Invalid JSON text: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  const std::vector<std::pair<std::size_t, double>>& marks_;
  std::size_t next_ = 0;
  std::size_t strings_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

Json parse(std::string_view text) {
  const Prepared prepared = prepare(text);
  Json value;
  Builder builder(value, prepared.marks);
  try {
    // The returned flag needs no check, because a syntax error, including extra text after the
    // value, reaches parse_error, which throws.
    Json::sax_parse(prepared.text, &builder);
  } catch (const InvalidValueError&) {
    throw;
  } catch (const nlohmann::json::exception& e) {
    throw InvalidValueError(std::string("Invalid JSON text: ") + e.what());
  }
  return value;
}

// Stricter than the library's == on types, since integer 1 differs from real 1.0 here, and looser
// on NaN, which equals NaN. Both rules hold at every depth because members are compared by this
// function too.
bool strictly_equal(const Json& a, const Json& b) {
  if (a.type() != b.type()) {
    // Signed and unsigned integers of the same value are the same integer.
    if (a.is_number_integer() && b.is_number_integer()) return a == b;
    return false;
  }
  if (a.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  if (a.is_array()) {
    // Equal sizes must be established first, as the loop indexes b by the length of a.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!strictly_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ia = a.begin();
    auto ib = b.begin();
    // Both objects are walked in step, in their iteration order, so the same pairs met in a
    // different order compare unequal.
    for (; ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !strictly_equal(ia.value(), ib.value())) return false;
    }
    return true;
  }
  // What remains are values of one type without nested members, such as strings, booleans and
  // null.
  return a == b;
}

}  // namespace torvik::json
