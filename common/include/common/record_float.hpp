#pragma once

// Floating-point members whose written form is fixed and whose stored value
// can always be written back. This is the second of two number forms: the
// default Codec<double> (record.hpp) writes the JSON model's form, whose
// exponent has no sign (1e20); the records that use FloatCodec publish theirs
// with a signed exponent (1e+20), and a float with its own shortest digits.
// Both forms are fixed by records already in use.
//
//   field<FloatCodec<double>>("cost_estimate", &T::cost_estimate)
//   field<FloatCodec<float>>("threshold", &T::threshold)
//
// Written in the shortest form that reads back to the same value of the
// member's type, always with a fraction or an exponent, and a sign on a
// positive exponent: 0.0, 2.0, 0.5, 1e+20, 1.5e-7. A float uses its own
// shortest digits (0.1f is written 0.1).
//
// Read from any JSON number. A number beyond the member type's finite range
// is refused rather than held as an infinity that JSON cannot carry: 1e400
// fails as "number out of range", 1e39 for a float as "invalid value:
// floating point `1e39`, expected a finite f32". A value that is not finite
// (only ever set in memory) is written as the writer's options say.
//
//
// Stateless codecs; safe from any thread, one writer per value.

#include <charconv>
#include <cmath>
#include <string>
#include <type_traits>

#include "common/record.hpp"

namespace common::json {

namespace detail {

// The member-form text of a finite double.
inline std::string signed_exponent_text(double finite) {
  std::string text(Value(finite).number_text());
  const std::size_t e = text.find('e');
  if (e != std::string::npos && text[e + 1] != '-') text.insert(e + 1, 1, '+');
  return text;
}

template <class F>
std::string float_member_text(F finite) {
  if constexpr (std::is_same_v<F, float>) {
    // The float's shortest digits, read as the double nearest to them: its
    // own shortest text is those digits again.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, finite);
    (void)ec;
    double widened = 0;
    std::from_chars(buf, end, widened);
    return signed_exponent_text(widened);
  } else {
    return signed_exponent_text(static_cast<double>(finite));
  }
}

}  // namespace detail

template <class F>
requires(std::is_same_v<F, float> || std::is_same_v<F, double>) struct FloatCodec {
  static constexpr std::string_view name = std::is_same_v<F, float> ? "f32" : "f64";

  static Result<void> read(Reader& r, F& out) {
    auto v = r.read_double(name);
    if (!v) return tl::unexpected(std::move(v.error()));
    if (auto e = narrow(*v, out); !e) return tl::unexpected(r.fix(std::move(e.error())));
    return {};
  }
  static Result<void> read(const Value& value, F& out) {
    auto v = detail::double_from_value(value, name);
    if (!v) return tl::unexpected(std::move(v.error()));
    return narrow(*v, out);
  }
  template <class W>
  static void write(W& w, F v) {
    if (!std::isfinite(v)) {
      w.floating(static_cast<double>(v));
      return;
    }
    w.number_text(detail::float_member_text(v));
  }

 private:
  static Result<void> narrow(double v, F& out) {
    const F narrowed = static_cast<F>(v);
    if (!std::isfinite(narrowed)) {
      static const std::string expecting = fmt::format("a finite {}", name);
      return tl::unexpected(invalid_value(Unexpected::floating(v), expecting));
    }
    out = narrowed;
    return {};
  }
};

}  // namespace common::json
