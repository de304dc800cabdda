/*
 * Checks how a set of environment values becomes a Config, what gets created on disk on the way,
 * and which values are refused. Settings are passed in as a map with a program folder, not read
 * from the process, and each load runs inside a temporary root that is also the working folder.
 * Accepted settings are compared field by field; refused ones must throw with a given text and
 * leave the root empty. The last tests follow desktop mode, where secrets are generated into files
 * beside the database and read back on later loads.
 */
#include "service/core/config.hpp"
#include "service/core/secrets.hpp"
#include "service/core/startup.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <sstream>

namespace torvik::service {
namespace {

namespace fs = std::filesystem;

// Two different values of exactly 32 characters, the shortest that production accepts. They differ
// because the verification secret may not equal the session secret.
const std::string S32(32, 's');
const std::string V32(32, 'v');

// A program folder below a temporary root; tests run from the root as working folder.
struct Root {
  testing::TempDir dir;
  // Resolved through symbolic links, as the temporary folder may be reached by one and the
  // expected paths are compared literally.
  fs::path root = fs::canonical(dir.path());
  fs::path program = root / "bin";
  // Members are initialized in this order, so the old working folder is stored before the
  // constructor body changes it.
  fs::path saved_cwd = fs::current_path();
  Root() { fs::current_path(root); }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time that is removed.
  ~Root() { fs::current_path(saved_cwd); }
  Config load(const Environment& env) const { return load_config(env, program); }
  // The bin folder is just a path here and is not created, so a new root counts as empty.
  bool empty() const { return fs::is_empty(root); }
};

TEST(Config, SettingsOfEnvironments) {
  // The check receives the root because the expected paths differ from run to run.
  struct Case {
    const char* name;
    Environment env;
    std::function<void(const Config&, const fs::path& root)> check;
  };
  const Case cases[] = {
      {"defaults", {},
       [](const Config& c, const fs::path& r) {
         EXPECT_EQ(c.ROOT, r);
         EXPECT_EQ(c.DATA_DIR, r / "external_data");
         EXPECT_EQ(c.SAMPLE_DATA_DIR, r / "external_data");
         EXPECT_EQ(c.UPLOAD_DIR, r / "external_data" / "imports");
         EXPECT_EQ(c.RESULT_DIR, r / "results");
         EXPECT_EQ(c.EXPORT_DIR, r / "exports");
         EXPECT_EQ(c.MODEL_DIR, r / "external_data" / "models");
         // Hangs from the program folder, whereas the data, result and export folders lie directly
         // below the root.
         EXPECT_EQ(c.STATIC_DIR, r / "bin" / "torvik_quarn" / "static");
         EXPECT_EQ(c.DB_PATH, r / "torvik_quarn.sqlite3");
         EXPECT_EQ(c.APP_ENV, "local");
         EXPECT_FALSE(c.PRODUCTION);
         EXPECT_FALSE(c.DESKTOP);
         EXPECT_EQ(c.PUBLIC_BASE_URL, "http://127.0.0.1:8765");
         EXPECT_EQ(c.API_BASE_URL, "http://127.0.0.1:8765");
         EXPECT_FALSE(c.SECURE_COOKIE);
         EXPECT_FALSE(c.COOKIE_DOMAIN.has_value());
         EXPECT_TRUE(c.CORS_ALLOWED_ORIGINS.empty());
         EXPECT_TRUE(c.ADMIN_EMAILS.empty());
         EXPECT_EQ(c.SAMPLE_DATASET_URL, "");
         EXPECT_EQ(c.SAMPLE_DATASET_SHA256, "");
         // rfind with position 0 tests the beginning of the string. The default address itself is
         // not pinned, just its scheme and the missing slash at its end.
         EXPECT_EQ(c.DESKTOP_ACCOUNT_API_URL.rfind("https://", 0), 0u);
         EXPECT_NE(c.DESKTOP_ACCOUNT_API_URL.back(), '/');
         for (const auto& f : {c.DATA_DIR, c.UPLOAD_DIR, c.RESULT_DIR, c.EXPORT_DIR, c.MODEL_DIR}) {
           EXPECT_TRUE(fs::is_directory(f)) << f;
         }
         // Loading creates the working folders but neither the static folder nor the database.
         EXPECT_FALSE(fs::exists(c.STATIC_DIR));
         EXPECT_FALSE(fs::exists(c.DB_PATH));
       }},
      {"relative, empty and slashed folders",
       {{"TORVIK_DATA_DIR", "rel/data"}, {"TORVIK_RESULT_DIR", ""}, {"TORVIK_EXPORT_DIR", "out//exports///"},
        {"TORVIK_MODEL_DIR", "rel/../models"}, {"TORVIK_DB_PATH", "db/../store.sqlite3"}},
       [](const Config& c, const fs::path& r) {
         EXPECT_EQ(c.DATA_DIR, r / "rel" / "data");
         EXPECT_EQ(c.SAMPLE_DATA_DIR, r / "rel" / "data");
         EXPECT_EQ(c.UPLOAD_DIR, r / "rel" / "data" / "imports");
         // A folder set to the empty string means the working folder itself, not the default
         // "results".
         EXPECT_EQ(c.RESULT_DIR, r);
         // Doubled and trailing slashes are folded, and the rows below show "rel/../models"
         // reduced to "models".
         EXPECT_EQ(c.EXPORT_DIR, r / "out" / "exports");
         EXPECT_EQ(c.MODEL_DIR, r / "models");
         EXPECT_EQ(c.DB_PATH, r / "store.sqlite3");
       }},
      {"addresses, lists and case folding",
       {{"PUBLIC_BASE_URL", "https://quarn.example///"},
        {"CORS_ALLOWED_ORIGINS", " https://a.example/ , ,https://b.example,,https://a.example,"},
        {"ADMIN_EMAILS", " Admin@Example.COM ,admin@example.com,,  ,STRASSE@x.de, Straße@X.de,"},
        {"COOKIE_DOMAIN", "  .quarn.example "},
        {"TORVIK_ACCOUNT_API_URL", "https://accounts.example//"},
        {"TORVIK_SAMPLE_DATASET_URL", "  https://data.example/x.csv "},
        {"TORVIK_SAMPLE_DATASET_SHA256", " ABCDEF01 "}},
       [](const Config& c, const fs::path&) {
         EXPECT_EQ(c.PUBLIC_BASE_URL, "https://quarn.example");
         // Without a setting of its own the API address follows the public one, after its slashes
         // are stripped.
         EXPECT_EQ(c.API_BASE_URL, "https://quarn.example");
         EXPECT_TRUE(c.SECURE_COOKIE);
         // Entries are trimmed, lose their trailing slash and are dropped when blank. Order and
         // duplicates are kept, so the first origin appears twice.
         EXPECT_EQ(c.CORS_ALLOWED_ORIGINS,
                   (std::vector<std::string>{"https://a.example", "https://b.example", "https://a.example"}));
         // Full case folding turns "ß" into "ss", so both spellings of the second address become
         // one entry, as do the two forms of the first.
         EXPECT_EQ(c.ADMIN_EMAILS, (std::set<std::string>{"admin@example.com", "strasse@x.de"}));
         EXPECT_EQ(c.COOKIE_DOMAIN, ".quarn.example");
         EXPECT_EQ(c.DESKTOP_ACCOUNT_API_URL, "https://accounts.example");
         EXPECT_EQ(c.SAMPLE_DATASET_URL, "https://data.example/x.csv");
         EXPECT_EQ(c.SAMPLE_DATASET_SHA256, "abcdef01");
         EXPECT_TRUE(is_admin_email(c, "ADMIN@example.com"));
         // The address looked up is folded in the same way as the list, so a spelling that was
         // never stored still matches.
         EXPECT_TRUE(is_admin_email(c, "straße@x.de"));
         // The whole address has to match; a mere beginning of a listed one is not enough.
         EXPECT_FALSE(is_admin_email(c, "admin@example.co"));
       }},
      {"blank cookie domain, API address of its own, https in capitals",
       {{"COOKIE_DOMAIN", "   "}, {"PUBLIC_BASE_URL", "HTTPS://Quarn.example/"}, {"API_BASE_URL", "http://api.example/"}},
       [](const Config& c, const fs::path&) {
         EXPECT_FALSE(c.COOKIE_DOMAIN.has_value());
         // The capitals are kept as given, yet the scheme is still recognized as https two lines
         // below. The cookie follows the public address, not the plain http API address.
         EXPECT_EQ(c.PUBLIC_BASE_URL, "HTTPS://Quarn.example");
         EXPECT_EQ(c.API_BASE_URL, "http://api.example");
         EXPECT_TRUE(c.SECURE_COOKIE);
       }},
      {"plain http address", {{"PUBLIC_BASE_URL", "http://quarn.example"}},
       [](const Config& c, const fs::path&) { EXPECT_FALSE(c.SECURE_COOKIE); }},
      {"production in capitals and with blanks, plain http",
       {{"APP_ENV", " PRODUCTION\t"}, {"SESSION_SECRET", S32}, {"VERIFICATION_SECRET", V32},
        {"PUBLIC_BASE_URL", "http://quarn.example"}},
       [](const Config& c, const fs::path&) {
         EXPECT_EQ(c.APP_ENV, "production");
         EXPECT_TRUE(c.PRODUCTION);
         // Production makes the cookie secure even though this row's public address is plain http.
         EXPECT_TRUE(c.SECURE_COOKIE);
         EXPECT_EQ(c.SESSION_SECRET, S32);
         EXPECT_EQ(c.VERIFICATION_SECRET, V32);
         // An absent account-hash secret loads, with a key of its own derived from the session secret.
         EXPECT_EQ(c.ACCOUNT_HASH_SECRET, derived_secret(S32, "ACCOUNT_HASH_SECRET"));
         EXPECT_NE(c.ACCOUNT_HASH_SECRET, S32);
         EXPECT_TRUE(c.warnings.empty());
       }},
      {"other modes are local", {{"APP_ENV", "Staging"}},
       [](const Config& c, const fs::path&) {
         // An unknown mode keeps its name in lower case and is treated as not being production.
         EXPECT_EQ(c.APP_ENV, "staging");
         EXPECT_FALSE(c.PRODUCTION);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each row, so folders made by one load cannot satisfy the checks of the next.
    Root r;
    c.check(r.load(c.env), r.root);
  }
}

TEST(Config, LocalSecretsFallBackToDerivedKeys) {
  Root r;
  auto dev = r.load({});
  EXPECT_EQ(dev.SESSION_SECRET, DEVELOPMENT_SESSION_SECRET);
  // One warning, for the session secret. The two derived secrets add none of their own.
  ASSERT_EQ(dev.warnings.size(), 1u);
  EXPECT_NE(dev.warnings[0].find("SESSION_SECRET"), std::string::npos);
  // The fallbacks are keys of their own, derived from the session secret, never its bytes.
  EXPECT_EQ(dev.VERIFICATION_SECRET, derived_secret(DEVELOPMENT_SESSION_SECRET, "VERIFICATION_SECRET"));
  EXPECT_EQ(dev.ACCOUNT_HASH_SECRET, derived_secret(DEVELOPMENT_SESSION_SECRET, "ACCOUNT_HASH_SECRET"));
  EXPECT_NE(dev.VERIFICATION_SECRET, dev.SESSION_SECRET);
  // Both come from the same session secret, so the label passed to derived_secret is what sets
  // them apart.
  EXPECT_NE(dev.VERIFICATION_SECRET, dev.ACCOUNT_HASH_SECRET);

  // An empty secret counts as absent; a set one is used as it is (any length outside production).
  auto set = r.load({{"SESSION_SECRET", "short"}, {"VERIFICATION_SECRET", ""}, {"ACCOUNT_HASH_SECRET", "acct"}});
  EXPECT_EQ(set.SESSION_SECRET, "short");
  EXPECT_EQ(set.VERIFICATION_SECRET, derived_secret("short", "VERIFICATION_SECRET"));
  EXPECT_EQ(set.ACCOUNT_HASH_SECRET, "acct");
  EXPECT_TRUE(set.warnings.empty());

  // start_core prints what load_config collected, one line for each warning, and the whole output
  // is compared.
  std::ostringstream shown;
  start_core({}, r.program, shown);
  EXPECT_EQ(shown.str(), "warning: " + dev.warnings[0] + "\n");
}

TEST(Config, RefusalsCreateNothing) {
  const std::string e31(31, 'e'), e32u = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "é";  // 32 characters, 64 bytes
    return s;
  }();
  // Cuts one character of two bytes, leaving 31 characters in 62 bytes. A count of bytes would let
  // this through, so its refusal shows that characters are counted.
  const std::string e31u = e32u.substr(2);
  const char* session = "Production requires SESSION_SECRET with at least 32 characters";
  const char* verification = "Production requires a distinct VERIFICATION_SECRET with at least 32 characters";
  const char* account = "Production requires ACCOUNT_HASH_SECRET with at least 32 characters";
  struct Case {
    Environment env;
    const char* message;
  };
  const Case cases[] = {
      {{{"APP_ENV", "production"}}, session},
      {{{"APP_ENV", "production"}, {"SESSION_SECRET", ""}, {"VERIFICATION_SECRET", V32}}, session},
      {{{"APP_ENV", "production"}, {"SESSION_SECRET", std::string(31, 's')}, {"VERIFICATION_SECRET", V32}}, session},
      {{{"APP_ENV", "production"}, {"SESSION_SECRET", e31u}, {"VERIFICATION_SECRET", V32}}, session},
      {{{"APP_ENV", "production"}, {"SESSION_SECRET", S32}}, verification},
      {{{"APP_ENV", "production"}, {"SESSION_SECRET", S32}, {"VERIFICATION_SECRET", ""}}, verification},
      {{{"APP_ENV", "production"}, {"SESSION_SECRET", S32}, {"VERIFICATION_SECRET", S32}}, verification},
      {{{"APP_ENV", "production"}, {"SESSION_SECRET", S32}, {"VERIFICATION_SECRET", e31}}, verification},
      {{{"APP_ENV", "production"}, {"SESSION_SECRET", S32}, {"VERIFICATION_SECRET", V32},
        {"ACCOUNT_HASH_SECRET", std::string(20, 'a')}},
       account},
      {{{"APP_ENV", "production"}, {"SESSION_SECRET", S32}, {"VERIFICATION_SECRET", V32}, {"ACCOUNT_HASH_SECRET", ""}},
       account},
      {{{"CORS_ALLOWED_ORIGINS", "https://a.example, * "}},
       "CORS_ALLOWED_ORIGINS must list exact origins; \"*\" is not accepted"},
      {{{"TORVIK_DESKTOP", "1"}, {"CORS_ALLOWED_ORIGINS", "*/"}},
       "CORS_ALLOWED_ORIGINS must list exact origins; \"*\" is not accepted"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    Root r;
    try {
      r.load(cases[i].env);
      // Reached just when load returns, since every row has to throw.
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), cases[i].message);
    }
    // The checks come before any folder or secret file is made, so a refused start leaves no trace
    // on disk.
    EXPECT_TRUE(r.empty());
  }
  // Lengths are counted in characters: 32 two-byte characters pass.
  Root r;
  auto c = r.load({{"APP_ENV", "production"}, {"SESSION_SECRET", e32u}, {"VERIFICATION_SECRET", V32},
                   {"ACCOUNT_HASH_SECRET", e32u + "x"}});
  EXPECT_EQ(c.SESSION_SECRET, e32u);
  EXPECT_EQ(c.ACCOUNT_HASH_SECRET, e32u + "x");
}

TEST(Config, DesktopSecretsAreMadeOnceAndKeptPrivate) {
  Root r;
  // Made by hand because loading does not create the folder of the database; without it the secret
  // files could not be written.
  fs::create_directory(r.root / "user");
  Environment env{{"TORVIK_DESKTOP", "1"}, {"TORVIK_DB_PATH", (r.root / "user" / "torvik_quarn.sqlite3").string()}};
  auto first = r.load(env);
  EXPECT_TRUE(first.DESKTOP);
  EXPECT_TRUE(first.warnings.empty());
  const std::string secrets[] = {first.SESSION_SECRET, first.VERIFICATION_SECRET, first.ACCOUNT_HASH_SECRET};
  for (const auto& s : secrets) {
    // Generated secrets have 64 characters, twice the minimum that production asks for.
    EXPECT_EQ(s.size(), 64u);
    EXPECT_NE(s, DEVELOPMENT_SESSION_SECRET);
  }
  EXPECT_NE(secrets[0], secrets[1]);
  EXPECT_NE(secrets[0], secrets[2]);
  EXPECT_NE(secrets[1], secrets[2]);
  for (const char* name : {"SESSION_SECRET", "VERIFICATION_SECRET", "ACCOUNT_HASH_SECRET"}) {
    auto file = secret_file(r.root / "user", name);
    // The mask keeps the permission bits and drops the file type. What remains must be read and
    // write for the owner and nothing for anybody else.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  // No temporary file is left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(r.root / "user"), fs::directory_iterator()), 3);

  // The same environment must give the same secrets again, now taken from the files. New ones on
  // each start would no longer match anything made with the old ones.
  auto second = r.load(env);
  EXPECT_EQ(second.SESSION_SECRET, secrets[0]);
  EXPECT_EQ(second.VERIFICATION_SECRET, secrets[1]);
  EXPECT_EQ(second.ACCOUNT_HASH_SECRET, secrets[2]);

  // A secret the user sets wins over its file; the others still come from theirs.
  env["SESSION_SECRET"] = "mine";
  auto third = r.load(env);
  EXPECT_EQ(third.SESSION_SECRET, "mine");
  EXPECT_EQ(third.VERIFICATION_SECRET, secrets[1]);
}

TEST(Config, DesktopSecretFileThatCannotBeUsedStopsLoading) {
  Root r;
  fs::create_directory(r.root / "user");
  const auto session_file = secret_file(r.root / "user", "SESSION_SECRET").string();
  // The error has to contain the path of the file, so the user can tell which one to repair or
  // remove.
  auto expect_refused = [&](const Environment& env, const std::string& file) {
    try {
      r.load(env);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
    }
  };
  // The folder of the database is missing: the file cannot be made.
  expect_refused({{"TORVIK_DESKTOP", "1"}, {"TORVIK_DB_PATH", (r.root / "nowhere" / "db.sqlite3").string()}},
                 secret_file(r.root / "nowhere", "SESSION_SECRET").string());
  // A damaged file is not replaced silently.
  Environment env{{"TORVIK_DESKTOP", "1"}, {"TORVIK_DB_PATH", (r.root / "user" / "db.sqlite3").string()}};
  r.dir.write("user/session_secret.key", "not a secret");
  expect_refused(env, session_file);
  // "not a secret" is 12 bytes long, so an unchanged size shows that the file was not overwritten
  // with a 64 character secret.
  EXPECT_EQ(std::filesystem::file_size(session_file), 12u);
  // A file that cannot be read.
  fs::remove(session_file);
  // A folder under the file's name cannot be read as a file by any user, whereas removed
  // permissions would not stop a test run as root.
  fs::create_directory(session_file);
  expect_refused(env, session_file);
}

}  // namespace
}  // namespace torvik::service
