/*
 * Reviews an MQL5 source by pattern search and turns the findings into a JSON record.
 * analyze_mql5_source() chains the two halves: review_mql5_source() fills an Mql5Review and
 * to_json() writes it out. The review works on two texts: a masked copy for handlers, calls and
 * delimiters, so that words in comments and strings do not count, and the raw source for includes,
 * DLL imports and inputs, whose names and defaults may stand in quotes. Errors decide the review
 * status; warnings and capabilities only inform.
 */
#include "service/library/mql5_import.hpp"

#include "service/library/line_scan.hpp"
#include "service/library/review_record.hpp"
#include "service/library/source_masking.hpp"
#include "service/library/source_text.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace torvik::library {

namespace {

constexpr EntryTexts kEntryTexts{
    "The MQL5 source file is empty.",
    "The file is not plain-text MQL5 source.",
    "The MQL5 source exceeds the 48 KB import limit.",
};

constexpr std::array<const char*, 13> kIndicators{"iMA",  "iRSI", "iATR",      "iADX", "iBands", "iMACD",  "iStochastic",
                                                  "iCCI", "iMomentum", "iIchimoku", "iSAR", "iWPR",   "iCustom"};
constexpr std::array<const char*, 9> kTradeCalls{"OrderSend", "OrderSendAsync", "PositionOpen", "Buy",     "Sell",
                                                 "BuyLimit",  "SellLimit",      "BuyStop",      "SellStop"};

constexpr const char* kNoExpertHandler =
    "No Expert Advisor event handler (such as OnTick) was found; this may be an indicator or include file.";
constexpr const char* kUnconfirmedDeclaration =
    "Event-handler declaration could not be confirmed; MetaEditor compilation is required.";
constexpr const char* kIncludesPrefix =
    "External include dependencies were referenced and are not bundled for review: ";
constexpr const char* kNoIndicator =
    "No common built-in indicator calls were detected; logic may use custom indicators, price action, or helper "
    "functions.";
constexpr const char* kCapabilitiesPrefix = "Review these capabilities before compilation/execution: ";
constexpr const char* kTradeEvents =
    "The strategy reacts to trade/account events; static review does not establish behavior or risk controls.";

// A call of `name`: the name as a whole word, optional white space, an opening parenthesis.
std::vector<Pattern> call_patterns(const auto& names) {
  std::vector<Pattern> patterns;
  patterns.reserve(names.size());
  // Since the parenthesis must follow the name, "BuyLimit(" does not count as Buy, while
  // "trade.Buy(" does, because a dot ends a word.
  for (const char* name : names) patterns.emplace_back(std::string("\\b") + name + "\\s*\\(");
  return patterns;
}

// patterns[k] must belong to names[k], so the patterns have to be built from the same array in the
// same order. Each name is reported once at most, however often it is called, and the result is
// sorted by name.
std::vector<std::string> called_names(Matcher& matcher, const auto& names, const std::vector<Pattern>& patterns,
                                      std::string_view masked) {
  std::vector<std::string> found;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (matcher.contains(patterns[k], masked)) found.emplace_back(names[k]);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Joins the first `count` items with ", "; items beyond that are dropped without a mark, and an
// empty list gives an empty text.
std::string joined(const std::vector<std::string>& items, std::size_t count) {
  std::string text;
  for (std::size_t k = 0; k < items.size() && k < count; ++k) {
    if (k > 0) text += ", ";
    text += items[k];
  }
  return text;
}

}  // namespace

std::vector<Match> find_include_directives(std::string_view source) {
  static const Pattern directive(R"(#include\s*[<"]([^>"]+)[>"])", {.anchored = true});
  // A directive's name runs to the next ">" or "\"": past the last of them nothing can match,
  // and a name left open before it is not scanned to the end of the text again and again.
  const std::size_t last_closer = source.find_last_of(">\"");
  Matcher matcher;
  std::vector<Match> found;
  scan_line_anchors(source, [&](std::size_t line_start, std::size_t anchor) -> std::size_t {
    if (last_closer == std::string_view::npos || anchor >= last_closer) return kStopScan;
    // A cheap test of the first character keeps the pattern engine away from lines that cannot be
    // directives.
    if (source[anchor] != '#') return kNoMatchHere;
    std::optional<Match> match = matcher.find(directive, source, anchor);
    if (!match) return kNoMatchHere;
    // The pattern was tried at the anchor, but the literal form also takes in the white space
    // before it, so the match is moved back to the line start.
    match->whole.begin = line_start;
    found.push_back(*match);
    // The scan resumes at the next line start after this point, so a second directive on the same
    // line is not reported.
    return match->whole.end;
  });
  return found;
}

std::vector<Match> find_input_declarations(std::string_view source, std::size_t limit) {
  // Keyword, type and name by the pattern; what follows the name by hand, because the literal
  // "\s*(?:=\s*([^;]+))?\s*;" backtracks over white space in quadratic time.
  static const Pattern head(R"((?:input|sinput)\s+([A-Za-z_][\w<>]*)\s+([A-Za-z_]\w*))", {.anchored = true});
  const std::size_t last_semicolon = source.rfind(';');
  Matcher matcher;
  std::vector<Match> found;
  // The limit is tested only after a match is stored, so without this line a limit of 0 would
  // still return one.
  if (limit == 0) return found;
  scan_line_anchors(source, [&](std::size_t line_start, std::size_t anchor) -> std::size_t {
    // A declaration must end with a semicolon, so nothing from the last one onward can begin a
    // match.
    if (last_semicolon == std::string_view::npos || anchor >= last_semicolon) return kStopScan;
    // The first letters of "input" and "sinput"; other lines never reach the pattern.
    if (source[anchor] != 'i' && source[anchor] != 's') return kNoMatchHere;
    std::optional<Match> match = matcher.find(head, source, anchor);
    if (!match) return kNoMatchHere;
    const std::size_t after_name = skip_pattern_space(source, match->whole.end);
    if (after_name >= source.size()) return kNoMatchHere;
    std::size_t end = 0;
    if (source[after_name] == ';') {
      end = after_name + 1;
    } else if (source[after_name] == '=') {
      // The default runs to the next semicolon even across line feeds. For "input double Lots =
      // 0.10;" the name ends at 17, "=" is at 18 and ";" at 24, so the default is 20 to 24 and the
      // match ends at 25.
      const std::size_t semicolon = source.find(';', after_name + 1);
      // No ";" after this "=": no later line can end a declaration either.
      if (semicolon == std::string_view::npos) return kStopScan;
      if (semicolon == after_name + 1) return kNoMatchHere;  // "=;" holds no default
      std::size_t value = skip_pattern_space(source, after_name + 1);
      // In "input int A=  ;" the "=" is at 11 and the semicolon at 14, so the default becomes the
      // single space at 13, as backtracking in the literal pattern would leave it. The loop below
      // steps back over UTF-8 continuation bytes, so that a multi-byte space is taken whole.
      if (value == semicolon) {
        // White space only: the default is the last white-space character before the ";".
        value = semicolon - 1;
        while ((static_cast<unsigned char>(source[value]) & 0xC0u) == 0x80u) --value;
      }
      // The head pattern has only two groups; the third is filled here and stays unmatched for a
      // declaration without "=", which the review relies on.
      match->groups[2] = {value, semicolon, true};
      end = semicolon + 1;
    } else {
      return kNoMatchHere;
    }
    match->whole = {line_start, end, true};
    found.push_back(*match);
    return found.size() >= limit ? kStopScan : end;
  });
  return found;
}

// Finds the opening `#import "` and the closing `.dll"` separately and asks whether a closing one
// follows on the same line. In `#import "user32.dll"` the first ends at 9 and the second begins at
// 15, so it counts.
bool has_dll_import(std::string_view source) {
  static const Pattern directive(R"(#import\s+")", {.ignore_case = true});
  static const Pattern dll_name_end(R"(\.dll")", {.ignore_case = true});
  Matcher matcher;
  const std::vector<Match> names = matcher.find_all(dll_name_end, source);
  // Without any DLL name the directives need not be searched at all.
  if (names.empty()) return false;
  return followed_on_its_line(source, matcher.find_all(directive, source), names);
}

Mql5Review review_mql5_source(std::string_view filename, std::string_view source) {
  // Throws for a refused source, so everything below can count on text that passed the entry
  // checks and the size limit.
  check_source_entry(source, kMql5MaxSourceBytes, kEntryTexts);
  // The patterns are static so that they are compiled on the first review only; C++ makes that
  // first initialisation safe between threads.
  static const Pattern handler(
      R"(\b(OnInit|OnDeinit|OnTick|OnTimer|OnTrade|OnTradeTransaction|OnChartEvent|OnTester)\s*\()");
  static const Pattern expert_handler(R"(\b(OnTick|OnTimer|OnTrade|OnTradeTransaction)\s*\()");
  static const Pattern declaration(R"(\b(?:void|int|bool)\s+(?:OnInit|OnTick|OnTimer|OnTrade|OnTradeTransaction)\s*\()");
  static const Pattern web_request(R"(\bWebRequest\s*\()", {.ignore_case = true});
  // The "\w*" after the verb also takes in longer names such as FileWriteString.
  static const Pattern file_access(R"(\bFile(Open|Write|Read|Delete|Move|Copy)\w*\s*\()", {.ignore_case = true});
  static const Pattern shell_execution(R"(\bShellExecute\s*\()", {.ignore_case = true});
  static const Pattern trade_transaction(R"(\bOnTradeTransaction\s*\()");
  static const std::vector<Pattern> indicator_calls = call_patterns(kIndicators);
  static const std::vector<Pattern> trade_calls = call_patterns(kTradeCalls);

  Mql5Review review;
  review.source_name = cut_code_points(final_path_component(filename), kMaxSourceNameLength);
  review.source_bytes = source.size();
  const std::string masked = mask_comments_and_strings(source);
  Matcher matcher;

  // Runs on the masked text so that a bracket inside a string or comment does not upset the
  // balance.
  if (const char* problem = delimiter_error(masked)) review.errors.emplace_back(problem);

  // The set removes repeats and sorts, so the list does not depend on the order in the source.
  std::set<std::string> handlers;
  for (const Match& m : matcher.find_all(handler, masked)) handlers.emplace(m.groups[0].in(masked));
  review.event_handlers.assign(handlers.begin(), handlers.end());
  // Narrower than the handler list above: a source with only OnInit, OnDeinit, OnChartEvent or
  // OnTester has its handlers listed but still fails the review.
  if (!matcher.contains(expert_handler, masked)) review.errors.emplace_back(kNoExpertHandler);
  // Asks for a return type before the name. A bare "OnTick();" satisfies the check above but draws
  // this warning, while "void OnTick()" passes both.
  if (!matcher.contains(declaration, masked)) review.warnings.emplace_back(kUnconfirmedDeclaration);

  std::set<std::string> includes;
  for (const Match& m : find_include_directives(source)) includes.emplace(m.groups[0].in(source));
  const std::vector<std::string> include_list(includes.begin(), includes.end());
  // The cut comes after sorting, so with 31 different includes the one that sorts last is left
  // out, wherever it stands in the source.
  review.external_includes.assign(include_list.begin(),
                                  include_list.begin() + static_cast<std::ptrdiff_t>(
                                                             std::min(include_list.size(), kMql5MaxIncludes)));

  for (const Match& m : find_input_declarations(source, kMql5MaxInputs)) {
    const std::string_view value = m.groups[2].matched ? m.groups[2].in(source) : std::string_view();
    // Trimmed before it is cut, so surrounding white space does not use up the length; a default
    // of white space only becomes empty.
    review.inputs_detected.push_back({std::string(m.groups[0].in(source)), std::string(m.groups[1].in(source)),
                                      std::string(cut_code_points(trim_pattern_space(value), kMql5MaxDefaultLength))});
  }

  review.indicators_detected = called_names(matcher, kIndicators, indicator_calls, masked);
  review.trade_calls_detected = called_names(matcher, kTradeCalls, trade_calls, masked);

  if (has_dll_import(source)) review.sensitive_capabilities.emplace_back("dll_import");
  if (matcher.contains(web_request, masked)) review.sensitive_capabilities.emplace_back("web_request");
  if (matcher.contains(file_access, masked)) review.sensitive_capabilities.emplace_back("file_access");
  if (matcher.contains(shell_execution, masked)) review.sensitive_capabilities.emplace_back("shell_execution");

  if (!include_list.empty()) {
    review.warnings.push_back(kIncludesPrefix + joined(include_list, kMql5IncludesNamedInWarning));
  }
  if (review.indicators_detected.empty()) review.warnings.emplace_back(kNoIndicator);
  if (!review.sensitive_capabilities.empty()) {
    // The 4 matches the four capabilities tested above; with a fifth, the warning could leave one
    // out unless this count grows too.
    review.warnings.push_back(kCapabilitiesPrefix + joined(review.sensitive_capabilities, 4));
  }
  if (matcher.contains(trade_transaction, masked)) review.warnings.emplace_back(kTradeEvents);
  return review;
}

json::Json to_json(const Mql5Review& review) {
  json::Json inputs = json::Json::array();
  for (const Mql5Input& input : review.inputs_detected) {
    inputs.push_back({{"type", input.type}, {"name", input.name}, {"default", input.default_value}});
  }
  json::Json record = json::Json::object();
  record["source_name"] = review.source_name;
  record["source_bytes"] = review.source_bytes;
  // Derived from the errors alone, so a review with warnings or sensitive capabilities still gets
  // the first status.
  record["review_status"] = review.errors.empty() ? "needs_metaeditor_compile" : "source_review_failed";
  record["validation_scope"] = kValidationScope;
  record["errors"] = review.errors;
  record["warnings"] = review.warnings;
  record["event_handlers"] = review.event_handlers;
  record["indicators_detected"] = review.indicators_detected;
  record["trade_calls_detected"] = review.trade_calls_detected;
  record["inputs_detected"] = std::move(inputs);
  record["external_includes"] = review.external_includes;
  record["sensitive_capabilities"] = review.sensitive_capabilities;
  // Called last because the three flags close the documented member order.
  add_unvalidated_flags(record);
  return record;
}

json::Json analyze_mql5_source(std::string_view filename, std::string_view source) {
  return to_json(review_mql5_source(filename, source));
}

}  // namespace torvik::library
