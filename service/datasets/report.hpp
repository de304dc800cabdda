// What the upload and the preview answer about a loaded file: the loader report and the first
// rows of the loaded table as JSON objects.
#pragma once

#include "engine/json/json.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"

#include <cstddef>

namespace torvik::service::datasets {

// The twenty DatasetInfo fields in order, then "kind": "OHLC".
json::Json bar_report(const DatasetInfo& info);

// The first `count` rows (fewer when the table is shorter), one object per row with a member per
// column in column order: times as ISO 8601 text without a zone ("2024-01-02T13:45:00"), numbers
// as numbers, a missing or non-finite cell as null.
json::Json preview_rows(const BarTable& bars, std::size_t count);
json::Json preview_rows(const TickTable& ticks, std::size_t count);

}  // namespace torvik::service::datasets
