// ArrayStorageInfo: one node of the printable storage tree: a static type name ("Any", "Plain",
// "Compact", an operation name, ...) and the node's inputs in the order the user gave them. Up to
// two children are held inline; more spill into an allocated list. It borrows the storage and must
// not outlive it.
#pragma once

#include <array>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace kol::storage {

class ArrayStorage;

class ArrayStorageInfo {
 public:
  explicit ArrayStorageInfo(std::string_view name) : name_(name) {}
  ArrayStorageInfo(std::string_view name, std::initializer_list<const ArrayStorage*> children) : name_(name) {
    for (const ArrayStorage* c : children) push(c);
  }
  ArrayStorageInfo(std::string_view name, std::span<const ArrayStorage* const> children) : name_(name) {
    for (const ArrayStorage* c : children) push(c);
  }

  std::string_view name() const { return name_; }
  std::span<const ArrayStorage* const> children() const {
    return many_.empty() ? std::span<const ArrayStorage* const>(inline_.data(), count_)
                         : std::span<const ArrayStorage* const>(many_);
  }

 private:
  void push(const ArrayStorage* c) {
    if (many_.empty() && count_ < inline_.size()) {
      inline_[count_++] = c;
      return;
    }
    if (many_.empty()) many_.assign(inline_.begin(), inline_.begin() + count_);
    many_.push_back(c);
  }

  std::string_view name_;
  std::array<const ArrayStorage*, 2> inline_{};
  std::size_t count_ = 0;
  std::vector<const ArrayStorage*> many_;
};

}  // namespace kol::storage
