/*
 * Fills an ordered mapping through a hash index from key to position; the positions stay right
 * because entries are only appended or overwritten here, not removed.
 */
#include "engine/json/mapping_builder.hpp"

#include "engine/errors/errors.hpp"

namespace torvik::json {

MappingBuilder::MappingBuilder(Json& mapping) {
  if (mapping.is_null()) mapping = Json::object();
  if (!mapping.is_object()) throw TypeMismatchError("Expected a mapping to fill, got " + dumps(mapping));
  items_ = &mapping.get_ref<Json::object_t&>();
  index_.reserve(items_->size());
  std::size_t k = 0;
  for (const auto& item : *items_) index_.emplace(item.first, k++);
}

void MappingBuilder::set(const std::string& key, Json value) {
  // The position offered is the slot an append will take; for a key already indexed, emplace keeps
  // the old one.
  const auto [it, added] = index_.emplace(key, items_->size());
  if (added) {
    items_->emplace_back(key, std::move(value));
  } else {
    (items_->begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(value);
  }
}

void MappingBuilder::reserve(std::size_t keys) {
  items_->reserve(keys);
  index_.reserve(keys);
}

}  // namespace torvik::json
