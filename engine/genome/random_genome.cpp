/*
 * Draws random block parameters and whole random genomes from fixed grids. Each parameter is a
 * grid position drawn as an integer and scaled to its value, and draw_params holds the grids for
 * entry, order and exit blocks alike. The order of the calls is part of the result: moving a key
 * or a block draw changes what a given seed produces. Breeding uses the same grids through
 * modular_gp_random_block_params.
 */
#include "engine/genome/genome.hpp"
#include "engine/errors/errors.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace torvik::genome {

namespace {

// x rounded to 4 decimal places the way a correctly rounded decimal conversion does it (the
// exact binary value is rounded, halves to even), so 1.2 + 0.1 * 3 becomes exactly 1.5.
double round4(double x) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 4);
  // A value too long for the buffer in fixed notation, such as 1e100, is returned unrounded.
  if (ec != std::errc()) return x;
  double out = x;
  std::from_chars(buf, end, out);
  return out;
}

// The draw picks a position, so swapping the two texts would change the genomes a seed gives.
const std::array<std::string, 2> kRsiModes = {"reversion", "momentum"};
const std::array<std::string, 2> kBollingerModes = {"breakout", "reversion"};

std::string choose_mode(Random& rng, const std::array<std::string, 2>& modes) {
  return modes[rng.choice_index(modes.size())];
}

// Parameter grids, keys in draw order; every entry block ends with `shift`.
Json draw_params(Random& rng, std::string_view block) {
  Json p = Json::object();
  auto integer = [&](const char* key, std::int64_t lo, std::int64_t hi, std::int64_t step = 1) {
    p[key] = draw_grid_integer(rng, lo, hi, step);
  };
  auto real = [&](const char* key, double lo, double hi, double step) { p[key] = draw_grid_real(rng, lo, hi, step); };
  auto shift = [&] { integer("shift", 1, 2); };

  if (block == "ema_cross") {
    integer("fast", 5, 50);
    // Depends on fast, which must be drawn first, and keeps slow at least 10 above it. A fast of 7
    // gives 17, 22 and so on up to 197; a fast of 50 gives 60 to 200.
    integer("slow", p["fast"].get<std::int64_t>() + 10, 200, 5);
    shift();
  } else if (block == "price_vs_ema") {
    integer("period", 10, 200, 5);
    integer("slope_bars", 2, 10);
    shift();
  } else if (block == "supertrend_state") {
    integer("atr_period", 7, 25);
    real("multiplier", 1.2, 3.0, 0.1);
    shift();
  } else if (block == "rsi_level") {
    integer("period", 5, 28);
    integer("level", 20, 45);
    p["mode"] = choose_mode(rng, kRsiModes);
    shift();
  } else if (block == "macd_signal_cross") {
    integer("fast", 8, 18);
    // Needs no link to fast, since the lowest slow value of 20 is already above the highest fast
    // value of 18.
    integer("slow", 20, 40, 2);
    integer("signal", 5, 15);
    shift();
  } else if (block == "stochastic_cross") {
    integer("k_period", 5, 21);
    integer("d_period", 3, 9);
    integer("oversold", 15, 35, 5);
    shift();
  } else if (block == "adx_trend_filter") {
    integer("period", 7, 25);
    real("min_adx", 18.0, 38.0, 2.0);
    shift();
  } else if (block == "bollinger_band_signal") {
    integer("period", 14, 60, 2);
    real("deviations", 1.2, 2.6, 0.1);
    p["mode"] = choose_mode(rng, kBollingerModes);
    shift();
  } else if (block == "donchian_channel_breakout") {
    integer("period", 10, 80, 5);
    shift();
  } else if (block == "atr_volatility_expansion") {
    integer("atr_period", 7, 21);
    integer("ma_period", 10, 50, 5);
    real("ratio", 1.05, 1.6, 0.05);
    shift();
  } else if (block == "bar_range_breakout") {
    integer("atr_period", 10, 20, 2);
    real("body_atr_mult", 0.5, 1.5, 0.1);
    shift();
  } else if (block == "order_market_next_open") {
    // no parameters, no draw
  } else if (block == "order_stop_atr_breakout") {
    integer("atr_period", 10, 20, 2);
    real("atr_mult", 0.1, 0.8, 0.1);
  } else if (block == MODULAR_GP_SL_TP_BLOCK) {
    integer("atr_period", 10, 25);
    real("sl_mult", 1.0, 3.5, 0.1);
    // (6.0 - 1.5) / 0.2 is exactly 22.5 in doubles; ties to even make 22 steps, top value 5.9.
    real("tp_mult", 1.5, 6.0, 0.2);
  } else if (block == MODULAR_GP_MANAGEMENT_BLOCK) {
    real("trail_atr_mult", 0.0, 2.5, 0.25);
    real("be_trigger_r", 0.0, 1.5, 0.25);
    // Multiples of 4 from 0 to 200. Zero is a regular grid value here and also what the time exit
    // switch writes.
    integer("max_bars", 0, 200, 4);
  } else {
    throw InvalidValueError("Unknown modular_gp building block: " + std::string(block));
  }
  return p;
}

}  // namespace

std::int64_t draw_grid_integer(Random& rng, std::int64_t lo, std::int64_t hi, std::int64_t step) {
  if (step <= 1) return rng.randint(lo, hi);
  // The last grid point may fall short of hi: 10 to 22 in steps of 5 has a span of 12, so n is 2
  // and the values are 10, 15 and 20.
  std::int64_t span = hi - lo;
  // floor division (span may be negative when hi is below lo)
  std::int64_t n = span / step - ((span % step != 0 && span < 0) ? 1 : 0);
  // When hi is below lo, n becomes 0 and the result is lo, still at the cost of one draw.
  n = std::max<std::int64_t>(0, n);
  return lo + step * rng.randint(0, n);
}

double draw_grid_real(Random& rng, double lo, double hi, double step) {
  // Rounding to the nearest count, not down, keeps the top value when the division lands just
  // below a whole number. It can also pass hi: 0 to 1 in steps of 0.6 gives 2 steps and a top
  // value of 1.2.
  double steps = std::max(0.0, std::nearbyint((hi - lo) / step));
  auto n = static_cast<std::int64_t>(steps);
  return round4(lo + step * static_cast<double>(rng.randint(0, n)));
}

Json modular_gp_random_block_params(Random& rng, std::string_view block) { return draw_params(rng, block); }

Genome modular_gp_random_spec(Random& rng, const ModularBlocks& allowed_blocks) {
  const auto entry_pool = modular_gp_entry_pool(allowed_blocks);
  const auto order_pool = modular_gp_order_pool(allowed_blocks);

  // The count is drawn from 1 to 3 whatever the pool size and capped afterwards, so a pool of one
  // block uses the same draw and a 3 becomes 1.
  auto drawn = static_cast<std::size_t>(rng.randint(1, 3));
  std::size_t k = std::min(drawn, entry_pool.size());
  Genome genome;
  // All entry blocks are sampled before the first parameters are drawn.
  for (const auto& block : rng.sample(entry_pool, k)) {
    genome.entry_conditions.push_back(BlockGene{block, draw_params(rng, block)});
  }
  const std::string& order = rng.choice(order_pool);
  genome.order_type = BlockGene{order, draw_params(rng, order)};
  genome.exit_blocks.sl_tp = BlockGene{std::string(MODULAR_GP_SL_TP_BLOCK), draw_params(rng, MODULAR_GP_SL_TP_BLOCK)};
  Json management = draw_params(rng, MODULAR_GP_MANAGEMENT_BLOCK);
  // Applied after the full draw, so switching a rule off changes its value but not the number of
  // draws.
  modular_gp_apply_management_toggles(management, allowed_blocks);
  genome.exit_blocks.management = BlockGene{std::string(MODULAR_GP_MANAGEMENT_BLOCK), std::move(management)};
  return genome;
}

}  // namespace torvik::genome
