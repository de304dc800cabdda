// The bootstrap generator: NumPy's default generator (PCG64 seeded through SeedSequence) and its
// bounded integer draw, reproduced bit for bit, so a stored Monte Carlo seed gives the same
// paths on every machine and in every version of this program.
//
//   Pcg64 rng(73021);               // as numpy.random.default_rng(73021)
//   BoundedDraw below_n(n);         // as rng.integers(0, n) with the default int64 type
//   std::uint64_t k = below_n(rng);
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace torvik::validation {

__extension__ typedef unsigned __int128 uint128;

// SeedSequence of one non-negative integer (no spawn key): a pool of four 32-bit words mixed
// from the integer's 32-bit words, least significant first.
class SeedSequence {
 public:
  explicit SeedSequence(std::uint64_t entropy);
  // The first `n_words` 32-bit words of the expanded state.
  std::vector<std::uint32_t> generate_state(std::size_t n_words) const;
  const std::array<std::uint32_t, 4>& pool() const { return pool_; }

 private:
  std::array<std::uint32_t, 4> pool_{};
};

// The 128-bit PCG generator with the XSL-RR output of 64 bits. next32() halves a 64-bit output,
// low half first, and keeps the high half for the next call.
class Pcg64 {
 public:
  // Seeded as NumPy does: four 64-bit words of the seed sequence give the state and the stream.
  explicit Pcg64(std::uint64_t seed);
  // Seeded with the state and stream words directly.
  Pcg64(uint128 initstate, uint128 initseq);

  std::uint64_t next64() {
    state_ = state_ * kMultiplier + inc_;
    const auto hi = static_cast<std::uint64_t>(state_ >> 64);
    const auto lo = static_cast<std::uint64_t>(state_);
    const auto rot = static_cast<unsigned>(state_ >> 122);
    const std::uint64_t x = hi ^ lo;
    return (x >> rot) | (x << ((64U - rot) & 63U));
  }

  std::uint32_t next32() {
    if (has32_) {
      has32_ = false;
      return buffered_;
    }
    const std::uint64_t v = next64();
    has32_ = true;
    buffered_ = static_cast<std::uint32_t>(v >> 32);
    return static_cast<std::uint32_t>(v);
  }

 private:
  static constexpr uint128 kMultiplier =
      (static_cast<uint128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;
  uint128 state_ = 0;
  uint128 inc_ = 0;
  bool has32_ = false;
  std::uint32_t buffered_ = 0;
};

// Uniform integers on [0, n), n >= 1 (InvalidValueError for 0), drawn the way NumPy's integers(0, n) fills an int64 array:
// n = 1 draws nothing; a range n - 1 below 2^32 - 1 uses Lemire's method on 32-bit draws, a range
// of exactly 2^32 - 1 takes the 32-bit draw itself, and larger ranges use Lemire's method on
// 64-bit draws.
class BoundedDraw {
 public:
  explicit BoundedDraw(std::uint64_t n);

  std::uint64_t operator()(Pcg64& rng) const {
    if (range_ == 0) return 0;
    if (range_ < 0xFFFFFFFFULL) return lemire32(rng);
    if (range_ == 0xFFFFFFFFULL) return rng.next32();
    return lemire64(rng);
  }

 private:
  std::uint64_t lemire32(Pcg64& rng) const {
    const auto excl = static_cast<std::uint32_t>(range_ + 1);
    std::uint64_t m = static_cast<std::uint64_t>(rng.next32()) * excl;
    auto leftover = static_cast<std::uint32_t>(m);
    if (leftover < excl) {
      while (leftover < threshold32_) {
        m = static_cast<std::uint64_t>(rng.next32()) * excl;
        leftover = static_cast<std::uint32_t>(m);
      }
    }
    return m >> 32;
  }
  std::uint64_t lemire64(Pcg64& rng) const;

  std::uint64_t range_;          // n - 1
  std::uint32_t threshold32_ = 0;
};

}  // namespace torvik::validation
