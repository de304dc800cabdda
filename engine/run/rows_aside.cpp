#include "engine/run/rows_aside.hpp"

#include "engine/run/bank_validation.hpp"
#include "engine/series/memory.hpp"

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
  done_.add();
  search::WorkThreads::shared().post([this, rows = std::move(rows), &members]() mutable {
    try {
      by_id_.set_value(in_sample_metrics_by_id(rows->all_ranked, members));
    } catch (...) {
      by_id_.set_exception(std::current_exception());
    }
    rows.reset();
    series::return_free_memory();
    done_.remove();
  });
}

RowsAside::~RowsAside() { done_.wait(); }

json::Json RowsAside::metrics_by_id() { return ready_.get(); }

}  // namespace torvik::run
