#include "engine/random/search_random.hpp"

#include "engine/errors/errors.hpp"

#include <gtest/gtest.h>

namespace torvik::random {
namespace {

// Reference outputs of the standard generator seeded by array initialisation with key {0}
// (seed 0) and {42}: the first words and the first real draws.
TEST(MersenneRandom, MatchesTheReferenceSequence) {
  MersenneRandom zero(0);
  EXPECT_EQ(zero.next_u32(), 3626764237u);
  EXPECT_EQ(zero.next_u32(), 1654615998u);
  EXPECT_EQ(zero.next_u32(), 3255389356u);

  MersenneRandom r42(42);
  EXPECT_DOUBLE_EQ(r42.uniform(), 0.6394267984578837);
  EXPECT_DOUBLE_EQ(r42.uniform(), 0.025010755222666936);
  MersenneRandom neg(-42);  // the sign is dropped
  EXPECT_DOUBLE_EQ(neg.uniform(), 0.6394267984578837);
}

TEST(MersenneRandom, IntegerDrawsFollowTheBitLengthRule) {
  MersenneRandom r(42);
  // randint(1, 10) x 5 from seed 42.
  std::vector<std::int64_t> got;
  for (int i = 0; i < 5; ++i) got.push_back(r.randint(1, 10));
  EXPECT_EQ(got, (std::vector<std::int64_t>{2, 1, 5, 4, 4}));

  MersenneRandom a(7), b(7);
  EXPECT_EQ(a.below(1), 0u);  // consumes one output
  b.next_u32();
  EXPECT_EQ(a.next_u32(), b.next_u32());
  EXPECT_THROW(a.below(0), InvalidValueError);
}

TEST(MersenneRandom, LargeSeedsUseEveryWord) {
  MersenneRandom small(1), large((std::int64_t{1} << 32) + 1);
  EXPECT_NE(small.next_u32(), large.next_u32());
}

TEST(Random, SampleUsesPoolOrRedrawMethodByPopulationSize) {
  // Pool method: population 5, k 2; draws below(5), below(4).
  ScriptedRandom pool{4, 1};
  auto picked = pool.sample_indices(5, 2);
  EXPECT_EQ(picked, (std::vector<std::size_t>{4, 1}));
  EXPECT_EQ(pool.log(), (std::vector<std::string>{"below(5)", "below(4)"}));

  // Redraw method above 21 elements: a repeated index is drawn again.
  ScriptedRandom redraw{3, 3, 7};
  auto picked2 = redraw.sample_indices(22, 2);
  EXPECT_EQ(picked2, (std::vector<std::size_t>{3, 7}));
  EXPECT_EQ(redraw.log(), (std::vector<std::string>{"below(22)", "below(22)", "below(22)"}));

  // A pool swap: after taking position 0 the last element moves there.
  ScriptedRandom swap{0, 0};
  EXPECT_EQ(swap.sample_indices(3, 2), (std::vector<std::size_t>{0, 2}));
  EXPECT_THROW(swap.sample_indices(2, 3), InvalidValueError);
}

TEST(Random, ChoiceAndShuffleDrawEvenForOneElement) {
  ScriptedRandom r{0, 0, 1};
  std::vector<int> one{9};
  EXPECT_EQ(r.choice(one), 9);
  std::vector<int> items{1, 2, 3};
  r.shuffle(items);  // i = 2: below(3) -> 0 swaps 3 and 1; i = 1: below(2) -> 1 keeps
  EXPECT_EQ(items, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(r.log(), (std::vector<std::string>{"below(1)", "below(3)", "below(2)"}));
  std::vector<int> none;
  EXPECT_THROW(r.choice(none), InvalidValueError);
}

TEST(MersenneRandom, ShuffleAndSampleOfSeed42) {
  MersenneRandom r(42);
  std::vector<int> items{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  r.shuffle(items);
  EXPECT_EQ(items, (std::vector<int>{7, 3, 2, 8, 5, 6, 9, 4, 0, 1}));
}

}  // namespace
}  // namespace torvik::random
