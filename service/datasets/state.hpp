// The dataset routes' in-memory state, one record per loaded service: the preview cache with its
// gate on whole-file loads, and the sample download. Nothing here outlives the process.
#pragma once

#include "service/core/config.hpp"
#include "service/datasets/preview_cache.hpp"
#include "service/datasets/sample_dataset.hpp"

namespace torvik::service::datasets {

struct DatasetsState {
  explicit DatasetsState(const Config& config) : sample(SampleSettings::from(config)) {}

  PreviewCache previews;
  LoadGate loads;
  SampleDownload sample;
};

}  // namespace torvik::service::datasets
