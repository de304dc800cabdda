// Test bundles: archives made with libzip, payloads sealed under fixed shares, written as outside
// payload files, and a loaded service with static delivery in front of a folder of its own.
#pragma once

#include "service/static/seal.hpp"
#include "service/static/static.hpp"
#include "tests/service/web/served.hpp"
#include "tools/seal_bundle/bundle_writer.hpp"

#include <map>
#include <sstream>
#include <string>

namespace torvik::service::bundle::testing {

inline const std::string SHARE1(32, '\x5a');
inline std::string share2() {
  std::string s;
  for (int i = 0; i < 32; ++i) s.push_back(static_cast<char>(i * 7 + 1));
  return s;
}

inline Payload sealed(const std::map<std::string, std::string>& members, const std::string& ea = "") {
  return tools::sealed_payload(tools::zip_members(members), ea, {SHARE1, share2()});
}

inline Payload plain(const std::map<std::string, std::string>& members) {
  Payload p;
  p.STATIC_ZIP = tools::zip_members(members);
  return p;
}

// A loaded service whose bundle is `payload` (written as the outside payload file) in front of
// the folder "static" of its temporary folder.
struct StaticServed {
  torvik::testing::TempDir files;
  std::ostringstream log;
  std::shared_ptr<const EmbeddedUi> ui;
  std::unique_ptr<web::testing::Served> served;

  explicit StaticServed(const std::optional<Payload>& payload, Environment env = {}, bool make_folder = true) {
    if (make_folder) std::filesystem::create_directories(files.path() / "static");
    env.emplace("TORVIK_STATIC_DIR", (files.path() / "static").string());
    if (payload) env.emplace(PAYLOAD_SETTING, files.write("payload.bin", encode_payload(*payload)).string());
    served = std::make_unique<web::testing::Served>(env, [&](web::App& app) { ui = install_static(app, env, nullptr, log); });
  }

  std::filesystem::path folder() const { return files.path() / "static"; }
  std::unique_ptr<httplib::Client> client() const { return served->client(); }
};

}  // namespace torvik::service::bundle::testing
