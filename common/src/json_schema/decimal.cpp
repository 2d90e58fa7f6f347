/*
 * Turns the text of a JSON number into a sign, a digit string and a power of ten, then orders,
 * hashes and divides such values. Decimal::parse brings each number to one form, so that equal
 * values have equal fields; compare, is_multiple_of and hash_of lean on that. is_multiple_of
 * factors the divisor with BigUint and looks for the factors in the value's digits, so a huge
 * exponent is never written out as zeros. Digit strings longer than kExactDigits go through long
 * double instead.
 */
#include "json_schema/decimal.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "common/json.hpp"

namespace common::json_schema::detail {

namespace {

constexpr std::int64_t kExponentClamp = 1'000'000'000'000'000;  // 10^15

// Beyond this many significant digits multipleOf falls back to long double:
// the exact method is quadratic in the digit count.
constexpr std::size_t kExactDigits = 2000;

// Unsigned big integer, little-endian base 2^32 limbs, no high zero limbs.
class BigUint {
 public:
  static BigUint from_decimal(std::string_view digits) {
    BigUint n;
    for (char c : digits) n.mul_add(10, static_cast<std::uint32_t>(c - '0'));
    return n;
  }
  bool is_zero() const noexcept { return limbs_.empty(); }
  bool fits_u64() const noexcept { return limbs_.size() <= 2; }
  std::uint64_t to_u64() const noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = limbs_.size(); i-- > 0;) v = (v << 32) | limbs_[i];
    return v;
  }
  // The widest sum, (2^32 - 1) * (2^32 - 1) + (2^32 - 1), still fits 64 bits, so no carry is lost.
  // On an empty number the loop is skipped and a zero carry adds no limb, which keeps zero as the
  // empty vector.
  void mul_add(std::uint32_t mul, std::uint32_t add) {
    std::uint64_t carry = add;
    for (auto& limb : limbs_) {
      const std::uint64_t t = static_cast<std::uint64_t>(limb) * mul + carry;
      limb = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
  }
  // Divides in place by a small divisor and returns the remainder.
  std::uint32_t div_small(std::uint32_t divisor) {
    std::uint64_t rem = 0;
    for (std::size_t i = limbs_.size(); i-- > 0;) {
      const std::uint64_t cur = (rem << 32) | limbs_[i];
      limbs_[i] = static_cast<std::uint32_t>(cur / divisor);
      rem = cur % divisor;
    }
    trim();
    return static_cast<std::uint32_t>(rem);
  }
  std::uint32_t mod_small(std::uint32_t divisor) const {
    std::uint64_t rem = 0;
    for (std::size_t i = limbs_.size(); i-- > 0;) rem = ((rem << 32) | limbs_[i]) % divisor;
    return static_cast<std::uint32_t>(rem);
  }
  // The limb count decides first, which is right only while no number keeps a high zero limb; that
  // is why div_small and subtract end with trim().
  int compare(const BigUint& o) const noexcept {
    if (limbs_.size() != o.limbs_.size()) return limbs_.size() < o.limbs_.size() ? -1 : 1;
    for (std::size_t i = limbs_.size(); i-- > 0;)
      if (limbs_[i] != o.limbs_[i]) return limbs_[i] < o.limbs_[i] ? -1 : 1;
    return 0;
  }
  void subtract(const BigUint& o) {  // requires *this >= o
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      std::int64_t t = static_cast<std::int64_t>(limbs_[i]) - borrow -
                       (i < o.limbs_.size() ? static_cast<std::int64_t>(o.limbs_[i]) : 0);
      borrow = t < 0 ? 1 : 0;
      if (t < 0) t += std::int64_t{1} << 32;
      limbs_[i] = static_cast<std::uint32_t>(t);
    }
    trim();
  }

 private:
  void trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }
  std::vector<std::uint32_t> limbs_;
};

// True when the decimal integer `digits` is divisible by `divisor` (> 0).
bool divides(const BigUint& divisor, std::string_view digits) {
  // rem * 10 + 9 stays below 2^64 while the divisor is below 2^59.
  if (divisor.fits_u64() && divisor.to_u64() < (std::uint64_t{1} << 59)) {
    const std::uint64_t d = divisor.to_u64();
    std::uint64_t rem = 0;
    for (char c : digits) rem = (rem * 10 + static_cast<unsigned>(c - '0')) % d;
    return rem == 0;
  }
  // Long division that keeps just the remainder. rem is below the divisor before each digit, so
  // rem * 10 + 9 is below ten times the divisor and the inner loop subtracts at most nine times.
  BigUint rem;
  for (char c : digits) {
    rem.mul_add(10, static_cast<std::uint32_t>(c - '0'));
    while (rem.compare(divisor) >= 0) rem.subtract(divisor);
  }
  return rem.is_zero();
}

// Whether p^needed divides the decimal integer `digits`.
bool has_factor_power(std::string_view digits, std::uint32_t p, std::int64_t needed) {
  // Zero or less means the power of ten already supplies enough of this factor.
  if (needed <= 0) return true;
  // A number below 10^n has fewer than 4n factors of two (or of five).
  if (needed > static_cast<std::int64_t>(digits.size()) * 4) return false;
  BigUint n = BigUint::from_decimal(digits);
  for (std::int64_t i = 0; i < needed; ++i)
    if (n.div_small(p) != 0) return false;
  return true;
}

std::int64_t clamp_add(std::int64_t a, std::int64_t b) {
  return std::clamp<std::int64_t>(a + b, -kExponentClamp, kExponentClamp);
}

long double approximate(const Decimal& d) {
  const std::string_view lead = std::string_view(d.digits).substr(0, 30);
  long double m = 0;
  for (char c : lead) m = m * 10 + (c - '0');
  // Digits dropped after the first 30 still count as powers of ten: 32 digits with exponent 0 give
  // e = 2.
  const std::int64_t e = d.exponent + static_cast<std::int64_t>(d.digits.size() - lead.size());
  return m * std::pow(10.0L, static_cast<long double>(e));
}

}  // namespace

std::optional<Decimal> Decimal::parse(std::string_view text) {
  if (!json::is_json_number(text)) return std::nullopt;
  Decimal d;
  std::size_t i = 0;
  if (text[i] == '-') {
    d.negative = true;
    ++i;
  }
  std::string digits;
  std::int64_t frac_len = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits.push_back(text[i]);
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      digits.push_back(text[i]);
      ++frac_len;
    }
  }
  std::int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (text[i] == '+' || text[i] == '-') exp_negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // The last step taken starts below 10^15, so exp stays below 10^16 and cannot overflow
      // however many exponent digits are written.
      if (exp < kExponentClamp) exp = exp * 10 + (text[i] - '0');
    }
    exp = std::min(exp, kExponentClamp);
    if (exp_negative) exp = -exp;
  }
  const std::size_t first = digits.find_first_not_of('0');
  // A fresh Decimal drops the sign and exponent, so 0, -0.0 and 0e5 are equal and hash alike.
  if (first == std::string::npos) return Decimal{};  // zero, "-0" included
  std::size_t last = digits.find_last_not_of('0');
  const auto trailing = static_cast<std::int64_t>(digits.size() - 1 - last);
  d.digits = digits.substr(first, last - first + 1);
  // Example: -12.50e3 gives digits 1250, frac_len 2 and trailing 1, hence 125 with exponent 3 - 2
  // + 1 = 2.
  d.exponent = clamp_add(clamp_add(exp, -frac_len), trailing);
  return d;
}

int compare(const Decimal& a, const Decimal& b) noexcept {
  const int sa = a.is_zero() ? 0 : (a.negative ? -1 : 1);
  const int sb = b.is_zero() ? 0 : (b.negative ? -1 : 1);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  // Same sign: compare magnitudes, then flip for negatives.
  int mag = 0;
  // Place of the leading digit: 0.05 is 5 * 10^-2 and gives -1, while 12 gives 2, so the larger
  // sum is the larger magnitude.
  const std::int64_t ma = a.exponent + static_cast<std::int64_t>(a.digits.size());
  const std::int64_t mb = b.exponent + static_cast<std::int64_t>(b.digits.size());
  if (ma != mb) {
    mag = ma < mb ? -1 : 1;
  } else {
    const int c = a.digits.compare(b.digits);  // same leading position: lexical order works
    mag = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return sa < 0 ? -mag : mag;
}

bool is_multiple_of(const Decimal& value, const Decimal& divisor) {
  if (value.is_zero()) return true;
  // Has to precede the factoring loops: a zero c leaves remainder 0 for both 2 and 5, so they
  // would not end.
  if (divisor.is_zero()) return false;
  if (value.digits.size() > kExactDigits || divisor.digits.size() > kExactDigits) {
    const long double q = approximate(value) / approximate(divisor);
    return std::isfinite(q) && q == std::floor(q);
  }
  // divisor = 2^p * 5^q * c with c coprime to 10.
  BigUint c = BigUint::from_decimal(divisor.digits);
  std::int64_t p = 0;
  std::int64_t q = 0;
  while (c.mod_small(2) == 0) {
    c.div_small(2);
    ++p;
  }
  while (c.mod_small(5) == 0) {
    c.div_small(5);
    ++q;
  }
  // A power of ten shares no factor with c, so the value's digits must hold all of it. For 10 / 4
  // the digits are 1 and 4: c = 1, p = 2, shift = 1, and 1 lacks the remaining factor 2, so the
  // answer is false. For 100 / 4 the shift is 2 and the answer is true.
  if (!divides(c, value.digits)) return false;
  // Scale both to integers: the one with the larger exponent gains 10^shift.
  const std::int64_t shift = value.exponent - divisor.exponent;
  // Either way the value's digits must supply the factors 2^(p - shift) and
  // 5^(q - shift) themselves.
  return has_factor_power(value.digits, 2, p - shift) && has_factor_power(value.digits, 5, q - shift);
}

std::size_t hash_of(const Decimal& d) noexcept {
  std::size_t h = std::hash<std::string>{}(d.digits);
  h ^= std::hash<std::int64_t>{}(d.exponent) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return d.negative ? ~h : h;
}

}  // namespace common::json_schema::detail
