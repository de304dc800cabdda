// torvik-seal-bundle --ui FOLDER [--ui FOLDER ...] [--ea FILE] (--source OUT.cpp | --payload OUT.bin) [--plain]
// Zips the interface files of the FOLDERs (a file name found in two of them is refused), seals the archive and the link expert-advisor source under
// fresh key shares and writes the built-in payload as C++ source, or an outside payload file
// (with --plain: the archive and the source unsealed, no key shares).
#include "tools/seal_bundle/bundle_writer.hpp"

#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace {

int usage() {
  std::cerr << "usage: torvik-seal-bundle --ui FOLDER [--ui FOLDER ...] [--ea FILE] (--source OUT.cpp | --payload OUT.bin) [--plain]\n";
  return 2;
}

bool write_if_changed(const std::string& path, const std::string& text) {
  std::ifstream old(path, std::ios::binary);
  std::ostringstream current;
  if (old) current << old.rdbuf();
  if (old && current.str() == text) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> ui;
  std::string ea, source, payload;
  bool plain = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--plain") {
      plain = true;
    } else if (i + 1 < argc && arg == "--ui") {
      ui.emplace_back(argv[++i]);
    } else if (i + 1 < argc && (arg == "--ea" || arg == "--source" || arg == "--payload")) {
      (arg == "--ea" ? ea : arg == "--source" ? source : payload) = argv[++i];
    } else {
      return usage();
    }
  }
  if (ui.empty() || source.empty() == payload.empty() || (plain && !source.empty())) return usage();
  try {
    const std::string archive = torvik::tools::zip_members(torvik::tools::folders_members(ui));
    std::string ea_source;
    if (!ea.empty()) {
      std::ifstream in(ea, std::ios::binary);
      if (!in) throw std::runtime_error("cannot read " + ea);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      ea_source = std::move(bytes).str();
    }
    torvik::service::bundle::Payload p;
    if (plain) {
      p.STATIC_ZIP = archive;
      p.MT5_EA = ea_source;
    } else {
      p = torvik::tools::sealed_payload(archive, ea_source, torvik::tools::random_shares());
    }
    const bool ok = source.empty() ? write_if_changed(payload, torvik::service::bundle::encode_payload(p))
                                   : write_if_changed(source, torvik::tools::payload_source_text(p));
    if (!ok) throw std::runtime_error("cannot write " + (source.empty() ? payload : source));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "torvik-seal-bundle: " << e.what() << "\n";
    return 1;
  }
}
