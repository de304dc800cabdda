// The records every engine stage shares, with the error kinds (engine/errors): the provenance
// of a loaded price file (dataset_info.hpp), the settings of a research run (search_config.hpp,
// with its field table in search_config_fields.hpp)
// and the bar and tick tables the loaders hand on (bar_table.hpp). Plain values: building them
// reads and writes nothing.
#pragma once

#include "engine/errors/errors.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"
#include "engine/records/search_config_fields.hpp"
