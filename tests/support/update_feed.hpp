// A signed update feed on the loopback HTTPS fake, with the desktop user data root in a temporary
// folder: the settings TORVIK_CA_FILE, TORVIK_USER_DATA_ROOT and TORVIK_UPDATE_MANIFEST_URL are set
// for the life of the object (the feed address pins to "/download/update-manifest.json").
//
//   UpdateFeed feed;
//   feed.publish(feed.manifest("0.3.0", feed.installer_url(), sha256_hex(bytes)));
//   feed.host.script("/setup.run", {.body = bytes});
#pragma once

#include "tests/support/fake_https_server.hpp"
#include "tests/support/signing_key.hpp"
#include "tests/support/temp_dir.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <string>

namespace torvik::testing {

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    static const char* const kDigits = "0123456789abcdef";
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

struct UpdateFeed {
  static constexpr const char* kManifestPath = "/download/update-manifest.json";
  FakeHttpsServer host;
  SigningKey key;
  TempDir root;

  UpdateFeed() {
    ::setenv("TORVIK_CA_FILE", host.ca_file().c_str(), 1);
    ::setenv("TORVIK_USER_DATA_ROOT", root.path().c_str(), 1);
    ::setenv("TORVIK_UPDATE_MANIFEST_URL", manifest_url().c_str(), 1);
    ::unsetenv("TORVIK_DESKTOP");
  }
  ~UpdateFeed() {
    ::unsetenv("TORVIK_CA_FILE");
    ::unsetenv("TORVIK_USER_DATA_ROOT");
    ::unsetenv("TORVIK_UPDATE_MANIFEST_URL");
    ::unsetenv("TORVIK_DESKTOP");
  }

  std::string manifest_url() const { return host.url(kManifestPath); }
  std::string installer_url() const { return host.url("/setup.run"); }

  // A manifest text in the feed's form.
  static std::string manifest(const std::string& version, const std::string& url, const std::string& sha256,
                              const std::string& notes = "Fixes") {
    return "{\"app_id\": \"com.torvik.quarn\", \"channel\": \"stable\", \"version\": \"" + version +
           "\", \"installer\": {\"url\": \"" + url + "\", \"sha256\": \"" + sha256 + "\"}, \"release_notes\": \"" +
           notes + "\"}";
  }

  // Serves the body as the manifest with its signature beside it.
  void publish(const std::string& body) {
    host.script(kManifestPath, {.body = body, .content_type = "application/json"});
    host.script(std::string(kManifestPath) + ".sig", {.body = key.sign(body), .content_type = "text/plain"});
  }

  // Serves the installer bytes at installer_url() and publishes a manifest for them.
  void offer(const std::string& version, const std::string& installer) {
    host.script("/setup.run", {.body = installer});
    publish(manifest(version, installer_url(), sha256_hex(installer)));
  }
};

}  // namespace torvik::testing
