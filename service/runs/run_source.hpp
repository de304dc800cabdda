// What the candidate work of one run shares while it runs: the stored result parsed once, its
// members encoded once for the replies, and the run's bars loaded and resampled once with the
// settings rebuilt from its stored selection. Held only while builds use it.
#pragma once

#include "engine/json/json.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"
#include "service/core/config.hpp"
#include "service/runs/candidate_cache.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace torvik::service::runs {

struct RunData {
  BarTable minutes;  // the one-minute bars fills are replayed on
  BarTable bars;     // at the run's strategy timeframe
  DatasetInfo info;  // its timeframe set to the strategy timeframe
  SearchConfig cfg;  // from the stored selection; the four fields it lacks at their defaults
};

// Loads the run's dataset for `owner` and rebuilds its settings. A loader text names the
// dataset, never the file's server path. Raises the loader's and resampler's errors, the 400 of
// a dataset name with a folder part, MissingKeyError for a missing `dataset` or `name`, and
// InvalidValueError for stored settings the engine does not take.
RunData load_run_data(const Config& config, const json::Json& result, const std::string& owner);

struct RunSource {
  std::string run_id;
  std::string owner;
  std::uint64_t version = 0;  // of the stored result, read before the row
  json::Json result;          // parsed once, read-only after

  // The run's bars and settings, loaded on first use; a failure is kept and raised again.
  std::shared_ptr<const RunData> data(const Config& config);
  std::shared_ptr<const EncodedMembers> encoded(const CandidateCache& cache);

 private:
  std::mutex mutex_;
  std::shared_ptr<const RunData> data_;
  std::exception_ptr failure_;
  std::shared_ptr<const EncodedMembers> encoded_;
};

}  // namespace torvik::service::runs
