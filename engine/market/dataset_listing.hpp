// The dataset folder listing: what the CSV files of one folder hold, judged from names and headers.
#pragma once

#include "engine/json/json_fwd.hpp"

#include <cstddef>
#include <filesystem>

namespace torvik::market {

// The longest header line the listing reads; a longer first line counts as an unreadable header.
inline constexpr std::size_t kListingHeaderBytes = 64 * 1024;

// One item per regular file directly inside `folder` whose name ends in ".csv" (any case), sorted
// by lower-cased name: {"name", "symbol", "timeframe", "kind", "bytes"} in this order. Symbol and
// timeframe follow the dataset-name rule ("Unknown" when it does not match); kind is "OHLC" when
// the normalised header has open, high, low and close, "ticks" with bid and ask or with last,
// else "unknown" (also for a header that cannot be read). A file that vanishes while the folder
// is read is left out. A missing folder, or one that is no folder, gives an empty list.
json::Json list_datasets(const std::filesystem::path& folder);

}  // namespace torvik::market
