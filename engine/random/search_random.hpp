// The seeded generator every random operator of the engine draws from.
//
// Random is the interface: below(n) and uniform() are the two primitive draws, and every other
// operation (randrange, randint, choice, sample, shuffle) is built on below() in a fixed way, so
// a scripted generator in tests controls exactly what each operator sees. MersenneRandom is the
// real generator: MT19937 seeded by array initialisation from the 32-bit words of |seed|, with
// the draw rules of the well-known reference (53-bit uniform reals, rejection sampling on the
// bit length of n), so the same seed gives the same draws on every platform.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

namespace torvik::random {

class Random {
 public:
  virtual ~Random() = default;

  // Integer uniform in [0, n), 1 <= n < 2^32.
  virtual std::uint64_t below(std::uint64_t n) = 0;
  // Real uniform in [0, 1).
  virtual double uniform() = 0;

  std::int64_t randrange(std::int64_t n);
  std::int64_t randrange(std::int64_t a, std::int64_t b);
  std::int64_t randint(std::int64_t a, std::int64_t b);  // both ends included

  // Position of the chosen element of a sequence of the given length (InvalidValueError if 0).
  std::size_t choice_index(std::size_t length);
  template <class T>
  const T& choice(const std::vector<T>& seq) {
    return seq[choice_index(seq.size())];
  }

  // Positions of k distinct elements of a sequence of length n, in draw order.
  std::vector<std::size_t> sample_indices(std::size_t n, std::size_t k);
  template <class T>
  std::vector<T> sample(const std::vector<T>& seq, std::size_t k) {
    std::vector<T> out;
    out.reserve(k);
    for (auto i : sample_indices(seq.size(), k)) out.push_back(seq[i]);
    return out;
  }

  template <class T>
  void shuffle(std::vector<T>& items) {
    for (std::size_t i = items.size(); i-- > 1;) {
      auto j = static_cast<std::size_t>(below(i + 1));
      std::swap(items[i], items[j]);
    }
  }
};

class MersenneRandom final : public Random {
 public:
  explicit MersenneRandom(std::int64_t seed);

  std::uint32_t next_u32();
  std::uint64_t below(std::uint64_t n) override;
  double uniform() override;

  // True when both generators give the same draws from here on (a copy taken and moved on by
  // the same draws, for one).
  bool same_state(const MersenneRandom& other) const { return mti_ == other.mti_ && mt_ == other.mt_; }

 private:
  void init_genrand(std::uint32_t s);
  void init_by_array(std::span<const std::uint32_t> key);

  std::array<std::uint32_t, 624> mt_{};
  int mti_ = 625;
};

// A generator that replays scripted draws and records what was asked, for tests of draw order.
// Each below(n) takes the next scripted integer (which must be < n) and each uniform() the next
// scripted real; the log lists the calls as "below(n)" and "uniform()".
class ScriptedRandom final : public Random {
 public:
  ScriptedRandom() = default;
  ScriptedRandom(std::initializer_list<std::uint64_t> belows, std::initializer_list<double> uniforms = {})
      : belows_(belows), uniforms_(uniforms) {}

  void push_below(std::uint64_t v) { belows_.push_back(v); }
  void push_uniform(double v) { uniforms_.push_back(v); }

  std::uint64_t below(std::uint64_t n) override;
  double uniform() override;

  const std::vector<std::string>& log() const { return log_; }
  bool exhausted() const { return belows_.empty() && uniforms_.empty(); }

 private:
  std::deque<std::uint64_t> belows_;
  std::deque<double> uniforms_;
  std::vector<std::string> log_;
};

}  // namespace torvik::random
