// The static mount "/static": interface assets from the bundle first, then from the static
// folder. Pages (.html, .htm) are never served here, only by the page routes. A path holding a
// control character, and a file neither holds (the folder missing too), answer the 404 of an
// unknown path.
#pragma once

#include "service/static/embedded_ui.hpp"
#include "service/web/http.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace torvik::service::bundle {

// Lexical normalisation of a path below the mount, as a path is normalised before a static-files
// component sees it: empty and "." pieces dropped, "a/.." folded; a leading ".." survives.
// Nothing left gives ".".
std::string normalise_lexically(std::string_view path);

class PublicAssetFiles {
 public:
  PublicAssetFiles(std::shared_ptr<const EmbeddedUi> ui, std::filesystem::path folder);

  // `path` is the request path below the mount, as sent (percent-decoded), before normalisation.
  web::Response get_response(const std::string& path, const std::string& method) const;

 private:
  web::Response from_folder(const std::string& name, const std::string& method) const;

  std::shared_ptr<const EmbeddedUi> ui_;
  std::filesystem::path folder_;
};

}  // namespace torvik::service::bundle
