/*
 * Builds, joins and picks rows of the packed text column; the constructor and take add up the
 * bytes first, reserve once and then go through push_back, which keeps each end offset equal to
 * the characters stored so far.
 */
#include "engine/series/texts.hpp"

#include <algorithm>

namespace torvik::series {

Texts::Texts(std::initializer_list<std::string_view> texts) {
  std::size_t bytes = 0;
  for (auto t : texts) bytes += t.size();
  reserve(texts.size(), bytes);
  for (auto t : texts) push_back(t);
}

void Texts::reserve(std::size_t rows, std::size_t bytes) {
  ends_.reserve(rows);
  chars_.reserve(bytes);
}

void Texts::append(const Texts& other) {
  // Taken before the characters go in: the other's ends count from its own start, so after two
  // stored characters its end 3 becomes 2 + 3 = 5.
  const std::uint64_t offset = chars_.size();
  chars_.append(other.chars_);
  // Grown by at least half, so that appending many small stretches stays linear.
  const std::size_t rows = ends_.size() + other.ends_.size();
  if (ends_.capacity() < rows) ends_.reserve(std::max(rows, ends_.capacity() + ends_.capacity() / 2));
  for (const auto end : other.ends_) ends_.push_back(offset + end);
}

Texts Texts::take(std::span<const std::size_t> rows) const {
  std::size_t bytes = 0;
  for (const auto r : rows) bytes += (*this)[r].size();
  Texts out;
  out.reserve(rows.size(), bytes);
  for (const auto r : rows) out.push_back((*this)[r]);
  return out;
}

std::vector<std::string> Texts::strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (auto t : *this) out.emplace_back(t);
  return out;
}

}  // namespace torvik::series
