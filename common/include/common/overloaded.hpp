#pragma once

// std::visit over several lambdas:
//   std::visit(common::Overloaded{[](const A&) {...}, [](const B&) {...}}, v);

namespace common {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace common
