// Names of imported sources: which file names the imports accept, the record name kept in the
// library, and the safe file name of a Pine Script download. Pure text rules for the import,
// edit and download routes.
//
//   has_mql5_extension("C:\\strategies\\EA.MQ5")               -> true
//   pinescript_record_name("folder/My Strategy.PINE")          -> "My Strategy"
//   pinescript_download_name("My Strategy 2")                  -> "My_Strategy_2" (+ ".pine")
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace torvik::library {

inline constexpr std::size_t kRecordNameLength = 100;    // code points
inline constexpr std::size_t kDownloadNameLength = 80;
inline constexpr const char* kFallbackDownloadName = "torvik-strategy";

// The extension of a final component: from its last "." to its end, when that "." is neither
// its first nor its last character; otherwise none (the empty text). ".mq5" has none.
std::string_view file_extension(std::string_view component);

// The extension rules, upper and lower case alike (an ASCII comparison is exact here: no other
// character folds to the letters and digits of these extensions).
bool has_mql5_extension(std::string_view filename);        // ".mq5"
bool has_pinescript_extension(std::string_view filename);  // ".pine" or ".txt"

// The final component with its extension, cut to 100 code points (the cut may drop the extension).
std::string mql5_record_name(std::string_view filename);
// The final component without its extension, cut to 100 code points.
std::string pinescript_record_name(std::string_view filename);

// Every code point other than A-Z, a-z, 0-9, "_", "." and "-" becomes "_"; then "." and "_" go
// from both ends; then the first 80 characters; "torvik-strategy" when nothing is left.
std::string pinescript_download_name(std::string_view record_name);

}  // namespace torvik::library
