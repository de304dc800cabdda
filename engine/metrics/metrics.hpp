// Simulation results and their measures: the record every simulator returns (sim_result.hpp),
// the core measures, the equity stability and system quality numbers, the rule statistics with
// the classification measures and the Sortino ratio (rule_stats.hpp), and the fill cost of one
// unit (fill_cost.hpp). Pure computation: every call works on the result it is given.
#pragma once

#include "engine/metrics/fill_cost.hpp"
#include "engine/metrics/rule_stats.hpp"
#include "engine/metrics/sim_result.hpp"
