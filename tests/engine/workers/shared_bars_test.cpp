#include "engine/workers/shared_bars.hpp"

#include "engine/errors/errors.hpp"
#include "engine/records/dataset_info.hpp"
#include "tests/support/price_generator.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace torvik::workers {
namespace {

template <class T>
bool same_bytes(std::span<const T> a, std::span<const T> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

void expect_same(const BarView& a, const BarView& b) {
  EXPECT_TRUE(same_bytes(a.datetime, b.datetime));
  EXPECT_TRUE(same_bytes(a.open, b.open));
  EXPECT_TRUE(same_bytes(a.high, b.high));
  EXPECT_TRUE(same_bytes(a.low, b.low));
  EXPECT_TRUE(same_bytes(a.close, b.close));
  EXPECT_TRUE(same_bytes(a.spread, b.spread));
  EXPECT_TRUE(same_bytes(a.volume, b.volume));
}

std::size_t file_size(int fd) {
  struct stat st{};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return static_cast<std::size_t>(st.st_size);
}

TEST(SharedBars, RowRangesOfTheBarsAreStoredOnceAndMapBackExactly) {
  const BarTable bars = testing::generate_minute_bars({.rows = 20'000});
  BarTable minutes = testing::generate_minute_bars({.seed = 5, .rows = 3'000});
  minutes.spread.reset();  // a table without a spread column keeps it absent
  search::PoolData data;
  data.df = bars.view();
  data.is_df = data.df.slice(0, 14'000);
  data.oos_df = data.df.slice(14'000, 20'000);
  data.split = 14'000;
  data.execution_data = minutes.view();

  const int fd = write_shared_bars(data);
  ASSERT_GE(fd, 0);
  // Seven columns of the bars once plus six of the minutes, not the in- and out-of-sample
  // copies on top.
  EXPECT_LT(file_size(fd), (20'000 * 7 + 3'000 * 6) * 8 + 4096);

  MappedBars mapped(fd);
  const SharedViews& v = mapped.views();
  expect_same(v.df, data.df);
  expect_same(v.is_df, data.is_df);
  expect_same(v.oos_df, data.oos_df);
  ASSERT_TRUE(v.execution_data.has_value());
  expect_same(*v.execution_data, *data.execution_data);
  EXPECT_TRUE(v.execution_data->spread.empty());
  // The in-sample rows are the first rows of the mapped table itself.
  EXPECT_EQ(v.is_df.close.data(), v.df.close.data());
  EXPECT_EQ(v.oos_df.close.data(), v.df.close.data() + 14'000);
  ::close(fd);
}

TEST(SharedBars, TheFileCannotBeChangedOnceSealed) {
  const BarTable bars = testing::generate_minute_bars({.rows = 500});
  search::PoolData data;
  data.df = bars.view();
  data.is_df = data.df.slice(0, 300);
  const int fd = write_shared_bars(data);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, "x", 1, 100), -1);
  EXPECT_EQ(::ftruncate(fd, 10), -1);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(file_size(fd) * 2)), -1);
  EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
  EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, 0), -1);  // the seals themselves are sealed
  ::close(fd);

  // A file without seals is not taken for ours.
  const int open_fd = ::memfd_create("unsealed", MFD_CLOEXEC);
  ASSERT_EQ(::ftruncate(open_fd, 4096), 0);
  EXPECT_THROW(MappedBars{open_fd}, EngineError);
  ::close(open_fd);
}

TEST(SharedBars, SeparateTablesAndEmptyViewsKeepTheirShape) {
  const BarTable is_bars = testing::generate_minute_bars({.rows = 400});
  search::PoolData data;  // the search's own pool: in-sample bars only, no execution bars
  data.is_df = is_bars.view();
  const int fd = write_shared_bars(data);
  MappedBars mapped(fd);
  expect_same(mapped.views().is_df, data.is_df);
  EXPECT_EQ(mapped.views().df.size(), 0u);
  EXPECT_EQ(mapped.views().oos_df.size(), 0u);
  EXPECT_FALSE(mapped.views().execution_data.has_value());
  ::close(fd);
}

// A run's bars shared before its split is known: the program's views read the same bytes from
// the mapping, and a worker's mapping cuts the in-sample and out-of-sample rows at the split
// its pool's first frame gives.
TEST(RunBars, TheProgramAndEveryWorkerReadTheSameRowsFromOneFile) {
  const BarTable bars = testing::generate_minute_bars({.rows = 1'000});
  BarTable minutes = testing::generate_minute_bars({.seed = 9, .rows = 15'000});
  minutes.volume.reset();
  const RunBars run(bars.view(), minutes.view());
  expect_same(run.df(), bars.view());
  ASSERT_TRUE(run.execution().has_value());
  expect_same(*run.execution(), minutes.view());
  EXPECT_TRUE(run.execution()->volume.empty());
  // Each table once: no in-sample or out-of-sample copy.
  EXPECT_LT(file_size(run.fd()), (1'000 * 7 + 15'000 * 6) * 8 + 4096);

  for (const std::size_t split : {std::size_t{0}, std::size_t{700}, std::size_t{1'000}}) {
    SCOPED_TRACE(split);
    const MappedBars worker(run.fd(), split);
    const SharedViews& v = worker.views();
    expect_same(v.df, bars.view());
    expect_same(v.is_df, bars.view().slice(0, split));
    expect_same(v.oos_df, bars.view().slice(split, 1'000));
    EXPECT_EQ(v.oos_df.close.data(), v.df.close.data() + split);
    ASSERT_TRUE(v.execution_data.has_value());
    expect_same(*v.execution_data, minutes.view());
  }
  // Without a split the parts stay empty; a split past the table is a damaged file.
  EXPECT_EQ(MappedBars(run.fd()).views().is_df.size(), 0u);
  EXPECT_EQ(MappedBars(run.fd()).views().oos_df.size(), 0u);
  EXPECT_THROW(MappedBars(run.fd(), 1'001), EngineError);

  // Without execution bars the file holds none, and the minutes of a run on minutes are its
  // bars' own rows, stored once.
  const RunBars bare(bars.view(), std::nullopt);
  EXPECT_FALSE(bare.execution().has_value());
  EXPECT_FALSE(MappedBars(bare.fd(), 10).views().execution_data.has_value());
  const RunBars on_minutes(bars.view(), bars.view());
  EXPECT_EQ(on_minutes.execution()->close.data(), on_minutes.df().close.data());
  EXPECT_LT(file_size(on_minutes.fd()), 1'000 * 7 * 8 + 4096);
}

TEST(RunBars, ServesOnlyAPoolOverItsOwnViewsCutAtTheSplit) {
  const BarTable bars = testing::generate_minute_bars({.rows = 800});
  const BarTable minutes = testing::generate_minute_bars({.seed = 3, .rows = 2'000});
  const RunBars run(bars.view(), minutes.view());
  DatasetInfo info;
  const auto pool_data = [&](const BarView& df, std::size_t split, std::optional<BarView> execution) {
    search::PoolData data = search::split_pool_data(df, split, info, SearchConfig{});
    data.execution_data = execution;
    return data;
  };
  EXPECT_TRUE(run.serves(pool_data(run.df(), 560, run.execution())));
  EXPECT_TRUE(run.serves(pool_data(run.df(), 0, run.execution())));
  EXPECT_TRUE(run.serves(pool_data(run.df(), 800, run.execution())));

  struct Case {
    const char* what;
    search::PoolData data;
  };
  search::PoolData moved = pool_data(run.df(), 560, run.execution());
  moved.is_df = run.df().slice(0, 500);  // parts that are not the rows around the split
  search::PoolData past = pool_data(run.df(), 560, run.execution());
  past.split = 801;
  const Case refused[] = {
      {"the same values in the caller's own copy", pool_data(bars.view(), 560, minutes.view())},
      {"other execution bars", pool_data(run.df(), 560, minutes.view())},
      {"no execution bars", pool_data(run.df(), 560, std::nullopt)},
      {"a shorter whole table", pool_data(run.df().slice(0, 700), 560, run.execution())},
      {"parts not cut at the split", moved},
      {"a split past the table", past},
  };
  for (const Case& c : refused) EXPECT_FALSE(run.serves(c.data)) << c.what;
}

}  // namespace
}  // namespace torvik::workers
