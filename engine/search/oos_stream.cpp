/*
 * Hands out simulations in list order while a pool works a bounded distance ahead. Both public
 * readers go through take(), which tests for cancellation, tops up the window, waits for the
 * current item's future and simulates locally if no usable answer comes. They differ only in
 * whether the returns leave unpacked or packed, and they share one position in the list. Any
 * exception or the end of the list closes the stream's use of the pool.
 */
#include "engine/search/oos_stream.hpp"

#include "engine/metrics/metric_keys.hpp"
#include "engine/errors/errors.hpp"
#include "engine/search/evaluation.hpp"
#include "engine/search/run_callbacks.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace torvik::search {

OosStream::OosStream(const PoolData& data, std::vector<json::Json> specs, TaskPool* pool,
                     std::function<bool()> cancel_check)
    : data_(data), specs_(std::move(specs)), pool_(pool), cancel_check_(std::move(cancel_check)) {}

OosStream::~OosStream() { close(); }

void OosStream::set_up() {
  started_ = true;
  active_ = pool_;
  // With 4 workers the floor of 24 applies; with 10 the window is 30.
  window_ = std::max(kOosWindowFloor, kOosWindowFactor * (pool_ != nullptr ? pool_->max_workers() : 1));
}

void OosStream::fill_window() {
  if (active_ == nullptr) return;
  try {
    // The limit counts from the item being taken, so each item handed over makes room for one more
    // submission.
    const std::size_t limit = std::min(specs_.size(), next_item_ + static_cast<std::size_t>(window_));
    while (next_submit_ < limit) {
      inflight_[next_submit_] = active_->submit_oos(specs_[next_submit_]);
      ++next_submit_;
    }
  } catch (...) {
    // The pool is out of use for the rest of the stream; what it already took is left to it.
    active_ = nullptr;
    // With the futures gone, take() finds none for the remaining items and simulates them in the
    // calling process.
    inflight_.clear();
  }
}

// Harmless to repeat: a second call finds no futures, so the destructor may follow an earlier
// close.
void OosStream::close() {
  for (auto& [index, future] : inflight_) future->cancel();
  inflight_.clear();
  active_ = nullptr;
}

void OosStream::cancelled() {
  close();
  throw RunCancelled(cancel_message(CancelPoint::StreamItem));
}

std::optional<OosRecord> OosStream::take() {
  try {
    if (!started_) set_up();
  } catch (...) {
    close();
    throw;
  }
  if (next_item_ >= specs_.size()) {
    close();
    return std::nullopt;
  }
  const std::size_t i = next_item_;
  if (cancel_check_ && cancel_check_()) cancelled();
  try {
    fill_window();
    std::optional<OosRecord> record;
    // The future leaves the map here, and an item that was never submitted gives an empty node and
    // goes straight to the local simulation.
    if (auto node = inflight_.extract(i)) {
      const CancelPoll poll = [this] {
        if (cancel_check_ && cancel_check_()) throw RunCancelled(cancel_message(CancelPoint::StreamItem));
      };
      try {
        OosRecord answer = node.mapped()->wait(cancel_check_ ? poll : CancelPoll{});
        // An answer counts only with a simulation in it, because the record's `sim` is
        // dereferenced below without a test.
        if (answer.error.empty() && answer.sim) record = std::move(answer);
      } catch (const RunCancelled&) {
        // Passed on separately, or the catch-all below would take a cancellation for a failed
        // worker and simulate the item anyway.
        throw;
      } catch (...) {
        record.reset();  // the worker did not deliver: simulate here
      }
    }
    if (!record) {
      if (local_cache_ != nullptr) {
        // The shared cache goes into a copy, leaving the caller's data as it was.
        PoolData local = data_;
        local.cache = local_cache_;
        record = OosRecord{oos_sim_local(local, specs_[i]), {}};
      } else {
        record = OosRecord{oos_sim_local(data_, specs_[i]), {}};
      }
    }
    drop_unread_columns(*record->sim);
    // The position advances only once the item is complete, so a failure does not skip it.
    ++next_item_;
    return record;
  } catch (...) {
    close();
    throw;
  }
}

std::optional<metrics::SimResult> OosStream::next() {
  std::optional<OosRecord> record = take();
  if (!record) return std::nullopt;
  // Packed returns come with a worker's answer; a local simulation already has them in place.
  if (record->returns) record->sim->returns = unpack_returns(*record->returns);
  return std::move(record->sim);
}

std::optional<PackedSim> OosStream::next_packed() {
  std::optional<OosRecord> record = take();
  if (!record) return std::nullopt;
  PackedSim item{std::move(*record->sim), {}};
  if (record->returns) {
    item.returns = std::move(*record->returns);
  } else {
    item.returns = pack_returns(item.sim.returns);
  }
  // Done after packing, which reads this vector; the swap also frees its storage, so the returns
  // are not held twice.
  std::vector<double>().swap(item.sim.returns);
  return item;
}

void prune_oos_sims(std::vector<OosRow>& rows, std::size_t keep) {
  if (keep >= rows.size()) return;
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<double> net(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) net[i] = ordering_real(rows[i].metrics, metrics::kNetReturnPct);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return net[a] > net[b]; });
  // Ranks start at 0, so the first `keep` survive. Resetting through `order` leaves the rows
  // themselves in place.
  for (std::size_t rank = keep; rank < order.size(); ++rank) rows[order[rank]].sim.reset();
}

}  // namespace torvik::search
