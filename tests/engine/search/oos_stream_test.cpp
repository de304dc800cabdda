// The out-of-sample stream hands over exactly the in-process simulations, in list order,
// whatever pool does the work and however the pool fails; it polls cancellation before each
// item and leaves the run's pool to the run however it ends.
#include "engine/errors/errors.hpp"
#include "engine/genome/genome.hpp"
#include "engine/random/search_random.hpp"
#include "engine/search/evaluation.hpp"
#include "engine/search/oos_stream.hpp"
#include "engine/simulation/simulation_cache.hpp"
#include "tests/engine/search/fake_pool.hpp"
#include "tests/engine/search/pool_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace torvik::search {
namespace {

using json::Json;
using testing::FakePool;
using testing::FakePoolOptions;

// What identifies a simulation for its consumers: the metrics and extras text and the bits of
// the per-unit, daily and trade returns.
std::string fingerprint(const metrics::SimResult& sim) {
  // Doubles are compared as text so that one string holds the whole result and a mismatch prints
  // readably. The " |" marks keep the columns apart: without them daily values {1} with trades {2}
  // would read the same as daily values {1, 2} with no trades.
  std::string out = json::dumps(sim.metrics) + json::dumps(sim.extras);
  for (double r : sim.returns) out += " " + json::repr_double(r);
  out += " | " + std::to_string(sim.daily.first_day);
  for (double r : sim.daily.values) out += " " + json::repr_double(r);
  out += " |";
  for (double r : sim.trades) out += " " + json::repr_double(r);
  return out;
}

// The stream hands over no column that nothing downstream reads, nor the storage it had.
std::string handed_over(const metrics::SimResult& sim) {
  // Capacity is checked, not size, because a cleared vector is empty but still holds its buffer.
  // The checks don't stop the test, so the fingerprint is returned and compared even when one
  // fails.
  EXPECT_TRUE(sim.sizing_times.capacity() == 0 && sim.sizing_prices.capacity() == 0 &&
              sim.trade_intervals.capacity() == 0 && !sim.trade_sl_distances.has_value());
  // Lent unit columns too: a worker would otherwise send the bars' minutes back with every record.
  EXPECT_TRUE(sim.unit_times().empty() && sim.unit_prices().empty());
  return fingerprint(sim);
}

// Each test gets a fresh fixture: 900 bars split at 600, so 300 are out of sample, and 40
// specifications whose expected fingerprints come straight from oos_sim_local, with no stream or
// pool involved.
class OosStreamTest : public ::testing::Test {
 protected:
  OosStreamTest() : bars_(testing::bars_from_closes(testing::swinging(900))), info_(testing::dataset()) {
    data_ = testing::pool_data(bars_, 600, info_);
    // The fixed seed gives every test the same 40 specifications, so the counts in the tests stay
    // reproducible.
    random::MersenneRandom rng(11);
    for (int i = 0; i < 40; ++i) specs_.push_back(genome::to_json(genome::modular_gp_random_spec(rng)));
    for (const auto& s : specs_) expected_.push_back(fingerprint(oos_sim_local(data_, s)));
  }

  std::vector<std::string> drain(OosStream& stream) {
    // An empty result ends the loop; a failure or a cancellation leaves it as an exception
    // instead.
    std::vector<std::string> out;
    while (auto sim = stream.next()) out.push_back(handed_over(*sim));
    return out;
  }

  // n must not exceed the 40 specifications: the iterator arithmetic has no bounds check. The same
  // holds for expected().
  std::vector<Json> first(std::size_t n) const { return {specs_.begin(), specs_.begin() + static_cast<long>(n)}; }
  std::vector<std::string> expected(std::size_t n) const {
    return {expected_.begin(), expected_.begin() + static_cast<long>(n)};
  }

  // data_ keeps views of bars_ and a pointer to info_, so both are declared before it: they are
  // built first and destroyed last.
  BarTable bars_;
  DatasetInfo info_;
  PoolData data_;
  std::vector<Json> specs_;
  std::vector<std::string> expected_;
};

TEST_F(OosStreamTest, HandsOverTheInProcessSimulationsInListOrderWhoeverComputesThem) {
  struct Case {
    const char* name;
    std::size_t specs;
    bool pool;  // the run's pool is given
  };
  const Case cases[] = {
      {"no pool", 10, false},
      {"no pool, forty specs", 40, false},
      {"a pool, three specs", 3, true},
      {"a pool, forty specs", 40, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pool for each case, so that its log counts from zero.
    FakePool shared(data_, FakePoolOptions::of(3, 7));
    OosStream stream(data_, first(c.specs), c.pool ? &shared : nullptr);
    EXPECT_EQ(drain(stream), expected(c.specs));
    // Even three specifications go to the pool, and each is submitted exactly once.
    EXPECT_EQ(shared.log().submitted, c.pool ? c.specs : 0u);
    EXPECT_EQ(shared.log().shutdowns, 0);  // the run's pool is never shut down by the stream
    // Asking again after the end is allowed and still yields nothing.
    EXPECT_FALSE(stream.next());
  }
}

// Streams that share the work of their in-process simulations, one after the other through the
// same cache (as the bank's batches do), hand over the same simulations as streams without it.
TEST_F(OosStreamTest, SharedLocalWorkChangesNoSimulation) {
  // Declared outside the loop so that it outlives each stream that holds its address.
  simulation::SimulationCache work;
  // The first round starts with an empty cache, the second repeats 25 specifications and adds 15
  // new ones, and the third repeats all 40.
  for (const std::size_t n : {std::size_t{25}, std::size_t{40}, std::size_t{40}}) {
    SCOPED_TRACE(std::to_string(n) + " specs");
    OosStream stream(data_, first(n));
    stream.share_local_work(&work);
    EXPECT_EQ(drain(stream), expected(n));
  }
  // Shows that the cache was really filled; streams that ignored it would pass the comparisons
  // above as well.
  EXPECT_GT(work.block_signals().size(), 0u);
}

TEST_F(OosStreamTest, AnEmptyListYieldsNothingAndSubmitsNothing) {
  FakePool shared(data_, FakePoolOptions::of(8));
  OosStream stream(data_, {}, &shared);
  EXPECT_FALSE(stream.next());
  EXPECT_EQ(shared.log().submitted, 0u);
}

TEST_F(OosStreamTest, KeepsAWindowOfTasksAheadOfTheConsumer) {
  struct Case {
    int workers;
    std::size_t window;
  };
  // The expected windows fit three tasks per worker with a floor of 24: 2 workers give 24 and not
  // 6, 8 give 24, 10 give 30.
  for (const auto& c : {Case{2, 24}, Case{8, 24}, Case{10, 30}}) {
    SCOPED_TRACE(c.workers);
    FakePool shared(data_, FakePoolOptions::of(c.workers));
    std::vector<Json> specs;
    // The list has to be longer than the window plus one, or its end would limit the submissions
    // instead of the window.
    for (int k = 0; k < 3; ++k) specs.insert(specs.end(), specs_.begin(), specs_.end());  // 120 specs
    OosStream stream(data_, specs, &shared);
    ASSERT_TRUE(stream.next());
    EXPECT_EQ(stream.window(), static_cast<int>(c.window));
    EXPECT_EQ(shared.log().submitted, c.window);
    ASSERT_TRUE(stream.next());
    // Taking one more item lets one more task in: with 10 workers, 30 submissions become 31.
    EXPECT_EQ(shared.log().submitted, c.window + 1);
  }
}

TEST_F(OosStreamTest, WhatAWorkerDoesNotDeliverIsSimulatedHereInItsPlace) {
  struct Case {
    const char* name;
    FakePoolOptions options;
    std::size_t submitted;
  };
  auto options = [](auto change) {
    FakePoolOptions o = FakePoolOptions::of(3);
    change(o);
    return o;
  };
  // Error records and failed waits come after submission, so all 40 tasks are still sent. Refusing
  // from 10 accepts items 0 to 9, and the refused attempt is not counted.
  const Case cases[] = {
      {"error record for item 7", options([](auto& o) { o.error_record = [](std::size_t n) { return n == 7; }; }), 40},
      {"waits fail for items 0 and 3",
       options([](auto& o) { o.wait_fails = [](std::size_t n) { return n == 0 || n == 3; }; }), 40},
      {"submissions refused from the tenth", options([](auto& o) { o.refuse_from = 10; }), 10},
      {"every submission refused", options([](auto& o) { o.refuse_from = 0; }), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePool shared(data_, c.options);
    OosStream stream(data_, specs_, &shared);
    EXPECT_EQ(drain(stream), expected_);
    EXPECT_EQ(shared.log().submitted, c.submitted);  // a refused pool is not used again
  }
}

TEST_F(OosStreamTest, CancellationBeforeAnItemCancelsWhatIsInFlightAndLeavesThePoolToTheRun) {
  FakePoolOptions slow = FakePoolOptions::of(1);
  FakePool shared(data_, slow);
  bool cancel = false;
  // The poll captures the flag by reference, so setting it later takes effect at the next call.
  OosStream stream(data_, specs_, &shared, [&] { return cancel; });
  std::vector<std::string> taken;
  for (int i = 0; i < 5; ++i) taken.push_back(fingerprint(*stream.next()));
  EXPECT_EQ(taken, expected(5));
  cancel = true;
  try {
    stream.next();
    FAIL() << "no RunCancelled";
  } catch (const RunCancelled& e) {
    EXPECT_STREQ(e.what(), "Run cancelled by user");
  }
  EXPECT_EQ(shared.log().shutdowns, 0);
  EXPECT_FALSE(stream.active_pool());  // nothing more goes to the pool
}

TEST_F(OosStreamTest, AFailureOfTheInProcessSimulationReachesTheConsumerAndEndsTheStream) {
  // A copy, so the fixture's own specifications stay valid.
  Json broken = specs_.front();
  broken["entry_conditions"][0]["block"] = "no_such_block";
  std::vector<Json> specs = first(7);
  specs[2] = broken;
  for (const bool with_pool : {false, true}) {
    SCOPED_TRACE(with_pool ? "a pool" : "no pool");
    FakePool shared(data_, FakePoolOptions::of(2));
    OosStream stream(data_, specs, with_pool ? &shared : nullptr);
    // The two items before the broken one must still come out, although with two workers the
    // window already covers all seven specifications at the first call.
    ASSERT_TRUE(stream.next());
    ASSERT_TRUE(stream.next());
    EXPECT_THROW(stream.next(), InvalidValueError);
    EXPECT_FALSE(stream.active_pool());
  }
}

TEST(PruneOosSims, DropsTheSimulationsBeyondTheBestByNetReturn) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto rows_with = [](std::vector<Json> nets) {
    std::vector<OosRow> rows;
    for (auto& n : nets) {
      Json m = Json::object();
      if (!n.is_discarded()) m["net_return_pct"] = n;
      // The size is read before the row is appended, so "n" is the row's original index, used
      // below to check the order.
      rows.push_back(OosRow{Json{{"n", rows.size()}}, m, metrics::SimResult{}});
    }
    return rows;
  };
  struct Case {
    const char* name;
    std::vector<Json> nets;
    std::size_t keep;
    std::vector<bool> kept;
  };
  // A marker for leaving the key out altogether, which is a different case from a key holding
  // null.
  const Json absent = Json(Json::value_t::discarded);
  // In the first case the two 7.0 rows fill both places and 5.0 loses its simulation. In the
  // second, 1.0 and -50.0 are kept: even a heavy loss ranks above a value that is not a usable
  // number.
  const Case cases[] = {
      {"ties keep their order", {5.0, 7.0, 7.0, 3.0}, 2, {false, true, true, false}},
      {"absent, null, NaN and text rank last",
       {absent, 1.0, nullptr, nan, "high", -50.0}, 2, {false, true, false, false, false, true}},
      {"keep covers every row", {1.0, 2.0}, 2, {true, true}},
      {"keep 0 drops all", {1.0, 2.0}, 0, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = rows_with(c.nets);
    prune_oos_sims(rows, c.keep);
    // Stops the test here on a mismatch, since the loop indexes kept by row. Pruning empties sim
    // but never removes a row.
    ASSERT_EQ(rows.size(), c.kept.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].sim.has_value(), c.kept[i]) << "row " << i;
      EXPECT_EQ(rows[i].spec["n"], i);  // order unchanged
    }
  }
}

}  // namespace
}  // namespace torvik::search
