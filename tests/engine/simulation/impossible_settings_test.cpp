// Settings that cannot be real are refused by every simulator before it runs: negative costs,
// NaN or infinite costs, point size, account amounts, stop or target. NaN must fail each check,
// not slip through a comparison that is false for it.
#include "engine/errors/errors.hpp"
#include "engine/simulation/entry_point.hpp"
#include "engine/simulation/family_simulators.hpp"
#include "tests/engine/simulation/sim_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace torvik::simulation {
namespace {

using namespace fixtures;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One bad setting: change spoils a single field of a config that is otherwise accepted, and
// message is the whole error text expected, printed value included.
struct Case {
  const char* name;
  std::function<void(SearchConfig&)> change;
  const char* message;
};

// The modular test skips bracket cases by comparing message with this pointer, not the text, so a
// new bracket case must use the constant itself rather than a copy of the wording.
const char* const kBracket = "Fixed SL/TP requires positive stop-loss pips and reward/risk";
const char* const kAmounts = "Account balance, risk percentage, contract size and lot size must be positive";

// Swap is refused only when not finite, since its sign is free; the other costs also have a lower
// bound of 0, while point size must be above 0, so 0.0 itself is a case.
std::vector<Case> impossible_settings() {
  return {
      {"negative commission", [](SearchConfig& c) { c.commission_bps = -1.0; },
       "Execution cost commission_bps must be a finite number of at least 0, got -1.0"},
      {"NaN commission", [](SearchConfig& c) { c.commission_bps = kNaN; },
       "Execution cost commission_bps must be a finite number of at least 0, got nan"},
      {"negative slippage", [](SearchConfig& c) { c.slippage_points = -0.5; },
       "Execution cost slippage_points must be a finite number of at least 0, got -0.5"},
      {"infinite slippage", [](SearchConfig& c) { c.slippage_points = kInf; },
       "Execution cost slippage_points must be a finite number of at least 0, got inf"},
      {"negative spread", [](SearchConfig& c) { c.spread_multiplier = -2.0; },
       "Execution cost spread_multiplier must be a finite number of at least 0, got -2.0"},
      {"NaN swap", [](SearchConfig& c) { c.swap_points = kNaN; },
       "Execution cost swap_points must be a finite number, got nan"},
      {"NaN point size", [](SearchConfig& c) { c.point_size = kNaN; },
       "Point size must be a finite price distance above 0, got nan"},
      {"zero point size", [](SearchConfig& c) { c.point_size = 0.0; },
       "Point size must be a finite price distance above 0, got 0.0"},
      {"NaN stop", [](SearchConfig& c) { c.stop_loss_pips = kNaN; }, kBracket},
      {"infinite stop", [](SearchConfig& c) { c.stop_loss_pips = kInf; }, kBracket},
      {"NaN reward/risk", [](SearchConfig& c) { c.reward_risk = kNaN; }, kBracket},
      {"NaN target", [](SearchConfig& c) { c.take_profit_points = kNaN; }, kBracket},
      {"NaN balance", [](SearchConfig& c) { c.account_balance = kNaN; }, kAmounts},
      {"infinite balance", [](SearchConfig& c) { c.account_balance = kInf; }, kAmounts},
      {"NaN contract size", [](SearchConfig& c) { c.contract_size_oz = kNaN; }, kAmounts},
      {"NaN lot size", [](SearchConfig& c) { c.fixed_lot_size = kNaN; }, kAmounts},
  };
}

// Turns a run into comparable text: the message of a DataValidationError, or "no error" when the
// run finishes. Any other exception type passes through and fails the test instead of being taken
// for a refusal.
template <class Simulate>
std::string failure(Simulate&& run) {
  try {
    run();
  } catch (const DataValidationError& e) {
    return e.what();
  }
  return "no error";
}

TEST(ImpossibleSettings, FamilySimulatorsRefuseThem) {
  Bars bars;
  // Four hourly bars at 110 to 113, one for each of the four signal values passed below.
  for (int h = 10; h < 14; ++h) bars.flat(at(0, h), 100.0 + h);
  for (const Case& c : impossible_settings()) {
    // EXPECT_EQ does not stop the loop, so the trace tells which case a failure belongs to.
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh config, so one bad value cannot hide behind the error of an
    // earlier one.
    SearchConfig cfg = free_config();
    cfg.exit_mode = "fixed_sl_tp";
    cfg.sizing_mode = "fixed_lot";
    // Applied after the modes are set, so the bad value is the last word on its field.
    c.change(cfg);
    EXPECT_EQ(failure([&] { simulate(bars.view(), std::vector<double>{1, 1, 0, 0}, dataset(), cfg, 0.0, nullptr, nullptr); }),
              c.message);
  }
}

TEST(ImpossibleSettings, TheModularSimulatorRefusesThem) {
  RangeBars bars;
  std::vector<double> signal;
  for (int i = 0; i < 20; ++i) {
    // Prices cycle through 2000 to 2004, and the signal holds each side for two bars: long at i =
    // 0 and 1, short at 2 and 3, long again at 4.
    const double price = 2000.0 + (i % 5);
    bars.add(at(1) + i * 3600 * series::kNanosPerSecond, price, price + 2.5, price - 2.0, price + 0.5, 12.0);
    signal.push_back(i % 4 < 2 ? 1.0 : -1.0);
  }
  for (const Case& c : impossible_settings()) {
    SCOPED_TRACE(c.name);
    SearchConfig cfg = costless();
    cfg.sizing_mode = "fixed_lot";
    c.change(cfg);
    // The modular genome carries its own stop and target; the run's stop settings are not its.
    if (c.message == kBracket) continue;
    EXPECT_EQ(failure([&] { simulate_for_spec(bars.view(), genome(), signal, gp_dataset(), cfg); }), c.message);
  }
}

// The counterpart of the refusals: without it, a check that rejects every config could go
// unnoticed.
TEST(ImpossibleSettings, RealSettingsStillRun) {
  Bars bars;
  for (int h = 10; h < 14; ++h) bars.flat(at(0, h), 100.0 + h);
  SearchConfig cfg = free_config();
  cfg.swap_points = -2.0;  // a signed broker rate: charged when negative
  // Zero is the lowest multiplier allowed, so a check written as "above 0" would fail here.
  cfg.spread_multiplier = 0.0;
  EXPECT_EQ(failure([&] { simulate(bars.view(), std::vector<double>{1, 1, 0, 0}, dataset(), cfg, 0.0, nullptr, nullptr); }),
            "no error");
}

}  // namespace
}  // namespace torvik::simulation
