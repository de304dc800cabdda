/*
 * Turns terminal bars into CSV text and their metadata into JSON text, and puts both files in a
 * folder through one staging routine. write_terminal_dataset builds each text whole in memory and
 * hands it to place_file, which renames a staged copy over the target. Bars are written as given,
 * so a caller whose bars may repeat a time runs unique_by_time_text first.
 */
#include "service/datasets/terminal_csv.hpp"

#include "service/core/crypto.hpp"
#include "service/datasets/file_io.hpp"
#include "service/datasets/upload.hpp"

#include <map>
#include <system_error>

namespace torvik::service::datasets {

namespace fs = std::filesystem;

namespace {

// A quote inside a quoted field is doubled: a"b becomes "a""b".
void append_field(std::string& out, const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    out += field;
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// Stages `content` under a name of its own in the staging folder, then renames it to `target`.
void place_file(const fs::path& folder, const fs::path& target, const std::string& content,
                const std::function<void(const fs::path&)>& before_rename) {
  const fs::path staging = folder / kStagingFolder;
  fs::create_directories(staging);
  const fs::path staged = staging / (target.filename().string() + "." + to_hex(random_bytes(6)) + ".part");
  try {
    WriteFile file = WriteFile::replace(staged);
    file.write(content);
    file.sync_and_close();
    // The hook sees a complete, synced file while the target still has its old content; a throw
    // from it drops the staged copy and leaves the target alone.
    if (before_rename) before_rename(staged);
    fs::rename(staged, target);
  } catch (...) {
    // The removal reports into an error code so that it cannot replace the exception being
    // rethrown.
    std::error_code ignored;
    fs::remove(staged, ignored);
    throw;
  }
  sync_folder(folder);
}

}  // namespace

std::vector<TerminalBar> unique_by_time_text(std::vector<TerminalBar> bars) {
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < bars.size(); ++i) last[bars[i].datetime] = i;
  std::vector<TerminalBar> out;
  out.reserve(last.size());
  // Texts sort byte by byte, which is time order only when they share one fixed-width format.
  for (const auto& [text, index] : last) out.push_back(std::move(bars[index]));
  return out;
}

std::string terminal_csv_text(const std::vector<TerminalBar>& bars) {
  std::string out = kTerminalCsvHeader;
  out.push_back('\n');
  out.reserve(bars.size() * 64);
  for (const TerminalBar& b : bars) {
    append_field(out, b.datetime);
    for (double v : {b.open, b.high, b.low, b.close}) {
      out.push_back(',');
      out += json::repr_double(v);
    }
    // The value order here and above must stay that of kTerminalCsvHeader.
    for (std::int64_t v : {b.tick_volume, b.real_volume, b.spread}) {
      out.push_back(',');
      out += std::to_string(v);
    }
    out.push_back('\n');
  }
  return out;
}

std::string sidecar_text(const json::Json& metadata) {
  json::DumpOptions options;
  options.indent = 2;
  options.ensure_ascii = false;
  return json::dumps(metadata, options);
}

std::string sidecar_name(const std::string& csv_name) {
  // Cuts four characters without looking at them; a name of four or fewer, such as ".csv", is kept
  // whole and gives ".csv.metadata.json".
  const std::string stem = csv_name.size() > 4 ? csv_name.substr(0, csv_name.size() - 4) : csv_name;
  return stem + ".metadata.json";
}

void write_terminal_dataset(const fs::path& folder, const std::string& csv_name, const std::vector<TerminalBar>& bars,
                            const json::Json& metadata, const std::function<void(const fs::path&)>& before_rename) {
  fs::create_directories(folder);
  place_file(folder, folder / csv_name, terminal_csv_text(bars), before_rename);
  place_file(folder, folder / sidecar_name(csv_name), sidecar_text(metadata), before_rename);
}

}  // namespace torvik::service::datasets
