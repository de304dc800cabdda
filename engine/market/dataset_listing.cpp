/*
 * Builds the folder listing in two passes: the first walks the directory and collects matching
 * entries, the second opens each file in sorted order for its header and size. Columns decide the
 * kind, while symbol and timeframe come from the file name alone. Filesystem queries report
 * through error codes, so one bad file costs at most its own item.
 */
#include "engine/market/dataset_listing.hpp"

#include "engine/json/json.hpp"
#include "engine/market/names.hpp"
#include "engine/series/csv.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

namespace torvik::market {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has_csv_extension(const std::string& name) {
  // The length test must come first: for a shorter name size() - 4 would wrap and substr would
  // throw.
  return name.size() >= 4 && ascii_lower(std::string_view(name).substr(name.size() - 4)) == ".csv";
}

std::string kind_of(const std::filesystem::path& file) {
  std::unordered_set<std::string> names;
  try {
    for (const auto& header : series::read_header(file, {}, kListingHeaderBytes)) names.insert(normalise_header(header));
  } catch (const std::exception&) {
    return "unknown";  // an unreadable header counts as empty; the file is still listed
  }
  auto has = [&](const char* name) { return names.count(name) > 0; };
  // Tested before ticks, so a header with all four prices plus bid and ask is still OHLC.
  if (has("open") && has("high") && has("low") && has("close")) return "OHLC";
  if ((has("bid") && has("ask")) || has("last")) return "ticks";
  return "unknown";
}

}  // namespace

json::Json list_datasets(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  json::Json items = json::Json::array();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return items;

  struct Entry {
    std::string key;
    std::string name;
    fs::path path;
  };
  std::vector<Entry> entries;
  fs::directory_iterator it(folder, ec);
  // A failed open or step ends the walk but keeps the entries gathered so far.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!has_csv_extension(name)) continue;
    // Kept apart from ec, so a failed type check skips one entry without ending the loop.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    // Braced initialisers run left to right, so the key is made before name is moved from.
    entries.push_back({ascii_lower(name), std::move(name), it->path()});
  }
  // Directory order is unspecified; the exact name breaks ties, putting "A.csv" before "a.csv"
  // under their shared key.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key != b.key ? a.key < b.key : a.name < b.name; });

  for (const auto& entry : entries) {
    const auto kind = kind_of(entry.path);
    std::error_code size_ec;
    const auto bytes = fs::file_size(entry.path, size_ec);
    if (size_ec) continue;  // the file went away after the folder was read
    const auto parsed = parse_dataset_name(entry.name);
    json::Json item = json::Json::object();
    item["name"] = entry.name;
    item["symbol"] = parsed ? parsed->symbol : std::string("Unknown");
    item["timeframe"] = parsed ? parsed->timeframe : std::string("Unknown");
    item["kind"] = kind;
    item["bytes"] = static_cast<std::int64_t>(bytes);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace torvik::market
