/*
 * Checks how JSON values become text and how text becomes values again. Reals are written with a
 * point or an exponent, so 2.0 reads back as a real and 2 as an integer, and dumps and parse agree
 * on the words for non-finite numbers. Text that parse refuses must surface as InvalidValueError,
 * including nesting past 512 levels.
 */
#include "engine/json/json.hpp"
#include "engine/errors/errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace torvik::json {
namespace {

TEST(ReprDouble, MatchesTheShortestRoundTripLayout) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain digits are used while the decimal exponent lies between -4 and 15: 0.0001 is written out
  // but 5e-05 is not, and 9999999999999998.0 is written out but 1e16 becomes 1e+16. The exponent
  // has at least two digits.
  const Case cases[] = {
      {2.0, "2.0"},         {0.1, "0.1"},           {1.1, "1.1"},          {-0.0, "-0.0"},
      {1e-4, "0.0001"},     {5e-05, "5e-05"},       {1.5e-7, "1.5e-07"},   {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},  {9999999999999998.0, "9999999999999998.0"},    {123456.789, "123456.789"},
      {0.30000000000000004, "0.30000000000000004"}, {1e22, "1e+22"},       {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},   {100.0, "100.0"},       {2000.5, "2000.5"},    {-3.25e-5, "-3.25e-05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(repr_double(c.value), c.text);
  }
  EXPECT_EQ(repr_double(std::nan("")), "nan");
  EXPECT_EQ(repr_double(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(Dumps, KeepsOrderAndNumberTypes) {
  Json v = Json::object();
  v["b"] = 2;
  v["a"] = 2.0;
  v["c"] = Json::array({1, 24.0, "x", nullptr, true});
  EXPECT_EQ(dumps(v), R"({"b": 2, "a": 2.0, "c": [1, 24.0, "x", null, true]})");
  // The canonical form sorts the keys to a, b, c and drops the blanks; the array keeps its order.
  EXPECT_EQ(canonical_text(v), R"({"a":2.0,"b":2,"c":[1,24.0,"x",null,true]})");
  v["b"] = 3;  // an overwrite keeps the key's place
  EXPECT_EQ(v.begin().key(), "b");
}

TEST(Dumps, NonFiniteValuesAndAscii) {
  Json v = Json::array({std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(dumps(v), "[NaN, Infinity, -Infinity]");
  DumpOptions strict;
  strict.allow_nan = false;
  EXPECT_THROW(dumps(v, strict), torvik::InvalidValueError);
  EXPECT_EQ(dumps(Json("Zürich €")), R"("Z\u00fcrich \u20ac")");
  DumpOptions raw;
  raw.ensure_ascii = false;
  EXPECT_EQ(dumps(Json("Zürich"), raw), "\"Zürich\"");
  // The four bytes encode U+1F600, which lies above U+FFFF and so needs a surrogate pair in ASCII
  // output.
  EXPECT_EQ(dumps(Json("\xF0\x9F\x98\x80")), R"("\ud83d\ude00")");
  // Only blank to tilde stay as they are in ASCII text: DEL is escaped, control characters too.
  EXPECT_EQ(dumps(Json("a\x7f\x01~")), R"("a\u007f\u0001~")");
  EXPECT_EQ(dumps(Json("a\x7f"), raw), "\"a\x7f\"");
  // Escapes between and around plain stretches of text.
  EXPECT_EQ(dumps(Json("\"say\" \\hi\\\n\tok\x01")), R"("\"say\" \\hi\\\n\tok\u0001")");
  // The literal is split after a9 because the c and d that follow would otherwise be read as
  // further hex digits.
  EXPECT_EQ(dumps(Json("ab\xc3\xa9" "cd"), raw), "\"ab\xc3\xa9" "cd\"");
}

TEST(Dumps, IndentedLayout) {
  Json v = {{"a", 1}, {"b", Json::array({1, 2})}};
  DumpOptions o;
  o.indent = 2;
  EXPECT_EQ(dumps(v, o), "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

TEST(Parse, ReadsNonFiniteWordsAndKeepsTypes) {
  Json v = parse(R"({"x": NaN, "y": -Infinity, "s": "NaN inside", "i": 2, "f": 2.0})");
  EXPECT_TRUE(std::isnan(v["x"].get<double>()));
  EXPECT_EQ(v["y"].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(v["s"], "NaN inside");
  EXPECT_TRUE(is_integer(v["i"]));
  EXPECT_TRUE(is_real(v["f"]));
  EXPECT_FALSE(strictly_equal(v["i"], v["f"]));
  EXPECT_THROW(parse("{broken"), torvik::InvalidValueError);
}


// Hostile texts: each is refused as an invalid value, never as the library's own exception and
// never by running out of stack later.
TEST(Parse, RefusesHostileTextsAsInvalidValues) {
  const std::string deep = std::string(45000, '[') + std::string(45000, ']');
  const struct {
    std::string text;
    std::string message_part;
  } cases[] = {
      {deep, "nesting deeper than 512"},
      {"{\"a\": 1e400}", "number overflow"},
      {"[-1e400]", "number overflow"},
      {"{NaN: 1}", "key"},
      {"[1, 2", "Invalid JSON text"},
  };
  for (const auto& c : cases) {
    try {
      // Reaching the next line means the text was accepted. Another exception type is not caught
      // below and fails the test as well.
      parse(c.text);
      ADD_FAILURE() << "accepted " << c.text.substr(0, 40);
    } catch (const torvik::InvalidValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST(Parse, NestingUpToTheLimitReads) {
  const std::string text = std::string(512, '[') + std::string(512, ']');
  EXPECT_NO_THROW(parse(text));
  // One more pair of brackets makes 513 levels, the first depth refused.
  EXPECT_THROW(parse("[" + text + "]"), torvik::InvalidValueError);
}

// A text that reads like the stand-in used for the non-finite words stays a text.
TEST(Parse, TextValuesNeverTurnIntoNonFiniteReals) {
  // The texts holding U+0001 stand before and between the two non-finite words, so a mix-up of
  // texts and words shows in a wrong string or a wrong real. The final dumps must give the input
  // back unchanged.
  Json v = parse(R"({"s": "\u0001", "t": "\u0001nan\u0001", "x": NaN, "u": "\u0001", "y": Infinity})");
  EXPECT_EQ(v["s"], "\x01");
  EXPECT_EQ(v["t"], "\x01nan\x01");
  EXPECT_EQ(v["u"], "\x01");
  EXPECT_TRUE(std::isnan(v["x"].get<double>()));
  EXPECT_EQ(v["y"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(dumps(v), R"({"s": "\u0001", "t": "\u0001nan\u0001", "x": NaN, "u": "\u0001", "y": Infinity})");
}

}  // namespace
}  // namespace torvik::json
