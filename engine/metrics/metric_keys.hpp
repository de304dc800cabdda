// The keys of a simulation's metrics mapping, for every reader outside engine/metrics and
// engine/scoring: stored results and peers depend on these names and on their order (set by
// the metrics builders), so a reader names a key through these constants, never as a literal.
#pragma once

namespace torvik::metrics {

inline constexpr const char* kNetReturnPct = "net_return_pct";
inline constexpr const char* kMaxDrawdownPct = "max_drawdown_pct";
inline constexpr const char* kSharpeDailyAnnualized = "sharpe_daily_annualized";
inline constexpr const char* kSortinoDailyAnnualized = "sortino_daily_annualized";
inline constexpr const char* kProfitFactor = "profit_factor";
inline constexpr const char* kTrades = "trades";
inline constexpr const char* kWinRatePct = "win_rate_pct";
inline constexpr const char* kExpectancy = "expectancy";
inline constexpr const char* kSqn = "sqn";
inline constexpr const char* kStabilityR2 = "stability_r2";
inline constexpr const char* kConsistencyFactor = "consistency_factor";
inline constexpr const char* kActiveBarsPct = "active_bars_pct";
inline constexpr const char* kMaxDailyDrawdownPct = "max_daily_drawdown_pct";
inline constexpr const char* kMaxTrailingDrawdownPct = "max_trailing_drawdown_pct";
inline constexpr const char* kMaxOpenPositions = "max_open_positions";
inline constexpr const char* kLotIncreasesAfterLoss = "lot_increases_after_loss";
inline constexpr const char* kRuleViolation = "rule_violation";
// Added to out-of-sample metrics by the prop-rule screen of a run.
inline constexpr const char* kPropRuleScreen = "prop_rule_screen";

}  // namespace torvik::metrics
