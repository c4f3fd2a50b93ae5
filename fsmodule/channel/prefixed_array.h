#pragma once
// One element in front of a list, without copying the list: position 0 is
// the prefix, position i (from 1) is elements[i - 1].

#include <cstddef>
#include <span>

namespace quarn::channel {

template <class T>
class PrefixedArray {
public:
  PrefixedArray(const T& prefix, std::span<const T> elements) : prefix_(prefix), elements_(elements) {}

  std::size_t size() const { return elements_.size() + 1; }
  const T& operator[](std::size_t position) const { return position == 0 ? prefix_ : elements_[position - 1]; }

  class iterator {
  public:
    iterator(const PrefixedArray* array, std::size_t position) : array_(array), position_(position) {}
    const T& operator*() const { return (*array_)[position_]; }
    iterator& operator++() {
      ++position_;
      return *this;
    }
    bool operator==(const iterator& other) const { return position_ == other.position_; }

  private:
    const PrefixedArray* array_;
    std::size_t position_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

private:
  const T& prefix_;
  std::span<const T> elements_;
};

}  // namespace quarn::channel
