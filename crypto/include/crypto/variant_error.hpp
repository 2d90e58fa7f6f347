// The shared shape of the crypto layer's closed error sets: a variant whose
// index is the kind.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace crypto {

template <class KindEnum, class... Alternatives>
class VariantError {
public:
    using Variant = std::variant<Alternatives...>;
    using Kind = KindEnum;

    template <typename V>
        requires std::is_constructible_v<Variant, V&&>
    VariantError(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: implicit by design

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    const Variant& value() const noexcept { return value_; }
    template <typename V>
    bool is() const noexcept { return std::holds_alternative<V>(value_); }
    template <typename V>
    const V& as() const { return std::get<V>(value_); }
    template <typename V>
    const V* get_if() const noexcept { return std::get_if<V>(&value_); }

private:
    Variant value_;
};

}  // namespace crypto
