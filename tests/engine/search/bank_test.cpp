// The candidate bank: screens count their rejections, the merge keeps at most 100 rows in
// (net return, drawdown, trades) order, twins and the family cap replace rather than add, a
// full bank takes at most ten replacements per update. Candidates reach the bank through the
// out-of-sample stream of a fake pool whose tasks hand back crafted simulations.
#include "engine/errors/errors.hpp"
#include "engine/scoring/filters.hpp"
#include "engine/search/bank.hpp"
#include "tests/engine/search/fake_pool.hpp"
#include "tests/engine/search/pool_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace torvik::search {
namespace {

using json::Json;
using testing::FakePool;
using testing::FakePoolOptions;

// Drives a real candidate bank with simulations whose numbers the tests choose. Each test writes
// its wishes into the "test" object of a specification, the fake pool hands that specification to
// the crafted task, and the task turns the wishes into an out-of-sample record that the bank
// screens, compares and stores. The fixture owns the pool, the collected events and the cancel
// flag, so a test must build its bank through the fixture before calling update. The closing tests
// call the helpers directly: packing of returns, parameter clones and daily correlation.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A family specification standing for one candidate. Its single parameter grows by half from
// one index to the next, so no two indexes are near clones; `test` tells the fake task what
// to answer.
Json candidate(int index, Json net, Json drawdown = -5.0, Json trades = 30, std::string family = "EMA crossover",
               int daily_seed = -1, double daily_loss = 0.0) {
  // With a step of 1.5 between indexes, parameters lie as far apart as 20 and 30, which the clone
  // test below holds to be not close. A negative daily_seed falls back to the index, so each
  // candidate gets its own daily series; passing another candidate's seed makes a correlation twin
  // without making a parameter clone.
  return Json{{"family", family},
              {"params", {{"fast", std::pow(1.5, index)}}},
              {"test",
               {{"net", net}, {"dd", drawdown}, {"trades", trades},
                {"seed", daily_seed < 0 ? index : daily_seed}, {"loss", daily_loss}}}};
}

// Sixty days from 2024-01-01 of small returns drawn from `seed` (one seed, one series); the
// first day loses `loss` when set.
metrics::DailyReturns daily_series(int seed, double loss, std::int64_t first_day = 19723, std::size_t days = 60) {
  metrics::DailyReturns d;
  d.first_day = first_day;
  std::uint64_t x = static_cast<std::uint64_t>(seed) * 2654435761u + 12345u;
  for (std::size_t k = 0; k < days; ++k) {
    // Unsigned arithmetic wraps, so the sequence is the same on every platform. The shift leaves
    // 24 bits, which keeps the signed value non-negative; the remainder less 1000 then runs from
    // -1000 to 1000, giving returns between -0.001 and 0.001.
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    d.values.push_back(static_cast<double>(static_cast<std::int64_t>(x >> 40) % 2001 - 1000) * 1e-6);
  }
  // The loss overwrites the first value after the draw, so the other days stay the same as in the
  // series of that seed without a loss.
  if (loss > 0.0) d.values.front() = -loss;
  return d;
}

// Copies the wished metrics as raw JSON, so null, text and NaN reach the bank's screens
// unconverted. The seed and loss must be numbers, because they are read with typed getters.
OosRecord crafted(const Json& spec) {
  const Json& t = spec["test"];
  metrics::SimResult sim;
  sim.metrics["net_return_pct"] = t["net"];
  sim.metrics["max_drawdown_pct"] = t["dd"];
  sim.metrics["trades"] = t["trades"];
  sim.metrics["win_rate_pct"] = 50.0;
  sim.daily = daily_series(t["seed"].get<int>(), t["loss"].get<double>());
  // One return per day, the same values as the daily series, which lets a test rebuild the
  // expected returns from the specification alone.
  sim.returns = sim.daily.values;
  return OosRecord{std::move(sim), ""};
}

FakePoolOptions crafted_options() {
  FakePoolOptions o = FakePoolOptions::of(3, 5);
  o.oos_task = crafted;
  return o;
}

class BankTest : public ::testing::Test {
 protected:
  // The initialisers depend on one another: the pool data is built from the bars and the dataset
  // information, and the pool from the pool data. Members are initialised in declaration order, so
  // bars_, info_, data_ and pool_ must stay declared in that sequence.
  BankTest()
      : bars_(testing::bars_from_closes(testing::swinging(300))),
        info_(testing::dataset()),
        data_(testing::pool_data(bars_, 200, info_)),
        pool_(data_, crafted_options()) {}

  // Builds a bank on the fixture's environment. A null prop filter leaves the prop screen off, and
  // then rows carry no prop_rule_screen entry.
  CandidateBank make(Json oos_filters = Json::object(), Json prop = nullptr) {
    env_.data = data_;
    env_.pool = &pool_;
    env_.callbacks.on_event = [this](const Json& e) { events_.push_back(e); };
    // The lambda reads the flag at each call, so a test can raise cancel_ after the bank was made
    // and the next update sees it.
    env_.callbacks.cancel_check = [this] { return cancel_; };
    BankInputs in;
    in.oos_filters = std::move(oos_filters);
    in.prop_filter = std::move(prop);
    return CandidateBank(env_, std::move(in));
  }

  RunEnvironment env_;

  // Reads the net returns in stored order without sorting, so comparisons on the result also check
  // the order of the rows.
  static std::vector<double> nets(const std::vector<OosRow>& rows) {
    std::vector<double> out;
    for (const auto& r : rows) out.push_back(r.metrics["net_return_pct"].get<double>());
    return out;
  }

  BarTable bars_;
  DatasetInfo info_;
  PoolData data_;
  FakePool pool_;
  std::vector<Json> events_;
  bool cancel_ = false;
};

TEST_F(BankTest, AnEmptyBatchChangesNothingAndSendsNoEvent) {
  CandidateBank bank = make();
  // The return value of update is the size of the bank afterwards, not the number of rows added.
  EXPECT_EQ(bank.update({}), 0u);
  EXPECT_FALSE(bank.state().used);
  EXPECT_TRUE(events_.empty());
}

TEST_F(BankTest, ScreensCountTheirRejectionsAndTheEventReportsTheBank) {
  CandidateBank bank = make(scoring::resolve_oos_filters(Json{{"min_trades", {{"enabled", true}, {"value", 10}}}}));
  const std::vector<Json> batch = {
      candidate(0, 4.0),       candidate(1, 0.0),     candidate(2, -3.0),
      candidate(3, nullptr),   candidate(4, kNaN),    candidate(5, "12.5"),
      candidate(6, 9.0, -2.0, 4),  // fails the minimum trade filter
      candidate(7, 6.0),
  };
  // Five candidates fall to the net return screen: 0.0, -3.0, null, NaN and the text "12.5", so a
  // zero net is a rejection and numeric text is not parsed. Candidate 6 has the best net, 9.0, but
  // its 4 trades miss the minimum of 10. That leaves 4.0 and 6.0.
  EXPECT_EQ(bank.update(batch), 2u);
  const BankState& s = bank.state();
  EXPECT_TRUE(s.used);
  EXPECT_EQ(nets(s.bank), (std::vector<double>{6.0, 4.0}));
  EXPECT_TRUE(s.pool.empty());
  EXPECT_FALSE(s.bank.front().metrics.contains("prop_rule_screen"));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(json::dumps(events_[0]),
            R"({"type": "bank_update", "stage": "is_search", "bank_size": 2, "replaced": 0, )"
            R"("best_oos_net_pct": 6.0, "oos_rejections": {"net_negative": 5, "oos_min_trades": 1}})");
}

TEST_F(BankTest, PropRulesSendIneligibleRowsToThePoolAndMarkEveryRow) {
  CandidateBank bank = make(Json::object(), Json{{"daily_loss_pct", 5.0}});
  // The second candidate has the better net but loses 0.2, or 20 percent, on its first day against
  // a limit of 5 percent, so it goes to the pool and the bank holds one row.
  EXPECT_EQ(bank.update({candidate(0, 4.0), candidate(1, 8.0, -5.0, 30, "EMA crossover", -1, 0.2)}), 1u);
  const BankState& s = bank.state();
  EXPECT_EQ(s.prop_rejected, 1);
  ASSERT_EQ(s.pool.size(), 1u);
  EXPECT_EQ(s.pool[0].metrics["net_return_pct"], 8.0);
  EXPECT_FALSE(s.pool[0].metrics["prop_rule_screen"]["eligible"].get<bool>());
  EXPECT_TRUE(s.bank[0].metrics["prop_rule_screen"]["eligible"].get<bool>());
  EXPECT_EQ(s.bank[0].metrics.back(), s.bank[0].metrics["prop_rule_screen"]);  // the last entry
  // Both rows hold their returns packed once screened; unpacking gives the simulated ones back.
  for (const OosRow* held : {&s.bank[0], &s.pool[0]}) {
    ASSERT_TRUE(held->packed.has_value());
    EXPECT_EQ(held->sim->returns.capacity(), 0u);  // the storage is given back, not kept
    EXPECT_EQ(row_returns(*held), crafted(held->spec).sim->returns);
  }
}

TEST_F(BankTest, TheBankIsOrderedByNetReturnThenDrawdownThenTradesAndMissingValuesSink) {
  CandidateBank bank = make();
  // Candidate 6 leads on net return despite the deepest drawdown. Among the rest, -2.0 ranks above
  // -8.0, and the three rows at -2.0 are split by trades: 40, 10, then null as 0. Candidates 3 and
  // 4 have the most trades but no usable drawdown, so they come last, in batch order.
  bank.update({candidate(0, 5.0, -8.0, 30), candidate(1, 5.0, -2.0, 10), candidate(2, 5.0, -2.0, 40),
               candidate(3, 5.0, nullptr, 99), candidate(4, 5.0, "deep", 99), candidate(5, 5.0, -2.0, nullptr),
               candidate(6, 7.0, -20.0, 5)});
  std::vector<double> order;
  for (const auto& r : bank.state().bank) order.push_back(r.spec["test"]["seed"].get<double>());
  // A null or text drawdown ranks below every real one; a null trade count reads as 0.
  EXPECT_EQ(order, (std::vector<double>{6, 2, 1, 5, 0, 3, 4}));
}

TEST_F(BankTest, TwinsReplaceInPlaceOnlyWhenStronger) {
  CandidateBank bank = make();
  bank.update({candidate(0, 5.0), candidate(1, 3.0)});
  // The same specification again is its own clone and is not stronger: dropped.
  bank.update({candidate(0, 5.0)});
  EXPECT_EQ(nets(bank.state().bank), (std::vector<double>{5.0, 3.0}));
  // Another parameter value whose daily returns are candidate 1's: a correlation twin.
  bank.update({candidate(2, 9.0, -5.0, 30, "EMA crossover", 1)});
  EXPECT_EQ(nets(bank.state().bank), (std::vector<double>{9.0, 5.0}));
  bank.update({candidate(3, 1.0, -5.0, 30, "EMA crossover", 0)});  // weaker twin of candidate 0
  EXPECT_EQ(nets(bank.state().bank), (std::vector<double>{9.0, 5.0}));
  EXPECT_EQ(events_.back()["replaced"], 0);  // twin replacements are not counted
}

TEST_F(BankTest, AFullBankTakesAtMostTenReplacementsPerUpdate) {
  CandidateBank bank = make();
  std::vector<Json> first;
  // Dividing whole numbers gives the same double as the written literal, so 110/100 and 199/100
  // can be compared exactly with 1.1 and 1.99 below. The bank fills with nets from 1.00 to 1.99.
  for (int i = 0; i < 100; ++i) first.push_back(candidate(i, (100.0 + i) / 100.0));
  EXPECT_EQ(bank.update(first), 100u);
  std::vector<Json> stronger;
  // Twelve newcomers with nets from 150 to 161 would each beat every banked row. Ten enter and
  // push out 1.00 to 1.09, so the weakest row left is 1.1.
  for (int i = 100; i < 112; ++i) stronger.push_back(candidate(i, 50.0 + i));
  EXPECT_EQ(bank.update(stronger), 100u);
  EXPECT_EQ(events_.back()["replaced"], 10);
  const auto n = nets(bank.state().bank);
  EXPECT_EQ(n.front(), 161.0);
  EXPECT_EQ(n[9], 152.0);   // the ten strongest newcomers
  EXPECT_EQ(n[10], 1.99);   // the eleventh and twelfth were dropped
  EXPECT_EQ(n.back(), 1.1);
}

TEST_F(BankTest, OnceThreeFamiliesAreBankedNoFamilyHoldsMoreThanTwenty) {
  CandidateBank bank = make();
  std::vector<Json> batch = {candidate(200, 90.0, -5.0, 30, "RSI mean reversion"),
                             candidate(201, 80.0, -5.0, 30, "Bollinger breakout")};
  // Twenty EMA rows with nets from 10 to 29 bring that family exactly to its cap, while the two
  // other families make up the three that put the cap in force.
  for (int i = 0; i < 20; ++i) batch.push_back(candidate(i, 10.0 + i));
  bank.update(batch);
  ASSERT_EQ(bank.state().bank.size(), 22u);
  // With room left, an EMA candidate can only take the weakest EMA row's place.
  bank.update({candidate(50, 5.0), candidate(51, 15.5)});
  const auto n = nets(bank.state().bank);
  EXPECT_EQ(n.size(), 22u);
  EXPECT_EQ(std::count(n.begin(), n.end(), 15.5), 1);
  EXPECT_EQ(std::count(n.begin(), n.end(), 10.0), 0);
  EXPECT_EQ(std::count(n.begin(), n.end(), 5.0), 0);
}

TEST_F(BankTest, LargeBatchesAreTrimmedOnTheWay) {
  CandidateBank bank = make(Json::object(), Json{{"daily_loss_pct", 5.0}});
  std::vector<Json> batch;
  // These rows share a first-day loss of 0.5 beside returns within 0.001, so their daily series
  // nearly coincide, yet the pool still counts them as separate rows.
  for (int i = 0; i < 170; ++i) batch.push_back(candidate(i, 1.0 + i, -5.0, 30, "EMA crossover", -1, 0.5));
  for (int i = 170; i < 340; ++i) batch.push_back(candidate(i, 1.0 + i));
  EXPECT_EQ(bank.update(batch), 100u);
  const BankState& s = bank.state();
  EXPECT_EQ(s.prop_rejected, 170);
  EXPECT_EQ(s.pool.size(), 109u);  // cut to the best 100 at the 161st, then nine more
  // The cut sorts the pool and keeps nets 161 down to 62. The nine later rows are appended behind
  // it unsorted, which is why the last one holds 170.0, the highest net of all.
  EXPECT_EQ(nets(s.pool).front(), 161.0);
  EXPECT_EQ(nets(s.pool).back(), 170.0);
  // The eligible nets run from 171 to 340, and the best 100 of them are 340 down to 241.
  EXPECT_EQ(nets(s.bank).front(), 340.0);
  EXPECT_EQ(nets(s.bank).back(), 241.0);
}

TEST_F(BankTest, ACancelledUpdateLeavesTheBankAsItWas) {
  CandidateBank bank = make();
  bank.update({candidate(0, 5.0)});
  cancel_ = true;
  // Cancellation leaves update as an exception. Neither candidate is banked, and the event count
  // stays at the one sent by the first update.
  EXPECT_THROW(bank.update({candidate(1, 9.0), candidate(2, 8.0)}), RunCancelled);
  EXPECT_EQ(nets(bank.state().bank), (std::vector<double>{5.0}));
  EXPECT_EQ(events_.size(), 1u);
}

TEST(PackedReturns, UnpackToTheSameBits) {
  const double kInf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<double>> cases = {
      {},
      {0.0, 0.0, 0.0},
      {0.01, -0.02, 0.03},
      {0.0, 0.5, 0.25, 0.0, 0.0, -0.125, 0.0},
      {0.1, 0.0, 0.0, 0.2},
      {-0.0, 0.0, kNaN, 0.0, kInf, -kInf, 1e-300},  // -0.0 and NaN are values, not flat units
  };
  // Compares bit patterns, since a NaN never equals itself and -0.0 equals 0.0, so comparing
  // doubles would fail on the first and miss a lost sign on the second.
  const auto bits = [](const std::vector<double>& v) {
    std::vector<std::uint64_t> out;
    for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
    return out;
  };
  for (const auto& returns : cases) {
    const PackedReturns packed = pack_returns(returns);
    EXPECT_EQ(bits(unpack_returns(packed)), bits(returns)) << ::testing::PrintToString(returns);
    // Only units whose bits are all zero may be left out of the packed values. The fourth case has
    // seven units and stores three: 0.5, 0.25 and -0.125.
    EXPECT_EQ(packed.values.size(), static_cast<std::size_t>(std::count_if(returns.begin(), returns.end(), [&](double x) {
                                      return std::bit_cast<std::uint64_t>(x) != 0;
                                    })));
  }
}

TEST(ParamClone, FamilySpecificationsAreClonesWhenThreeQuartersOfTheirParametersAreClose) {
  auto spec = [](Json params, std::string family = "EMA crossover") {
    return Json{{"family", family}, {"params", std::move(params)}};
  };
  struct Case {
    const char* name;
    Json a, b;
    bool clone;
  };
  const Json modular = testing::modular_genome();
  // The share is taken over the first specification's parameters: three close out of four reach
  // three quarters, one out of two does not. A parameter missing from the second counts as not
  // close, while its extra ones are ignored, so swapping the arguments can change the answer.
  const Case cases[] = {
      {"3 of 4 close", spec({{"p", 10}, {"q", 20}, {"r", 30}, {"s", 40}}),
       spec({{"p", 11}, {"q", 21}, {"r", 31}, {"s", 100}}), true},
      {"1 of 2 close", spec({{"p", 10}, {"q", 20}}), spec({{"p", 11}, {"q", 30}}), false},
      {"a parameter the second lacks", spec({{"p", 10}, {"q", 20}}), spec({{"p", 10}}), false},
      {"a null parameter", spec({{"p", 10}}), spec({{"p", nullptr}}), false},
      {"extra parameters of the second are not read", spec({{"p", 10}}), spec({{"p", 10}, {"q", 99}}), true},
      {"two zeros are close", spec({{"p", 0.0}}), spec({{"p", 0.0}}), true},
      {"tiny values within the floor", spec({{"p", 0.0}}), spec({{"p", 1.5e-10}}), true},
      {"zero against a larger value", spec({{"p", 0.0}}), spec({{"p", 0.5}}), false},
      {"other family", spec({{"p", 10}}), spec({{"p", 10}}, "RSI mean reversion"), false},
      {"no parameters is never a clone", spec(Json::object()), spec(Json::object()), false},
      {"modular against family", modular, spec({{"p", 10}}), false},
      {"modular against itself", modular, modular, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(param_clone(c.a, c.b), c.clone);
  }
  // Text in a parameter raises an error, unlike a null, which only counts as not close. A
  // specification without params is an error too, unlike one with an empty object.
  EXPECT_THROW(param_clone(spec({{"p", "ten"}}), spec({{"p", 10}})), TypeMismatchError);
  EXPECT_THROW(param_clone(Json{{"family", "EMA crossover"}}, spec({{"p", 10}})), MissingKeyError);
}

TEST(DailyCorrelation, NeedsTwentySharedDatesAndAVaryingSeries) {
  const auto a = daily_series(1, 0.0);
  auto flat = a;
  // A constant series has no variance, so no correlation can be formed and the result is empty.
  std::fill(flat.values.begin(), flat.values.end(), 0.001);
  auto with_nan = a;
  for (std::size_t k = 0; k < 45; ++k) with_nan.values[k] = kNaN;  // 15 usable pairs left
  struct Case {
    const char* name;
    metrics::DailyReturns b;
    bool finite;
  };
  // Sixty days shifted by 40 leave exactly 20 shared dates, and by 41 leave 19, which puts the two
  // cases on either side of the minimum. Values are paired by date, not by position.
  const Case cases[] = {
      {"the same series", a, true},
      {"shifted to share 20 dates", daily_series(1, 0.0, 19723 + 40), true},
      {"shifted to share 19 dates", daily_series(1, 0.0, 19723 + 41), false},
      {"sharing two dates", daily_series(2, 0.0, 19723 + 58), false},
      {"no shared date", daily_series(2, 0.0, 30000), false},
      {"constant", flat, false},
      {"NaN pairs dropped below twenty", with_nan, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(daily_correlation(a, c.b).has_value(), c.finite);
  }
  EXPECT_DOUBLE_EQ(*daily_correlation(a, a), 1.0);
  auto negated = a;
  for (auto& v : negated.values) v = -v;
  EXPECT_DOUBLE_EQ(*daily_correlation(a, negated), -1.0);
}

}  // namespace
}  // namespace torvik::search
