/*
 * Pins down what analyze_mql5_source returns for an MQL5 source text and what it refuses with a
 * DataValidationError. Much of the work is table driven: a row pairs a source with the JSON text
 * of selected record members, and expect_records runs the analyzer on the source and compares just
 * those members. Messages are compared whole and lists in order, so a reworded warning or a
 * changed sequence fails here. The tests at the end feed sources that fill the size limit exactly,
 * first to show that analysis does not throw, then to show that eight threads working at once get
 * the records a single thread got.
 */
#include "service/library/mql5_import.hpp"

#include "engine/errors/errors.hpp"
#include "engine/json/json.hpp"
#include "tests/service/library/worst_shapes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace torvik::library {
namespace {

using json::Json;

// Rows that check warnings for another reason call iMA() to keep this text out of the expected
// list.
constexpr const char* kNoIndicator =
    "No common built-in indicator calls were detected; logic may use custom indicators, price action, or helper "
    "functions.";
// Belongs to errors, not warnings, so it turns review_status into source_review_failed. OnInit
// alone does not prevent it, whereas OnTrade alone does.
constexpr const char* kNoHandler =
    "No Expert Advisor event handler (such as OnTick) was found; this may be an indicator or include file.";
// Expected when a handler name is found with another return type, as in double OnTick(), and also
// when the source has no handler at all, as in the row with 40 includes.
constexpr const char* kUndeclared = "Event-handler declaration could not be confirmed; MetaEditor compilation is required.";

// Turns the outcome into text so that accepted and refused sources fit one table. An exception of
// another type is not caught and fails the test.
std::string refusal(const std::string& source) {
  try {
    analyze_mql5_source("ea.mq5", source);
  } catch (const DataValidationError& e) {
    return e.what();
  }
  return "reviewed";
}

// The rows with two faults fix the order of the checks: blank text beyond the limit is reported as
// empty, and a NUL beyond the limit as not plain text, so the size is judged after both.
TEST(Mql5Review, EntryChecksRefuseInOrder) {
  const std::string ea = "void OnTick() {}\n";
  struct Case {
    const char* what;
    std::string source;
    const char* result;
  };
  // The padding subtracts ea.size(), so the first source has exactly kMql5MaxSourceBytes bytes and
  // the second one more. The 20000 three-byte characters make 60000 bytes, which is over 48 KB
  // although the character count is not. The NUL is added as std::string(1, '\0') because
  // appending the literal "\0" would add nothing. In the last row \xC3 needs a continuation byte
  // after it and gets a parenthesis.
  const Case cases[] = {
      {"exactly the limit", ea + std::string(kMql5MaxSourceBytes - ea.size(), ' '), "reviewed"},
      {"one byte over", ea + std::string(kMql5MaxSourceBytes - ea.size() + 1, ' '), "The MQL5 source exceeds the 48 KB import limit."},
      {"bytes, not characters", [] { std::string s; for (int k = 0; k < 20000; ++k) s += "\xE2\x82\xAC"; return s; }(),
       "The MQL5 source exceeds the 48 KB import limit."},
      {"empty", "", "The MQL5 source file is empty."},
      {"blank", " \t\n\r\n\xE3\x80\x80", "The MQL5 source file is empty."},
      {"blank beyond the limit", std::string(kMql5MaxSourceBytes + 10, '\n'), "The MQL5 source file is empty."},
      {"a NUL", ea + std::string(1, '\0'), "The file is not plain-text MQL5 source."},
      {"a NUL beyond the limit", ea + std::string(1, '\0') + std::string(kMql5MaxSourceBytes, ' '),
       "The file is not plain-text MQL5 source."},
      {"not UTF-8", ea + "\xC3(", "The file is not plain-text MQL5 source."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal(c.source), c.result);
  }
}

// One source and what its record must hold, member by member (JSON text of the value).
struct RecordCase {
  const char* what;
  std::string source;
  // Members left out of a row are not checked. A string value needs its own quotes inside the JSON
  // text.
  std::vector<std::pair<const char*, std::string>> members;
};

void expect_records(const std::vector<RecordCase>& cases) {
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Json record = analyze_mql5_source("ea.mq5", c.source);
    for (const auto& [member, value] : c.members) {
      // Parsing and dumping the expected text again removes differences in spacing, so a table
      // entry may be laid out freely. The order of keys inside an object still counts.
      EXPECT_EQ(json::dumps(record.at(member)), json::dumps(json::parse(value))) << member;
    }
  }
}

// Going through a vector gives an array even for a single item. Dumping the result leaves quoting
// and escaping to the JSON code, which matters for include names with a backslash.
Json texts(std::initializer_list<std::string> items) { return Json(std::vector<std::string>(items)); }

// Double-quoted strings and comments are ignored when delimiters and handlers are looked for, but
// single quotes are not. In the row with '}' that brace closes the function body, so the final
// brace finds nothing open and counts as unexpected. A handler with an unconfirmed declaration is
// still listed and costs a warning, not an error.
TEST(Mql5Review, DelimitersHandlersAndTheExpertAdvisorTest) {
  const std::string no_indicator = json::dumps(texts({kNoIndicator}));
  expect_records({
      {"an expert advisor without indicators", "int OnInit() { return 0; }\nvoid OnTick() { }\n",
       {{"event_handlers", R"(["OnInit", "OnTick"])"}, {"errors", "[]"}, {"warnings", no_indicator},
        {"review_status", R"("needs_metaeditor_compile")"}}},
      {"an indicator", "int OnInit() { return 0; }\nint OnCalculate(const int n) { return n; }\n",
       {{"event_handlers", R"(["OnInit"])"}, {"errors", json::dumps(texts({kNoHandler}))},
        {"review_status", R"("source_review_failed")"}}},
      {"handlers without repeats, sorted", "void OnTimer(){}\nvoid OnTick(){}\nvoid OnTick (){}\nvoid OnChartEvent(){}",
       {{"event_handlers", R"(["OnChartEvent", "OnTick", "OnTimer"])"}}},
      {"each expert handler passes the test", "void OnTrade(){}", {{"errors", "[]"}}},
      {"a handler only in a comment or a string", "// OnTick()\nint OnInit() { Print(\"OnTick()\"); return 0; }",
       {{"event_handlers", R"(["OnInit"])"}, {"errors", json::dumps(texts({kNoHandler}))}}},
      {"braces in strings and comments", "void OnTick() { Print(\"}\"); // }\n /* } */ }", {{"errors", "[]"}}},
      {"a brace between single quotes", "void OnTick() { char c = '}'; }",
       {{"errors", R"(["Mismatched or unexpected delimiter in source."])"}}},
      {"a brace left open", "void OnTick() {", {{"errors", R"(["Unclosed delimiter in source."])"}}},
      {"a parenthesis closing a brace", "void OnTick() { ) }",
       {{"errors", R"(["Mismatched or unexpected delimiter in source."])"}}},
      {"delimiter error before the handler error", "int OnInit() {",
       {{"errors", json::dumps(texts({"Unclosed delimiter in source.", kNoHandler}))}}},
      {"a handler whose declaration is not confirmed", "double OnTick() { }",
       {{"event_handlers", R"(["OnTick"])"}, {"warnings", json::dumps(texts({kUndeclared, kNoIndicator}))}}},
  });
}

// An input has to begin its line, apart from white space, and its default runs to the first
// semicolon, line breaks included, then loses its outer white space. At least one character must
// stand between the equals sign and the semicolon: a single blank gives an input with an empty
// default, while "=;" gives no input. The \n in the expected raw string is a JSON escape that
// parsing turns into a real line break.
TEST(Mql5Review, InputsAsDeclared) {
  std::string many;
  for (int k = 0; k < 150; ++k) many += "input int v" + std::to_string(k) + " = " + std::to_string(k) + ";\n";
  Json first_hundred = Json::array();
  // Of the 150 declarations v0 to v149, the record keeps v0 to v99 in source order. Defaults are
  // stored as text, so v7 has "7" and not the number 7.
  for (int k = 0; k < 100; ++k) {
    first_hundred.push_back({{"type", "int"}, {"name", "v" + std::to_string(k)}, {"default", std::to_string(k)}});
  }
  expect_records({
      {"a default before a comment", "input double Lots = 0.10 ; // lot size\n",
       {{"inputs_detected", R"([{"type": "double", "name": "Lots", "default": "0.10"}])"}}},
      {"sinput without a default", "sinput string Name;",
       {{"inputs_detected", R"([{"type": "string", "name": "Name", "default": ""}])"}}},
      {"behind a line comment", "// input int Hidden = 1;\n  x input int Later = 2;", {{"inputs_detected", "[]"}}},
      {"an angle-bracket type", "input vector<double> Weights = {1, 2};",
       {{"inputs_detected", R"([{"type": "vector<double>", "name": "Weights", "default": "{1, 2}"}])"}}},
      {"repeats kept in source order", "input int B = 2;\ninput int A = 1;\ninput int B = 2;",
       {{"inputs_detected", R"([{"type": "int", "name": "B", "default": "2"}, {"type": "int", "name": "A", "default": "1"},
                               {"type": "int", "name": "B", "default": "2"}])"}}},
      {"a declaration over several lines, after blank lines", "\n\n   input\n  int\n  Period\n  =\n  14\n  ;",
       {{"inputs_detected", R"([{"type": "int", "name": "Period", "default": "14"}])"}}},
      {"a default of white space only", "input int X = ;",
       {{"inputs_detected", R"([{"type": "int", "name": "X", "default": ""}])"}}},
      {"an equals sign right before the semicolon", "input int X =;", {{"inputs_detected", "[]"}}},
      {"a default runs to the first semicolon", "input string S = a\n b;c;",
       {{"inputs_detected", R"([{"type": "string", "name": "S", "default": "a\n b"}])"}}},
      {"a default cut to 120 characters", "input string S = " + std::string(130, 'x') + ";",
       {{"inputs_detected", R"([{"type": "string", "name": "S", "default": ")" + std::string(120, 'x') + "\"}]"}}},
      {"the first 100 inputs", many, {{"inputs_detected", json::dumps(first_hundred)}}},
  });
}

// An #include counts when it comes first on its line after any indentation. That holds inside a
// block comment too, whereas a preceding // rules it out.
TEST(Mql5Review, IncludesSortedAndCounted) {
  std::string forty;
  std::vector<std::string> names;
  // Starting at 10 gives every name two digits, so code-point order equals numeric order and names
  // is already sorted as the record must be.
  for (int k = 10; k < 50; ++k) {
    forty += "#include <lib" + std::to_string(k) + ".mqh>\n";
    names.push_back("lib" + std::to_string(k) + ".mqh");
  }
  std::string named;
  // The warning names just the first twelve, lib10.mqh to lib21.mqh, while external_includes lists
  // thirty, up to lib39.mqh.
  for (int k = 0; k < 12; ++k) named += (k ? ", " : "") + names[k];
  const std::string prefix = "External include dependencies were referenced and are not bundled for review: ";
  expect_records({
      {"angle brackets and quotes in code-point order",
       "#include <Trade\\Trade.mqh>\n#include \"MyLib.mqh\"\nvoid OnTick() { iMA(); }",
       {{"external_includes", R"(["MyLib.mqh", "Trade\\Trade.mqh"])"},
        {"warnings", json::dumps(texts({prefix + "MyLib.mqh, Trade\\Trade.mqh"}))}}},
      {"repeats once", "#include <a.mqh>\n  #include <a.mqh>\n", {{"external_includes", R"(["a.mqh"])"}}},
      {"inside a block comment, not behind a line comment", "/*\n#include <in.mqh>\n*/\n// #include <out.mqh>\n",
       {{"external_includes", R"(["in.mqh"])"}}},
      {"40 includes: 30 listed, 12 named", forty,
       {{"external_includes", json::dumps(Json(std::vector<std::string>(names.begin(), names.begin() + 30)))},
        {"warnings", json::dumps(texts({kUndeclared, prefix + named, kNoIndicator}))}}},
  });
}

// A call is a whole name followed by an opening parenthesis, with blanks allowed between them: iMA
// (_Symbol) counts, myiMA(1) and int iATR = 2 do not. A dot may come before the name, so
// trade.Buy(0.1) is found. Capabilities come in a fixed order, not that of the source: the last
// row but one has the shell call first and the import last, yet dll_import leads the result.
TEST(Mql5Review, IndicatorTradeCallsAndCapabilities) {
  const std::string capabilities = "Review these capabilities before compilation/execution: ";
  expect_records({
      {"indicators sorted", "void OnTick() { double r = iRSI(_Symbol, 0, 14, 0); double m = iMA (_Symbol); }",
       {{"indicators_detected", R"(["iMA", "iRSI"])"}, {"warnings", "[]"}}},
      {"names that are not calls", "void OnTick() { myiMA(1); int iATR = 2; /* iCCI( */ }",
       {{"indicators_detected", "[]"}}},
      {"method calls count", "void OnTick() { trade.Buy(0.1); trade.SellLimit(1); OrderSendAsync(r, s); }",
       {{"trade_calls_detected", R"(["Buy", "OrderSendAsync", "SellLimit"])"}}},
      {"a dll import line", "#import \"kernel32.dll\"\nint GetTickCount();\n#import\nvoid OnTick() { iMA(); }",
       {{"sensitive_capabilities", R"(["dll_import"])"},
        {"warnings", json::dumps(texts({capabilities + "dll_import"}))}}},
      {"a dll name on the next line is not one", "#import \"kernel32\n.dll\"\nvoid OnTick(){}",
       {{"sensitive_capabilities", "[]"}}},
      {"capabilities ignore case, in the table's order",
       "void OnTick() { shellexecute(0); FILEWRITESTRING(h, s); webrequest(\"GET\"); }\n#IMPORT \"x.DLL\"",
       {{"sensitive_capabilities", R"(["dll_import", "web_request", "file_access", "shell_execution"])"}}},
      {"a capability in a comment is not found", "void OnTick() { // WebRequest(\"GET\")\n FileIsExist(f); }",
       {{"sensitive_capabilities", "[]"}}},
  });
}

// Declaring both handlers as double keeps either from being confirmed, so the first warning can
// appear together with the last one, which OnTradeTransaction brings.
TEST(Mql5Review, EveryWarningInItsOrder) {
  expect_records({
      {"all five",
       "#include <x.mqh>\ndouble OnTick() { WebRequest(\"GET\"); }\ndouble OnTradeTransaction(const MqlTradeTransaction& t) {}",
       {{"warnings",
         json::dumps(texts({kUndeclared,
                            "External include dependencies were referenced and are not bundled for review: x.mqh",
                            kNoIndicator, "Review these capabilities before compilation/execution: web_request",
                            "The strategy reacts to trade/account events; static review does not establish behavior "
                            "or risk controls."}))}}},
  });
}

TEST(Mql5Review, RecordMembersInOrder) {
  // The round trip through text checks the member order that a reader of the written JSON sees.
  // The Windows path shows that a backslash also separates folders, leaving My EA.mq5 as the name.
  const Json record = json::parse(json::dumps(analyze_mql5_source(
      "C:\\Users\\me\\Experts\\My EA.mq5", "input int A = 1;\n#include <a.mqh>\nvoid OnTick() { iMA(); Buy(); }\n")));
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"source_name", "source_bytes", "review_status", "validation_scope", "errors",
                                            "warnings", "event_handlers", "indicators_detected", "trade_calls_detected",
                                            "inputs_detected", "external_includes", "sensitive_capabilities", "compiled",
                                            "executed", "live_validated"}));
  std::vector<std::string> input_keys;
  for (const auto& item : record["inputs_detected"][0].items()) input_keys.push_back(item.key());
  EXPECT_EQ(input_keys, (std::vector<std::string>{"type", "name", "default"}));
  EXPECT_EQ(record["source_name"], "My EA.mq5");
  EXPECT_EQ(record["validation_scope"], "static_source_review_only");
  EXPECT_EQ(record["compiled"], false);
  EXPECT_EQ(record["executed"], false);
  EXPECT_EQ(record["live_validated"], false);
}

// The name holds 200 two-byte characters. It is cut to 180 characters, which is 360 bytes, after
// the folder is removed, so the extension is lost as well. source_bytes in turn counts bytes, with
// three for the euro sign.
TEST(Mql5Review, SourceNameAndBytes) {
  std::string long_name;
  for (int k = 0; k < 200; ++k) long_name += "\xC3\xA9";
  const std::string source = "void OnTick() { Print(\"\xE2\x82\xAC\"); }";
  const Json record = analyze_mql5_source("dir/" + long_name + ".mq5", source);
  EXPECT_EQ(record["source_name"], long_name.substr(0, 360));
  EXPECT_EQ(record["source_bytes"], source.size());
}

TEST(Mql5Review, WorstShapesAtTheLimitAreReviewed) {
  for (const auto& [what, source] : testing::mql5_worst_shapes(kMql5MaxSourceBytes)) {
    SCOPED_TRACE(what);
    // A shape of another size would defeat the test: a longer one is refused at entry, a shorter
    // one does not reach the limit. ASSERT_EQ ends the test at that point.
    ASSERT_EQ(source.size(), kMql5MaxSourceBytes);
    EXPECT_NO_THROW(analyze_mql5_source("ea.mq5", source));
  }
}

TEST(Mql5Review, SameRecordOnManyThreadsAtOnce) {
  const auto shapes = testing::mql5_worst_shapes(kMql5MaxSourceBytes);
  // The reference records are computed before any thread starts, so a difference later on points
  // to the concurrent runs.
  std::vector<std::string> expected;
  for (const auto& shape : shapes) expected.push_back(json::dumps(analyze_mql5_source("ea.mq5", shape.second)));
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while threads run. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t k = 0; k < shapes.size(); ++k) {
          // Each thread writes only its own element of mismatches, so no lock is needed.
          if (json::dumps(analyze_mql5_source("ea.mq5", shapes[k].second)) != expected[k]) ++mismatches[t];
        }
      }
    });
  }
  // Joining has to come before mismatches is read, and before the vector is destroyed, since
  // destroying a joinable std::thread ends the program.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace torvik::library
