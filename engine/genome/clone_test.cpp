#include "engine/genome/genome.hpp"
#include "engine/genome/json_access.hpp"

#include <algorithm>
#include <cmath>

namespace torvik::genome {

namespace {

using json::find;
using detail::is_nothing;
using json::require;

// Floor of the scale of a relative difference, so that 0 against 0 compares as close.
constexpr double kScaleFloor = 1e-9;

// The block id of a block gene that may be missing: null when the gene or its id is absent.
Json block_id(const Json* gene) {
  if (is_nothing(gene)) return Json();
  const Json* id = find(*gene, "block");
  return id == nullptr ? Json() : *id;
}

const Json* exit_gene(const Json& spec, std::string_view key) {
  const Json* exits = find(spec, "exit_blocks");
  return is_nothing(exits) ? nullptr : find(*exits, key);
}

std::string entry_id(const Json& condition) {
  const Json& id = require(condition, "block");
  if (!id.is_string()) throw TypeMismatchError("entry block id must be a text, got " + json::dumps(id));
  return id.get<std::string>();
}

// Entry conditions with their ids, sorted stably by id (code point order).
std::vector<std::pair<std::string, const Json*>> sorted_entries(const Json& spec) {
  std::vector<std::pair<std::string, const Json*>> out;
  const Json* entries = find(spec, "entry_conditions");
  if (entries != nullptr && !entries->is_null()) {
    for (const auto& condition : *entries) out.emplace_back(entry_id(condition), &condition);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return out;
}

void count_pair(const Json& ca, const Json& cb, int& total, int& close) {
  const Json* pa = find(ca, "params");
  if (is_nothing(pa) || !pa->is_object()) return;
  const Json* pb = find(cb, "params");
  for (const auto& [key, va] : pa->items()) {
    const Json* vb = is_nothing(pb) ? nullptr : find(*pb, key);
    if (!detail::is_number(va) || vb == nullptr || !detail::is_number(*vb)) continue;
    const double x = va.get<double>(), y = vb->get<double>();
    ++total;
    if (std::fabs(x - y) <= BANK_PARAM_TOLERANCE * std::max({std::fabs(x), std::fabs(y), kScaleFloor})) ++close;
  }
}

}  // namespace

bool modular_gp_clone(const Json& a, const Json& b) {
  if (!is_modular_genome(a) || !is_modular_genome(b)) return false;

  const auto entries_a = sorted_entries(a);
  const auto entries_b = sorted_entries(b);
  if (entries_a.size() != entries_b.size()) return false;
  for (std::size_t i = 0; i < entries_a.size(); ++i) {
    if (entries_a[i].first != entries_b[i].first) return false;
  }
  if (block_id(find(a, "order_type")) != block_id(find(b, "order_type"))) return false;
  for (auto key : {"sl_tp", "management"}) {
    if (block_id(exit_gene(a, key)) != block_id(exit_gene(b, key))) return false;
  }

  // The pairing reads every part, so a genome without one fails here as malformed.
  require(a, "entry_conditions");
  require(b, "entry_conditions");
  int total = 0, close = 0;
  for (std::size_t i = 0; i < entries_a.size(); ++i) {
    count_pair(*entries_a[i].second, *entries_b[i].second, total, close);
  }
  count_pair(require(a, "order_type"), require(b, "order_type"), total, close);
  for (auto key : {"sl_tp", "management"}) {
    count_pair(require(require(a, "exit_blocks"), key), require(require(b, "exit_blocks"), key), total, close);
  }
  if (total == 0) return true;
  return static_cast<double>(close) >= BANK_PARAM_SHARE * static_cast<double>(total);
}

bool modular_gp_clone(const Genome& a, const Genome& b) { return modular_gp_clone(to_json(a), to_json(b)); }

}  // namespace torvik::genome
