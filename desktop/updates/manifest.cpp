// Versions, the manifest table and the feed signature.
#include "desktop/updates/updates.hpp"

#include "desktop/updates/update_text.hpp"

#include <cctype>
#include <optional>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace torvik::desktop {

namespace {

// Shared by version_numbers and validate_manifest, so a missing version and a malformed one give
// the same text.
const char* const kVersionForm = "Update version must use MAJOR.MINOR.PATCH format";

int compare_numbers(const std::string& a, const std::string& b) {
  // Both texts must be digits without leading zeros, the form version_numbers returns. The longer
  // one is then the larger number, and equal lengths compare as text: "10" beats "9" on length,
  // though "9" sorts after it as text. No integer is made, so a long number cannot overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

bool is_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Strict base64 (standard alphabet, padding required); nothing when malformed.
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out;
  unsigned value = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else if (c == '=' && i + 2 >= text.size()) {
      ++padding;
      continue;
    } else {
      return std::nullopt;
    }
    if (padding) return std::nullopt;  // data after padding
    // Six bits enter per character and a byte leaves once eight are held. "TQ==" gives 19 and 16,
    // so value is 1232 with 12 bits; shifting right by the 4 left over gives 77, the byte 'M', and
    // those 4 bits are dropped.
    value = (value << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

VersionNumbers version_numbers(std::string_view text) {
  std::string parts[3];
  int part = 0;
  bool digit_seen = false;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // Moves i past a whole code point and gives a negative c for malformed UTF-8, which the digit
    // check below refuses.
    U8_NEXT(s, i, length, c);
    if (c == '.') {
      if (!digit_seen || part == 2) throw UpdateError("ValueError", kVersionForm);
      ++part;
      digit_seen = false;
      continue;
    }
    if (c < 0 || u_charType(c) != U_DECIMAL_DIGIT_NUMBER) throw UpdateError("ValueError", kVersionForm);
    const int32_t value = u_charDigitValue(c);
    if (value < 0 || value > 9) throw UpdateError("ValueError", kVersionForm);
    digit_seen = true;
    // Zeros are skipped while the part is empty: "007" becomes "7", and "0" stays empty until the
    // loop below puts one zero back. compare_numbers depends on this form.
    if (!(parts[part].empty() && value == 0)) parts[part] += static_cast<char>('0' + value);
  }
  if (part != 2 || !digit_seen) throw UpdateError("ValueError", kVersionForm);
  for (auto& p : parts) {
    if (p.empty()) p.push_back('0');
  }
  return {parts[0], parts[1], parts[2]};
}

int compare_versions(std::string_view a, std::string_view b) {
  const VersionNumbers x = version_numbers(a), y = version_numbers(b);
  if (int c = compare_numbers(x.major, y.major)) return c;
  if (int c = compare_numbers(x.minor, y.minor)) return c;
  return compare_numbers(x.patch, y.patch);
}

Json validate_manifest(const Json& manifest) {
  const auto text_member = [](const Json& object, const char* name) -> const std::string* {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (!manifest.is_object()) throw UpdateError("ValueError", "Update manifest is for a different application");
  const std::string* app = text_member(manifest, "app_id");
  if (!app || *app != kAppId) throw UpdateError("ValueError", "Update manifest is for a different application");
  const std::string* channel = text_member(manifest, "channel");
  if (!channel || *channel != kChannel) {
    throw UpdateError("ValueError", "Update manifest channel does not match this installation");
  }
  const std::string* version = text_member(manifest, "version");
  if (!version) throw UpdateError("ValueError", kVersionForm);
  // Called for its throw; the numbers are dropped and the version is returned as it was written.
  version_numbers(*version);
  auto installer = manifest.find("installer");
  if (installer == manifest.end() || !installer->is_object()) {
    throw UpdateError("ValueError", "Update manifest is missing the installer package");
  }
  const std::string* url = text_member(*installer, "url");
  if (!url || !starts_with_https(*url)) throw UpdateError("ValueError", "Installer URL must use HTTPS");
  const std::string* sha = text_member(*installer, "sha256");
  if (!sha || !is_hex64(*sha)) throw UpdateError("ValueError", "Installer SHA-256 is missing or invalid");
  // Missing or null notes become empty text, and notes of another type are kept as their JSON text
  // rather than refused.
  std::string notes;
  if (auto it = manifest.find("release_notes"); it != manifest.end() && !it->is_null()) {
    notes = it->is_string() ? it->get<std::string>() : json::dumps(*it);
  }
  // Built anew, so members not named here are dropped. The digest is lowered because is_hex64 also
  // takes capitals.
  return Json{{"app_id", kAppId},
              {"channel", kChannel},
              {"version", *version},
              {"installer", {{"url", *url}, {"sha256", ascii_lower(*sha)}}},
              {"release_notes", first_code_points(notes, kMaxReleaseNotesChars)}};
}

bool signature_matches(std::string_view public_key_pem, std::string_view body, std::string_view signature_b64) {
  // Loaded before the signature is looked at, so a bad key throws even when the signature is
  // malformed too.
  const PublicKey key = load_public_key(public_key_pem);
  while (!signature_b64.empty() && std::isspace(static_cast<unsigned char>(signature_b64.front()))) signature_b64.remove_prefix(1);
  while (!signature_b64.empty() && std::isspace(static_cast<unsigned char>(signature_b64.back()))) signature_b64.remove_suffix(1);
  const std::optional<std::string> signature = decode_base64(signature_b64);
  if (!signature || signature->size() != 64) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named here and the body goes through in one call
  // instead of in pieces.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // A mismatch and an internal error both give something other than 1, and so false. The body must
  // be the exact bytes that were signed: JSON parsed and written again could differ.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                          reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1;
}

}  // namespace torvik::desktop
