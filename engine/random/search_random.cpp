/*
 * Turns a stream of 32-bit words into bounded integers, reals and index samples, and can replay a
 * script in place of that stream. The range, choice and sample operations check their arguments,
 * then draw through the virtual below(), so they run unchanged on either generator. The number and
 * order of draws matter as much as the values, since one draw more or less shifts all that follow.
 */
#include "engine/random/search_random.hpp"

#include "engine/errors/errors.hpp"

#include <bit>
#include <cmath>
#include <unordered_set>

namespace torvik::random {

std::int64_t Random::randrange(std::int64_t n) {
  if (n <= 0) throw InvalidValueError("empty range for randrange(" + std::to_string(n) + ")");
  return static_cast<std::int64_t>(below(static_cast<std::uint64_t>(n)));
}

std::int64_t Random::randrange(std::int64_t a, std::int64_t b) {
  if (b <= a) {
    throw InvalidValueError("empty range for randrange(" + std::to_string(a) + ", " + std::to_string(b) + ")");
  }
  // Draws an offset from a: (3, 7) calls below(4) and gives 3 to 6. MersenneRandom refuses a width
  // of 2^32 or more.
  return a + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(b - a)));
}

std::int64_t Random::randint(std::int64_t a, std::int64_t b) { return randrange(a, b + 1); }

std::size_t Random::choice_index(std::size_t length) {
  if (length == 0) throw InvalidValueError("Cannot choose from an empty sequence");
  return static_cast<std::size_t>(below(length));
}

std::vector<std::size_t> Random::sample_indices(std::size_t n, std::size_t k) {
  if (k > n) {
    throw InvalidValueError("Sample larger than population or is negative: " + std::to_string(k) + " of " +
                            std::to_string(n));
  }
  std::vector<std::size_t> result;
  result.reserve(k);
  // Largest n for which a full index pool is built. For k = 10, log4(30) is about 2.45, rounded up
  // to 3, so it is 21 + 64 = 85. It decides which branch draws, so changing it changes seeded
  // samples.
  std::size_t setsize = 21;
  if (k > 5) {
    setsize += static_cast<std::size_t>(
        std::pow(4.0, std::ceil(std::log(static_cast<double>(3 * k)) / std::log(4.0))));
  }
  if (n <= setsize) {
    std::vector<std::size_t> pool(n);
    for (std::size_t i = 0; i < n; ++i) pool[i] = i;
    for (std::size_t i = 0; i < k; ++i) {
      auto j = static_cast<std::size_t>(below(n - i));
      result.push_back(pool[j]);
      // The last live entry fills the hole, so the front n - i - 1 slots hold just the unpicked
      // indexes. With n = 5, drawing j = 1 twice gives 1, then 4.
      pool[j] = pool[n - i - 1];
    }
  } else {
    std::unordered_set<std::size_t> taken;
    for (std::size_t i = 0; i < k; ++i) {
      auto j = static_cast<std::size_t>(below(n));
      while (taken.count(j)) j = static_cast<std::size_t>(below(n));
      taken.insert(j);
      result.push_back(j);
    }
  }
  return result;
}

MersenneRandom::MersenneRandom(std::int64_t seed) {
  // |seed| as 32-bit words, least significant first; the single word 0 for seed 0.
  std::uint64_t magnitude = seed < 0 ? (~static_cast<std::uint64_t>(seed) + 1) : static_cast<std::uint64_t>(seed);
  std::vector<std::uint32_t> key;
  // The body runs once even for seed 0, because init_by_array reads key[0] and needs at least one
  // word.
  do {
    key.push_back(static_cast<std::uint32_t>(magnitude & 0xFFFFFFFFu));
    magnitude >>= 32;
  } while (magnitude != 0);
  init_by_array(key);
}

void MersenneRandom::init_genrand(std::uint32_t s) {
  mt_[0] = s;
  for (mti_ = 1; mti_ < 624; ++mti_) {
    mt_[mti_] = 1812433253u * (mt_[mti_ - 1] ^ (mt_[mti_ - 1] >> 30)) + static_cast<std::uint32_t>(mti_);
  }
}

void MersenneRandom::init_by_array(std::span<const std::uint32_t> key) {
  init_genrand(19650218u);
  std::size_t i = 1, j = 0;
  const std::size_t n = 624, len = key.size();
  for (std::size_t k = (n > len ? n : len); k; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525u)) + key[j] + static_cast<std::uint32_t>(j);
    ++i;
    ++j;
    if (i >= n) { mt_[0] = mt_[n - 1]; i = 1; }
    if (j >= len) j = 0;
  }
  for (std::size_t k = n - 1; k; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941u)) - static_cast<std::uint32_t>(i);
    ++i;
    if (i >= n) { mt_[0] = mt_[n - 1]; i = 1; }
  }
  // The set top bit rules out an all-zero state, from which the recurrence would yield zeros
  // forever.
  mt_[0] = 0x80000000u;
  mti_ = 624;
}

std::uint32_t MersenneRandom::next_u32() {
  constexpr std::uint32_t kUpper = 0x80000000u, kLower = 0x7fffffffu, kMatrix = 0x9908b0dfu;
  if (mti_ >= 624) {
    int kk = 0;
    for (; kk < 624 - 397; ++kk) {
      std::uint32_t y = (mt_[kk] & kUpper) | (mt_[kk + 1] & kLower);
      mt_[kk] = mt_[kk + 397] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
    }
    for (; kk < 623; ++kk) {
      std::uint32_t y = (mt_[kk] & kUpper) | (mt_[kk + 1] & kLower);
      // The word 397 ahead wraps round to kk - 227, already renewed in this pass, so the ascending
      // order matters.
      mt_[kk] = mt_[kk + (397 - 624)] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
    }
    std::uint32_t y = (mt_[623] & kUpper) | (mt_[0] & kLower);
    mt_[623] = mt_[396] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
    mti_ = 0;
  }
  std::uint32_t y = mt_[mti_++];
  y ^= (y >> 11);
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= (y >> 18);
  return y;
}

std::uint64_t MersenneRandom::below(std::uint64_t n) {
  if (n == 0 || n >= (std::uint64_t{1} << 32)) {
    throw InvalidValueError("below(n) needs 1 <= n < 2^32; got " + std::to_string(n));
  }
  // Takes the top k bits and redraws what is too large: n = 6 has k = 3, so 6 and 7 are rejected
  // and 0 to 5 stay equally likely. Even below(1) uses up words, as it repeats until its bit is 0.
  const auto k = static_cast<int>(std::bit_width(n));
  std::uint64_t r = next_u32() >> (32 - k);
  while (r >= n) r = next_u32() >> (32 - k);
  return r;
}

double MersenneRandom::uniform() {
  // 27 bits of the first word and 26 of the second form a 53-bit integer, scaled by 2^-53; the
  // order of the two draws counts.
  std::uint32_t a = next_u32() >> 5, b = next_u32() >> 6;
  return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
}

std::uint64_t ScriptedRandom::below(std::uint64_t n) {
  // Logged before the checks, so a call that throws is recorded too.
  log_.push_back("below(" + std::to_string(n) + ")");
  if (belows_.empty()) throw EngineError("scripted generator has no draw left for below(" + std::to_string(n) + ")");
  auto v = belows_.front();
  belows_.pop_front();
  if (v >= n) throw EngineError("scripted draw " + std::to_string(v) + " is not below " + std::to_string(n));
  return v;
}

double ScriptedRandom::uniform() {
  log_.push_back("uniform()");
  if (uniforms_.empty()) throw EngineError("scripted generator has no draw left for uniform()");
  auto v = uniforms_.front();
  uniforms_.pop_front();
  return v;
}

}  // namespace torvik::random
