#pragma once

// std::visit over several lambdas:
//   std::visit(common::Overloaded{[](const A&) {...}, [](const B&) {...}}, v);
//
// The object holds copies of the lambdas given; a value, safe from any thread
// like the lambdas it holds.

namespace common {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace common
