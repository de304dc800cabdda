/*
 * Turns received JSON bars into checked TerminalBar records, and those records into a text form
 * and back. normalise_bar reads the members, parses the time and asks BarRange whether it falls
 * inside, refusing with BarError. The chunk writer and reader are a pair: the fast reader matches
 * the writer's member order and compact layout literally, and the general JSON parser takes over
 * when it cannot. Times travel as a wall clock with an optional offset, which is applied only when
 * a range is tested. No state is kept between calls.
 */
#include "service/datasets/terminal_bars.hpp"

#include "engine/json/value_reader.hpp"
#include "engine/series/time.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace torvik::service::datasets {

namespace {

using json::Json;
constexpr series::Timestamp kNanosPerMicro = 1000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` digits at `i`, moving past them.
std::optional<int> digits(std::string_view text, std::size_t& i, std::size_t count) {
  // A failed read leaves `i` where it was, here and in the loop, because it moves only after the
  // last digit is accepted.
  if (i + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (!is_digit(text[i + k])) return std::nullopt;
    value = value * 10 + (text[i + k] - '0');
  }
  i += count;
  return value;
}

bool take(std::string_view text, std::size_t& i, char c) {
  if (i < text.size() && text[i] == c) {
    ++i;
    return true;
  }
  return false;
}

// The month must already be 1 to 12, as it indexes the table. 2000 is a leap year through the 400
// rule, 1900 is not.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "+HH:MM[:SS]" or "+HHMM" at `i` to the end of the text: the offset in seconds.
std::optional<int> offset_at(std::string_view text, std::size_t i) {
  // "+05:30" gives 19800 and "-0330" gives -12600. Seconds are read only after a colon form, and
  // any text left over makes the offset unreadable.
  if (i >= text.size() || (text[i] != '+' && text[i] != '-')) return std::nullopt;
  const int sign = text[i] == '-' ? -1 : 1;
  ++i;
  const auto hours = digits(text, i, 2);
  if (!hours) return std::nullopt;
  int minutes = 0, seconds = 0;
  if (i < text.size()) {
    const bool colon = take(text, i, ':');
    const auto m = digits(text, i, 2);
    if (!m) return std::nullopt;
    minutes = *m;
    if (colon && take(text, i, ':')) {
      const auto s = digits(text, i, 2);
      if (!s) return std::nullopt;
      seconds = *s;
    }
  }
  if (i != text.size() || *hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  return sign * (*hours * 3600 + minutes * 60 + seconds);
}

// Null becomes "None", the same text normalise_bar uses for an absent time, so both are refused by
// one test there.
std::string member_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return json::repr_double(v.get<double>());
  return json::dumps(v);
}

double price(const Json& bar, const char* key) {
  const Json* v = json::find(bar, key);
  if (!v) throw BarError(kBarNotNumeric);
  // Whatever the number reader throws is replaced by the one reply text, so callers handle
  // BarError alone.
  try {
    return json::real_number(*v, key);
  } catch (const std::exception&) {
    throw BarError(kBarNotNumeric);
  }
}

std::int64_t whole(const Json& bar, const char* key, const char* fallback_key = nullptr) {
  const Json* v = json::find(bar, key);
  // The fallback serves only an absent key. A key that is present but null or otherwise falsy
  // stops at the next test and counts as 0.
  if (!v && fallback_key) v = json::find(bar, fallback_key);
  if (!v || !json::is_truthy(*v)) return 0;
  try {
    return json::whole_number(*v, key);
  } catch (const std::exception&) {
    throw BarError(kBarNotNumeric);
  }
}

}  // namespace

series::Timestamp ZonedTime::instant() const {
  // East is positive, so the offset is subtracted: 12:00 at +02:00 is the instant 10:00.
  return offset_seconds ? wall - static_cast<series::Timestamp>(*offset_seconds) * series::kNanosPerSecond : wall;
}

std::optional<ZonedTime> parse_range_time(std::string_view input) {
  std::string text;
  for (char c : input) {
    // Only the capital letter is replaced; a small "z" stays and is refused later by offset_at.
    if (c == 'Z') {
      text += "+00:00";
    } else {
      text.push_back(c);
    }
  }
  std::size_t i = 0;
  const auto year = digits(text, i, 4);
  if (!year || !take(text, i, '-')) return std::nullopt;
  const auto month = digits(text, i, 2);
  if (!month || !take(text, i, '-')) return std::nullopt;
  const auto day = digits(text, i, 2);
  // The month test must come before days_in_month, which relies on it.
  if (!day || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  int hour = 0, minute = 0, second = 0, micros = 0;
  // The time is optional, and each smaller unit is read only after the one before it. A date alone
  // means midnight, and "T10" means 10:00:00.
  if (i < text.size() && (text[i] == 'T' || text[i] == ' ')) {
    ++i;
    const auto h = digits(text, i, 2);
    if (!h) return std::nullopt;
    hour = *h;
    if (take(text, i, ':')) {
      const auto m = digits(text, i, 2);
      if (!m) return std::nullopt;
      minute = *m;
      if (take(text, i, ':')) {
        const auto s = digits(text, i, 2);
        if (!s) return std::nullopt;
        second = *s;
        if (take(text, i, '.') || take(text, i, ',')) {
          std::size_t n = 0;
          // Scales the fraction to microseconds: ".5" reads 5 with n = 1, and five more
          // multiplications give 500000. A separator without digits, or a seventh digit, is
          // refused rather than rounded.
          while (i < text.size() && is_digit(text[i]) && n < 6) {
            micros = micros * 10 + (text[i++] - '0');
            ++n;
          }
          if (n == 0 || (i < text.size() && is_digit(text[i]))) return std::nullopt;
          for (; n < 6; ++n) micros *= 10;
        }
      }
    }
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  ZonedTime out;
  // Anything left must be a complete offset; an unreadable remainder fails the whole text.
  if (i < text.size()) {
    out.offset_seconds = offset_at(text, i);
    if (!out.offset_seconds) return std::nullopt;
  }
  out.wall = series::make_timestamp(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day), hour, minute,
                                    second) +
             micros * kNanosPerMicro;
  return out;
}

std::string range_time_text(const ZonedTime& t) {
  // The remainder of a negative time is negative, so it is shifted into 0 to 999999999. At a
  // quarter second before 1970, -250000000 becomes 750000000, and subtracting it lands on the
  // whole second before.
  const series::Timestamp fraction = ((t.wall % series::kNanosPerSecond) + series::kNanosPerSecond) % series::kNanosPerSecond;
  std::string out = series::format_timestamp(t.wall - fraction);
  std::replace(out.begin(), out.end(), ' ', 'T');
  char buffer[16];
  // Digits finer than a microsecond are dropped here, so a fraction below 1000 ns prints nothing.
  if (fraction / kNanosPerMicro != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(fraction / kNanosPerMicro));
    out += buffer;
  }
  if (t.offset_seconds) {
    const int offset = *t.offset_seconds;
    const int magnitude = std::abs(offset);
    // The sign is printed apart from the magnitude, so division never meets a negative value:
    // -12600 gives "-", 12600 / 3600 = 3 and 210 % 60 = 30, or "-03:30".
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
    out += buffer;
    if (magnitude % 60 != 0) {
      std::snprintf(buffer, sizeof buffer, ":%02d", magnitude % 60);
      out += buffer;
    }
  }
  return out;
}

std::optional<ZonedTime> parse_bar_time(std::string_view text) {
  ZonedTime out;
  std::string_view wall = text;
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) {
    out.offset_seconds = 0;
    wall.remove_suffix(1);
  } else if (const auto sign = text.find_last_of("+-"); sign != std::string_view::npos && sign > 10) {
    if (const auto offset = offset_at(text, sign)) {
      out.offset_seconds = offset;
      wall = text.substr(0, sign);
    }
  }
  out.wall = series::parse_timestamp(wall);
  if (series::is_missing_time(out.wall)) return std::nullopt;
  return out;
}

bool BarRange::contains(const ZonedTime& bar) const {
  // The start's zone alone picks the mode. With a start at +02:00, an unzoned bar at 12:00 is
  // tested as 10:00 UTC, while a zoned bar uses its own offset. Without a start zone, offsets are
  // ignored and wall clocks compared.
  if (start.offset_seconds) {
    const series::Timestamp at =
        bar.offset_seconds ? bar.instant()
                           : bar.wall - static_cast<series::Timestamp>(*start.offset_seconds) * series::kNanosPerSecond;
    return at >= start.instant() && at <= end.instant();
  }
  return bar.wall >= start.wall && bar.wall <= end.wall;
}

TerminalBar normalise_bar(const Json& received, const BarRange& range) {
  if (!received.is_object()) throw BarError(kBarNotNumeric);
  TerminalBar bar;
  const Json* time = json::find(received, "datetime");
  // "time" is consulted only when "datetime" is absent, not when it is null.
  if (!time) time = json::find(received, "time");
  bar.datetime = time ? member_text(*time) : "None";
  bar.open = price(received, "open");
  bar.high = price(received, "high");
  bar.low = price(received, "low");
  bar.close = price(received, "close");
  bar.tick_volume = whole(received, "tick_volume", "volume");
  bar.real_volume = whole(received, "real_volume");
  bar.spread = whole(received, "spread");
  const bool finite = std::isfinite(bar.open) && std::isfinite(bar.high) && std::isfinite(bar.low) && std::isfinite(bar.close);
  // Open 10 and close 12 need a low of at most 10 and a high of at least 12; equal values pass.
  // Infinite and NaN prices are refused by the finite test.
  if (bar.datetime.empty() || bar.datetime == "None" || !finite ||
      !(bar.low <= std::min(bar.open, bar.close) && std::max(bar.open, bar.close) <= bar.high) || bar.tick_volume < 0 ||
      bar.real_volume < 0 || bar.spread < 0) {
    throw BarError(kBarInvalid);
  }
  const auto at = parse_bar_time(bar.datetime);
  if (!at) throw BarError(kBarBadTime);
  if (!range.contains(*at)) throw BarError(kBarOutside);
  return bar;
}

std::string canonical_chunk_text(const std::vector<TerminalBar>& bars) {
  Json list = Json::array();
  for (const TerminalBar& b : bars) {
    Json o = Json::object();
    // CanonicalReader expects the members in exactly this order and spelling. Changing them, or
    // the compact option, changes the text hashed for a chunk and makes the fast reader give up.
    o["datetime"] = b.datetime;
    o["open"] = b.open;
    o["high"] = b.high;
    o["low"] = b.low;
    o["close"] = b.close;
    o["tick_volume"] = b.tick_volume;
    o["real_volume"] = b.real_volume;
    o["spread"] = b.spread;
    list.push_back(std::move(o));
  }
  json::DumpOptions options;
  options.compact = true;
  options.ensure_ascii = true;
  options.allow_nan = false;
  return json::dumps(list, options);
}

namespace {

// Reads the canonical text as written, member by member; false at anything else (a datetime with
// an escape in it), for the general reader to take over.
class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view text) : text_(text) {}

  bool read(std::vector<TerminalBar>& out) {
    if (!take("[")) return false;
    if (take("]")) return at_end();
    do {
      TerminalBar b;
      if (!take("{\"datetime\":\"")) return false;
      // Stops at a quote or a backslash, whichever comes first. A backslash means an escape, which
      // this reader does not decode, so it returns false.
      const auto close = text_.find_first_of("\"\\", at_);
      if (close == std::string_view::npos || text_[close] != '"') return false;
      b.datetime = std::string(text_.substr(at_, close - at_));
      at_ = close + 1;
      if (!(take(",\"open\":") && number(b.open) && take(",\"high\":") && number(b.high) && take(",\"low\":") &&
            number(b.low) && take(",\"close\":") && number(b.close) && take(",\"tick_volume\":") &&
            number(b.tick_volume) && take(",\"real_volume\":") && number(b.real_volume) && take(",\"spread\":") &&
            number(b.spread) && take("}"))) {
        return false;
      }
      // Bars go straight into the caller's vector, so a failure further on leaves earlier ones
      // behind for the caller to drop.
      out.push_back(std::move(b));
    } while (take(","));
    return take("]") && at_end();
  }

 private:
  bool take(std::string_view literal) {
    if (text_.substr(at_, literal.size()) != literal) return false;
    at_ += literal.size();
    return true;
  }
  template <class V>
  bool number(V& value) {
    const char* first = text_.data() + at_;
    // Consumes only the leading number; for an integer member holding "1.5" it stops after the 1,
    // and the next literal then fails to match.
    const auto [end, error] = std::from_chars(first, text_.data() + text_.size(), value);
    if (error != std::errc()) return false;
    at_ += static_cast<std::size_t>(end - first);
    return true;
  }
  bool at_end() const { return at_ == text_.size(); }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

void read_canonical_chunk(std::string_view text, std::vector<TerminalBar>& out) {
  const std::size_t before = out.size();
  if (CanonicalReader(text).read(out)) return;
  // Drops the bars the fast reader added before it gave up, which would otherwise be doubled, and
  // keeps those already in `out`.
  out.resize(before);
  const Json list = json::parse(text);
  out.reserve(out.size() + list.size());
  for (const Json& o : list) {
    TerminalBar b;
    b.datetime = o.at("datetime").get<std::string>();
    b.open = o.at("open").get<double>();
    b.high = o.at("high").get<double>();
    b.low = o.at("low").get<double>();
    b.close = o.at("close").get<double>();
    b.tick_volume = o.at("tick_volume").get<std::int64_t>();
    b.real_volume = o.at("real_volume").get<std::int64_t>();
    b.spread = o.at("spread").get<std::int64_t>();
    out.push_back(std::move(b));
  }
}

}  // namespace torvik::service::datasets
