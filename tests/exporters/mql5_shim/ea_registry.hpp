// The expert advisors compiled into the test program, each in its own namespace, with their
// functions, inputs and globals found by name (the build step writes the registrations).
#pragma once

#include "tests/exporters/mql5_shim/mql5.hpp"

#include <map>
#include <stdexcept>
#include <string>
#include <variant>

namespace mql5 {

using Fn = std::variant<int (*)(), bool (*)(), double (*)(), void (*)(), datetime (*)(), double (*)(int), double (*)(double),
                        datetime (*)(datetime, int), void (*)(int)>;
using Var = std::variant<bool*, int*, double*, ulong*, datetime*>;

// Each map holds plain pointers into the expert advisor's own namespace, so the struct owns no
// state: a write through input or global changes the variable the advisor's functions read, and it
// lasts until something sets it back.
struct CompiledEa {
  std::string id;
  std::map<std::string, Fn> functions;
  std::map<std::string, Var> inputs;
  std::map<std::string, Var> globals;

  bool has(const std::string& name) const { return functions.count(name) > 0; }
  template <class F>
  F fn(const std::string& name) const {
    const auto it = functions.find(name);
    if (it == functions.end()) throw std::out_of_range(id + " has no function " + name);
    // F has to be the exact registered signature. A name that exists under another type throws
    // std::bad_variant_access, not the out_of_range above.
    return std::get<F>(it->second);
  }
  template <class V>
  V& input(const std::string& name) const {
    const auto it = inputs.find(name);
    if (it == inputs.end()) throw std::out_of_range(id + " has no input " + name);
    return *std::get<V*>(it->second);
  }
  template <class V>
  V& global(const std::string& name) const {
    const auto it = globals.find(name);
    if (it == globals.end()) throw std::out_of_range(id + " has no global " + name);
    return *std::get<V*>(it->second);
  }
};

inline std::map<std::string, CompiledEa>& compiled_eas() {
  // A function-local static is built on first use, so registrations that run during static
  // initialization find the map ready in whatever order they come.
  static std::map<std::string, CompiledEa> eas;
  return eas;
}
inline bool register_ea(CompiledEa ea) {
  // The id is copied first because ea is moved from in the same call that needs the key. A second
  // advisor with the same id is not stored and gives false.
  const std::string id = ea.id;
  return compiled_eas().emplace(id, std::move(ea)).second;
}
inline const CompiledEa& compiled_ea(const std::string& id) {
  const auto it = compiled_eas().find(id);
  if (it == compiled_eas().end()) throw std::out_of_range("no compiled expert advisor " + id);
  return it->second;
}

}  // namespace mql5
