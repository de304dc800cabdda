// The checks a research run makes of its settings and data before any work starts.
//
// They run in a fixed order and the first failure ends the run, so a user always sees the same
// message for the same settings: in-sample fraction, Monte Carlo iterations, exit unit, account
// size, execution costs, validation gate overrides, ticks. Every comparison is written so that a
// NaN fails it.
#pragma once

#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"

#include <string>

namespace torvik::run {

// Every check below, in order. Plain range errors are InvalidValueError; the exit unit, account
// size and tick checks raise DataValidationError.
void check_run_settings(const BarView& df, const DatasetInfo& info, const SearchConfig& cfg,
                        const TickTable* tick_data);

// The account-size check alone: with fixed or risk sizing, fixed stop-loss exits and positive
// stop, balance and risk, the smallest tradable size (0.01 lot) at the stop, priced in the exit
// unit of the dataset's symbol, may risk at most twice the per-trade budget on a dollar-quoted
// symbol. DataValidationError with the amounts otherwise.
void check_account_size(const DatasetInfo& info, const SearchConfig& cfg);

// Each gate override of the candidate space must read as a finite number.
void check_gate_overrides(const SearchConfig& cfg);

// The tick table must have bid, datetime and ask columns, cover the bars through their last
// timestamp and overlap at least 95 % of the bar timestamps.
void check_ticks(const BarView& df, const TickTable& ticks);

// 12345.6 -> "12,346": rounded to a whole number (ties to even on the exact value), digits
// grouped by three.
std::string grouped_whole(double value);

}  // namespace torvik::run
