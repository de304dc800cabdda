#include "engine/run/rows_aside.hpp"

#include "engine/run/bank_validation.hpp"
#include "engine/series/memory.hpp"
#include "engine/search/work_threads.hpp"

#include <memory>
#include <utility>

namespace torvik::run {

RowsAside::RowsAside(InSampleRanking& is, const std::vector<search::OosRow>& members) {
  struct Rows {
    std::vector<search::RankedRow> all_ranked;
    std::vector<search::RankedRow> rescored;
  };
  auto rows = std::make_shared<Rows>(Rows{std::move(is.all_ranked), std::move(is.rescored)});
  is.release_rows();
  auto by_id = std::make_shared<std::promise<json::Json>>();
  ready_ = by_id->get_future();
  // The job holds what it frees itself: once the metrics are handed over it reads nothing of
  // the caller's, so the freeing may outlast this object.
  search::WorkThreads::shared().post([rows = std::move(rows), by_id = std::move(by_id), &members]() mutable {
    try {
      by_id->set_value(in_sample_metrics_by_id(rows->all_ranked, members));
    } catch (...) {
      by_id->set_exception(std::current_exception());
    }
    rows.reset();
    series::return_free_memory();
  });
}

RowsAside::~RowsAside() {
  if (ready_.valid()) ready_.wait();
}

json::Json RowsAside::metrics_by_id() { return ready_.get(); }

}  // namespace torvik::run
