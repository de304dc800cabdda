/*
 * Refuses a run's settings by throwing at the first broken rule; the inputs are left unchanged.
 * check_run_settings is the entry, and its order decides which error a caller sees when several
 * apply: split and iteration ranges, exit unit, account size, costs, gate overrides, then ticks if
 * there are some. The order of the comparisons' negations matters too, since an ordinary
 * comparison with NaN is false.
 */
#include "engine/run/settings_checks.hpp"

#include "engine/errors/errors.hpp"
#include "engine/json/json.hpp"
#include "engine/market/exit_unit.hpp"
#include "engine/scoring/validation_gates.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace torvik::run {

namespace {

// NaN makes the comparisons false, so it counts as out of range; both ends are included.
bool within(double value, double low, double high) { return low <= value && value <= high; }

bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// One matching symbol is enough. The copy is upper-cased first, so xauusd matches USD; the cast to
// unsigned char is needed because toupper is undefined for negative char values.
bool dollar_quoted(const DatasetInfo& info) {
  for (const std::string& symbol : info.symbols) {
    std::string upper = symbol;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (ends_with(upper, "USD") || ends_with(upper, "USDT") || ends_with(upper, "USDC")) return true;
  }
  return false;
}

std::string percent_one_decimal(double share) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f%%", share * 100.0);
  return text;
}

}  // namespace

std::string grouped_whole(double value) {
  char text[400];
  std::snprintf(text, sizeof text, "%.0f", value);
  std::string digits = text;
  if (!std::isfinite(value)) return digits;
  std::string sign;
  // The sign is taken off before grouping, or -123456 would come out as -,123,456.
  if (!digits.empty() && digits.front() == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t k = 0; k < n; ++k) {
    // A comma goes in where the digits still to come are a multiple of three: for 1234567 that is
    // at k = 1 and k = 4, giving 1,234,567.
    if (k > 0 && (n - k) % 3 == 0) out.push_back(',');
    out.push_back(digits[k]);
  }
  return sign + out;
}

void check_account_size(const DatasetInfo& info, const SearchConfig& cfg) {
  const bool sized = cfg.sizing_mode == "fixed_lot" || cfg.sizing_mode == "risk_percent";
  // "Not at or below zero" rather than "above zero", so a NaN amount is checked, not skipped.
  const bool applies = sized && cfg.exit_mode == "fixed_sl_tp" && !(cfg.stop_loss_pips <= 0.0) &&
                       !(cfg.account_balance <= 0.0) && !(cfg.risk_per_trade_pct <= 0.0);
  if (!applies) return;
  // The stop is counted in the same unit the simulator and the exit logic use.
  const double stop_distance = cfg.stop_loss_pips * market::exit_unit_size(info, cfg);
  const double min_lot_risk = 0.01 * stop_distance * cfg.contract_size_oz;
  const double target = cfg.account_balance * cfg.risk_per_trade_pct / 100.0;
  // Refused only above twice the target. A stop of 50 at 0.1 per unit with a contract size of 100
  // risks 0.01 x 5 x 100 = $5; at 1% a $300 balance allows 2 x $3 and passes, while $200 allows 2
  // x $2 and does not. A NaN makes the comparison false and so goes on to the throw, provided a
  // symbol is quoted in dollars.
  if (min_lot_risk <= 2.0 * target || !dollar_quoted(info)) return;
  throw DataValidationError(
      "The account is too small for this stop loss: the smallest tradable size (0.01 lot) risks about $" +
      grouped_whole(min_lot_risk) + ", but " + json::repr_double(cfg.risk_per_trade_pct) + "% of a $" +
      grouped_whole(cfg.account_balance) + " balance is $" + grouped_whole(target) +
      ". Raise the account balance or the risk percent, or use a tighter stop loss.");
}

void check_gate_overrides(const SearchConfig& cfg) {
  // Reading the thresholds converts every override and raises for one that is no number.
  const json::Json gates = scoring::validation_gate_thresholds(cfg);
  for (const auto& [name, value] : gates.items()) {
    if (!std::isfinite(value.get<double>())) {
      throw InvalidValueError("Validation gate " + name + " must be a finite number, got " +
                              json::repr_double(value.get<double>()));
    }
  }
}

void check_ticks(const BarView& df, const TickTable& ticks) {
  const series::Column* times = ticks.table.find("datetime");
  if (ticks.table.find("bid") == nullptr || times == nullptr || ticks.table.find("ask") == nullptr ||
      times->kind != series::ColumnKind::Time) {
    throw DataValidationError("On-tick validation requires timestamp, bid and ask columns");
  }
  const auto& tick_times = times->times;
  // The first and last tick stand for the span of the whole feed, so the times must be ascending.
  const Timestamp first = tick_times.empty() ? series::kNaT : tick_times.front();
  const Timestamp last = tick_times.empty() ? series::kNaT : tick_times.back();
  // The last tick must reach the last bar. An empty bar table passes this test but counts as zero
  // coverage below and is refused there.
  const bool covers_end = df.size() == 0 || (!series::is_missing_time(last) && last >= df.datetime.back());
  if (ticks.size() < 2 || tick_times.size() < 2 || !covers_end) {
    throw DataValidationError("Tick history must cover the selected OHLC history through its final bar");
  }
  std::size_t inside = 0;
  for (const Timestamp t : df.datetime) {
    // Bars without a time are not counted as inside but stay in the total. Of 1000 bars, 950
    // within the tick span pass, while 949 are refused as 94.9%.
    if (!series::is_missing_time(t) && !series::is_missing_time(first) && first <= t && t <= last) ++inside;
  }
  const double coverage = df.size() == 0 ? 0.0 : static_cast<double>(inside) / static_cast<double>(df.size());
  if (coverage < 0.95) {
    throw DataValidationError("Tick feed overlaps only " + percent_one_decimal(coverage) +
                              " of OHLC timestamps; at least 95% coverage is required");
  }
}

void check_run_settings(const BarView& df, const DatasetInfo& info, const SearchConfig& cfg,
                        const TickTable* tick_data) {
  if (!within(cfg.is_fraction, 0.5, 0.9)) {
    throw InvalidValueError("IS fraction must be between 0.50 and 0.90");
  }
  if (cfg.mc_iterations < 100 || cfg.mc_iterations > 100000) {
    throw InvalidValueError("Monte Carlo iterations must be between 100 and 100000");
  }
  // Called for its error alone; check_account_size returns early for other exit modes and would
  // then not reach the exit unit.
  market::exit_unit_size(info, cfg);
  check_account_size(info, cfg);
  if (!within(cfg.commission_bps, 0.0, 1000.0) || !within(cfg.slippage_points, 0.0, 100000.0)) {
    throw InvalidValueError("Execution cost parameter outside allowed range");
  }
  check_gate_overrides(cfg);
  if (tick_data != nullptr) check_ticks(df, *tick_data);
}

}  // namespace torvik::run
