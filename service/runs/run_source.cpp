/*
 * Rebuilds the bars and settings behind a stored result, and keeps them for reuse. load_run_data
 * loads the dataset's CSV, resamples it and reads the selection settings. RunSource calls it at
 * most once and likewise holds the encoded members, both under one mutex, so concurrent callers
 * wait for the first and share its object.
 */
#include "service/runs/run_source.hpp"

#include "engine/errors/errors.hpp"
#include "engine/json/value_reader.hpp"
#include "engine/market/bar_loader.hpp"
#include "engine/market/resample.hpp"
#include "engine/run/settings_file.hpp"
#include "service/core/folders.hpp"
#include "service/runs/run_store.hpp"

namespace torvik::service::runs {

using json::Json;

namespace {

constexpr const char* kDefaultTimeframe = "M15";

}  // namespace

RunData load_run_data(const Config& config, const Json& result, const std::string& owner) {
  const Json& dataset = json::require(result, "dataset");
  const Json& name_value = json::require(dataset, "name");
  if (!name_value.is_string()) {
    throw TypeMismatchError("dataset name must be a text, got " + json::shown_value(name_value));
  }
  const std::string name = name_value.get<std::string>();
  const std::filesystem::path path = dataset_path(config, name, owner);
  RunData out;
  try {
    auto loaded = market::load_csv(path, name);
    out.minutes = std::move(loaded.first);
    out.info = std::move(loaded.second);
  } catch (const DataValidationError& e) {
    throw DataValidationError(without_path(e.what(), path.string(), name));
  }
  // A missing, empty or non-text timeframe leaves this default in place.
  std::string timeframe = kDefaultTimeframe;
  if (const Json* tf = json::find(dataset, "timeframe"); tf && tf->is_string() && !tf->get_ref<const std::string&>().empty()) {
    timeframe = tf->get<std::string>();
  }
  out.bars = market::resample_ohlc(out.minutes, timeframe);
  // Recorded after resampling, so info names the timeframe of bars rather than that of minutes.
  out.info.timeframe = timeframe;
  out.cfg = run::read_run_settings(json::require(result, "selection_config")).cfg;
  return out;
}

std::shared_ptr<const RunData> RunSource::data(const Config& config) {
  std::lock_guard lock(mutex_);
  if (data_) return data_;
  // A failed load is final for this object: later calls rethrow the stored exception without
  // touching the file, whatever config they pass.
  if (failure_) std::rethrow_exception(failure_);
  try {
    data_ = std::make_shared<const RunData>(load_run_data(config, result, owner));
  } catch (...) {
    failure_ = std::current_exception();
    throw;
  }
  return data_;
}

std::shared_ptr<const EncodedMembers> RunSource::encoded(const CandidateCache& cache) {
  std::lock_guard lock(mutex_);
  // The cache is asked first; only when it returns null are the members encoded from result.
  if (!encoded_) encoded_ = cache.run_members(run_id, owner, version);
  if (!encoded_) encoded_ = std::make_shared<const EncodedMembers>(encode_members(result));
  return encoded_;
}

}  // namespace torvik::service::runs
