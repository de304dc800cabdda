// The research run: one call from settings and bars to a ranked, validated result.
//
//   driver.hpp           run_search, the entry of a run
//   settings_checks.hpp  what a run refuses before any work, in a fixed order
//   settings_file.hpp    settings given as a JSON object by field name
//   split.hpp            the in-sample split and the walk-forward timeline
//   preset.hpp           the candidate preset and the entry blocks of a custom search
//   in_sample_ranking.hpp  the search's rows ranked, with the minimum-trade fallback
//   oos_ranking.hpp      the out-of-sample ranking into the final candidate bank
//   bank_validation.hpp  Monte Carlo, walk-forward and the gates for every member; selection
//   run_result.hpp       the run result record
//   run_progress.hpp     the overall percentage of a run and the progress record its callers keep
//   result_file.hpp      the atomic write of a result file
#pragma once

#include "engine/run/bank_validation.hpp"
#include "engine/run/driver.hpp"
#include "engine/run/in_sample_ranking.hpp"
#include "engine/run/oos_ranking.hpp"
#include "engine/run/preset.hpp"
#include "engine/run/result_file.hpp"
#include "engine/run/run_progress.hpp"
#include "engine/run/run_result.hpp"
#include "engine/run/settings_checks.hpp"
#include "engine/run/settings_file.hpp"
#include "engine/run/split.hpp"
