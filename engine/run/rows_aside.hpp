// The search's rows after the out-of-sample ranking: of them a run's result reads only the bank
// members' in-sample metrics. Taking those and freeing the rows (thousands of rows of metrics,
// each a tree of small blocks, and the free memory given back to the system after them) take a
// few tenths of a second, which run on a work thread beside the validation.
//
//   RowsAside aside(is, oos.candidate_bank);   // is's rows are taken over; it keeps its counts
//   ... validation ...
//   Json by_id = aside.metrics_by_id();        // in_sample_metrics_by_id(rows, members)
//
// The members must outlive the object and stay unchanged (they are read on the work thread).
// Destroying the object waits for the metrics; the rows are freed after them, and that may go
// on once the object is gone (nothing of the caller's is read then).
#pragma once

#include "engine/json/json.hpp"
#include "engine/run/in_sample_ranking.hpp"
#include "engine/search/oos_row.hpp"

#include <future>
#include <vector>

namespace torvik::run {

class RowsAside {
 public:
  RowsAside(InSampleRanking& is, const std::vector<search::OosRow>& members);
  ~RowsAside();
  RowsAside(const RowsAside&) = delete;
  RowsAside& operator=(const RowsAside&) = delete;

  // The members' in-sample metrics by genome id, once the job has made them; rethrows what
  // making them raised. Taken once.
  json::Json metrics_by_id();

 private:
  std::future<json::Json> ready_;
};

}  // namespace torvik::run
