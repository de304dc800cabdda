// What `torvik-quarn run` says of the files and options a user gives it: the line each price
// file prints and its exit status, the instrument, the option forms, the settings listing and
// misspelt settings, output paths that would overwrite an input, and signals while the inputs
// are read.
#include "engine/json/json.hpp"
#include "engine/records/search_config_fields.hpp"
#include "tests/app/program_runs.hpp"
#include "tests/support/price_generator.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/worker_processes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace torvik::app {
namespace {

namespace fs = std::filesystem;
using program::Finished;
using program::read_file;

// `rows` bars `step` minutes apart from 2024-01-02 00:00, one line each from `line(fields)`.
struct BarFields {
  int year;
  unsigned month, day, hour, minute;
  double open, high, low, close;
};
std::string bars_text(const std::string& header, int rows, int step_minutes,
                      const std::function<std::string(const BarFields&)>& line) {
  namespace chrono = std::chrono;
  using chrono::days, chrono::floor, chrono::hh_mm_ss, chrono::year_month_day;
  std::string text = header + "\n";
  const chrono::sys_time<chrono::minutes> first = chrono::sys_days(chrono::year{2024} / chrono::January / 2);
  for (int i = 0; i < rows; ++i) {
    const chrono::sys_time<chrono::minutes> t = first + chrono::minutes(i * step_minutes);
    const year_month_day date(floor<days>(t));
    const hh_mm_ss<chrono::minutes> clock(t - floor<days>(t));
    const double open = 2050.0 + (i % 17) * 0.1;
    text += line({static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<unsigned>(clock.hours().count()), static_cast<unsigned>(clock.minutes().count()), open,
                  open + 0.5, open - 0.5, open + 0.1});
  }
  return text;
}

std::string formatted(const char* format, const BarFields& b) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, b.year, b.month, b.day, b.hour, b.minute, b.open, b.high, b.low, b.close);
  return buf;
}

// Generic CSV with times as 2024-01-02 13:45:00.
std::string iso_csv(int rows, int step_minutes = 1) {
  return bars_text("datetime,open,high,low,close", rows, step_minutes, [](const BarFields& b) {
    return formatted("%04d-%02u-%02u %02u:%02u:00,%.2f,%.2f,%.2f,%.2f\n", b);
  });
}

std::string utf16le(const std::string& text) {
  std::string out = "\xFF\xFE";
  for (char c : text) out += std::string{c, '\0'};
  return out;
}

class RunInputs : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_.path() / "h4.json") << R"({"signal_timeframe": "H4"})"; }
  // Settings that stop a run right after its checks: 400 minutes make too few H4 bars.
  fs::path stop_after_checks() const { return dir_.path() / "h4.json"; }
  Finished run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) const {
    return program::run(dir_.path(), args, env);
  }
  testing::TempDir dir_;
};

constexpr const char* kTooFewBars = "torvik-quarn: M1 history produces only ";

// Whether any line of the text is a progress line ("[stage] ...").
bool has_progress_line(const std::string& err) { return err.rfind('[', 0) == 0 || err.find("\n[") != std::string::npos; }

// Every price file layout a trader exports, as the run command takes it: the line it prints and
// its exit status. Files that load stop at the H4 check after their load line.
TEST_F(RunInputs, PriceFilesOfCommonLayouts) {
  const std::string load_tail = " rows from 2024-01-02 00:00:00 to 2024-01-02 06:39:00, symbol XAUUSD, timeframe ";
  std::string one_bad_time = iso_csv(400);
  one_bad_time.replace(one_bad_time.find("2024-01-02 00:07:00"), 19, "2024-01-02 00:07:xx");
  struct Case {
    const char* what;
    std::string file;
    std::string text;
    std::vector<std::string> lines;  // in standard error, in this order
    int status;
  };
  const std::vector<Case> cases = {
      {"generic CSV, ISO times", "bars.csv", iso_csv(400),
       {"Loaded bars.csv: 400" + load_tail + "none; removed 0 duplicates and 0 invalid rows\n", kTooFewBars}, 1},
      {"ISO times with a T, semicolons, a volume", "XAUUSD_M1_semicolons.csv",
       bars_text("Time;Open;High;Low;Close;Volume", 400, 1,
                 [](const BarFields& b) { return formatted("%04d-%02u-%02uT%02u:%02u:00;%.2f;%.2f;%.2f;%.2f;5\n", b); }),
       {"Loaded XAUUSD_M1_semicolons.csv: 400" + load_tail + "M1; removed 0 duplicates and 0 invalid rows\n",
        kTooFewBars},
       1},
      {"split date and time columns", "split.csv",
       bars_text("Date,Time,Open,High,Low,Close", 400, 1,
                 [](const BarFields& b) { return formatted("%04d-%02u-%02u,%02u:%02u,%.2f,%.2f,%.2f,%.2f\n", b); }),
       {"Loaded split.csv: 400" + load_tail + "none;", kTooFewBars}, 1},
      {"tabs with a header, terminal dates", "tabs.txt",
       bars_text("date\ttime\topen\thigh\tlow\tclose", 400, 1,
                 [](const BarFields& b) { return formatted("%04d.%02u.%02u\t%02u:%02u:00\t%.2f\t%.2f\t%.2f\t%.2f\n", b); }),
       {"Loaded tabs.txt: 400" + load_tail + "none;", kTooFewBars}, 1},
      {"one unreadable time", "bars.csv", one_bad_time,
       {"Loaded bars.csv: 399 rows", "; removed 0 duplicates and 1 invalid row\n", kTooFewBars}, 1},
      {"daily bars", "XAUUSD_D1.csv", iso_csv(400, 24 * 60),
       {"Loaded XAUUSD_D1.csv: 400 rows",
        "torvik-quarn: --data XAUUSD_D1.csv: this file holds bars 1 day apart; a research run needs one-minute "
        "bars\n"},
       1},
      {"hourly bars", "XAUUSD_H1.csv", iso_csv(400, 60), {"this file holds bars 1 hour apart"}, 1},
      {"five-minute bars", "XAUUSD_M5.csv", iso_csv(400, 5), {"this file holds bars 5 minutes apart"}, 1},
      {"UTF-16", "bars.csv", utf16le(iso_csv(400)),
       {"torvik-quarn: " + (dir_.path() / "bars.csv").string() +
        " is UTF-16 text (it starts with a byte-order mark); save it as UTF-8 and load it again\n"},
       1},
      {"day-first times", "bars.csv",
       bars_text("Date,Open,High,Low,Close", 400, 1,
                 [](const BarFields& b) { return formatted("%3$02u/%2$02u/%1$04d %4$02u:%5$02u,%6$.2f,%7$.2f,%8$.2f,%9$.2f\n", b); }),
       {"torvik-quarn: No valid OHLC rows remain after validation: the time column \"Date\" holds \"02/01/2024 00:00\" "
        "in the first row, which is not a time this loader reads; the layouts read are 2024-01-02 13:45:00"},
       1},
      {"no price columns", "bars.csv", "Date;Price\n2024-01-02;1\n",
       {"torvik-quarn: Missing required OHLC columns: open, high, low, close; the header holds \"Date\", \"Price\"\n"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path data = dir_.write(c.file, c.text);
    const Finished f = run({"run", "--data", data.string(), "--settings", stop_after_checks().string(), "--symbol",
                            "XAUUSD", "--out", (dir_.path() / "result.json").string()});
    EXPECT_EQ(f.status, c.status) << f.err;
    std::size_t at = 0;
    for (const auto& line : c.lines) {
      const auto found = f.err.find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\n" << f.err;
      if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_FALSE(has_progress_line(f.err)) << f.err;
    EXPECT_FALSE(fs::exists(dir_.path() / "result.json"));
    fs::remove(data);
  }
}

// The symbol comes from the file name unless --symbol names it; account-currency sizing needs
// one quoted in US dollars, and the refusal names the symbol read and both ways out.
TEST_F(RunInputs, TheInstrumentFromTheNameOrFromSymbol) {
  const std::string both_ways = ": name the instrument with --symbol (for example --symbol XAUUSD), or set "
                                "\"sizing_mode\": \"notional\" in the settings\n";
  const std::string refused = "torvik-quarn: Account-currency sizing (\"sizing_mode\": \"fixed_lot\") needs a "
                              "USD-quoted instrument such as XAUUSD, and ";
  std::ofstream(dir_.path() / "notional.json") << R"({"signal_timeframe": "H4", "sizing_mode": "notional"})";
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> extra;
    std::string line;
    fs::path settings = {};
  };
  const std::vector<Case> cases = {
      {"a name without a timeframe", "XAUUSD.csv", {},
       refused + "no symbol could be read from the file name XAUUSD.csv (a name such as XAUUSD_M1.csv gives the symbol "
                 "XAUUSD)" + both_ways},
      {"a broker suffix", "XAUUSDm_M1.csv", {}, refused + "the symbol read from the file name XAUUSDm_M1.csv is XAUUSDm" + both_ways},
      {"another name for gold", "GOLD_M1.csv", {}, refused + "the symbol read from the file name GOLD_M1.csv is GOLD" + both_ways},
      {"a plain export", "export.csv", {}, "no symbol could be read from the file name export.csv"},
      {"--symbol over a name without one", "export.csv", {"--symbol", "XAUUSD"}, kTooFewBars},
      {"--symbol over another symbol", "GOLD_M1.csv", {"--symbol=XAUUSD"}, kTooFewBars},
      {"--symbol that is no dollar market", "XAUUSD_M1.csv", {"--symbol", "GOLD"},
       refused + "the symbol given with --symbol is GOLD" + both_ways},
      {"notional sizing needs no symbol", "export.csv", {}, kTooFewBars, dir_.path() / "notional.json"},
  };
  const std::string text = testing::price_file_text({.rows = 400}, testing::PriceFileLayout::Mt5Export);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path data = dir_.write(c.file, text);
    const fs::path settings = c.settings.empty() ? stop_after_checks() : c.settings;
    std::vector<std::string> args = {"run", "--data", data.string(), "--settings", settings.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Finished f = run(args);
    EXPECT_EQ(f.status, 1) << f.err;
    EXPECT_NE(f.err.find("Loaded " + c.file + ": 400 rows"), std::string::npos) << f.err;
    EXPECT_NE(f.err.find(c.line), std::string::npos) << f.err;
    EXPECT_FALSE(has_progress_line(f.err)) << f.err;
    fs::remove(data);
  }
}

// The terminal's export under another name runs through once --symbol names the instrument.
TEST_F(RunInputs, AnExportUnderAnotherNameRunsWithSymbol) {
  const fs::path data =
      testing::write_price_file(dir_.path() / "GOLD_M1.csv", {.rows = 20'000}, testing::PriceFileLayout::Mt5Export);
  const fs::path settings = dir_.write("quick.json", R"({"signal_timeframe": "M5", "genetic_islands": 1,
      "genetic_generations": 2, "mc_iterations": 200, "wfo_folds": 3, "min_is_trades": 10})");
  const fs::path out = dir_.path() / "result.json";
  const Finished f = run({"run", "--data=" + data.string(), "--settings=" + settings.string(), "--symbol=XAUUSD",
                          "--out=" + out.string()});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.err.rfind("Loaded GOLD_M1.csv: 20,000 rows from 2024-01-02 01:00:00 to ", 0), 0u) << f.err;
  EXPECT_NE(f.err.find(", symbol XAUUSD, timeframe M1; removed 0 duplicates and 0 invalid rows\n["), std::string::npos)
      << f.err;
  // The line says what the validation is and is not, with the number of windows tested.
  ASSERT_TRUE(fs::exists(out));
  const json::Json result = json::parse(read_file(out));
  const std::string windows = json::dumps(result["wfo"]["aggregate"]["test_folds"]);
  EXPECT_NE(f.out.find("  Walk-forward:   re-tested on " + windows + " anchored windows, no re-optimisation · net "),
            std::string::npos)
      << f.out;
}

// The usual conventions of a command line, and the refusals the settings alone decide, each
// before anything is loaded.
TEST_F(RunInputs, OptionFormsAndRefusalsBeforeLoading) {
  const fs::path data = dir_.write("XAUUSD_D1.csv", iso_csv(400, 24 * 60));
  const fs::path ticks = dir_.write("ticks.csv", "datetime,bid,ask\n2024-01-02 00:00:00,1,2\n");
  const fs::path preset = dir_.write("preset.json", R"({"candidate_space": {"preset": "fastest"}})");
  const fs::path family = dir_.write("family.json",
                                     R"({"candidate_space": {"preset": "custom", "families": ["EMA crossover", "MACD x"]}})");
  const std::string daily = "torvik-quarn: --data XAUUSD_D1.csv: this file holds bars 1 day apart";
  const fs::path slip = dir_.write("slip.json", R"({"genetic_islands": 2, "genetic_generatoins": 3})");
  const fs::path far = dir_.write("far.json", R"({"speed": 3})");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out, err;  // expected in standard output and error
  };
  const std::vector<Case> cases = {
      {"--version", {"--version"}, 0, "torvik-quarn 0.2.0\n", ""},
      {"-V", {"-V"}, 0, "torvik-quarn 0.2.0\n", ""},
      {"an unknown option of the program", {"--verbose"}, 2, "", "torvik-quarn: unknown option --verbose\n"},
      {"serve --help", {"serve", "--help"}, 0, "TORVIK_MAX_RAM_GB", ""},
      {"an unknown option of serve", {"serve", "--fast"}, 2, "", "torvik-quarn: unknown option --fast\n"},
      {"a stray argument to serve", {"serve", "8000"}, 2, "", "torvik-quarn: unexpected argument \"8000\"\n"},
      {"run --help", {"run", "--help"}, 0, "for the on-tick execution of fixed-family strategies only", ""},
      {"--opt=value", {"run", "--data=" + data.string()}, 1, "", daily},
      {"--opt value", {"run", "--data", data.string()}, 1, "", daily},
      {"an unknown option", {"run", "--data", data.string(), "--fast"}, 2, "", "torvik-quarn: unknown option --fast\n"},
      {"an unknown option with a value", {"run", "--speed=9", "--data", data.string()}, 2, "",
       "torvik-quarn: unknown option --speed\n"},
      {"a stray argument", {"run", "--data", data.string(), "XAUUSD"}, 2, "",
       "torvik-quarn: unexpected argument \"XAUUSD\"\n"},
      {"a value missing", {"run", "--data"}, 2, "", "torvik-quarn: missing value after --data\n"},
      {"an empty value", {"run", "--data="}, 2, "", "torvik-quarn: empty value for --data\n"},
      {"an option twice", {"run", "--data", data.string(), "--data", data.string()}, 2, "",
       "torvik-quarn: --data is given twice\n"},
      {"a symbol that is none", {"run", "--data", data.string(), "--symbol", "XAU USD"}, 2, "",
       "torvik-quarn: --symbol takes a symbol such as XAUUSD"},
      {"a missing settings file", {"run", "--data", data.string(), "--settings", "absent.json"}, 1, "",
       "torvik-quarn: Settings file absent.json not found\n"},
      {"a key one slip from a setting", {"run", "--data", data.string(), "--settings", slip.string()}, 1, "",
       "torvik-quarn: Unknown setting genetic_generatoins; did you mean genetic_generations?\n"},
      {"a key near no setting", {"run", "--data", data.string(), "--settings", far.string()}, 1, "",
       "torvik-quarn: Unknown setting speed\n"},
      {"ticks", {"run", "--data", data.string(), "--ticks", ticks.string()}, 1, "",
       "torvik-quarn: --ticks applies to fixed-family strategies only, and every strategy a research run searches is a "
       "modular genome"},
      {"a preset that does not exist", {"run", "--data", data.string(), "--settings", preset.string()}, 1, "",
       "torvik-quarn: Unknown research preset \"fastest\" in candidate_space; the presets are xauusd_auto, modular_gp, "
       "custom, tpl_supertrend_fast"},
      {"a family that does not exist", {"run", "--data", data.string(), "--settings", family.string()}, 1, "",
       "torvik-quarn: Custom search must include one or more supported indicator families: \"MACD x\" is none; the "
       "families are \"EMA crossover\", \"RSI mean reversion\", "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Finished f = run(c.args);
    EXPECT_EQ(f.status, c.status) << f.err;
    EXPECT_NE(f.out.find(c.out), std::string::npos) << f.out;
    EXPECT_NE(f.err.find(c.err), std::string::npos) << f.err;
    // The settings' refusals come before the file is read.
    if (c.err.find("--ticks") != std::string::npos || c.err.find("Unknown research preset") != std::string::npos) {
      EXPECT_EQ(f.err.find("Loaded"), std::string::npos) << f.err;
    }
  }
}

// --list-settings lists each settable field of the field table once, by the table's type and
// default, then signal_timeframe; no data is needed and nothing else is printed.
TEST_F(RunInputs, ListSettingsShowsEveryKeyOfTheFieldTableOnce) {
  const Finished f = run({"run", "--list-settings"});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.err, "");
  std::map<std::string, std::vector<std::string>> lines;  // key -> its lines
  std::size_t key_lines = 0;
  std::istringstream in(f.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("  ", 0) != 0) continue;
    ++key_lines;
    lines[line.substr(2, line.find(' ', 2) - 2)].push_back(line);
  }
  std::size_t settable = 0;
  for (const SearchConfigField& field : kSearchConfigFields) {
    const std::string name(field.name);
    SCOPED_TRACE(name);
    if (!field.setting) {
      EXPECT_EQ(lines.count(name), 0u) << "a run-time field is no setting";
      continue;
    }
    ++settable;
    ASSERT_EQ(lines[name].size(), 1u) << f.out;
    const std::string& line = lines[name].front();
    const json::Json given = field_default(field);
    const std::string default_text = given.is_null() ? "none" : json::dumps(given);
    EXPECT_NE(line.find(" " + field_type_text(field) + ","), std::string::npos) << line;
    EXPECT_NE(line.find(", default " + default_text + ": " + std::string(field.description)), std::string::npos)
        << line;
  }
  ASSERT_EQ(lines["signal_timeframe"].size(), 1u) << f.out;
  EXPECT_NE(lines["signal_timeframe"].front().find("one of M1, M5, M15, M30, H1, H4, default \"M15\": "),
            std::string::npos);
  EXPECT_EQ(key_lines, settable + 1) << f.out;
  // Bounds as the settings reader enforces them.
  EXPECT_NE(lines["genetic_generations"].front().find("integer, 1 to 60, default "), std::string::npos);
  EXPECT_NE(lines["account_balance"].front().find("real, above 0 and at most 1000000000, default "), std::string::npos);
  EXPECT_NE(lines["sizing_mode"].front().find("one of risk_percent, fixed_lot, notional"), std::string::npos);

  const Finished help = run({"run", "--help"});
  EXPECT_NE(help.out.find("--list-settings"), std::string::npos) << help.out;
}

// An unknown settings key names the nearest key a settings file may hold, signal_timeframe
// included, once; a key near none, or a run-time key, gets no guess.
TEST_F(RunInputs, AMisspeltSettingNamesTheNearestKeyOnce) {
  const fs::path data = dir_.write("XAUUSD_M1.csv", iso_csv(400));
  struct Case {
    const char* key;
    std::string said;  // after "Unknown setting <key>"
  };
  const std::vector<Case> cases = {
      {"genetic_generatoins", "; did you mean genetic_generations?"},
      {"genetic_islandz", "; did you mean genetic_islands?"},
      {"mc_sed", "; did you mean mc_seed?"},
      {"Sizing_Mode", "; did you mean sizing_mode?"},
      {"signal_timefrane", "; did you mean signal_timeframe?"},
      {"signaltimeframe", "; did you mean signal_timeframe?"},
      {"speed", ""},
      {"is_sketches", " (it is filled in while a run executes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const fs::path settings = dir_.write("misspelt.json", std::string(R"({")") + c.key + R"(": 1})");
    const Finished f = run({"run", "--data", data.string(), "--settings", settings.string()});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, "torvik-quarn: Unknown setting " + std::string(c.key) + c.said + "\n");
  }
}

// Both commands apply the resource limits at start; a limit they cannot have is said once.
TEST_F(RunInputs, ALimitThatCannotBeAppliedIsSaidOnceAtStart) {
  const std::map<std::string, std::string> env = {{"TORVIK_MAX_CPU_PERCENT", "half"}, {"TORVIK_MAX_RAM_GB", "lots"}};
  const std::string warning = "torvik-quarn: warning: TORVIK_MAX_CPU_PERCENT=\"half\" and TORVIK_MAX_RAM_GB=\"lots\" "
                              "are not numbers, so their defaults apply\n";
  auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  const fs::path daily = dir_.write("XAUUSD_D1.csv", iso_csv(400, 24 * 60));
  const Finished f = run({"run", "--data", daily.string()}, env);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err.rfind(warning, 0), 0u) << f.err;  // before the file is read
  EXPECT_EQ(count(f.err, "warning:"), 1u) << f.err;

  const std::string p = dir_.path().string();
  std::map<std::string, std::string> serve_env = env;
  serve_env.insert({{"TORVIK_DB_PATH", p + "/store.sqlite3"}, {"TORVIK_DATA_DIR", p + "/data"},
                    {"TORVIK_RESULT_DIR", p + "/results"}, {"TORVIK_EXPORT_DIR", p + "/exports"},
                    {"SESSION_SECRET", "run inputs test"}});
  const program::Started s = program::start(dir_.path(), {"serve", "--port=0"}, serve_env);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_file(s.err).find("serving on") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(s.pid, SIGTERM);
  EXPECT_EQ(program::wait_exit(s.pid), 0);
  const std::string err = read_file(s.err);
  EXPECT_NE(err.find("serving on"), std::string::npos) << err;
  EXPECT_EQ(count(err, warning), 1u) << err;
}

// An --out that would overwrite an input, named directly, through "./" or through a link to
// its folder, or that is a folder, and settings files that are no files: each refused before
// any work, every input as it was, nothing left behind.
TEST_F(RunInputs, OutputPathsThatWouldOverwriteAnInput) {
  const fs::path inputs = dir_.path() / "inputs";
  fs::create_directory(inputs);
  const fs::path link = dir_.path() / "link";
  fs::create_directory_symlink(inputs, link);
  const std::map<std::string, fs::path> files = {
      {"--data", testing::write_price_file(inputs / "XAUUSD_M1.csv", {.rows = 400}, testing::PriceFileLayout::Mt5Export)},
      {"--execution", testing::write_price_file(inputs / "fills.csv", {.rows = 400}, testing::PriceFileLayout::PlainCsv)},
      {"--settings", dir_.write("inputs/settings.json", R"({"signal_timeframe": "H4"})")},
      {"--ticks", dir_.write("inputs/ticks.csv", "datetime,bid,ask\n2024-01-02 00:00:00,1,2\n")},
  };
  const fs::path fifo = inputs / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::map<fs::path, std::string> before;
  for (const auto& [option, file] : files) before[file] = read_file(file);
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(inputs)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto names_before = listing();

  struct Case {
    std::string what;
    std::vector<std::string> args;  // after run and every input
    int status;
    std::string err;
  };
  std::vector<Case> cases;
  for (const auto& [option, file] : files) {
    const std::string name = file.filename().string();
    for (const fs::path& out : {file, inputs / "." / name, link / name, link / ".." / "inputs" / name}) {
      cases.push_back({option + " as --out " + out.string(), {"--out", out.string()}, 2,
                       "is the same file as " + option + " "});
    }
  }
  cases.push_back({"a folder", {"--out", inputs.string()}, 2, "torvik-quarn: --out " + inputs.string() + " is a folder"});
  cases.push_back({"a folder through a link", {"--out", link.string() + "/"}, 2, " is a folder"});
  const std::vector<std::string> no_settings = {"--data", files.at("--data").string(), "--out",
                                                (dir_.path() / "result.json").string()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"run"};
    for (const auto& [option, file] : files) args.insert(args.end(), {option, file.string()});
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Finished f = run(args);
    EXPECT_EQ(f.status, c.status) << f.err;
    EXPECT_NE(f.err.find(c.err), std::string::npos) << f.err;
    EXPECT_EQ(f.err.find("Loaded"), std::string::npos) << f.err;
  }
  const std::vector<Case> settings_cases = {
      {"a FIFO as settings", {"--settings", fifo.string()}, 1, "Settings file " + fifo.string() + " is not a regular file"},
      {"/dev/zero as settings", {"--settings", "/dev/zero"}, 1, "Settings file /dev/zero is not a regular file"},
  };
  for (const Case& c : settings_cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), no_settings.begin(), no_settings.end());
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Finished f = run(args);
    EXPECT_EQ(f.status, c.status) << f.err;
    EXPECT_NE(f.err.find(c.err), std::string::npos) << f.err;
    EXPECT_EQ(f.err.find("Loaded"), std::string::npos) << f.err;
  }
  for (const auto& [file, bytes] : before) EXPECT_TRUE(read_file(file) == bytes) << file << " changed";
  EXPECT_EQ(listing(), names_before);
  EXPECT_FALSE(fs::exists(dir_.path() / "result.json"));
}

// Whether the process holds the file open.
bool has_open(pid_t pid, const fs::path& file) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(fd.path(), ec) == file) return true;
  }
  return false;
}

// Ctrl-C and SIGTERM a tenth of a second after the start, while a large file is read, end the
// run as they do later: exit status 130, no result, no worker left.
TEST_F(RunInputs, ASignalWhileLoadingEndsTheRunWith130) {
  const fs::path data =
      testing::write_price_file(dir_.path() / "XAUUSD_M1.csv", {.rows = 1'000'000}, testing::PriceFileLayout::Mt5Export);
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const fs::path out = dir_.path() / "result.json";
    const auto started = std::chrono::steady_clock::now();
    const program::Started s = program::start(dir_.path(), {"run", "--data", data.string(), "--out", out.string()},
                                              {{"TORVIK_ENGINE_WORKERS", "2"}});
    // On a busy machine the program may not have come that far: the signal then goes as soon as
    // the price file is open, which is while it is read.
    std::this_thread::sleep_until(started + std::chrono::milliseconds(100));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!has_open(s.pid, data) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(-s.pid, signal);
    int status = 0;
    ::waitpid(s.pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_NE(read_file(s.err).find("torvik-quarn: Run cancelled"), std::string::npos) << read_file(s.err);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(testing::no_workers_left(s.pid, 10.0));
  }
}

}  // namespace
}  // namespace torvik::app
