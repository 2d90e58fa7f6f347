// The shared shape of the crypto layer's closed error sets: the common case
// holder, whose case index is also the kind.
#pragma once

#include "common/error_cases.hpp"

namespace crypto {

template <class KindEnum, class... Alternatives>
class VariantError : public common::ErrorCases<Alternatives...> {
public:
    using Kind = KindEnum;
    using common::ErrorCases<Alternatives...>::ErrorCases;

    Kind kind() const noexcept { return static_cast<Kind>(this->index()); }
};

}  // namespace crypto
