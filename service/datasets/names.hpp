// Dataset file names as the store handles them: the final component of a client's path under
// Windows rules, the upload name check, the upload prefix, the metadata sidecar's name and the
// download's Content-Disposition header.
#pragma once

#include <string>
#include <string_view>

namespace torvik::service::datasets {

// The most bytes of a stored file name.
inline constexpr std::size_t kMaxStoredNameBytes = 255;
// Characters Windows refuses in a file name beyond the separators, ":" and control characters.
inline constexpr std::string_view kWindowsReservedCharacters = "\"*<>?|";

// The last component of a path, both "/" and "\" separating and a drive prefix ("C:") dropped:
//   C:\Users\me\EURUSD_M1.csv -> EURUSD_M1.csv    a/b/x.csv -> x.csv    C:x.csv -> x.csv
std::string_view final_component(std::string_view path);

// The stored name of an upload named `client_name` under `prefix`. Throws HttpError 400
// "Provide a .csv filename" unless the final component ends in ".csv" (any letter case), and 400
// "Invalid dataset name" unless prefix + component is a valid dataset name of at most
// kMaxStoredNameBytes bytes without a Windows-reserved character.
std::string stored_upload_name(std::string_view client_name, std::string_view prefix);

// Ten lower-case hexadecimal digits of a fresh random version-4 UUID, then "_".
std::string upload_prefix();

// The sidecar of a dataset: the name with its last extension replaced by ".metadata.json"
// (appended when it has none).
std::string sidecar_name(std::string_view dataset_name);

// attachment; filename="<name, with \" and \\ escaped>", and for a name with non-ASCII
// characters those replaced by "_" there and the name itself in an RFC 6266 filename*.
std::string attachment_disposition(std::string_view name);

}  // namespace torvik::service::datasets
