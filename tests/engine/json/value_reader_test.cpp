/*
 * Checks the conversion of loosely typed JSON values into whole numbers, reals and truth values,
 * and the wording of each refusal. A value of a fitting kind that cannot be converted gives
 * InvalidValueError, and a value of the wrong kind gives TypeMismatchError. The strict, saturating
 * and stored reads differ in what they do past the int64 range and with texts. The mapping reads
 * add a lookup by key in front, where an absent key is not the same as a null value.
 */
#include "engine/json/value_reader.hpp"
#include "engine/errors/errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace torvik::json {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// What one read gave: the number, or the kind and message of its error.
enum class Kind { ok, invalid, mismatch };
struct Outcome {
  Kind kind = Kind::ok;
  double number = 0.0;
  std::string message;
};

// Calls read once and turns its two expected errors into an Outcome, so that kind and message can
// be compared together. Other exceptions pass through and fail the test.
template <class Read>
Outcome outcome_of(Read read) {
  try {
    return {Kind::ok, static_cast<double>(read()), {}};
  } catch (const InvalidValueError& e) {
    return {Kind::invalid, 0.0, e.what()};
  } catch (const TypeMismatchError& e) {
    return {Kind::mismatch, 0.0, e.what()};
  }
}

TEST(ValueReader, WholeNumbersReadLooseValuesAndRefuseWhatIsNoWholeNumber) {
  struct Case {
    Json value;
    Kind kind;
    std::int64_t whole;  // when read
    const char* message;
  };
  // Reals are cut toward zero, so 14.9 gives 14 and -14.9 gives -14, but a text must itself spell
  // a whole number, so "5.0" is refused. The range is not symmetric: -0x1p63 is exactly kMin and
  // fits, while 0x1p63 is one more than kMax.
  const Case cases[] = {
      {14, Kind::ok, 14, ""},
      {-3, Kind::ok, -3, ""},
      {true, Kind::ok, 1, ""},
      {14.9, Kind::ok, 14, ""},
      {-14.9, Kind::ok, -14, ""},
      {" +7 ", Kind::ok, 7, ""},
      {"-7", Kind::ok, -7, ""},
      {"9223372036854775807", Kind::ok, kMax, ""},
      {-0x1p63, Kind::ok, kMin, ""},
      {"5.0", Kind::invalid, 0, "period is not a whole number: \"5.0\""},
      {"+-5", Kind::invalid, 0, "period is not a whole number: \"+-5\""},
      {"", Kind::invalid, 0, "period is not a whole number: \"\""},
      {"+", Kind::invalid, 0, "period is not a whole number: \"+\""},
      {std::nan(""), Kind::invalid, 0, "period is not a whole number: NaN"},
      // past the int64 range: refused, never wrapped to a negative period
      {std::numeric_limits<std::uint64_t>::max(), Kind::invalid, 0,
       "period is out of the 64-bit range: 18446744073709551615"},
      {0x1p63, Kind::invalid, 0, "period is out of the 64-bit range: 9.223372036854776e+18"},
      {"9223372036854775808", Kind::invalid, 0, "period is out of the 64-bit range: \"9223372036854775808\""},
      {nullptr, Kind::mismatch, 0, "period must be a whole number, got null"},
      {Json::array({5}), Kind::mismatch, 0, "period must be a whole number, got [5]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dumps(c.value));
    const Outcome got = outcome_of([&] { return whole_number(c.value, "period"); });
    EXPECT_EQ(got.kind, c.kind) << got.message;
    EXPECT_EQ(got.message, c.message);
    // Outcome holds a double, in which 9223372036854775807 rounds to 2^63, so the exact integer is
    // checked by a second read.
    if (c.kind == Kind::ok) {
      EXPECT_EQ(whole_number(c.value, "period"), c.whole);
    }
  }
}

TEST(ValueReader, SaturatingReadsClampPastTheRangeAndStoredCountsReadNoText) {
  struct Case {
    Json value;
    std::int64_t saturated;
  };
  // Saturating reads stop at the nearer end of the range instead of failing. Inside the range they
  // cut toward zero as well: -2.5 gives -2.
  const Case cases[] = {
      {std::numeric_limits<std::uint64_t>::max(), kMax}, {1e300, kMax}, {-1e300, kMin}, {0x1p63, kMax}, {-2.5, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dumps(c.value));
    EXPECT_EQ(saturating_whole(c.value, "days"), c.saturated);
    EXPECT_EQ(stored_count(c.value, "trades"), c.saturated);
  }
  EXPECT_EQ(saturating_whole("99999999999999999999", "days"), kMax);
  EXPECT_EQ(saturating_whole(" -99999999999999999999", "days"), kMin);
  EXPECT_THROW(saturating_whole("2.5", "days"), InvalidValueError);
  // Infinity is refused, although the finite 1e300 is clamped to kMax.
  EXPECT_THROW(stored_count(std::numeric_limits<double>::infinity(), "trades"), InvalidValueError);
  // a metric the engine wrote is never a text
  EXPECT_EQ(outcome_of([] { return stored_count("12", "trades"); }).message, "trades must be a whole number, got \"12\"");
  EXPECT_EQ(outcome_of([] { return stored_real("1.5", "net"); }).message, "net must be a number, got \"1.5\"");
  EXPECT_EQ(stored_real(false, "net"), 0.0);
  // The largest uint64 is 2^64 - 1, which has no exact double and rounds up to 2^64.
  EXPECT_EQ(stored_real(std::numeric_limits<std::uint64_t>::max(), "net"), 0x1p64);
}

TEST(ValueReader, RealsReadNumericTextsAsFloatDoes) {
  struct Case {
    Json value;
    double real;
  };
  // A text past the range of double becomes infinity and one too small becomes zero. This holds
  // for texts; a bare 1e400 in JSON text is refused by parse.
  const Case cases[] = {
      {2, 2.0}, {true, 1.0}, {"  -1e1 ", -10.0}, {"+2.5", 2.5}, {"inf", HUGE_VAL}, {"-Infinity", -HUGE_VAL},
      {"1e400", HUGE_VAL}, {"-1e400", -HUGE_VAL}, {"1e-400", 0.0}, {".5", 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dumps(c.value));
    EXPECT_EQ(real_number(c.value, "mult"), c.real);
  }
  EXPECT_TRUE(std::isnan(real_number("nan", "mult")));
  for (const char* bad : {"", "low", "--3", "+-3", "++3", "1.5x", "0x10", "1,5"}) {
    SCOPED_TRACE(bad);
    const Outcome got = outcome_of([&] { return real_number(bad, "mult"); });
    EXPECT_EQ(got.kind, Kind::invalid);
    EXPECT_EQ(got.message, "mult is not a number: " + dumps(bad));
  }
  EXPECT_EQ(outcome_of([] { return real_number(Json::object(), "mult"); }).message, "mult must be a number, got {}");
}

TEST(ValueReader, MappingReadsNameTheKey) {
  // 3000000000 fits an int64 but not a 32-bit int, whose largest value is 2147483647, so only the
  // narrower read refuses it.
  const Json params = {{"period", "20"}, {"huge", 3000000000LL}, {"none", nullptr}};
  EXPECT_EQ(require_int(params, "period"), 20);
  EXPECT_EQ(int_or(params, "absent", 14), 14);
  EXPECT_EQ(real_or(params, "period", 1.0), 20.0);
  EXPECT_EQ(whole_or(params, "absent", -1), -1);
  EXPECT_EQ(outcome_of([&] { return require_int(params, "huge"); }).message, "huge is out of range: 3000000000");
  // a key that is present with null is read, not taken for absent
  EXPECT_THROW(real_or(params, "none", 1.0), TypeMismatchError);
  try {
    require_real(params, "mult");
    ADD_FAILURE() << "no error";
  } catch (const MissingKeyError& e) {
    EXPECT_EQ(e.key(), "mult");
  }
  EXPECT_THROW(require(Json::array({1}), "period"), TypeMismatchError);
  // find answers nullptr where require throws, both for a value that is no mapping and for an
  // absent key.
  EXPECT_EQ(find(Json::array({1}), "period"), nullptr);
  EXPECT_EQ(find(params, "absent"), nullptr);
  EXPECT_TRUE(value_or_null(params, "absent").is_null());
  EXPECT_TRUE(value_or_null(Json(5), "period").is_null());
  // Both hand out the element inside params, not a copy, so the result must not outlive params.
  EXPECT_EQ(&require(params, "period"), find(params, "period"));
}

TEST(ValueReader, TruthinessIsPythons) {
  for (const Json& v : {Json(nullptr), Json(false), Json(0), Json(0u), Json(0.0), Json(-0.0), Json(""), Json::array(),
                        Json::object()}) {
    EXPECT_FALSE(is_truthy(v)) << dumps(v);
  }
  for (const Json& v : {Json(true), Json(-1), Json(1e-300), Json(std::nan("")), Json(" "), Json("0"), Json::array({0}),
                        Json{{"a", nullptr}}}) {
    EXPECT_TRUE(is_truthy(v)) << dumps(v);
  }
}

TEST(ValueReader, BlanksAreTheAsciiWhitespace) {
  EXPECT_EQ(strip_blanks(" \t\n\v\f\r 5 \r\n"), "5");
  EXPECT_EQ(strip_blanks("  "), "");
  EXPECT_EQ(strip_blanks("a b"), "a b");
  EXPECT_EQ(whole_from_text("\v12\f"), 12);
  EXPECT_EQ(whole_from_text("12 3"), std::nullopt);
  // U+001C counts as whitespace in Python's strip but not here. The literal is split so that the 1
  // does not join the hex escape.
  EXPECT_EQ(real_from_text("\x1c" "1"), std::nullopt);
}

TEST(ValueReader, AnOffendingValueIsShownCutAtTwoHundredBytes) {
  const std::string long_text(300, 'x');
  // The failure names the key and shows the value's first 200 bytes, then the ellipsis.
  try {
    whole_number(Json(long_text), "shift");
    FAIL() << "a text of x is no whole number";
  } catch (const InvalidValueError& e) {
    // The opening quote and 199 letters fill the 200 bytes, so the closing quote is cut off too.
    EXPECT_EQ(std::string(e.what()), "shift is not a whole number: \"" + std::string(199, 'x') + "\u2026");
  }
  EXPECT_EQ(shown_value(Json(std::string(198, 'a'))), "\"" + std::string(198, 'a') + "\"");  // 200 bytes: whole
  // A cut never splits an escape: the six-character escape of the accent straddling byte 200 goes whole.
  const std::string accents = std::string(195, 'a') + "\u00e9";
  // The quote and 195 letters take 196 bytes, and the six-byte escape would end at byte 202. The
  // cut therefore falls back to 196.
  EXPECT_EQ(shown_value(Json(accents)), "\"" + std::string(195, 'a') + "\u2026");
  EXPECT_EQ(shown_value(Json::array({1, 2})), dumps(Json::array({1, 2})));
}

}  // namespace
}  // namespace torvik::json
