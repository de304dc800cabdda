// The modular strategy genome: the strategy form every research run evolves.
//
// A genome is built from blocks: one to three entry conditions, one order block and two exit
// blocks (stop-loss/take-profit and trade management), each a block id with its own parameters
// drawn from a fixed grid. This folder holds the genome record and its JSON form, the block
// catalogue, the random operators (fresh genomes and breeding children), the block signals and
// the entry signal, and the near-clone test. It does not simulate trades (the simulators read
// the order and exit blocks) nor seed genomes from the fixed families (engine/families does).
//
// Random operators take the caller's seeded generator first and make every draw in a fixed order,
// also where only one outcome is possible, so the same generator state and settings give the same
// genomes:
//
//   torvik::random::MersenneRandom rng(7);
//   auto blocks = read_modular_gp_blocks(space.value("modular_gp_blocks", Json()));
//   Genome parent = modular_gp_random_spec(rng, blocks);
//   Json spec = to_json(parent);                  // six keys, `params` written out
//   Series entries = modular_gp_entry_signal(bars.view(), spec);
#pragma once

#include "engine/json/json.hpp"
#include "engine/random/search_random.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/series/series.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::genome {

using json::Json;
using random::Random;
using series::Mask;
using series::Series;

// ---- catalogue -------------------------------------------------------------------------------

inline constexpr std::string_view MODULAR_GP_FAMILY_LABEL = "Modular GP Strategy";
inline constexpr std::string_view MODULAR_GP_ARCHITECTURE = "modular_gp";

// Fixed order: the pools follow it and draws pick positions in the pools.
inline constexpr std::array<std::string_view, 11> MODULAR_GP_ENTRY_BLOCKS = {
    "ema_cross",          "price_vs_ema",          "supertrend_state",          "rsi_level",
    "macd_signal_cross",  "stochastic_cross",      "adx_trend_filter",          "bollinger_band_signal",
    "donchian_channel_breakout", "atr_volatility_expansion", "bar_range_breakout"};
inline constexpr std::array<std::string_view, 2> MODULAR_GP_ORDER_BLOCKS = {"order_market_next_open",
                                                                            "order_stop_atr_breakout"};
inline constexpr std::string_view MODULAR_GP_SL_TP_BLOCK = "exit_atr_sl_tp";
inline constexpr std::string_view MODULAR_GP_MANAGEMENT_BLOCK = "exit_trailing_and_time";

// Near-clone test: largest relative difference that still counts as close, and the smallest
// share of close numbers that makes two genomes near-clones.
inline constexpr double BANK_PARAM_TOLERANCE = 0.15;
inline constexpr double BANK_PARAM_SHARE = 0.75;

// ---- the genome record -----------------------------------------------------------------------

// One block: its id and its parameters, an ordered mapping whose values keep their number type
// (integers stay integers, reals stay reals even when whole) and whose key order is the grid's.
struct BlockGene {
  std::string block;
  Json params = Json::object();
};

struct ExitBlocks {
  BlockGene sl_tp;       // MODULAR_GP_SL_TP_BLOCK
  BlockGene management;  // MODULAR_GP_MANAGEMENT_BLOCK
};

// A modular genome. `family` and `architecture` are fixed, and the specification's `params`
// mapping (the same three values again) is written by to_json, so it can never disagree with
// the top-level keys.
struct Genome {
  std::vector<BlockGene> entry_conditions;
  BlockGene order_type;
  ExitBlocks exit_blocks;
};

// {"block": ..., "params": {...}}
Json to_json(const BlockGene& gene);
// The specification: family, architecture, entry_conditions, order_type, exit_blocks
// {sl_tp, management}, params {entry_conditions, order_type, exit_blocks}, in this order.
Json to_json(const Genome& genome);

// Reads a block gene; MissingKeyError when `block` or `params` is absent, TypeMismatchError
// when `block` is not a text or `params` not a mapping.
BlockGene block_gene_from_json(const Json& gene);
// Reads a modular genome from its specification. The top-level keys are read; the `params`
// copy is not. MissingKeyError for a missing part (entry_conditions, order_type, exit_blocks,
// sl_tp, management, or a block gene's block/params), TypeMismatchError for a part of the
// wrong kind.
Genome genome_from_json(const Json& spec);

// True when the specification's `architecture` is "modular_gp".
bool is_modular_genome(const Json& spec);

// ---- the modular_gp_blocks setting -----------------------------------------------------------

// The building blocks a search may draw, read from the `modular_gp_blocks` setting. Empty id
// lists mean the whole catalogue; a management switch is off only when the setting holds the
// boolean false for it.
struct ModularBlocks {
  std::vector<std::string> entry;  // requested entry block ids, as given (unknown ids kept)
  std::vector<std::string> order;  // requested order block ids
  bool trailing = true;
  bool breakeven = true;
  bool time_exit = true;
};

// Reads the setting (null = absent = everything allowed). Refuses, with InvalidValueError, a
// setting that is not a mapping ("modular_gp_blocks must be an object"), an `entry` or `order`
// that is not a list ("modular_gp_blocks entry must be a list of block ids", likewise order) and
// a `management` that is not a mapping ("modular_gp_blocks management must be an object"). A null
// value counts as absent. List elements that are not texts never match a block and are dropped.
ModularBlocks read_modular_gp_blocks(const Json& setting);

// ---- random operators ------------------------------------------------------------------------

// Integer grid draw: randint(lo, hi) when step <= 1, else lo + step * randint(0, n) with
// n = max(0, floor((hi - lo) / step)).
std::int64_t draw_grid_integer(Random& rng, std::int64_t lo, std::int64_t hi, std::int64_t step = 1);
// Real grid draw: lo + step * randint(0, n), n = max(0, nearest integer to (hi - lo) / step with
// ties to even), rounded to 4 decimal places.
double draw_grid_real(Random& rng, double lo, double hi, double step);

// A fresh parameter mapping for any catalogue block (entry, order, sl/tp or management), one draw
// per key in grid order. InvalidValueError "Unknown modular_gp building block: <id>" otherwise.
// Never applies the management switches.
Json modular_gp_random_block_params(Random& rng, std::string_view block);

// Applies the management switches to a management parameter mapping, writing into it (trailing
// off: trail_atr_mult 0.0; breakeven off: be_trigger_r 0.0; time exit off: max_bars 0), and
// returns that same mapping.
Json& modular_gp_apply_management_toggles(Json& params, const ModularBlocks& allowed_blocks);

// The catalogue ids that were requested, in catalogue order; the whole catalogue when none of
// them (or nothing) was requested. Never empty; no draw.
std::vector<std::string> modular_gp_entry_pool(const ModularBlocks& allowed_blocks);
std::vector<std::string> modular_gp_order_pool(const ModularBlocks& allowed_blocks);

// A fresh random genome: randint(1, 3) entry count, a sample of that many distinct entry blocks,
// their parameters, the order block choice and parameters, sl/tp and management parameters.
Genome modular_gp_random_spec(Random& rng, const ModularBlocks& allowed_blocks = {});

// One child of two parents: a random genome when either parent is not a modular genome (no other
// draw) or when it is an immigrant; otherwise a crossover (chance `crossover_rate`) or a copy,
// then at most one mutation, a repair when no entry condition is left and a cap at three. The
// parents are never changed and share nothing with the child. A malformed modular parent fails
// with MissingKeyError.
Genome modular_gp_child(Random& rng, const Json& first, const Json& second, double crossover_rate,
                        const ModularBlocks& allowed_blocks = {});
Genome modular_gp_child(Random& rng, const Genome& first, const Genome& second, double crossover_rate,
                        const ModularBlocks& allowed_blocks = {});

// ---- signals ---------------------------------------------------------------------------------

// The two conditions of one entry block, one flag per bar; never missing (a comparison with a
// missing value is false).
struct BlockSignal {
  Mask long_ok;
  Mask short_ok;
};

// Conditions of the entry block `block` with its parameters (null is read as an empty mapping).
// Reads `shift` first (default 1), then dispatches. InvalidValueError "Unknown modular_gp entry
// block: <id>" for an id outside the entry catalogue; MissingKeyError for a parameter the block
// reads that is absent; InvalidValueError / TypeMismatchError for a value that is not a number.
BlockSignal modular_gp_block_signal(const BarView& df, std::string_view block, const Json& params);

// Entry signal of a genome: 1.0 where every block's long condition holds and not every short one,
// -1.0 for the mirror, 0.0 elsewhere. Only `entry_conditions` of the specification is read; when
// it is absent, null or empty the signal is 0.0 everywhere. An entry condition without `block`
// fails with MissingKeyError. A `cache` gives the blocks' conditions it holds for these bars
// (block_cache.hpp); the signal is the same.
class BlockSignalCache;
Series modular_gp_entry_signal(const BarView& df, const Json& spec, BlockSignalCache* cache = nullptr);
Series modular_gp_entry_signal(const BarView& df, const Genome& genome);

// ---- clone test ------------------------------------------------------------------------------

// True when both are modular genomes with the same entry blocks (in any order), the same order
// and exit blocks, and at least BANK_PARAM_SHARE of the numbers they share within
// BANK_PARAM_TOLERANCE of each other (relative to the larger magnitude). No draw.
bool modular_gp_clone(const Json& a, const Json& b);
bool modular_gp_clone(const Genome& a, const Genome& b);

}  // namespace torvik::genome
