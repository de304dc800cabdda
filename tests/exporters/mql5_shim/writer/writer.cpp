// Build step of the shim test program: writes every expert advisor of the shim table as C++
// (each in a namespace of its own, after rewriting the few MQL5 constructs C++ lacks) together
// with its registration, spread over a fixed number of files so they compile in parallel.
//
//   mql5_ea_writer <folder> <file count> [<link EA source>]
// With a link EA source it also writes mql5_link_ea.cpp: that expert advisor in the namespace
// link_ea, reached by the tests through their own declarations.
#include "tests/exporters/mql5_shim/ea_table.hpp"

#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

namespace {

// `#property` and `#include` lines go (kept empty so line numbers stay), `input` declarations
// become plain globals, and `T name[]` declarations the shim's dynamic arrays.
std::string as_cpp(const std::string& source) {
  static const std::regex array_declaration(R"(\b(double|int|datetime|bool|long|ulong|char|MqlRates) (\w+)\[\];)");
  std::istringstream in(source);
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("#property", 0) == 0 || line.rfind("#include", 0) == 0) line.clear();
    if (line.rfind("input ", 0) == 0) line.erase(0, 6);
    out << std::regex_replace(line, array_declaration, "MqlArray<$1> $2;") << "\n";
  }
  return out.str();
}

// The registration of the functions, inputs and globals the test program can reach by name.
std::string registration(const std::string& id, const std::string& source) {
  static const std::regex function(R"(^(int|bool|double|void|datetime) (\w+)\(([^)]*)\)$)");
  static const std::regex input(R"(^input (bool|int|double|ulong|datetime) (\w+)=)");
  static const std::regex global(R"(^(bool|int|double|ulong|datetime) ([^(]*);$)");
  static const std::regex declarator(R"(^\s*(\w+)=)");
  static const std::regex parameter_name(R"(\s*\w+\s*$)");
  const std::set<std::string> signatures = {"", "const int", "const double", "datetime,int"};
  std::ostringstream fns, inputs, globals;
  std::istringstream in(source);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, function)) {
      std::string types;
      std::istringstream params(m[3].str());
      std::string p;
      while (std::getline(params, p, ',')) types += (types.empty() ? "" : ",") + std::regex_replace(p, parameter_name, "");
      if (signatures.count(types)) fns << "      {\"" << m[2] << "\", mql5::Fn{&ea_" << id << "::" << m[2] << "}},\n";
    } else if (std::regex_search(line, m, input)) {
      inputs << "      {\"" << m[2] << "\", mql5::Var{&ea_" << id << "::" << m[2] << "}},\n";
    } else if (std::regex_match(line, m, global)) {
      // One or more declarators: "double a=0, b=0;".
      std::istringstream names(m[2].str());
      std::string piece;
      std::smatch d;
      while (std::getline(names, piece, ',')) {
        if (std::regex_search(piece, d, declarator)) {
          globals << "      {\"" << d[1] << "\", mql5::Var{&ea_" << id << "::" << d[1] << "}},\n";
        }
      }
    }
  }
  return "const bool registered_" + id + " = mql5::register_ea({\"" + id + "\",\n    {\n" + fns.str() + "    },\n    {\n" +
         inputs.str() + "    },\n    {\n" + globals.str() + "    }});\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: mql5_ea_writer <folder> <file count> [<link EA source>]\n";
    return 2;
  }
  const std::string folder = argv[1];
  const int files = std::stoi(argv[2]);
  std::vector<std::string> texts(static_cast<std::size_t>(files),
                                 "// Written by mql5_ea_writer from the shim table; do not edit.\n"
                                 "#include \"tests/exporters/mql5_shim/ea_registry.hpp\"\n\n");
  const auto eas = torvik::testing::shim_eas();
  for (std::size_t i = 0; i < eas.size(); ++i) {
    const auto& ea = eas[i];
    auto& out = texts[i % texts.size()];
    out += "namespace ea_" + ea.id + " {\nusing namespace mql5;\n#line 1 \"" + ea.id + ".mq5\"\n" + as_cpp(ea.source) +
           "}  // namespace ea_" + ea.id + "\n\nnamespace {\n" + registration(ea.id, ea.source) + "}  // namespace\n\n";
  }
  std::vector<std::string> paths;
  for (int k = 0; k < files; ++k) paths.push_back(folder + "/mql5_eas_" + std::to_string(k) + ".cpp");
  if (argc == 4) {
    std::ifstream in(argv[3], std::ios::binary);
    std::stringstream source;
    source << in.rdbuf();
    if (!in) {
      std::cerr << "mql5_ea_writer: cannot read " << argv[3] << "\n";
      return 1;
    }
    texts.push_back("// Written by mql5_ea_writer from the link expert advisor; do not edit.\n"
                    "#include \"tests/exporters/mql5_shim/mql5.hpp\"\n\n"
                    "namespace link_ea {\nusing namespace mql5;\n#line 1 \"TORVIK_MT5_Link.mq5\"\n" +
                    as_cpp(source.str()) + "}  // namespace link_ea\n");
    paths.push_back(folder + "/mql5_link_ea.cpp");
  }
  for (std::size_t k = 0; k < paths.size(); ++k) {
    const std::string& path = paths[k];
    std::ifstream existing(path, std::ios::binary);
    std::stringstream old;
    old << existing.rdbuf();
    if (existing && old.str() == texts[k]) continue;  // unchanged: no rebuild
    std::ofstream(path, std::ios::binary) << texts[k];
  }
  return 0;
}
