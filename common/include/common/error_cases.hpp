// The holder every closed error set shares: a std::variant of case structs,
// built implicitly from a case and tested with is<Case>() / get_if<Case>():
//
//   struct Refused : common::ErrorCases<Full, Closed> {
//     using ErrorCases::ErrorCases;
//     std::string message() const;
//   };
//   Refused r = Full{3};
//   r.is<Full>();  // true
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

template <class... Cases>
class ErrorCases {
 public:
  using Variant = std::variant<Cases...>;

  template <class C>
    requires(std::is_constructible_v<Variant, C &&> && !std::is_same_v<std::remove_cvref_t<C>, ErrorCases>)
  ErrorCases(C&& c) : value_(std::forward<C>(c)) {}  // NOLINT: implicit from a case

  const Variant& value() const noexcept { return value_; }
  std::size_t index() const noexcept { return value_.index(); }
  template <class C>
  bool is() const noexcept {
    return std::holds_alternative<C>(value_);
  }
  template <class C>
  const C& as() const {
    return std::get<C>(value_);
  }
  template <class C>
  const C* get_if() const noexcept {
    return std::get_if<C>(&value_);
  }

  // Case by case; only usable where every case compares.
  friend bool operator==(const ErrorCases&, const ErrorCases&) = default;

 private:
  Variant value_;
};

}  // namespace common
