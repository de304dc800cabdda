// Candidate validation: whether a strategy that did well out of sample owes it to luck.
//
//   monte_carlo.hpp  trades resampled with replacement and extra slippage, as percentiles,
//                    a histogram and the share of losing paths
//   pcg64.hpp        the seeded generator those draws come from, identical on every machine
//   walk_forward.hpp anchored and rolling folds: choose on a training window, trade the next
//                    unseen window, compound the test days
//   candidate_evaluation.hpp  the whole validation report of one strategy outside a run, and its
//                    out-of-sample metrics alone
//
// Everything here is a pure function of its inputs: no progress, no events, no cancellation
// (the callers check it between candidates), and calls may run side by side.
#pragma once

#include "engine/validation/candidate_evaluation.hpp"
#include "engine/validation/monte_carlo.hpp"
#include "engine/validation/pcg64.hpp"
#include "engine/validation/walk_forward.hpp"
