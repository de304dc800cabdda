// The tick file loader: a comma-separated file of quotes into a validated tick table.
#pragma once

#include "engine/json/json.hpp"
#include "engine/records/bar_table.hpp"

#include <filesystem>
#include <string_view>
#include <utility>

namespace torvik::market {

// Reads a comma-separated quote file (no delimiter detection). Recognised headers (normalised by
// normalise_tick_header; the first candidate present wins) are renamed: datetime <- datetime,
// timestamp, time, date; bid <- bid, bid_price; ask <- ask, ask_price; last <- last, price;
// volume <- volume, tick_volume; flags <- flags, flag. Rows with an unreadable time, and with a
// non-finite bid or ask or an ask below the bid (or, without a bid/ask pair, a non-finite last
// price) are dropped and counted; the rest are sorted by time, equal times all kept in file order.
// Returns the table and its info mapping: name, kind, source, rows, start, end, symbol, columns,
// duplicates_removed, invalid_rows_removed, timezone, sha256, bid_ask_source (in this order).
// Throws DataValidationError with
//   "CSV not found: <path>"
//   "Cannot read <path>: <system text>", "<path> is UTF-16 text (...)" as the bar loader says them
//   "Tick CSV needs timestamp plus bid/ask (or last price) columns"
//   "At least two valid tick rows are required"
// Errors of the text reader pass through unchanged.
std::pair<TickTable, json::Json> load_tick_csv(const std::filesystem::path& path, std::string_view source_label = {});

}  // namespace torvik::market
