// Static delivery: the sealed interface bundle inside the program, the static mount that puts it
// in front of the static folder, the public pages, robots text, sitemap, health probe and
// indicator catalogue.
//   seal.hpp         the keystream cipher of sealed members
//   zip_archive.hpp  a zip archive read from memory, safe for concurrent reads
//   payload.hpp      payload members and the outside payload file format
//   embedded_ui.hpp  the payload to use, the archive, assets and the link expert-advisor source
//   asset_files.hpp  the "/static" mount;  pages.hpp  pages and small public routes
//
// The seal is obfuscation, not protection: the key shares live in the program next to the data,
// one keystream serves both members and nothing checks integrity. Put nothing secret in a
// payload and rely on the seal for nothing but keeping the files out of plain sight.
#pragma once

#include "service/static/embedded_ui.hpp"
#include "service/web/app.hpp"

#include <iosfwd>
#include <memory>

namespace torvik::service::bundle {

// The setting that names the outside payload file; absent: none.
inline constexpr const char* PAYLOAD_SETTING = "TORVIK_UI_PAYLOAD";

PayloadSource payload_source(const Environment& env, const Payload* builtin);

// Wires the static mount, the page routes, robots, sitemap, health, catalogue and the link
// expert-advisor download into a loaded app. Without an interface archive the static folder
// must exist: throws std::runtime_error naming it otherwise. `log` hears of a damaged bundle.
std::shared_ptr<const EmbeddedUi> install_static(web::App& app, const Environment& env, const Payload* builtin,
                                                 std::ostream& log);

}  // namespace torvik::service::bundle
