#include "engine/search/redraw_stream.hpp"

#include "engine/search/search_records.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace torvik::search {

void RedrawStream::supply(const random::MersenneRandom& rng, const json::Json& family, std::size_t count,
                          bool urgent) {
  if (pool_ == nullptr || refused_ || count == 0) return;
  if (!follows(rng)) {
    clear();
    next_ = rng;
    start_ = rng;
  }
  const std::size_t first = entries_.size();
  for (std::size_t k = 0; k < count; ++k) {
    Entry entry;
    entry.family = family;
    try {
      random::MersenneRandom drawing = next_;
      entry.genome = draw_(drawing, family);
      entry.key = genome_key(entry.genome);
      entry.after = drawing;
    } catch (...) {
      // The same draw made in place raises the same failure where the search meets it.
      refused_ = true;
      break;
    }
    next_ = entry.after;
    entries_.push_back(std::move(entry));
  }
  // Urgent tasks go to the front of the pool's queue one by one: sent last to first, the first
  // drawn is the first to run.
  std::vector<std::size_t> order;
  for (std::size_t k = first; k < entries_.size(); ++k) order.push_back(k);
  if (urgent) std::reverse(order.begin(), order.end());
  for (std::size_t k : order) {
    try {
      entries_[k].task = pool_->submit_eval_with_verdict(entries_[k].genome, urgent);
      ++counts_.drawn;
    } catch (...) {
      // What was not sent is tested by the caller when taken; nothing more is sent.
      refused_ = true;
      break;
    }
  }
}

std::optional<RedrawStream::Redraw> RedrawStream::take(random::MersenneRandom& rng, const json::Json& family) {
  if (entries_.empty()) return std::nullopt;
  if (!follows(rng) || entries_.front().family != family) {
    clear();
    ++counts_.dropped;
    return std::nullopt;
  }
  Entry& head = entries_.front();
  rng = head.after;
  start_ = head.after;
  Redraw out{std::move(head.genome), std::move(head.key), std::move(head.task)};
  entries_.pop_front();
  ++counts_.taken;
  return out;
}

void RedrawStream::clear() {
  for (Entry& entry : entries_) {
    if (entry.task) entry.task->cancel();
  }
  entries_.clear();
  start_ = next_;
}

}  // namespace torvik::search
