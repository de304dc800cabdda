/*
 * Pins down what analyze_pinescript_source returns for a Pine Script text and what it refuses with
 * a DataValidationError. Tables of sources and expected members go through expect_records, which
 * analyzes each source and compares the listed members as JSON text. The expected messages are
 * kept as constants and joined in the order the record must have, so both wording and sequence are
 * fixed. Problems in the script itself end up in the errors, warnings or repaint_risks of a normal
 * record, while empty, oversized or non-text input is refused with an exception.
 */
#include "service/library/pinescript_import.hpp"

#include "engine/errors/errors.hpp"
#include "engine/json/json.hpp"
#include "tests/service/library/worst_shapes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvik::library {
namespace {

using json::Json;

// Closes each warnings list checked here, even that of a script with nothing else to report.
constexpr const char* kNotice =
    "Static review only. TradingView compilation, chart behavior, repainting, strategy results, and live trading were "
    "not validated.";
// Not expected for a strategy without a plot, which is tested for order calls instead. plotshape
// is enough to avoid it.
constexpr const char* kNoPlot = "No common plot call was detected; verify the script produces a visible output.";
// A missing annotation is an error, whereas an unsupported version is a warning.
constexpr const char* kNoVersion = "Pine version annotation (for example, //@version=6) was not found.";
constexpr const char* kNoDeclaration = "No indicator(), strategy(), or library() declaration was found.";
// Both request.security and request.security_lower_tf bring this warning, although the second is
// not listed in calls_detected.
constexpr const char* kTimeframe =
    "Higher/lower-timeframe request behavior depends on chart settings and requires manual repaint review.";
// Tied to the line on which the declaration starts: the same setting one line further down does
// not bring it.
constexpr const char* kIntrabar =
    "Intrabar or same-bar order settings can make results differ from TORVIK's next-open research model.";
// Expected for a script with an import line and equally for one that exports a function.
constexpr const char* kDependencies =
    "Pine libraries or imported dependencies may be unavailable in the recipient's TradingView account.";
// Alert calls do not count as orders, so a strategy that just calls alert still gets this.
constexpr const char* kNoOrderCall = "A strategy declaration was found but no common strategy order call was detected.";
// Reported in repaint_risks and not in warnings, where the timeframe text appears for the same
// script.
constexpr const char* kLookahead =
    "request.security uses barmerge.lookahead_on; this can expose future data in historical bars.";

// The bytes E2 80 93 are an en dash. The literal is split before the 6 because a hex escape takes
// in every hex digit that follows, so \x936 would be read as one value too large for a char.
std::string unsupported(const std::string& version) {
  return "Pine version " + version + " is not one of the currently supported versions 4\xE2\x80\x93" "6.";
}

// "reviewed" means that a record came back, not that its errors list is empty.
std::string refusal(const std::string& source) {
  try {
    analyze_pinescript_source("s.pine", source);
  } catch (const DataValidationError& e) {
    return e.what();
  }
  return "reviewed";
}

TEST(PineReview, EntryChecksRefuseInOrder) {
  const std::string script = "//@version=5\nindicator(\"x\")\nplot(close)\n";
  struct Case {
    const char* what;
    std::string source;
    const char* result;
  };
  // The padding is worked out from script.size(), so the first two sources lie exactly at the
  // limit and one byte above it. The blank source includes a no-break space (C2 A0), which
  // therefore counts as white space. The byte FF cannot occur in UTF-8.
  const Case cases[] = {
      {"exactly the limit", script + std::string(kPineMaxSourceBytes - script.size(), '\n'), "reviewed"},
      {"one byte over", script + std::string(kPineMaxSourceBytes - script.size() + 1, '\n'),
       "The Pine Script source exceeds the 256 KB import limit."},
      {"empty", "", "The Pine Script source file is empty."},
      {"blank", "\n \t\xC2\xA0\n", "The Pine Script source file is empty."},
      {"a NUL", script + std::string(1, '\0'), "The file is not plain-text Pine Script source."},
      {"not UTF-8", script + "\xFF", "The file is not plain-text Pine Script source."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal(c.source), c.result);
  }
}

struct RecordCase {
  const char* what;
  std::string source;
  std::vector<std::pair<const char*, std::string>> members;  // member and the JSON text of its value
};

// Builds the list through a vector so that one message still gives an array, as the record members
// are arrays.
Json texts(std::initializer_list<std::string> items) { return Json(std::vector<std::string>(items)); }

void expect_records(const std::vector<RecordCase>& cases) {
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Json record = analyze_pinescript_source("s.pine", c.source);
    for (const auto& [member, value] : c.members) {
      // The expected text is parsed and dumped again so that its spacing cannot matter. The member
      // name is added to the failure message because one row may check several.
      EXPECT_EQ(json::dumps(record.at(member)), json::dumps(json::parse(value))) << member;
    }
  }
}

// The annotation must have its line to itself apart from white space, and the first one wins.
// Digits of other scripts are read by value: D9 A5 is an Arabic-Indic five, and the full-width 0
// and 6 give 6. Leading zeros go, so 005 is 5 and 000 is 0. A number beyond 64 bits is stored as
// floating point, 1.2345678901234568e+29, while the warning keeps its 30 digits exactly.
TEST(PineReview, VersionForms) {
  // Begins with a line feed, which ends the annotation line placed before it. After
  // "//@version=5\r" it completes a CRLF line ending.
  const std::string body = "\nindicator(\"x\")\nplot(close)\n";
  const std::string notice_only = json::dumps(texts({kNotice}));
  expect_records({
      {"version 6", "//@version=6" + body, {{"pine_version", "6"}, {"warnings", notice_only}, {"errors", "[]"}}},
      {"after blank lines and indented", "\n\n   \n  //@version = 5  " + body, {{"pine_version", "5"}}},
      {"a carriage return before the line feed", "//@version=5\r" + body, {{"pine_version", "5"}}},
      {"leading zeros", "//@version=005" + body, {{"pine_version", "5"}, {"warnings", notice_only}}},
      {"Arabic-Indic digits", "//@version=\xD9\xA5" + body, {{"pine_version", "5"}, {"warnings", notice_only}}},
      {"full-width digits", "//@version=\xEF\xBC\x90\xEF\xBC\x96" + body, {{"pine_version", "6"}}},
      {"an unsupported version is a warning", "//@version=3" + body,
       {{"pine_version", "3"}, {"errors", "[]"}, {"warnings", json::dumps(texts({unsupported("3"), kNotice}))}}},
      {"version zero", "//@version=000" + body,
       {{"pine_version", "0"}, {"warnings", json::dumps(texts({unsupported("0"), kNotice}))}}},
      {"a version beyond 64 bits", "//@version=000123456789012345678901234567890" + body,
       {{"pine_version", "1.2345678901234568e+29"},
        {"warnings", json::dumps(texts({unsupported("123456789012345678901234567890"), kNotice}))}}},
      {"no annotation", "indicator(\"x\")\nplot(close)", {{"pine_version", "null"}, {"errors", json::dumps(texts({kNoVersion}))}}},
      {"a trailing comment defeats it", "//@version=5 // five" + body,
       {{"pine_version", "null"}, {"errors", json::dumps(texts({kNoVersion}))}}},
      {"not first on its line", "x //@version=5" + body, {{"pine_version", "null"}}},
      {"the first annotation counts", "//@version=4\n//@version=6" + body, {{"pine_version", "4"}}},
  });
}

// Double-quoted strings and comments hide declarations, but single quotes do not protect their
// content: in the last row the // inside the quoted text starts a comment, the closing parenthesis
// is lost with it, and the delimiter stays open. The dot in a call name matches just a dot, so
// strategyXexit(1) is not found.
TEST(PineReview, DeclarationsCallsAndRepaintRisks) {
  expect_records({
      {"kinds sorted without repeats", "//@version=5\nstrategy(\"a\")\nindicator (\"b\")\nstrategy(\"c\")\nstrategy.entry(\"L\", strategy.long)",
       {{"script_types", R"(["indicator", "strategy"])"}}},
      {"study satisfies the declaration test", "//@version=4\nstudy(\"x\")\nplot(close)",
       {{"script_types", R"(["study"])"}, {"errors", "[]"}}},
      {"no declaration", "//@version=5\nplot(close)", {{"errors", json::dumps(texts({kNoDeclaration}))}}},
      {"errors in their order", "x = (",
       {{"errors", json::dumps(texts({"Unclosed delimiter in source.", kNoVersion, kNoDeclaration}))}}},
      {"a declaration in a string or comment is none", "//@version=5\nx = \"strategy(\" // indicator(\n",
       {{"script_types", "[]"}}},
      {"calls sorted, dots literal",
       "//@version=5\nstrategy(\"s\")\nalertcondition(c)\nalert (\"m\")\nstrategy.entry(\"L\", strategy.long)\nstrategyXexit(1)",
       {{"calls_detected", R"(["alert", "alertcondition", "strategy.entry"])"}}},
      {"lookahead", "//@version=5\nindicator(\"x\")\nh = request.security(syminfo.tickerid, \"D\", high, lookahead = barmerge.lookahead_on)\nplot(h)",
       {{"calls_detected", R"(["request.security"])"},
        {"repaint_risks", json::dumps(texts({kLookahead}))},
        {"warnings", json::dumps(texts({kTimeframe, kNotice}))}}},
      {"lookahead outside request.security", "//@version=5\nindicator(\"x\")\nf(lookahead=barmerge.lookahead_on)\nplot(1)",
       {{"repaint_risks", json::dumps(texts({kLookahead}))}}},
      {"request.security_lower_tf warns but is no detected call",
       "//@version=5\nindicator(\"x\")\nv = request.security_lower_tf(syminfo.tickerid, \"1\", close)\nplot(1)",
       {{"calls_detected", "[]"}, {"warnings", json::dumps(texts({kTimeframe, kNotice}))}}},
      {"a single-quoted // opens a comment", "//@version=5\nindicator('see http://example.com')\nplot(close)",
       {{"errors", R"(["Unclosed delimiter in source."])"}}},
  });
}

// The order is version, timeframe, intrabar, dependencies, then the missing plot or missing order
// call, then the notice. A strategy is checked for order calls and an indicator for plots, so no
// single script here shows both texts, and two rows are needed to cover the full sequence.
TEST(PineReview, EveryWarningInItsOrder) {
  expect_records({
      {"a strategy with an order call and no plot", "//@version=6\nstrategy(\"s\")\nstrategy.entry(\"L\", strategy.long)\n",
       {{"warnings", json::dumps(texts({kNotice}))}, {"review_status", R"("needs_tradingview_compile")"},
        {"script_types", R"(["strategy"])"}}},
      {"an indicator without plot", "//@version=5\nindicator(\"x\")\nx = close\n",
       {{"warnings", json::dumps(texts({kNoPlot, kNotice}))}}},
      {"a library without plot", "//@version=5\nlibrary(\"x\")\nexport f() => 1\n",
       {{"warnings", json::dumps(texts({kDependencies, kNoPlot, kNotice}))}}},
      {"plotshape counts as a plot", "//@version=5\nindicator(\"x\")\nplotshape(c)\n", {{"warnings", json::dumps(texts({kNotice}))}}},
      {"intrabar setting on the declaration's line",
       "//@version=5\nstrategy(\"s\", calc_on_every_tick = true)\nstrategy.close_all()\n",
       {{"warnings", json::dumps(texts({kIntrabar, kNotice}))}}},
      {"intrabar setting on a later line", "//@version=5\nstrategy(\"s\",\n process_orders_on_close=true)\nstrategy.entry(\"L\", 1)\n",
       {{"warnings", json::dumps(texts({kNotice}))}}},
      {"a strategy with alert calls only", "//@version=5\nstrategy(\"s\")\nalert(\"m\")\n",
       {{"warnings", json::dumps(texts({kNoOrderCall, kNotice}))}}},
      {"all of a strategy's warnings",
       "//@version=7\nimport user/lib/1 as l\nstrategy(\"s\", process_orders_on_close=true)\nx = request.security(s, \"D\", close)\n",
       {{"warnings", json::dumps(texts({unsupported("7"), kTimeframe, kIntrabar, kDependencies, kNoOrderCall, kNotice}))}}},
      {"all of an indicator's warnings",
       "//@version=3\nindicator(\"i\", calc_on_every_tick=true)\nexport f() => request.security(s, \"D\", close)\n",
       {{"warnings", json::dumps(texts({unsupported("3"), kTimeframe, kIntrabar, kDependencies, kNoPlot, kNotice}))}}},
  });
}

TEST(PineReview, RecordMembersInOrder) {
  // Dumping and parsing again checks the order as written out. The upper-case extension stays as
  // given and the folder before the backslash is dropped.
  const Json record = json::parse(json::dumps(analyze_pinescript_source(
      "folder\\My Strategy.PINE", "//@version=5\nstrategy(\"s\")\nstrategy.entry(\"L\", strategy.long)\n")));
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"source_name", "source_bytes", "pine_version", "script_types",
                                            "review_status", "validation_scope", "errors", "warnings",
                                            "calls_detected", "repaint_risks", "compiled", "executed",
                                            "live_validated"}));
  EXPECT_EQ(record["source_name"], "My Strategy.PINE");
  // Tells an integer 5 from a floating-point 5.0, which the version beyond 64 bits shows to be
  // possible in this member.
  EXPECT_TRUE(record["pine_version"].is_number_integer());
  EXPECT_EQ(record["validation_scope"], "static_source_review_only");
  EXPECT_EQ(record["compiled"], false);
  EXPECT_EQ(record["executed"], false);
  EXPECT_EQ(record["live_validated"], false);
}

TEST(PineReview, WorstShapesAtTheLimitAreReviewed) {
  for (const auto& [what, source] : testing::pine_worst_shapes(kPineMaxSourceBytes)) {
    SCOPED_TRACE(what);
    // Makes sure the shape really fills the limit, because one byte more would be refused at entry
    // and the analysis proper would not be exercised.
    ASSERT_EQ(source.size(), kPineMaxSourceBytes);
    EXPECT_NO_THROW(analyze_pinescript_source("s.pine", source));
  }
}

}  // namespace
}  // namespace torvik::library
