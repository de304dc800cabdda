// The strategy library: archived and imported strategy records, their exports, and the static
// reviewers of imported MQL5 and Pine Script sources.
//   install.hpp            the library and export routes wired into the service
//   strategies.hpp         list, archive and delete of the owner's records
//   imported_sources.hpp   MQL5 and Pine Script imports, the Pine Script edit and download
//   exports.hpp            expert-advisor and Pine Script exports, their downloads
//   export_files.hpp       the export folder, artifact files, the manifest and its text
//   records.hpp            record ids, times, the stored text, rows and completed runs read
//   desktop_forward.hpp    the desktop forwarding of every library route to the account service
// The reviewers and the name rules of imported sources are pure functions:
//   mql5_import.hpp        analyze_mql5_source: the review record of an expert-advisor source
//   pinescript_import.hpp  analyze_pinescript_source: the review record of a Pine Script source
//   source_names.hpp       accepted file names, record names, the safe download name
//   source_masking.hpp     comments and strings blanked, the delimiter check (both reviewers)
//   source_pattern.hpp     the pattern dialect: PCRE2 with Unicode classes, line feeds as line ends
//   line_scan.hpp          "^\s*X" patterns found from each line's first non-blank character
//   source_text.hpp        entry checks, white space, file names, cuts by code points
// The reviewers read no files and keep no state: a review is safe on any number of threads at
// once and gives the same record for the same arguments.
#pragma once

#include "service/library/mql5_import.hpp"
#include "service/library/pinescript_import.hpp"
#include "service/library/source_names.hpp"
