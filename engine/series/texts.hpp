// The texts of one column, kept in one buffer of characters and one end offset per row. A row
// costs its bytes and eight more, where a string per row costs a 32-byte object and, past its
// small-string room, a heap block of its own: a bar file's date and time columns are read into
// a third of the memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::series {

// The memory a vector has reserved past its elements: allocated, holding no element yet.
template <class T>
void add_room(std::vector<T>& v, std::vector<std::span<std::byte>>& out) {
  if (v.capacity() > v.size()) {
    out.emplace_back(reinterpret_cast<std::byte*>(v.data() + v.size()), (v.capacity() - v.size()) * sizeof(T));
  }
}

class Texts {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    const_iterator(const Texts* texts, std::size_t row) : texts_(texts), row_(row) {}
    std::string_view operator*() const { return (*texts_)[row_]; }
    const_iterator& operator++() {
      ++row_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++row_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return row_ == other.row_; }

   private:
    const Texts* texts_ = nullptr;
    std::size_t row_ = 0;
  };

  Texts() = default;
  Texts(std::initializer_list<std::string_view> texts);

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The bytes of every row together.
  std::size_t bytes() const { return chars_.size(); }

  std::string_view operator[](std::size_t row) const {
    const std::size_t begin = row == 0 ? 0 : ends_[row - 1];
    return {chars_.data() + begin, static_cast<std::size_t>(ends_[row] - begin)};
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  void push_back(std::string_view text) {
    chars_.append(text);
    ends_.push_back(chars_.size());
  }
  void reserve(std::size_t rows, std::size_t bytes);
  // The reserved memory past the rows held (add_room).
  void room(std::vector<std::span<std::byte>>& out) {
    if (chars_.capacity() > chars_.size()) {
      out.emplace_back(reinterpret_cast<std::byte*>(chars_.data() + chars_.size()), chars_.capacity() - chars_.size());
    }
    add_room(ends_, out);
  }
  // No rows, the room kept.
  void clear() {
    chars_.clear();
    ends_.clear();
  }
  // The other's rows after these.
  void append(const Texts& other);
  // The rows picked in the given order.
  Texts take(std::span<const std::size_t> rows) const;
  // The rows as strings of their own.
  std::vector<std::string> strings() const;

  bool operator==(const Texts& other) const = default;

 private:
  std::string chars_;
  std::vector<std::uint64_t> ends_;
};

}  // namespace torvik::series
