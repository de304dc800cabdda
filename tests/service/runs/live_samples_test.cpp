// The price overview of a run's start event and the system sample of its heartbeats.
#include "engine/series/series.hpp"
#include "engine/series/time.hpp"
#include "service/runs/run_samples.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

namespace torvik::service::runs {
namespace {

using json::Json;

// n bars one minute apart from 2024-03-01 whose close at i is 100 + i.
struct Bars {
  // Entry i of times and entry i of close describe the same bar, so a change must keep both
  // vectors the same length.
  std::vector<series::Timestamp> times;
  std::vector<double> close;
  // Minutes run on across days: 1000 bars stay within 2024-03-01, while 100000 bars end on
  // 2024-05-09.
  explicit Bars(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      times.push_back(series::make_timestamp(2024, 3, 1) + static_cast<series::Timestamp>(i) * series::kNanosPerMinute);
      close.push_back(100.0 + static_cast<double>(i));
    }
  }
  BarView view() const {
    BarView v;
    v.datetime = times;
    v.close = close;
    return v;
  }
};

// Each case builds its own bars, so a change made for one row cannot reach the next.
TEST(PriceOverview, BarCountsStepsNaNDatesAndRounding) {
  struct Case {
    const char* name;
    std::size_t bars;
    // Left empty when the bars stay as built; calling an empty std::function would throw, hence
    // the test before the call.
    std::function<void(Bars&)> change;
    double is_fraction;
    std::size_t values;     // 0: the overview is null
    double first, last;     // the first and last kept closes
    // False when either end time is unreadable: one bad end removes both from and to.
    bool dated;
  };
  // The sizes follow a step of bars / 240 in whole division, at least 1. With 1000 bars the step
  // is 4, giving 250 values that end at index 996, so the last kept close is 1096 and not the
  // final bar's 1099. With 100000 bars the step is 416 and the 241st value sits at index 99840.
  const Case cases[] = {
      {"3 bars", 3, {}, 0.7, 0, 0, 0, false},
      {"4 bars", 4, {}, 0.7, 4, 100, 103, true},
      {"300 bars", 300, {}, 0.7, 300, 100, 399, true},
      {"719 bars, step 2", 719, {}, 0.7, 360, 100, 818, true},
      {"720 bars, step 3", 720, {}, 0.7, 240, 100, 817, true},
      {"1000 bars, step 4", 1000, {}, 0.7, 250, 100, 1096, true},
      {"100000 bars, step 416", 100000, {}, 0.7, 241, 100, 100 + 99840, true},
      {"a NaN close is dropped", 8, [](Bars& b) { b.close[3] = std::nan(""); }, 0.7, 7, 100, 107, true},
      {"a NaN first close", 8, [](Bars& b) { b.close[0] = std::nan(""); }, 0.7, 7, 101, 107, true},
      {"rounded to 4 decimals", 4, [](Bars& b) { b.close = {2034.123456, 1.00005, 1.00015, -2.5}; }, 0.654321, 4,
       2034.1235, -2.5, true},
      {"an unreadable first time", 5, [](Bars& b) { b.times[0] = series::kNaT; }, 0.5, 5, 100, 104, false},
      {"an unreadable last time", 5, [](Bars& b) { b.times[4] = series::kNaT; }, 0.5, 5, 100, 104, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bars bars(c.bars);
    if (c.change) c.change(bars);
    const Json o = price_overview(bars.view(), c.is_fraction);
    if (c.values == 0) {
      EXPECT_TRUE(o.is_null());
      continue;
    }
    ASSERT_TRUE(o.is_object());
    // Keys are gathered in iteration order, so the comparison pins their order as well as their
    // names.
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    if (c.dated) {
      EXPECT_EQ(keys, (std::vector<std::string>{"close", "is_split", "bars", "from", "to"}));
      EXPECT_EQ(o["from"], "2024-03-01");
      EXPECT_EQ(o["to"], series::format_date(bars.times.back()));
    } else {
      EXPECT_EQ(keys, (std::vector<std::string>{"close", "is_split", "bars"}));
    }
    EXPECT_EQ(o["close"].size(), c.values);
    EXPECT_EQ(o["close"].front(), c.first);
    EXPECT_EQ(o["close"].back(), c.last);
    // The count is that of the input bars, not of the kept closes: 1000 bars report 1000 beside
    // 250 values, and a dropped NaN still counts.
    EXPECT_TRUE(json::strictly_equal(o["bars"], Json(static_cast<std::int64_t>(c.bars))));
    // The split is rounded to 4 decimals like the closes, so 0.654321 becomes 0.6543.
    EXPECT_EQ(o["is_split"], std::round(c.is_fraction * 1e4) / 1e4);
  }
  // The kept positions of 1000 bars: 0, 4, ..., 996.
  Bars thousand(1000);
  const Json close = price_overview(thousand.view(), 0.7)["close"];
  for (std::size_t k = 0; k < close.size(); ++k) ASSERT_EQ(close[k], 100.0 + 4.0 * static_cast<double>(k)) << k;
  // Closes rounded to 4 decimals, exactly as the numbers' decimal text says.
  Bars four(4);
  // 1.00005 and 1.00015 are halves in the fifth decimal and go up, while 0.00004999 lies just
  // under a half and becomes 0.0.
  four.close = {2034.123456, 1.00005, 1.00015, 0.00004999};
  const Json rounded = price_overview(four.view(), 0.7)["close"];
  EXPECT_EQ(json::dumps(rounded), "[2034.1235, 1.0001, 1.0002, 0.0]");
}

// The probes capture this and read the fields when called, so a test changes the next sample by
// assigning a field. The object must therefore outlive the sampler and stay where it is.
struct FakeProbes {
  double wall = 1000.0;
  std::optional<double> cpu = 50.0;
  std::optional<int> memory = 63;
  std::function<int()> workers = [] { return 4; };
  SampleProbes probes() {
    SampleProbes p;
    p.wall = [this] { return wall; };
    p.cpu = [this] { return cpu; };
    p.memory = [this] { return memory; };
    // Calls through the field instead of copying it, so workers can be replaced after the sampler
    // is built.
    p.workers = [this] { return workers(); };
    return p;
  }
};

TEST(SystemSample, CpuShareOfEachRunBetweenItsSamples) {
  FakeProbes f;
  SystemSampler sampler(f.probes());
  // The steps share one sampler and depend on their order, since each share comes from the
  // difference to the same run's previous readings. The null at an unmoved clock still stores its
  // CPU reading: the next step counts 55.2 - 55.0 = 0.2 s in 3 s, or 6.7, where 54.0 as the base
  // would give 40.
  struct Step {
    const char* run;
    double wall, cpu;
    Json cpu_pct;
  } steps[] = {
      {"a", 1000.0, 50.0, nullptr},  // a run's first sample
      {"a", 1002.0, 51.0, 50.0},     // 1 s of CPU in 2 s
      {"a", 1004.0, 54.0, 100.0},    // 3 s in 2 s: one core's worth at most
      {"b", 1004.0, 54.0, nullptr},  // another run keeps its own previous reading
      {"a", 1004.0, 55.0, nullptr},  // the wall clock has not moved on
      {"a", 1007.0, 55.2, 6.7},      // 0.2 s in 3 s, one decimal
      {"a", 1009.0, 55.0, 0.0},      // a reading below the previous one
      {"b", 1010.0, 55.25, 20.8},    // 1.25 s in 6 s
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.run) + " at " + std::to_string(s.wall));
    f.wall = s.wall;
    f.cpu = s.cpu;
    const Json sample = sampler.sample(s.run);
    EXPECT_TRUE(json::strictly_equal(sample["cpu_pct"], s.cpu_pct)) << sample;
    EXPECT_EQ(sample, (Json{{"cpu_pct", s.cpu_pct}, {"memory_pct", 63}, {"workers", 4}}));
  }
  // A forgotten run starts again with null.
  sampler.forget("a");
  // The clock moves on so that null can only come from the forgotten reading; with the old one
  // kept, 0.25 s in 3 s would give 8.3.
  f.wall = 1012.0;
  EXPECT_TRUE(sampler.sample("a")["cpu_pct"].is_null());
}

TEST(SystemSample, MemoryAndWorkerFallbacks) {
  FakeProbes f;
  f.memory = std::nullopt;
  f.cpu = std::nullopt;
  f.workers = [] { return -2; };
  SystemSampler sampler(f.probes());
  // Uses up the run's first sample, which has a null share anyway, so the null checked next comes
  // from the missing CPU reading.
  sampler.sample("a");
  f.wall = 1010.0;
  EXPECT_EQ(sampler.sample("a"), (Json{{"cpu_pct", nullptr}, {"memory_pct", nullptr}, {"workers", 1}}));
  // The sampler turns a throwing worker probe into 1. The lambda needs its explicit int result,
  // because a body that only throws would be deduced as void.
  f.workers = []() -> int { throw std::invalid_argument("not a whole number"); };
  EXPECT_EQ(sampler.sample("a")["workers"], 1);

  // The percentage is (total - available) / total: 12000000 of 16000000 gives 75. MemFree does not
  // stand in for a missing MemAvailable, and a zero total gives no value instead of a division by
  // zero.
  struct MemoryCase {
    const char* meminfo;
    std::optional<int> percent;
  } memory[] = {
      {"MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    4000000 kB\n", 75},
      {"MemTotal: 3 kB\nMemAvailable: 2 kB\n", 33},  // whole percent, cut
      {"MemTotal: 16000000 kB\nMemFree: 4000000 kB\n", std::nullopt},
      {"MemTotal: 0 kB\nMemAvailable: 0 kB\n", std::nullopt},
      {"not a memory report", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& m : memory) EXPECT_EQ(memory_percent_of(m.meminfo), m.percent) << m.meminfo;

  struct WorkerCase {
    const char* setting;
    int workers;
  } settings[] = {{"0", 1}, {"-3", 1}, {"abc", 1}, {"2.5", 1}, {"3", 3}, {" 2 ", 2}};
  for (const auto& w : settings) EXPECT_EQ(sample_workers(w.setting), w.workers) << w.setting;
  // With no setting the count may depend on the machine, so only the lower bound is checked.
  EXPECT_GE(sample_workers(nullptr), 1);
  EXPECT_GE(sample_workers(""), 1);
  // This machine's readings.
  const Json real = SystemSampler().sample("x");
  EXPECT_TRUE(real["cpu_pct"].is_null());
  // Requires a machine whose memory use can be read; a null here fails the test.
  EXPECT_TRUE(real["memory_pct"].is_number_integer());
  EXPECT_GE(real["workers"].get<int>(), 1);
}

}  // namespace
}  // namespace torvik::service::runs
