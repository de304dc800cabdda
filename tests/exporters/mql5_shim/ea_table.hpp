// The expert advisors the build step compiles into the shim test program: one per fixed family,
// the time filter under several settings, the labelled ATR texts, a modular one per entry block
// kind and shift, every kind at every position with both orders, and random genomes of the
// engine's generator. The writer and the tests read this one table.
#pragma once

#include "exporters/exporters.hpp"
#include "exporters/wilder_atr.hpp"
#include "engine/genome/genome.hpp"
#include "engine/random/search_random.hpp"
#include "tests/exporters/ea_cases.hpp"
#include "tests/exporters/modular_cases.hpp"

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

// Random genomes compiled (not run): each must give a text that compiles.
inline constexpr int kRandomGenomes = 200;

inline std::vector<ShimEa> shim_eas() {
  std::vector<ShimEa> eas;
  for (const auto& c : family_cases()) eas.push_back({c.slug, exporters::generate_ea(c.spec, default_request())});
  const Json ema = family_cases().front().spec;
  for (const auto& c : time_filter_cases()) eas.push_back({c.id, exporters::generate_ea(ema, default_request(c.settings))});
  for (const auto kind : genome::MODULAR_GP_ENTRY_BLOCKS) {
    for (const int shift : {1, 2}) {
      eas.push_back({"mod_" + std::string(kind) + "_" + std::to_string(shift),
                     exporters::generate_ea(execution_genome(kind, shift), default_request())});
    }
  }
  const auto& kinds = genome::MODULAR_GP_ENTRY_BLOCKS;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    std::vector<Entry> three;
    for (std::size_t j = 0; j < 3; ++j) {
      const auto kind = kinds[(k + j) % kinds.size()];
      three.push_back({std::string(kind), block_params(kind, 1 + static_cast<int>(j % 2))});
    }
    eas.push_back({"mod_rotation_" + std::to_string(k), exporters::generate_ea(modular_genome(three, k % 2 == 1), default_request())});
  }
  eas.push_back({"mod_scripted_market",
                 exporters::generate_ea(modular_genome({{"donchian_channel_breakout", {{"period", 1}}}}, false),
                                        default_request())});
  eas.push_back({"mod_scripted_stop",
                 exporters::generate_ea(modular_genome({{"donchian_channel_breakout", {{"period", 1}}}}, true),
                                        default_request())});
  random::MersenneRandom rng(20240102);
  for (int k = 0; k < kRandomGenomes; ++k) {
    eas.push_back({"mod_random_" + std::to_string(k),
                   exporters::generate_ea(genome::to_json(genome::modular_gp_random_spec(rng)), default_request())});
  }
  eas.push_back({"atr_blocks", exporters::wilder_atr_block("ExitSlTp", 14) + exporters::wilder_atr_block("Entry2St", 10)});
  return eas;
}

}  // namespace torvik::testing
