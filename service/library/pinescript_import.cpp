/*
 * Reviews a Pine Script source by pattern search and turns the findings into a JSON record.
 * review_pinescript_source() checks the entry conditions, masks comments and strings, and collects
 * errors, warnings and repaint risks in a PineReview, which to_json() writes out. The version
 * annotation is the one thing read from the raw source, because it is itself a comment and masking
 * would blank it. Its digits stay text until to_json() picks a number type wide enough for them.
 */
#include "service/library/pinescript_import.hpp"

#include "engine/errors/errors.hpp"
#include "service/library/line_scan.hpp"
#include "service/library/review_record.hpp"
#include "service/library/source_masking.hpp"
#include "service/library/source_text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>

namespace torvik::library {

namespace {

constexpr EntryTexts kEntryTexts{
    "The Pine Script source file is empty.",
    "The file is not plain-text Pine Script source.",
    "The Pine Script source exceeds the 256 KB import limit.",
};

// The "strategy." prefix carries meaning: the review treats names that start with it as order
// calls. The order here is free, since the detected names are sorted afterwards.
constexpr std::array<const char*, 8> kCalls{"strategy.entry", "strategy.order", "strategy.exit",    "strategy.close",
                                            "strategy.close_all", "request.security", "alert", "alertcondition"};

constexpr const char* kNoVersion = "Pine version annotation (for example, //@version=6) was not found.";
constexpr const char* kNoDeclaration = "No indicator(), strategy(), or library() declaration was found.";
constexpr const char* kLookaheadRisk =
    "request.security uses barmerge.lookahead_on; this can expose future data in historical bars.";
constexpr const char* kTimeframeRequest =
    "Higher/lower-timeframe request behavior depends on chart settings and requires manual repaint review.";
constexpr const char* kIntrabarSettings =
    "Intrabar or same-bar order settings can make results differ from TORVIK's next-open research model.";
constexpr const char* kDependencies =
    "Pine libraries or imported dependencies may be unavailable in the recipient's TradingView account.";
constexpr const char* kNoOrderCall = "A strategy declaration was found but no common strategy order call was detected.";
constexpr const char* kNoPlot = "No common plot call was detected; verify the script produces a visible output.";
constexpr const char* kStaticNotice =
    "Static review only. TradingView compilation, chart behavior, repainting, strategy results, and live trading "
    "were not validated.";

bool is_supported_version(const std::string& digits) { return digits == "4" || digits == "5" || digits == "6"; }

std::vector<Pattern> call_patterns() {
  std::vector<Pattern> patterns;
  for (const char* name : kCalls) {
    std::string escaped;
    for (const char* c = name; *c != '\0'; ++c) {
      // An unescaped dot would match any character, so the dots in the names are made literal.
      if (*c == '.') escaped += '\\';
      escaped += *c;
    }
    patterns.emplace_back("\\b" + escaped + "\\s*\\(");
  }
  return patterns;
}

}  // namespace

// Returns the first annotation that stands alone on its line. "//@version=6 // note" is passed
// over, because other text follows the digits, and the scan goes on with later lines.
std::optional<Match> find_version_annotation(std::string_view source) {
  // The directive and its digits by the pattern; the literal "\s*$" after them by hand, because
  // it backtracks once per character of the white space that follows.
  static const Pattern annotation(R"(//@version\s*=\s*(\d+))", {.anchored = true});
  Matcher matcher;
  std::optional<Match> found;
  scan_line_anchors(source, [&](std::size_t line_start, std::size_t anchor) -> std::size_t {
    if (source[anchor] != '/') return kNoMatchHere;
    std::optional<Match> match = matcher.find(annotation, source, anchor);
    if (!match) return kNoMatchHere;
    // "\s*$": the white space after the digits reaches the end of the text, or the match ends
    // before the last line feed in it.
    const std::size_t digits_end = match->whole.end;
    const std::size_t space_end = skip_pattern_space(source, digits_end);
    std::size_t end = space_end;
    if (space_end < source.size()) {
      const std::size_t feed = source.substr(digits_end, space_end - digits_end).rfind('\n');
      // Something other than white space follows on the same line, so the digits are not at a line
      // end.
      if (feed == std::string_view::npos) return kNoMatchHere;
      // For "//@version=6", two line feeds and then code, the digits end at 12 and the white space
      // at 14; the last feed is at offset 1 of that stretch, so the match ends at 13.
      end = digits_end + feed;
    }
    match->whole = {line_start, end, true};
    found = match;
    // Only the first annotation counts; later ones are never looked at.
    return kStopScan;
  });
  return found;
}

// Rewrites the matched digits as plain ASCII without leading zeros: "006" gives "6" and "000"
// gives "0". The pattern's "\d" takes decimal digits of other scripts as well, which
// u_charDigitValue() maps to 0 to 9. The result stays text because the number of digits has no
// bound here.
std::string version_digits(std::string_view digits) {
  std::string ascii;
  // next_code_point() advances i, which is why the loop has no step of its own.
  for (std::size_t i = 0; i < digits.size();) {
    const char32_t c = next_code_point(digits, i);
    const std::int32_t value = c == kInvalidCodePoint ? -1 : u_charDigitValue(static_cast<UChar32>(c));
    if (value < 0 || value > 9) {
      throw EngineError("internal error: the version annotation holds a character that is not a decimal digit: U+" +
                        std::to_string(static_cast<std::uint32_t>(c)));
    }
    if (ascii.empty() && value == 0) continue;  // leading zeros
    ascii += static_cast<char>('0' + value);
  }
  // An empty result means that there were only zeros, or no digits at all.
  return ascii.empty() ? "0" : ascii;
}

// Looks for a setting after the opening parenthesis of a declaration, with no line feed between.
// `strategy("x", calc_on_every_tick=true)` counts; the same setting on a later line of the call
// does not.
bool has_same_line_intrabar_setting(std::string_view masked) {
  static const Pattern declaration(R"(\b(?:strategy|indicator)\s*\()");
  static const Pattern setting(R"(calc_on_every_tick\s*=\s*true|process_orders_on_close\s*=\s*true)");
  Matcher matcher;
  const std::vector<Match> settings = matcher.find_all(setting, masked);
  if (settings.empty()) return false;
  return followed_on_its_line(masked, matcher.find_all(declaration, masked), settings);
}

PineReview review_pinescript_source(std::string_view filename, std::string_view source) {
  // Throws for a refused source before any finding is collected.
  check_source_entry(source, kPineMaxSourceBytes, kEntryTexts);
  static const Pattern declaration(R"(\b(indicator|study|strategy|library)\s*\()");
  static const Pattern lookahead(R"(lookahead\s*=\s*barmerge\.lookahead_on)");
  static const Pattern timeframe_request(R"(\brequest\.(?:security|security_lower_tf)\s*\()");
  static const Pattern dependency(R"(\b(?:import|export)\s+[A-Za-z_])");
  // The parenthesis must follow the word directly or after white space, so "strategy.entry(" is
  // not taken for a declaration.
  static const Pattern strategy_declaration(R"(\bstrategy\s*\()");
  static const Pattern plot_call(R"(\bplot\w*\s*\()");
  static const std::vector<Pattern> calls = call_patterns();

  PineReview review;
  review.source_name = cut_code_points(final_path_component(filename), kMaxSourceNameLength);
  review.source_bytes = source.size();
  const std::string masked = mask_comments_and_strings(source);
  Matcher matcher;

  if (const char* problem = delimiter_error(masked)) review.errors.emplace_back(problem);

  if (const std::optional<Match> annotation = find_version_annotation(source)) {
    review.pine_version = version_digits(annotation->groups[0].in(source));
  }
  // A missing annotation is an error and fails the review, while an unsupported version only
  // warns: "3" keeps the status open, and "5" adds nothing.
  if (!review.pine_version) {
    review.errors.emplace_back(kNoVersion);
  } else if (!is_supported_version(*review.pine_version)) {
    review.warnings.push_back("Pine version " + *review.pine_version +
                              " is not one of the currently supported versions 4\u20136.");
  }

  // Holds each declaration kind once, in sorted order; the plot check further down uses the set
  // again.
  std::set<std::string> kinds;
  for (const Match& m : matcher.find_all(declaration, masked)) kinds.emplace(m.groups[0].in(masked));
  review.script_types.assign(kinds.begin(), kinds.end());
  if (review.script_types.empty()) review.errors.emplace_back(kNoDeclaration);

  for (std::size_t k = 0; k < kCalls.size(); ++k) {
    // A name must be followed by its parenthesis, so "strategy.close_all(" does not also report
    // strategy.close, nor "alertcondition(" alert.
    if (matcher.contains(calls[k], masked)) review.calls_detected.emplace_back(kCalls[k]);
  }
  std::sort(review.calls_detected.begin(), review.calls_detected.end());

  // Kept apart from the errors and warnings, so a lookahead finding does not change the review
  // status.
  if (matcher.contains(lookahead, masked)) review.repaint_risks.emplace_back(kLookaheadRisk);

  if (matcher.contains(timeframe_request, masked)) review.warnings.emplace_back(kTimeframeRequest);
  if (has_same_line_intrabar_setting(masked)) review.warnings.emplace_back(kIntrabarSettings);
  if (matcher.contains(dependency, masked)) review.warnings.emplace_back(kDependencies);
  // request.security, alert and alertcondition place no orders and must not silence the warning
  // about a strategy without order calls.
  const bool order_call = std::any_of(review.calls_detected.begin(), review.calls_detected.end(),
                                      [](const std::string& name) { return name.starts_with("strategy."); });
  if (matcher.contains(strategy_declaration, masked) && !order_call) review.warnings.emplace_back(kNoOrderCall);
  // Scripts that declare a strategy are exempt. Names that merely begin with "plot", such as
  // plotshape, count as plot calls.
  if (!matcher.contains(plot_call, masked) && !kinds.contains("strategy")) review.warnings.emplace_back(kNoPlot);
  // Added to every review, so the warnings are never empty, even when nothing was found.
  review.warnings.emplace_back(kStaticNotice);
  return review;
}

json::Json to_json(const PineReview& review) {
  // Stays null when no annotation was found, so the member is present in the record either way.
  json::Json version = nullptr;
  if (review.pine_version) {
    const std::string& digits = *review.pine_version;
    // strtoull() sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise be mistaken for a new one.
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
    // Versions above 18446744073709551615 do not fit in 64 bits and are stored as a double, which
    // loses digits but keeps the size.
    if (errno == ERANGE) {
      version = std::strtod(digits.c_str(), nullptr);
    } else if (value <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
      version = static_cast<std::int64_t>(value);
    } else {
      version = static_cast<std::uint64_t>(value);
    }
  }
  json::Json record = json::Json::object();
  record["source_name"] = review.source_name;
  record["source_bytes"] = review.source_bytes;
  record["pine_version"] = std::move(version);
  record["script_types"] = review.script_types;
  record["review_status"] = review.errors.empty() ? "needs_tradingview_compile" : "source_review_failed";
  record["validation_scope"] = kValidationScope;
  record["errors"] = review.errors;
  record["warnings"] = review.warnings;
  record["calls_detected"] = review.calls_detected;
  record["repaint_risks"] = review.repaint_risks;
  add_unvalidated_flags(record);
  return record;
}

json::Json analyze_pinescript_source(std::string_view filename, std::string_view source) {
  return to_json(review_pinescript_source(filename, source));
}

}  // namespace torvik::library
