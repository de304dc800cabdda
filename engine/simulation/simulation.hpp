// Trade simulation and position sizing: strategy specifications and their signals turned into
// trades, per-unit returns, daily returns and a metrics mapping, with spread, slippage,
// commission, overnight swap and weekend rules, restated for a trading account.
//
// The entry point (entry_point.hpp) is the door for every simulation: modular genomes go to the
// modular simulator (modular_simulator.hpp) and its account sizing (modular_sizing.hpp), family
// specifications to the family simulators (family_simulators.hpp). Pure computation on read-only
// views of the bars: every call builds a fresh result and keeps nothing.
#pragma once

#include "engine/simulation/entry_point.hpp"
#include "engine/simulation/family_simulators.hpp"
#include "engine/simulation/modular_simulator.hpp"
#include "engine/simulation/modular_sizing.hpp"
