/*
 * Builds the service's configuration from a map of environment variables and the program's folder.
 * Paths come first because later defaults and the secret files depend on them, then the mode,
 * which decides how secrets are obtained: production demands them and throws when they are weak,
 * other modes fill the gaps. Last, the working folders are created. process_environment() and
 * program_folder() supply the real inputs, while load_config() takes its settings from the map it
 * is given.
 */
#include "service/core/config.hpp"

#include "service/core/secrets.hpp"
#include "service/core/text.hpp"

#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace torvik::service {

namespace fs = std::filesystem;

namespace {

// Tells an unset variable (null) from one set to nothing. The pointer leads into the map and holds
// as long as that entry does.
const std::string* lookup(const Environment& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

// The fallback serves unset variables; an empty value is kept as it is.
std::string value_or(const Environment& env, const char* name, const std::string& fallback) {
  const auto* v = lookup(env, name);
  return v ? *v : fallback;
}

// Absolute (from the working folder), normalised, links resolved where they exist; the empty
// text names the working folder itself.
fs::path resolve(const std::string& text) {
  fs::path p = text.empty() ? fs::current_path() : fs::absolute(fs::path(text));
  p = fs::weakly_canonical(p).lexically_normal();
  // A trailing slash leaves an empty last part, so "/srv/data/" becomes "/srv/data". The root "/"
  // has no relative part and stays whole.
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

// A variable set to the empty text does not give the fallback but the working folder, through
// resolve().
fs::path folder_setting(const Environment& env, const char* name, const fs::path& fallback) {
  const auto* v = lookup(env, name);
  return resolve(v ? *v : fallback.string());
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool is_present(const Environment& env, const char* name) {
  const auto* v = lookup(env, name);
  return v && !v->empty();
}

void check_production_secrets(const Environment& env) {
  // Length is counted in code points, not bytes. Passing this check also guarantees that the
  // lookup dereferenced below is not null.
  if (!is_present(env, "SESSION_SECRET") || code_points(*lookup(env, "SESSION_SECRET")) < 32) {
    throw std::runtime_error("Production requires SESSION_SECRET with at least 32 characters");
  }
  const std::string& session = *lookup(env, "SESSION_SECRET");
  if (!is_present(env, "VERIFICATION_SECRET") || code_points(*lookup(env, "VERIFICATION_SECRET")) < 32 ||
      *lookup(env, "VERIFICATION_SECRET") == session) {
    throw std::runtime_error("Production requires a distinct VERIFICATION_SECRET with at least 32 characters");
  }
  const auto* account = lookup(env, "ACCOUNT_HASH_SECRET");
  // An unset account secret is measured by the session secret, which has already passed, so it is
  // accepted and derived later. One set to the empty text counts 0 characters and is refused.
  if (code_points(account ? *account : session) < 32) {
    throw std::runtime_error("Production requires ACCOUNT_HASH_SECRET with at least 32 characters");
  }
}

// Outside production: the user's own secrets where set; in desktop mode every other one kept in
// its file beside the database; in local mode the development session secret (with a warning)
// and keys derived from the session secret for the other two.
void read_secrets(const Environment& env, Config& c) {
  // The two arrays run in parallel, and the session secret must stay first: the derived keys of
  // the later rounds are computed from it.
  const char* names[] = {"SESSION_SECRET", "VERIFICATION_SECRET", "ACCOUNT_HASH_SECRET"};
  std::string* slots[] = {&c.SESSION_SECRET, &c.VERIFICATION_SECRET, &c.ACCOUNT_HASH_SECRET};
  const bool desktop = c.DESKTOP && !c.PRODUCTION;
  for (int i = 0; i < 3; ++i) {
    if (is_present(env, names[i])) {
      *slots[i] = *lookup(env, names[i]);
    } else if (desktop) {
      *slots[i] = stored_secret(c.DB_PATH.parent_path(), names[i]);
    } else if (i == 0) {
      c.SESSION_SECRET = DEVELOPMENT_SESSION_SECRET;
      c.warnings.push_back(
          "SESSION_SECRET is not set: the development default signs the session cookie; set it before "
          "the service is reachable by anyone else");
    } else {
      *slots[i] = derived_secret(c.SESSION_SECRET, names[i]);
    }
  }
}

}  // namespace

Config load_config(const Environment& env, const fs::path& program_dir) {
  Config c;
  const fs::path code_dir = resolve(program_dir.string());
  // The default data, result, export and database paths lie beside the program's folder, not in
  // it.
  c.ROOT = code_dir.parent_path();
  // Must be set before the sample, upload and model folders, which build on it.
  c.DATA_DIR = folder_setting(env, "TORVIK_DATA_DIR", c.ROOT / "external_data");
  c.SAMPLE_DATA_DIR = folder_setting(env, "TORVIK_SAMPLE_DATA_DIR", c.DATA_DIR);
  c.UPLOAD_DIR = c.DATA_DIR / "imports";
  c.RESULT_DIR = folder_setting(env, "TORVIK_RESULT_DIR", c.ROOT / "results");
  c.EXPORT_DIR = folder_setting(env, "TORVIK_EXPORT_DIR", c.ROOT / "exports");
  c.MODEL_DIR = folder_setting(env, "TORVIK_MODEL_DIR", c.DATA_DIR / "models");
  c.STATIC_DIR = folder_setting(env, "TORVIK_STATIC_DIR", code_dir / "torvik_quarn" / "static");
  c.DB_PATH = folder_setting(env, "TORVIK_DB_PATH", c.ROOT / "torvik_quarn.sqlite3");

  // " Production " also counts as production, since spaces and case are removed before the
  // comparison.
  c.APP_ENV = ascii_lower(trim(value_or(env, "APP_ENV", "local")));
  c.PRODUCTION = c.APP_ENV == "production";
  c.DESKTOP = value_or(env, "TORVIK_DESKTOP", "") == "1";

  if (c.PRODUCTION) {
    // Has to come before the lookups below, which dereference their result without a test.
    check_production_secrets(env);
    c.SESSION_SECRET = *lookup(env, "SESSION_SECRET");
    c.VERIFICATION_SECRET = *lookup(env, "VERIFICATION_SECRET");
    const auto* account = lookup(env, "ACCOUNT_HASH_SECRET");
    c.ACCOUNT_HASH_SECRET = account ? *account : derived_secret(c.SESSION_SECRET, "ACCOUNT_HASH_SECRET");
  }

  c.PUBLIC_BASE_URL = without_trailing_slashes(value_or(env, "PUBLIC_BASE_URL", DEFAULT_PUBLIC_BASE_URL));
  // Falls back to the public address after its trailing slashes have been removed.
  c.API_BASE_URL = without_trailing_slashes(value_or(env, "API_BASE_URL", c.PUBLIC_BASE_URL));
  if (std::string domain(trim(value_or(env, "COOKIE_DOMAIN", ""))); !domain.empty()) c.COOKIE_DOMAIN = domain;
  for (auto& origin : split_list(value_or(env, "CORS_ALLOWED_ORIGINS", ""))) {
    origin = without_trailing_slashes(origin);
    if (origin == "*") {
      throw std::runtime_error("CORS_ALLOWED_ORIGINS must list exact origins; \"*\" is not accepted");
    }
    if (!origin.empty()) c.CORS_ALLOWED_ORIGINS.push_back(origin);
  }
  c.DESKTOP_ACCOUNT_API_URL = without_trailing_slashes(value_or(env, "TORVIK_ACCOUNT_API_URL", DEFAULT_ACCOUNT_API_URL));
  // Stored case-folded; is_admin_email() folds its argument the same way, and the two must stay
  // alike for a match.
  for (const auto& email : split_list(value_or(env, "ADMIN_EMAILS", ""))) c.ADMIN_EMAILS.insert(casefold(email));
  c.SECURE_COOKIE = c.PRODUCTION || ascii_lower(c.PUBLIC_BASE_URL.substr(0, 8)) == "https://";

  // Needs the desktop flag and the database path from above, since desktop secrets are kept beside
  // the database.
  if (!c.PRODUCTION) read_secrets(env, c);

  // A folder that already exists is no error, but one that cannot be created throws and ends the
  // loading. The static and sample folders are not in this list.
  for (const auto* folder : {&c.DATA_DIR, &c.UPLOAD_DIR, &c.RESULT_DIR, &c.EXPORT_DIR, &c.MODEL_DIR}) {
    fs::create_directories(*folder);
  }

  c.SAMPLE_DATASET_URL = std::string(trim(value_or(env, "TORVIK_SAMPLE_DATASET_URL", "")));
  c.SAMPLE_DATASET_SHA256 = ascii_lower(trim(value_or(env, "TORVIK_SAMPLE_DATASET_SHA256", "")));
  return c;
}

Environment process_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c". Entries without
    // one are skipped.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// Follows the Linux link to the running program, so the answer does not depend on the working
// folder or on how the program was called. Throws when the link cannot be resolved.
fs::path program_folder() { return fs::canonical("/proc/self/exe").parent_path(); }

bool is_admin_email(const Config& config, std::string_view email) {
  return config.ADMIN_EMAILS.count(casefold(trim(email))) > 0;
}

}  // namespace torvik::service
