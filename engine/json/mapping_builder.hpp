// Filling a large mapping key by key. The mapping keeps its keys in insertion order and finds a
// key by walking them, so assigning n new keys one by one costs n^2/2 comparisons; a builder
// keeps an index of the keys beside it. A repeated key keeps its place and takes the new value,
// as assignment does.
//
//   MappingBuilder ids(out);                 // out: a mapping (null becomes an empty one)
//   ids.set("a1", value);
#pragma once

#include "engine/json/json.hpp"

#include <cstddef>
#include <string>
#include <unordered_map>

namespace torvik::json {

class MappingBuilder {
 public:
  // Indexes the keys `mapping` holds already; it must outlive the builder and change only
  // through it meanwhile.
  explicit MappingBuilder(Json& mapping);

  void set(const std::string& key, Json value);
  // Room for `keys` keys in all, so that filling moves no value.
  void reserve(std::size_t keys);

 private:
  Json::object_t* items_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace torvik::json
