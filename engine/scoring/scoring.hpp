// Candidate scoring and screening: what makes one simulated candidate better than another and
// whether it may go on.
//
//   tables.hpp         the engine's fixed tables: prop-firm presets, prop rule keys, filter keys,
//                      default validation gate thresholds, classification metrics
//   score.hpp          the score of family specifications, its trade-count bound, the storable
//                      form of a metric and the gate record
//   fitness.hpp        the fitness the genetic search maximises for modular genomes
//   metric_values.hpp  reading numbers, counts and flags out of a metrics mapping
//   prop_screen.hpp    prop filter resolution, the rule screen and the in-sample verdict
//   filters.hpp        in-sample and out-of-sample threshold filters
//   validation_gates.hpp  gate thresholds, the out-of-sample gates and the robustness report
//   leaderboards.hpp   classification leaderboards of the candidate bank
//   screen_values.hpp  reading typed settings and stored metrics, a NaN read as null
//
// A score or fitness at or below
// kNotQualified (-1e8) means the candidate is not qualified; rejected ones get exactly kRejected.
#pragma once

#include "engine/scoring/filters.hpp"
#include "engine/scoring/fitness.hpp"
#include "engine/scoring/leaderboards.hpp"
#include "engine/scoring/metric_values.hpp"
#include "engine/scoring/prop_screen.hpp"
#include "engine/scoring/score.hpp"
#include "engine/scoring/screen_values.hpp"
#include "engine/scoring/tables.hpp"
#include "engine/scoring/validation_gates.hpp"
