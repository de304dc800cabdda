// Datasets: the price files research runs read by name, and the routes that bring them in and
// show them.
//   names.hpp          upload names, the upload prefix, sidecar names, the download header
//   store.hpp          listing, preview, download and delete
//   upload.hpp         the streamed upload through a staging folder
//   report.hpp         loader reports and preview rows as JSON
//   preview_cache.hpp  previews kept by path, size and time; the gate on whole-file loads
//   sample_dataset.hpp the verified sample download and its status record
//   state.hpp          the in-memory state of the routes
//   install.hpp        wiring the handlers into a loaded service
//   file_io.hpp        files flushed before they take a name
// Nothing here keeps database rows: a dataset is a file, its name the file name.
#pragma once

#include "service/datasets/install.hpp"
#include "service/datasets/names.hpp"
#include "service/datasets/sample_dataset.hpp"
#include "service/datasets/store.hpp"
#include "service/datasets/upload.hpp"
