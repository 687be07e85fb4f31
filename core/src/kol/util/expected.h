// `Expected<T, E>`: std::expected<T, E> that the compiler refuses to drop. Every value-or-failure
// type of the tree (`Result`, `IoResult`, the binding's `PyResult`) is an alias of it, so a call
// whose failure is ignored does not compile (-Werror=unused-result). It adds no state and no
// behaviour: everything std::expected offers works unchanged, and the two convert both ways.
#pragma once

#include <expected>
#include <utility>

namespace kol {

template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  using Base::operator=;
  constexpr Expected() = default;
  constexpr Expected(const Base& other) : Base(other) {}
  constexpr Expected(Base&& other) : Base(std::move(other)) {}
};

}  // namespace kol
