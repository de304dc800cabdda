// The expert advisors the build step compiles into the shim test program: one per fixed family,
// the time filter under several settings, and the labelled ATR texts. The writer and the tests
// read this one table.
#pragma once

#include "exporters/exporters.hpp"
#include "exporters/wilder_atr.hpp"
#include "tests/exporters/ea_cases.hpp"

#include <string>
#include <vector>

namespace torvik::testing {

struct ShimEa {
  std::string id;
  std::string source;  // MQL5 text
};

// Time filter settings compiled into one expert advisor each, compared hour by hour with the
// engine's session filter.
struct TimeFilterCase {
  std::string id;
  Json settings;
};

inline std::vector<TimeFilterCase> time_filter_cases() {
  return {
      {"tf_london_skip_friday", {{"session_filter", "london"}, {"skip_friday", true}, {"data_timezone", "UTC"}}},
      {"tf_new_york_asia_monday",
       {{"session_filter", "new_york,asia"}, {"skip_monday_open", true}, {"friday_flat_hour", 20},
        {"data_timezone", "America/New_York"}}},
      {"tf_all_listed", {{"session_filter", "london, all"}, {"skip_monday_open", true}, {"friday_flat_hour", 0},
                         {"data_timezone", "Europe/London"}}},
      {"tf_asia_tokyo_clock", {{"session_filter", "asia"}, {"skip_friday", true}, {"data_timezone", "Asia/Tokyo"}}},
      {"tf_london_new_york_flat",
       {{"session_filter", "london,new_york"}, {"friday_flat_hour", 15}, {"data_timezone", "Europe/London"}}},
  };
}

inline std::vector<ShimEa> shim_eas() {
  std::vector<ShimEa> eas;
  for (const auto& c : family_cases()) eas.push_back({c.slug, exporters::generate_ea(c.spec, default_request())});
  const Json ema = family_cases().front().spec;
  for (const auto& c : time_filter_cases()) eas.push_back({c.id, exporters::generate_ea(ema, default_request(c.settings))});
  eas.push_back({"atr_blocks", exporters::wilder_atr_block("ExitSlTp", 14) + exporters::wilder_atr_block("Entry2St", 10)});
  return eas;
}

}  // namespace torvik::testing
