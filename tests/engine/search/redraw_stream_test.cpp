// Redraws drawn ahead: taken only when the generator stands exactly where they were drawn from,
// so a search that takes them draws the same genomes and leaves its generator in the same state
// as one that draws every redraw in place; anything else ends the stream and cancels its tasks.
#include "engine/random/search_random.hpp"
#include "engine/search/redraw_stream.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace torvik::search {
namespace {

using json::Json;
using random::MersenneRandom;

// A pool that keeps every task queued: it counts what it was sent and what was cancelled, and
// refuses submissions from a given one on.
class HoldingPool final : public TaskPool {
 public:
  struct Log {
    std::vector<Json> sent;
    std::vector<bool> urgent;
    int cancelled = 0;
  };
  explicit HoldingPool(std::optional<std::size_t> refuse_from = std::nullopt) : refuse_from_(refuse_from) {}

  std::unique_ptr<TaskFuture<EvalRecord>> submit_eval(const Json& spec) override { return hold(spec, false); }
  std::unique_ptr<TaskFuture<EvalRecord>> submit_eval_urgent(const Json& spec) override { return hold(spec, true); }
  std::unique_ptr<TaskFuture<OosRecord>> submit_oos(const Json&) override { throw TaskFailed("no out-of-sample tasks"); }
  void shutdown() override {}
  int max_workers() const override { return 1; }
  const Log& log() const { return *log_; }

 private:
  class Held final : public TaskFuture<EvalRecord> {
   public:
    explicit Held(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    EvalRecord wait(const CancelPoll&) override {
      EvalRecord record;
      record.degenerate = true;
      return record;
    }
    bool cancel() override {
      ++log_->cancelled;
      return true;
    }

   private:
    std::shared_ptr<Log> log_;
  };

  std::unique_ptr<TaskFuture<EvalRecord>> hold(const Json& spec, bool urgent) {
    if (refuse_from_ && log_->sent.size() >= *refuse_from_) throw TaskFailed("refused");
    log_->sent.push_back(spec);
    log_->urgent.push_back(urgent);
    return std::make_unique<Held>(log_);
  }

  std::optional<std::size_t> refuse_from_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

// A genome of `family` whose draws depend on the family: "B" takes two draws, as families with
// more parameters do.
Json draw(MersenneRandom& rng, const Json& family) {
  Json g{{"family", family}, {"a", rng.below(1'000'000)}};
  if (family == "B") g["b"] = rng.below(1'000'000);
  return g;
}

struct Step {
  enum Kind { Supply, Take, DrawElsewhere } kind;
  const char* family = "A";
  std::size_t count = 0;  // Supply: how many; Take: 1 when the stream must answer
};

Step supply(const char* family, std::size_t n) { return {Step::Supply, family, n}; }
Step take(const char* family, bool hit) { return {Step::Take, family, hit ? 1u : 0u}; }
Step elsewhere() { return {Step::DrawElsewhere, "A", 0}; }

TEST(RedrawStream, TakenRedrawsAreTheDrawsInPlaceAndAnythingElseFallsBack) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int dropped;    // streams ended by a head that did not fit
    int cancelled;  // tasks cancelled when they ended
  };
  const Case cases[] = {
      {"all taken in order", {supply("A", 3), take("A", true), take("A", true), take("A", true)}, 0, 0},
      {"taken past the end", {supply("A", 2), take("A", true), take("A", true), take("A", false)}, 0, 0},
      {"another family ends the stream",
       {supply("A", 3), take("A", true), take("B", false), take("A", false)}, 1, 2},
      {"the generator moved on by other draws",
       {supply("A", 3), elsewhere(), take("A", false), supply("A", 2), take("A", true), take("A", true)}, 1, 3},
      {"a supply goes on from the last redraw, in another family",
       {supply("A", 1), supply("B", 2), take("A", true), take("B", true), take("B", true)}, 0, 0},
      {"a supply after other draws starts afresh",
       {supply("A", 2), take("A", true), elsewhere(), supply("B", 2), take("B", true), take("B", true)}, 0, 1},
      {"a redraw never taken draws nothing", {supply("B", 4)}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldingPool pool;
    RedrawStream stream(&pool, draw);
    MersenneRandom rng(42);
    MersenneRandom in_place(42);  // the same search drawing every redraw where it is needed
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::Supply:
          stream.supply(rng, Json(step.family), step.count);
          break;
        case Step::DrawElsewhere:
          rng.below(7);
          in_place.below(7);
          break;
        case Step::Take: {
          const Json expected = draw(in_place, Json(step.family));
          std::optional<RedrawStream::Redraw> got = stream.take(rng, Json(step.family));
          ASSERT_EQ(got.has_value(), step.count == 1);
          if (got) {
            EXPECT_EQ(got->genome, expected);
            EXPECT_NE(got->task, nullptr);
          } else {
            draw(rng, Json(step.family));
          }
          break;
        }
      }
      ASSERT_TRUE(rng.same_state(in_place));
    }
    EXPECT_EQ(stream.counts().dropped, c.dropped);
    EXPECT_EQ(pool.log().cancelled, c.cancelled);
    const auto left = static_cast<int>(stream.size());
    stream.clear();
    EXPECT_EQ(pool.log().cancelled, c.cancelled + left);
    EXPECT_EQ(stream.counts().drawn, static_cast<std::int64_t>(pool.log().sent.size()));
  }
}

TEST(RedrawStream, UrgentRedrawsReachTheFrontFirstDrawnLast) {
  HoldingPool pool;
  RedrawStream stream(&pool, draw);
  MersenneRandom rng(7);
  stream.supply(rng, Json("A"), 3, true);
  MersenneRandom copy(7);
  const Json first = draw(copy, Json("A")), second = draw(copy, Json("A")), third = draw(copy, Json("A"));
  // Each urgent task goes to the front of the queue: sent last to first, they run first to last.
  EXPECT_EQ(pool.log().sent, (std::vector<Json>{third, second, first}));
  EXPECT_EQ(pool.log().urgent, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(stream.take(rng, Json("A"))->genome, first);
}

TEST(RedrawStream, WithoutAPoolOrOnceRefusedRedrawsAreDrawnInPlace) {
  MersenneRandom rng(3);
  RedrawStream none(nullptr, draw);
  none.supply(rng, Json("A"), 4);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_FALSE(none.take(rng, Json("A")).has_value());
  EXPECT_TRUE(rng.same_state(MersenneRandom(3)));

  // The pool refuses the third task: the two sent are taken with their tasks, and the stream
  // sends nothing more.
  HoldingPool pool(2);
  RedrawStream stream(&pool, draw);
  stream.supply(rng, Json("A"), 4);
  EXPECT_TRUE(stream.refused());
  MersenneRandom in_place(3);
  for (int k = 0; k < 2; ++k) {
    std::optional<RedrawStream::Redraw> got = stream.take(rng, Json("A"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->genome, draw(in_place, Json("A")));
    EXPECT_NE(got->task, nullptr);
  }
  stream.supply(rng, Json("A"), 4);
  EXPECT_EQ(pool.log().sent.size(), 2u);
  EXPECT_TRUE(rng.same_state(in_place));

  // A draw that fails ends the supply too; what was drawn before it is kept.
  HoldingPool other;
  int calls = 0;
  RedrawStream failing(&other, [&](MersenneRandom& r, const Json& family) {
    if (++calls == 3) throw std::runtime_error("bad ranges");
    return draw(r, family);
  });
  MersenneRandom from(5);
  failing.supply(from, Json("A"), 5);
  EXPECT_EQ(failing.size(), 2u);
  EXPECT_TRUE(failing.refused());
  EXPECT_TRUE(from.same_state(MersenneRandom(5)));
}

}  // namespace
}  // namespace torvik::search
