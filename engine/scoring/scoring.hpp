// Candidate scoring and screening: what makes one simulated candidate better than another and
// whether it may go on.
//
//   tables.hpp         the engine's fixed tables: prop-firm presets, prop rule keys, filter keys,
//                      default validation gate thresholds, classification metrics
//   score.hpp          the score of family specifications, its trade-count bound, the storable
//                      form of a metric and the gate record
//   fitness.hpp        the fitness the genetic search maximises for modular genomes
//   metric_values.hpp  reading numbers, counts and flags out of a metrics mapping
//
// The screening stages build on these: the prop-firm rule screen, the in-sample and
// out-of-sample filters, the validation gates with the robustness report, and the
// classification leaderboards of the candidate bank. A score or fitness at or below
// kNotQualified (-1e8) means the candidate is not qualified; rejected ones get exactly kRejected.
#pragma once

#include "engine/scoring/fitness.hpp"
#include "engine/scoring/metric_values.hpp"
#include "engine/scoring/score.hpp"
#include "engine/scoring/tables.hpp"
