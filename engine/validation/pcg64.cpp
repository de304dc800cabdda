/*
 * Turns an integer seed into generator state and prepares unbiased bounded draws. The seed is
 * hashed into a small pool, the pool is stretched into eight words, and those become the
 * generator's state and increment. The arithmetic relies on unsigned wraparound, and the order of
 * the hash calls is part of the result.
 */
#include "engine/validation/pcg64.hpp"

#include "engine/errors/errors.hpp"

namespace torvik::validation {

namespace {

constexpr std::uint32_t kInitA = 0x43b0d7e5;
constexpr std::uint32_t kMultA = 0x931e8875;
constexpr std::uint32_t kInitB = 0x8b51f9dd;
constexpr std::uint32_t kMultB = 0x58f38ded;
constexpr std::uint32_t kMixMultL = 0xca01f9dd;
constexpr std::uint32_t kMixMultR = 0x4973f715;
constexpr unsigned kXShift = 16;

// Advances hash_const through the reference, so equal values hash differently on successive calls
// and reordering calls changes the stream.
std::uint32_t hashmix(std::uint32_t value, std::uint32_t& hash_const) {
  value ^= hash_const;
  hash_const *= kMultA;
  value *= hash_const;
  value ^= value >> kXShift;
  return value;
}

// Not symmetric: the two multipliers differ, so swapping x and y gives another result.
std::uint32_t mix(std::uint32_t x, std::uint32_t y) {
  std::uint32_t result = kMixMultL * x - kMixMultR * y;
  result ^= result >> kXShift;
  return result;
}

}  // namespace

SeedSequence::SeedSequence(std::uint64_t entropy) {
  // The integer's 32-bit words, least significant first; zero is the one word 0.
  std::vector<std::uint32_t> words;
  // Testing after the push lets seed 0 still yield a word; 2^32 + 5 yields 5, then 1.
  do {
    words.push_back(static_cast<std::uint32_t>(entropy));
    entropy >>= 32;
  } while (entropy != 0);

  std::uint32_t hash_const = kInitA;
  for (std::size_t i = 0; i < pool_.size(); ++i) {
    // Missing words are hashed as 0 rather than skipped, so hash_const advances once per slot
    // whatever the seed's length.
    pool_[i] = hashmix(i < words.size() ? words[i] : 0U, hash_const);
  }
  // The pool changes in place, so later sources are already mixed; exchanging the loops would
  // alter every seed's state.
  for (std::size_t src = 0; src < pool_.size(); ++src) {
    for (std::size_t dst = 0; dst < pool_.size(); ++dst) {
      if (src != dst) pool_[dst] = mix(pool_[dst], hashmix(pool_[src], hash_const));
    }
  }
  // Words beyond the pool (none for 64-bit entropy, kept for the general rule).
  for (std::size_t src = pool_.size(); src < words.size(); ++src) {
    for (auto& word : pool_) word = mix(word, hashmix(words[src], hash_const));
  }
}

std::vector<std::uint32_t> SeedSequence::generate_state(std::size_t n_words) const {
  std::vector<std::uint32_t> state(n_words);
  std::uint32_t hash_const = kInitB;
  for (std::size_t i = 0; i < n_words; ++i) {
    // Word 4 reads pool_[0] again but differs from word 0, since hash_const has moved on.
    std::uint32_t value = pool_[i % pool_.size()];
    value ^= hash_const;
    hash_const *= kMultB;
    value *= hash_const;
    value ^= value >> kXShift;
    state[i] = value;
  }
  return state;
}

namespace {
// Needs four words from `first` on.
uint128 word128(const std::vector<std::uint32_t>& w, std::size_t first) {
  // Two 64-bit words, each made of two 32-bit words low first; the first is the high half.
  const std::uint64_t high = w[first] | (static_cast<std::uint64_t>(w[first + 1]) << 32);
  const std::uint64_t low = w[first + 2] | (static_cast<std::uint64_t>(w[first + 3]) << 32);
  return (static_cast<uint128>(high) << 64) | low;
}
}  // namespace

Pcg64::Pcg64(std::uint64_t seed) {
  const auto words = SeedSequence(seed).generate_state(8);
  *this = Pcg64(word128(words, 0), word128(words, 4));
}

// The low bit keeps the increment odd, which the generator needs for its full period; initseq 5
// gives 11.
Pcg64::Pcg64(uint128 initstate, uint128 initseq) : inc_((initseq << 1) | 1U) {
  state_ = state_ * kMultiplier + inc_;
  state_ += initstate;
  state_ = state_ * kMultiplier + inc_;
}

BoundedDraw::BoundedDraw(std::uint64_t n) : range_(n == 0 ? 0 : n - 1) {
  if (n == 0) throw InvalidValueError("Bounded draw needs an upper bound above 0, got 0");
  if (range_ < 0xFFFFFFFFULL) {
    const auto rng32 = static_cast<std::uint32_t>(range_);
    // Equals 2^32 mod n without 64-bit arithmetic: for n = 6, 4294967290 % 6 = 4. The guard above
    // keeps rng32 + 1 from wrapping to a zero divisor.
    threshold32_ = (0xFFFFFFFFU - rng32) % (rng32 + 1U);
  }
}

std::uint64_t BoundedDraw::lemire64(Pcg64& rng) const {
  // Here range_ + 1 would wrap to 0.
  if (range_ == ~0ULL) return rng.next64();
  const std::uint64_t excl = range_ + 1;
  uint128 m = static_cast<uint128>(rng.next64()) * excl;
  auto leftover = static_cast<std::uint64_t>(m);
  // The threshold is below excl, so a larger leftover is accepted without the costly modulo.
  if (leftover < excl) {
    const std::uint64_t threshold = (~0ULL - range_) % excl;
    while (leftover < threshold) {
      m = static_cast<uint128>(rng.next64()) * excl;
      leftover = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

}  // namespace torvik::validation
