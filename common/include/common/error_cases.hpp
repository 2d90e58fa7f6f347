// The one shape of every error type in the tree: a closed set of cases, each a
// small struct that carries its kind and its text, held by ErrorCases.
//
//   struct Full {
//     static constexpr std::string_view kind = "queue_full";  // fixed per case
//     std::size_t capacity = 0;
//     std::string message() const;                            // "queue full (capacity 3)"
//   };
//   struct Closed {
//     static constexpr std::string_view kind = "queue_closed";
//     std::string message() const { return "queue closed"; }
//   };
//   class QueueError : public common::ErrorCases<Full, Closed> {
//    public:
//     using ErrorCases::ErrorCases;
//     std::string message() const;  // .cpp: { return common::case_message(*this); }
//   };
//
//   QueueError e = Full{3};
//   e.is<Full>();        // true
//   e.kind();            // "queue_full"
//   fmt::format("{}", e) // "queue full (capacity 3)", as are to_string(e) and out << e
//
// Adding a case is its struct plus its place in the list. Everything else is
// derived here, once:
//   - kind(): the held case's `kind` constant. A case that wraps another error
//     and reports the wrapped kind declares a `kind()` function instead. Kinds
//     are text (a snake_case token or the case's name) or, where the position is
//     a pinned code, an enum whose values must equal the positions (checked at
//     compile time). Text kinds of the cases must be distinct (also checked).
//   - construction: implicitly from a case, and from an error that exactly one
//     case wraps whole as its member `error`.
//   - display: to_string(e), `out << e` and fmt write e.message(); a holder that
//     carries fields common to all its cases (json::Error's position) shows them
//     through its own to_string(), which display then uses.
//   - equality: the same case and the same display text (also against a bare
//     case).
//
// Texts are formatted out of line: a case's message() and the holder's
// message() belong in the library's .cpp (case_message() is the holder's body),
// so includers do not instantiate the formatting.
//
// Values; no shared state. Safe to use from any thread like any value type.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/core.h>

namespace common {

// The base every error holder derives from, so generic code can find them.
struct ErrorCasesTag {};

namespace error_detail {

template <class C>
concept HasKindFunction = requires(const C& c) {
  c.kind();
};

template <class C>
concept HasKindConstant = !HasKindFunction<C> && requires {
  C::kind;
};

template <class C>
struct KindOf;
template <HasKindFunction C>
struct KindOf<C> {
  using type = std::remove_cvref_t<decltype(std::declval<const C&>().kind())>;
};
template <HasKindConstant C>
struct KindOf<C> {
  using type = std::remove_cvref_t<decltype(C::kind)>;
};

template <class C, class W>
concept Wraps = requires {
  requires std::same_as<std::remove_cvref_t<decltype(C::error)>, W>;
};

template <class T, class... Ts>
inline constexpr std::size_t count_of = (std::size_t{0} + ... + (std::is_same_v<T, Ts> ? 1 : 0));

template <class W, class... Cases>
inline constexpr std::size_t wrapping_count = (std::size_t{0} + ... + (Wraps<Cases, W> ? 1 : 0));

// The first case that wraps a W.
template <class W, class C, class... Rest>
struct WrappingCase {
  using type = typename WrappingCase<W, Rest...>::type;
};
template <class W, class C, class... Rest>
requires Wraps<C, W>
struct WrappingCase<W, C, Rest...> {
  using type = C;
};

// True unless K is an enum with a case whose kind is not its position.
template <class K, class... Cases>
consteval bool enum_kinds_follow_positions() {
  if constexpr (std::is_enum_v<K>) {
    std::size_t position = 0;
    return ((static_cast<std::size_t>(Cases::kind) == position++) && ...);
  } else {
    return true;
  }
}

// True unless K is text and two cases declare the same constant.
template <class K, class... Cases>
consteval bool text_kinds_distinct() {
  if constexpr (std::is_convertible_v<K, std::string_view>) {
    std::string_view kinds[sizeof...(Cases) + 1] = {};
    std::size_t n = 0;
    (
        [&] {
          if constexpr (HasKindConstant<Cases>) kinds[n++] = Cases::kind;
        }(),
        ...);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j)
        if (kinds[i] == kinds[j]) return false;
  }
  return true;
}

}  // namespace error_detail

template <class... Cases>
class ErrorCases : public ErrorCasesTag {
  static_assert(sizeof...(Cases) > 0);
  static_assert(((error_detail::count_of<Cases, Cases...> == 1) && ...), "a case appears twice in the list");
  static_assert(((error_detail::HasKindFunction<Cases> || error_detail::HasKindConstant<Cases>)&&...),
                "every case declares its kind");

 public:
  using Variant = std::variant<Cases...>;
  // What kind() returns: the cases' kind type (text or an enum).
  using Kind = std::common_type_t<typename error_detail::KindOf<Cases>::type...>;

  static_assert(error_detail::enum_kinds_follow_positions<Kind, Cases...>(),
                "an enum kind must equal the case's position in the list");
  static_assert(error_detail::text_kinds_distinct<Kind, Cases...>(), "two cases declare the same kind");

  static constexpr std::size_t case_count = sizeof...(Cases);

  // The position of case C in the list.
  template <class C>
  requires(error_detail::count_of<C, Cases...> == 1) static constexpr std::size_t position_of = [] {
    std::size_t i = 0;
    (void)((std::is_same_v<C, Cases> ? false : (++i, true)) && ...);
    return i;
  }();

  template <class C>
  requires(std::is_constructible_v<Variant, C&&> && !std::is_base_of_v<ErrorCasesTag, std::remove_cvref_t<C>>)
      ErrorCases(C&& c)
      : value_(std::forward<C>(c)) {}  // NOLINT: implicit from a case

  // From an error that one case wraps whole.
  template <class W>
  requires(std::is_base_of_v<ErrorCasesTag, std::remove_cvref_t<W>>&&
               error_detail::wrapping_count<std::remove_cvref_t<W>, Cases...> == 1)
      ErrorCases(W&& wrapped)  // NOLINT: implicit from the wrapped error
      : value_(typename error_detail::WrappingCase<std::remove_cvref_t<W>, Cases...>::type{std::forward<W>(wrapped)}) {}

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
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), value_);
  }

  // Every case's kind in list order, where each case declares a fixed one: the
  // codes a binding layer must know, without a second list to keep in step.
  static constexpr std::array<Kind, sizeof...(Cases)> all_kinds() noexcept
      requires(error_detail::HasKindConstant<Cases>&&...) {
    return {Kind(Cases::kind)...};
  }

  Kind kind() const noexcept {
    if constexpr ((error_detail::HasKindConstant<Cases> && ...)) {
      static constexpr std::array<Kind, sizeof...(Cases)> kinds = all_kinds();
      return kinds[value_.index()];
    } else {
      return std::visit(
          [](const auto& c) -> Kind {
            using C = std::remove_cvref_t<decltype(c)>;
            if constexpr (error_detail::HasKindFunction<C>)
              return Kind(c.kind());
            else
              return Kind(C::kind);
          },
          value_);
    }
  }

 private:
  Variant value_;
};

// An error type: a holder of cases with its display text.
template <class E>
concept ErrorValue = std::is_base_of_v<ErrorCasesTag, E> && requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

// The body of a holder's out-of-line message(): the held case's text.
template <class E>
std::string case_message(const E& error) {
  return error.visit([](const auto& c) -> std::string { return std::string(c.message()); });
}

// The display text: message(), or the holder's own to_string() when it shows
// fields beyond the case's text.
template <ErrorValue E>
std::string to_string(const E& error) {
  if constexpr (requires { error.to_string(); })
    return error.to_string();
  else
    return std::string(error.message());
}

template <ErrorValue E>
bool operator==(const E& a, const E& b) {
  return a.index() == b.index() && to_string(a) == to_string(b);
}

// An error compared with a bare case: `result.error() == KeyringError::KeyNotFound{"a"}`.
template <ErrorValue E, class C>
requires(!std::is_base_of_v<ErrorCasesTag, C> && std::is_convertible_v<const C&, E>) bool operator==(const E& a,
                                                                                                     const C& b) {
  return a == E(b);
}

// Needs <ostream> where it is used.
template <ErrorValue E>
std::ostream& operator<<(std::ostream& out, const E& error) {
  return out << to_string(error);
}

}  // namespace common

// fmt::format("{}", error) writes the display text; format specifications are
// not taken.
template <common::ErrorValue E>
struct fmt::formatter<E> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const E& error, Ctx& ctx) const {
    auto out = ctx.out();
    for (char c : common::to_string(error)) *out++ = c;
    return out;
  }
};
