// Redraws of degenerate genomes drawn ahead of need and evaluated by the pool meanwhile.
//
// A genome whose signal has too few entries is redrawn from the search's generator, and the
// redraw must be tested before the next genome is settled. The stream draws the next redraws
// from a copy of that generator, as they would come, and sends each to the pool at once; when
// settling needs a redraw, it takes the head only if the head was drawn for the same family from
// exactly the generator's present state, and moves the generator on to where that draw left it.
// The generator therefore runs exactly as if every redraw were drawn in place, and a search that
// stops early has drawn nothing past where it stopped. A head that does not fit (another family,
// or the generator moved on by other draws) ends the stream: its tasks are cancelled and the
// caller draws in place.
//
//   RedrawStream stream(pool, [&](MersenneRandom& rng, const Json& family) { return draw(rng, family); });
//   stream.supply(rng, family, 8);                  // eight redraws on their way to the pool
//   if (auto r = stream.take(rng, family)) { ... }  // rng is now past that draw
//   else { genome = draw(rng, family); ... }        // drawn in place
//
// Only one thread uses a stream at a time.
#pragma once

#include "engine/json/json.hpp"
#include "engine/random/search_random.hpp"
#include "engine/search/task_pool.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace torvik::search {

class RedrawStream {
 public:
  // One random genome of `family` drawn from `rng` (the search's own rule).
  using Draw = std::function<json::Json(random::MersenneRandom& rng, const json::Json& family)>;

  // A redraw taken from the stream: the genome, its key, and its evaluation task (null when
  // the pool refused it: the caller tests the genome itself).
  struct Redraw {
    json::Json genome;
    std::string key;
    std::unique_ptr<TaskFuture<EvalRecord>> task;
  };

  // What a stream did, for the tests and the benchmarks.
  struct Counts {
    std::int64_t drawn = 0;    // redraws drawn ahead and sent to the pool
    std::int64_t taken = 0;    // redraws drawn ahead and taken by settling
    std::int64_t dropped = 0;  // streams ended because a head did not fit
  };

  // Without a pool the stream stays empty and every take answers nothing.
  RedrawStream(TaskPool* pool, Draw draw) : pool_(pool), draw_(std::move(draw)), next_(0), start_(0) {}
  ~RedrawStream() { clear(); }
  RedrawStream(const RedrawStream&) = delete;
  RedrawStream& operator=(const RedrawStream&) = delete;

  // Draws `count` more redraws of `family` and sends them to the pool (`urgent`: ahead of every
  // queued task, the first drawn first). The stream goes on from its last redraw when it still
  // follows `rng`, and starts afresh from `rng` otherwise. A draw that fails or a task the pool
  // refuses ends the supply for good (a redraw taken without its task is tested by the caller).
  void supply(const random::MersenneRandom& rng, const json::Json& family, std::size_t count, bool urgent = false);

  // The next redraw of `family` when it was drawn from exactly `rng`'s present state; `rng` is
  // then moved on past that draw. Nothing when the stream is empty or its head does not fit, and
  // a head that does not fit ends the stream.
  std::optional<Redraw> take(random::MersenneRandom& rng, const json::Json& family);

  // True when the stream's next redraw would be drawn from `rng`'s present state.
  bool follows(const random::MersenneRandom& rng) const { return start_.same_state(rng); }
  std::size_t size() const { return entries_.size(); }
  bool refused() const { return refused_; }
  const Counts& counts() const { return counts_; }

  // Cancels every task not taken and empties the stream.
  void clear();

 private:
  struct Entry {
    json::Json family;
    json::Json genome;
    std::string key;
    random::MersenneRandom after{0};  // the generator once this genome is drawn
    std::unique_ptr<TaskFuture<EvalRecord>> task;
  };

  TaskPool* pool_;
  Draw draw_;
  std::deque<Entry> entries_;
  random::MersenneRandom next_;   // where the next redraw is drawn from
  random::MersenneRandom start_;  // the state the head was drawn from (next_ when empty)
  bool refused_ = false;
  Counts counts_;
};

}  // namespace torvik::search
