// Market data: price files into validated bar and tick tables with their provenance.
//
// This folder loads one-minute bar files (load_csv) and tick files (load_tick_csv), resamples
// one-minute bars into the strategy timeframe (resample_ohlc), lists the price files of a dataset
// folder without loading them (list_datasets) and gives the price distance that stop and target
// settings are counted in (exit_unit_size). Problems the user can fix in a file or a setting
// raise DataValidationError with a fixed message; nothing here keeps state or writes a file.
#pragma once

#include "engine/market/bar_loader.hpp"
#include "engine/market/dataset_listing.hpp"
#include "engine/market/digest.hpp"
#include "engine/market/exit_unit.hpp"
#include "engine/market/names.hpp"
#include "engine/market/point_size.hpp"
#include "engine/market/resample.hpp"
#include "engine/market/tick_loader.hpp"
