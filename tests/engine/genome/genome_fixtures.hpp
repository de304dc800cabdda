// Helpers shared by the genome tests: generators with fixed answers and small genomes.
#pragma once

#include "engine/genome/genome.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace torvik::genome::testing {

// Answers the given integers in turn and then 0 to every integer draw, the given reals in turn
// and then 0.99 to every real draw; logs its calls like ScriptedRandom.
class ZeroRandom final : public random::Random {
 public:
  explicit ZeroRandom(std::vector<double> uniforms = {}, std::vector<std::uint64_t> belows = {})
      : uniforms_(std::move(uniforms)), belows_(std::move(belows)) {}
  std::uint64_t below(std::uint64_t n) override {
    log_.push_back("below(" + std::to_string(n) + ")");
    return next_below_ < belows_.size() ? belows_[next_below_++] : 0;
  }
  double uniform() override {
    log_.push_back("uniform()");
    return next_ < uniforms_.size() ? uniforms_[next_++] : 0.99;
  }
  const std::vector<std::string>& log() const { return log_; }

 private:
  std::vector<double> uniforms_;
  std::vector<std::uint64_t> belows_;
  std::size_t next_ = 0, next_below_ = 0;
  std::vector<std::string> log_;
};

inline BlockGene gene(std::string block, Json params) { return BlockGene{std::move(block), std::move(params)}; }

inline BlockGene rsi_gene() {
  return gene("rsi_level", {{"period", 14}, {"level", 30}, {"mode", "reversion"}, {"shift", 2}});
}
inline BlockGene macd_gene() {
  return gene("macd_signal_cross", {{"fast", 12}, {"slow", 26}, {"signal", 9}, {"shift", 2}});
}
inline BlockGene donchian_gene() { return gene("donchian_channel_breakout", {{"period", 40}, {"shift", 2}}); }

// A genome with the given entry conditions and fixed order and exit blocks.
inline Genome make_genome(std::vector<BlockGene> entries) {
  Genome g;
  g.entry_conditions = std::move(entries);
  g.order_type = gene("order_stop_atr_breakout", {{"atr_period", 14}, {"atr_mult", 0.5}});
  g.exit_blocks.sl_tp = gene("exit_atr_sl_tp", {{"atr_period", 14}, {"sl_mult", 2.0}, {"tp_mult", 4.0}});
  g.exit_blocks.management =
      gene("exit_trailing_and_time", {{"trail_atr_mult", 1.0}, {"be_trigger_r", 1.0}, {"max_bars", 0}});
  return g;
}

inline std::vector<std::string> block_ids(const Genome& g) {
  std::vector<std::string> ids;
  for (const auto& e : g.entry_conditions) ids.push_back(e.block);
  return ids;
}

}  // namespace torvik::genome::testing
