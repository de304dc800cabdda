// Datasets and the terminal link: the price files research runs read by name, the routes that
// bring them in and show them, and the link expert advisor's pairing and history import.
//   names.hpp          upload names, the upload prefix, sidecar names, the download header
//   store.hpp          listing, preview, download and delete
//   upload.hpp         the streamed upload through a staging folder
//   report.hpp         loader reports and preview rows as JSON
//   preview_cache.hpp  previews kept by path, size and time; the gate on whole-file loads
//   sample_dataset.hpp the verified sample download and its status record
//   state.hpp          the in-memory state of the routes
//   install.hpp        wiring the handlers into a loaded service
//   file_io.hpp        files flushed before they take a name
//   terminal_link.hpp  pairing codes, link tokens, heartbeats, the bearer token's link
//   history_import.hpp import tickets and chunks, assembled into a terminal history dataset
//   terminal_bars.hpp  received bars normalised and checked; range and bar time texts
//   terminal_csv.hpp   the terminal history CSV and its metadata sidecar
//   link_state.hpp     the link's clock and seams; link_install.hpp wires it and the listener
// A dataset is a file, its name the file name; only the terminal link keeps database rows.
#pragma once

#include "service/datasets/history_import.hpp"
#include "service/datasets/install.hpp"
#include "service/datasets/link_install.hpp"
#include "service/datasets/local_terminal.hpp"
#include "service/datasets/names.hpp"
#include "service/datasets/sample_dataset.hpp"
#include "service/datasets/store.hpp"
#include "service/datasets/terminal_csv.hpp"
#include "service/datasets/terminal_link.hpp"
#include "service/datasets/upload.hpp"
