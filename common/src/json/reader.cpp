#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <random>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/utf8.hpp"
#include "json/number.hpp"

namespace common::json {

namespace {

constexpr bool is_blank(int c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Bytes that end a run of plain string content: quote, backslash, controls,
// and (when validating UTF-8) bytes of multi-byte sequences.
constexpr auto make_table(bool with_high) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  if (with_high)
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}
constexpr auto string_stop = make_table(true);
constexpr auto skip_stop = make_table(false);

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

inline std::uint64_t has_zero_byte(std::uint64_t v) noexcept { return (v - ones) & ~v & highs; }

// High bit set in each byte of w that is a quote, a backslash, a control or
// non-ASCII. Bits above the first such byte may be spurious (borrows), the
// lowest set bit is exact.
inline std::uint64_t attention_bits(std::uint64_t w) noexcept {
  return has_zero_byte(w ^ (ones * '"')) | has_zero_byte(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs) |
         (w & highs);
}

// Index of the first byte in [i, n) that ends a run of plain string content, or n.
inline std::size_t find_string_stop(const char* base, std::size_t i, std::size_t n) noexcept {
#if defined(__SSE2__)
  // 16 bytes at a time; a signed compare below 0x20 also catches bytes >= 0x80.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    const __m128i hit = _mm_or_si128(marks, _mm_cmplt_epi8(v, space));
    if (const int bits = _mm_movemask_epi8(hit); bits != 0)
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(bits)));
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, base + i, 8);
    if (const std::uint64_t bits = attention_bits(w); bits != 0) {
      if constexpr (std::endian::native == std::endian::little)
        return i + static_cast<std::size_t>(std::countr_zero(bits)) / 8;
      break;
    }
    i += 8;
  }
  while (i < n && !string_stop[static_cast<unsigned char>(base[i])]) ++i;
  return i;
}

// The first 8 bytes of a name as a big-endian number, zero-padded. Names whose
// prefixes differ compare as their prefixes do; equal prefixes need the full names.
inline std::uint64_t name_prefix(std::string_view name) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t n = name.size();
  auto big_endian = [](auto v) {
    if constexpr (std::endian::native == std::endian::little) {
      if constexpr (sizeof v == 8)
        return __builtin_bswap64(v);
      else
        return __builtin_bswap32(v);
    }
    return v;
  };
  if (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return big_endian(v);
  }
  if (n >= 4) {  // two overlapping loads place all n bytes
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    return (std::uint64_t{big_endian(head)} << 32) | (std::uint64_t{big_endian(tail)} << (64 - 8 * n));
  }
  if (n == 0) return 0;
  return (std::uint64_t{p[0]} << 56) | (std::uint64_t{p[n / 2]} << (56 - 8 * (n / 2))) |
         (std::uint64_t{p[n - 1]} << (56 - 8 * (n - 1)));
}

// Length of the valid UTF-8 sequence starting at p (a byte >= 0x80), 0 if invalid.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char c = p[0];
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + k < end && p[k] >= lo && p[k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

inline int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// SipHash-1-3 (Aumasson and Bernstein) of a name under a key drawn once per
// process: names a peer chose cannot be made to share a hash on purpose, so
// the text is read again only for a real repeat.
class NameHasher {
 public:
  NameHasher() {
    std::random_device random;
    k0_ = (std::uint64_t{random()} << 32) ^ random();
    k1_ = (std::uint64_t{random()} << 32) ^ random();
  }
  // Inlined into ObjectNames::add, the one place that hashes every name.
  [[gnu::always_inline]] std::uint64_t operator()(std::string_view name) const noexcept {
    std::uint64_t v0 = k0_ ^ 0x736f6d6570736575ULL, v1 = k1_ ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0_ ^ 0x6c7967656e657261ULL, v3 = k1_ ^ 0x7465646279746573ULL;
    auto round = [&] {
      v0 += v1;
      v1 = std::rotl(v1, 13) ^ v0;
      v0 = std::rotl(v0, 32);
      v2 += v3;
      v3 = std::rotl(v3, 16) ^ v2;
      v0 += v3;
      v3 = std::rotl(v3, 21) ^ v0;
      v2 += v1;
      v1 = std::rotl(v1, 17) ^ v2;
      v2 = std::rotl(v2, 32);
    };
    auto absorb = [&](std::uint64_t m) {
      v3 ^= m;
      round();
      v0 ^= m;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const std::size_t n = name.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t m = 0;
      for (int k = 7; k >= 0; --k) m = (m << 8) | p[i + static_cast<std::size_t>(k)];
      absorb(m);
    }
    std::uint64_t last = std::uint64_t{n & 0xff} << 56;
    for (std::size_t k = 0; i + k < n; ++k) last |= std::uint64_t{p[i + k]} << (8 * k);
    absorb(last);
    v2 ^= 0xff;
    for (int k = 0; k < 3; ++k) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }

 private:
  std::uint64_t k0_ = 0;
  std::uint64_t k1_ = 0;
};

const NameHasher& name_hasher() {
  static const NameHasher hasher;
  return hasher;
}

}  // namespace

// The names of the objects open in one capture or skip, for the
// repeated-name check, in one stack of 32-bit words: per object the offset
// of its '{' (one word below 2^30, else two), then a word per name, its hash
// with the top bit set. The stack grows in blocks, never by copying: at 8
// bytes per object level (5 bytes of text at least) and 4 per name (as many
// at least), checking a text costs less than twice its bytes whatever its
// shape. Distinct names share a 31-bit hash now and then, and a repeated
// name always does; an object whose names share hashes closes with one
// second reading of its names, which tells a repeat from a collision and
// stops at the first repeat. That reading keeps 12 bytes per shared hash
// (the hash, and where the first name of it starts in the text, not the
// name), and a shared hash has two names, 10 bytes of text at least.
class ObjectNames {
 public:
  void open(std::size_t open_at) {
    if (!words_) words_.emplace();
    if (open_at < kLong) {
      words_->push_back(static_cast<std::uint32_t>(open_at));
    } else {
      words_->push_back(static_cast<std::uint32_t>(open_at >> 30) | kLong);
      words_->push_back(static_cast<std::uint32_t>(open_at & (kLong - 1)) | kLong);
    }
  }
  void add(std::string_view name) { words_->push_back(static_cast<std::uint32_t>(name_hasher()(name)) | kName); }
  // Checks the innermost object, which the reader has just closed, and
  // forgets it.
  Result<void> close(const Reader& r) {
    auto& w = *words_;
    auto names = w.end();
    while (*(names - 1) & kName) --names;
    auto header = names - 1;
    std::size_t open_at = *header;
    if (open_at & kLong) {
      --header;
      open_at = (static_cast<std::size_t>(*header & (kLong - 1)) << 30) | (open_at & (kLong - 1));
    }
    std::sort(names, w.end());
    // Each hash given to more than one name, once, in a list of its exact
    // size: the names' words are still held while it is made.
    std::size_t groups = 0;
    for (auto it = names; it != w.end();) {
      auto next = std::find_if(it, w.end(), [&](std::uint32_t h) { return h != *it; });
      if (next - it > 1) ++groups;
      it = next;
    }
    if (groups == 0) {
      w.erase(header, w.end());
      return {};
    }
    std::vector<std::uint32_t> shared;
    shared.reserve(groups);
    for (auto it = names; it != w.end();) {
      auto next = std::find_if(it, w.end(), [&](std::uint32_t h) { return h != *it; });
      if (next - it > 1) shared.push_back(*it & ~kName);
      it = next;
    }
    w.erase(header, w.end());
    if (auto repeated = r.repeated_name_in(open_at, shared)) return tl::unexpected(r.fix(std::move(*repeated)));
    return {};
  }
  // The hash the stack holds for `name`, without its mark.
  static std::uint32_t hash_of(std::string_view name) {
    return static_cast<std::uint32_t>(name_hasher()(name)) & ~kName;
  }

 private:
  static constexpr std::uint32_t kName = 0x80000000u;
  static constexpr std::uint32_t kLong = 0x40000000u;
  std::optional<std::deque<std::uint32_t>> words_;  // made at the first object
};

namespace detail {
std::uint32_t name_hash(std::string_view name) { return ObjectNames::hash_of(name); }
}  // namespace detail

// The brackets open in one skip, a bit per level: a million levels keep
// 125 KB, where a byte per level kept up to 3 MB while its string grew,
// more than a text of deep arrays leaves to the heap bound of a check.
class Brackets {
 public:
  void push(char bracket) {
    const std::size_t level = size_++;
    if (level % 64 == 0 && level != 0) more_.push_back(0);
    if (bracket == '{') word(level) |= std::uint64_t{1} << (level % 64);
  }
  void pop() {
    const std::size_t level = --size_;
    if (level % 64 == 0 && level != 0)
      more_.pop_back();
    else
      word(level) &= ~(std::uint64_t{1} << (level % 64));
  }
  char back() {
    const std::size_t level = size_ - 1;
    return (word(level) >> (level % 64)) & 1 ? '{' : '[';
  }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

 private:
  // The first 64 levels in a word of its own: a shallow skip allocates nothing.
  std::uint64_t& word(std::size_t level) { return level < 64 ? first_ : more_[level / 64 - 1]; }
  std::uint64_t first_ = 0;
  std::vector<std::uint64_t> more_;
  std::size_t size_ = 0;
};

// Builds a Value (Build) or only validates one (capture_raw), with the
// reader's depth limit. Recursion is bounded by that limit.
template <bool Build>
class Parser {
  using SortEntry = std::pair<std::uint64_t, std::uint32_t>;

 public:
  explicit Parser(Reader& r) : r_(r), elements_(r.element_stack_), members_(r.member_stack_), order_(r.sort_order_) {}
  // Entries left behind by a failed parse are dropped; the capacity stays.
  ~Parser() {
    elements_.clear();
    members_.clear();
  }

  Result<void> value(Value* out) {
    auto c = r_.value_start();
    if (!c) return tl::unexpected(std::move(c.error()));
    switch (*c) {
      case '"': {
        ++r_.pos_;
        if constexpr (Build) {
          auto s = r_.scan_string();
          if (!s) return tl::unexpected(std::move(s.error()));
          out->kind_ = Kind::string;
          new (&out->u_.s) std::string(*s);
          return {};
        } else {
          return r_.check_string();
        }
      }
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        auto t = r_.scan_number();
        if (!t) return tl::unexpected(std::move(t.error()));
        if constexpr (Build) {
          out->kind_ = Kind::number;
          new (&out->u_.s) std::string(*t);
        }
        return {};
      }
      case 't':
      case 'f': {
        const bool b = *c == 't';
        ++r_.pos_;
        if (auto e = r_.parse_ident(b ? "rue" : "alse"); !e) return e;
        if constexpr (Build) {
          out->kind_ = Kind::boolean;
          out->u_.b = b;
        }
        return {};
      }
      case 'n': ++r_.pos_; return r_.parse_ident("ull");
      case '[': return array(out);
      case '{': return object(out);
      case -1: return tl::unexpected(r_.error_peek(Syntax::eof_while_parsing_value));
      default: return tl::unexpected(r_.error_peek(Syntax::expected_some_value));
    }
  }

 private:
  Result<void> array(Value* out) {
    if (auto e = r_.enter(); !e) return e;
    const std::size_t mark = elements_.size();
    for (;;) {
      auto more = r_.next_element();
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) break;
      if constexpr (Build) {
        Value v;
        if (auto e = value(&v); !e) return e;
        elements_.push_back(std::move(v));
      } else {
        if (auto e = value(nullptr); !e) return e;
      }
    }
    if constexpr (Build) {
      auto first = elements_.begin() + static_cast<std::ptrdiff_t>(mark);
      out->kind_ = Kind::array;
      new (&out->u_.a) Array(std::make_move_iterator(first), std::make_move_iterator(elements_.end()));
      elements_.erase(first, elements_.end());
    }
    return {};
  }

  Result<void> object(Value* out) {
    if constexpr (!Build)
      if (r_.refuse_duplicate_names_) names_.open(r_.pos_);
    if (auto e = r_.enter(); !e) return e;
    const std::size_t mark = members_.size();
    bool sorted = true;
    std::uint64_t last_prefix = 0;
    std::string_view key;
    for (;;) {
      auto more = r_.next_key(key);
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) break;
      if constexpr (Build) {
        const std::uint64_t prefix = name_prefix(key);
        std::string name(key);
        // Order of the previous name against this one.
        const int order = members_.size() == mark ? -1
                          : last_prefix != prefix ? (last_prefix < prefix ? -1 : 1)
                                                  : members_.back().name.compare(name);
        if (order == 0 && r_.refuse_duplicate_names_) return tl::unexpected(r_.fix(duplicate_field(name)));
        Value v;
        if (auto e = value(&v); !e) return e;
        if (order == 0) {
          members_.back().value = std::move(v);
          continue;
        }
        if (order > 0) sorted = false;
        last_prefix = prefix;
        members_.push_back(Member{std::move(name), std::move(v)});
      } else {
        if (r_.refuse_duplicate_names_) names_.add(key);
        if (auto e = value(nullptr); !e) return e;
      }
    }
    if constexpr (Build) {
      auto first = members_.begin() + static_cast<std::ptrdiff_t>(mark);
      out->kind_ = Kind::object;
      new (&out->u_.o) Object();
      std::vector<Member>& taken = out->u_.o.members_;
      if (sorted) {
        taken.assign(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
      } else if (const Member* repeated = take_sorted(mark, taken); repeated && r_.refuse_duplicate_names_) {
        return tl::unexpected(r_.fix(duplicate_field(repeated->name)));
      }
      members_.erase(first, members_.end());
    } else if (r_.refuse_duplicate_names_) {
      return names_.close(r_);
    }
    return {};
  }

  // Moves members_[mark..] into `taken` ordered by name, keeping the last of
  // a repeated name. Sorts (name prefix, index) entries, so each member moves
  // once and most comparisons need no look at the names. Returns a member
  // (left in members_) whose name was repeated, if any.
  const Member* take_sorted(std::size_t mark, std::vector<Member>& taken) {
    const std::size_t n = members_.size() - mark;
    const Member* m = members_.data() + mark;
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) order_[i] = {name_prefix(m[i].name), static_cast<std::uint32_t>(i)};
    auto less = [m](const SortEntry& a, const SortEntry& b) {
      if (a.first != b.first) return a.first < b.first;
      return m[a.second].name < m[b.second].name;
    };
    if (n <= 32) {
      for (std::size_t i = 1; i < n; ++i) {
        const SortEntry moving = order_[i];
        std::size_t j = i;
        while (j > 0 && less(moving, order_[j - 1])) {
          order_[j] = order_[j - 1];
          --j;
        }
        order_[j] = moving;
      }
    } else {
      std::stable_sort(order_.begin(), order_.end(), less);
    }
    taken.reserve(n);
    const Member* repeated = nullptr;
    for (std::size_t k = 0; k < n; ++k) {
      if (k + 1 < n && order_[k + 1].first == order_[k].first &&
          m[order_[k + 1].second].name == m[order_[k].second].name) {
        repeated = &m[order_[k].second];
        continue;
      }
      taken.push_back(std::move(members_[mark + order_[k].second]));
    }
    return repeated;
  }

  Reader& r_;
  std::vector<Value>& elements_;
  std::vector<Member>& members_;
  std::vector<SortEntry>& order_;
  ObjectNames names_;  // validating only: the open objects' names
};

// ---------------------------------------------------------------------------

Reader::Reader(std::string_view text, Mode mode, std::size_t max_depth, bool refuse_duplicate_names) noexcept
    : text_(text), max_depth_(max_depth), mode_(mode), refuse_duplicate_names_(refuse_duplicate_names) {}

void Reader::position_of(std::size_t index, std::size_t& line, std::size_t& column) const noexcept {
  index = std::min(index, text_.size());
  std::size_t start = 0;
  line = 1;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  column = index - start;
}

Error Reader::error_at(Syntax code, std::size_t index) const {
  Error e = syntax_error(code);
  if (mode_ == Mode::text) {
    std::size_t line = 0, column = 0;
    position_of(index, line, column);
    e.set_position(line, column);
  }
  return e;
}

Error Reader::error_here(Syntax code) const { return error_at(code, pos_); }
Error Reader::error_peek(Syntax code) const { return error_at(code, pos_ + 1); }

Error Reader::fix(Error e) const {
  if (mode_ == Mode::text && !e.has_position()) {
    std::size_t line = 0, column = 0;
    position_of(pos_, line, column);
    e.set_position(line, column);
  }
  return e;
}

Error Reader::fail_in_object(Error e) {
  if (e.has_position() || mode_ != Mode::text) return e;
  if (skip_blanks() == '}') {
    ++pos_;
    if (depth_) --depth_;
  }
  return fix(std::move(e));
}

Error Reader::fail_in_array(Error e) {
  if (e.has_position() || mode_ != Mode::text) return e;
  const int c = skip_blanks();
  if (c == ']') {
    ++pos_;
    if (depth_) --depth_;
  } else if (c == ',') {
    ++pos_;
    skip_blanks();
  }
  return fix(std::move(e));
}

inline int Reader::skip_blanks() noexcept {
  const char* p = text_.data() + pos_;
  const char* end = text_.data() + text_.size();
  while (p != end && is_blank(*p)) ++p;
  pos_ = static_cast<std::size_t>(p - text_.data());
  return p == end ? -1 : static_cast<unsigned char>(*p);
}

inline Result<int> Reader::value_start() {
  if (colon_pending_) {
    colon_pending_ = false;
    const int c = skip_blanks();
    if (c != ':') {
      return tl::unexpected(error_peek(c < 0 ? Syntax::eof_while_parsing_object : Syntax::expected_colon));
    }
    ++pos_;
  }
  return skip_blanks();
}

Result<void> Reader::enter() {
  if (depth_ + 1 >= max_depth_) return tl::unexpected(error_peek(Syntax::recursion_limit_exceeded));
  ++depth_;
  ++pos_;
  first_ = true;
  return {};
}

Result<Token> Reader::peek() {
  auto c = value_start();
  if (!c) return tl::unexpected(std::move(c.error()));
  switch (*c) {
    case -1: return Token::end;
    case 'n': return Token::null;
    case 't':
    case 'f': return Token::boolean;
    case '"': return Token::string;
    case '[': return Token::array;
    case '{': return Token::object;
    default: return *c == '-' || is_digit(*c) ? Token::number : Token::other;
  }
}

Result<void> Reader::begin_object() {
  auto c = value_start();
  if (!c) return tl::unexpected(std::move(c.error()));
  if (*c != '{') return tl::unexpected(invalid_type_here("a map"));
  return enter();
}

Result<void> Reader::begin_array() {
  auto c = value_start();
  if (!c) return tl::unexpected(std::move(c.error()));
  if (*c != '[') return tl::unexpected(invalid_type_here("a sequence"));
  return enter();
}

Result<int> Reader::advance(char close, Syntax eof, Syntax expected_comma) {
  int c = skip_blanks();
  if (c == close) {
    ++pos_;
    --depth_;
    first_ = false;
    return kClosed;
  }
  if (c == ',' && !first_) {
    ++pos_;
    c = skip_blanks();
  } else if (c < 0) {
    return tl::unexpected(error_peek(eof));
  } else if (!first_) {
    return tl::unexpected(error_peek(expected_comma));
  }
  first_ = false;
  if (c == close) return tl::unexpected(error_peek(Syntax::trailing_comma));
  if (c < 0) return tl::unexpected(error_peek(Syntax::eof_while_parsing_value));
  return c;
}

Result<bool> Reader::next_key(std::string_view& key) {
  auto c = advance('}', Syntax::eof_while_parsing_object, Syntax::expected_object_comma_or_end);
  if (!c) return tl::unexpected(std::move(c.error()));
  if (*c == kClosed) return false;
  if (*c != '"') return tl::unexpected(error_peek(Syntax::key_must_be_a_string));
  ++pos_;
  auto s = scan_string();
  if (!s) return tl::unexpected(std::move(s.error()));
  key = *s;
  colon_pending_ = true;
  return true;
}

Result<bool> Reader::next_element() {
  auto c = advance(']', Syntax::eof_while_parsing_list, Syntax::expected_list_comma_or_end);
  if (!c) return tl::unexpected(std::move(c.error()));
  return *c != kClosed;
}

std::size_t Reader::decoded_rest_of_string(std::size_t i) const noexcept {
  const std::size_t n = text_.size();
  std::size_t length = 0;
  auto hex_at = [&](std::size_t at) -> int {
    if (n - at < 4) return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = hex_digit(text_[at + k]);
      if (d < 0) return -1;
      v = (v << 4) | d;
    }
    return v;
  };
  // From escape to escape by memchr: the bytes between them are counted,
  // not looked at one by one (this runs before the string is read, so a
  // byte-wise walk would cost a second reading of it).
  const char* base = text_.data();
  std::size_t quote = 0;  // the next '"' at or after i, n when none
  bool quote_known = false;
  while (i < n) {
    if (!quote_known || quote < i) {
      const void* q = std::memchr(base + i, '"', n - i);
      quote = q ? static_cast<std::size_t>(static_cast<const char*>(q) - base) : n;
      quote_known = true;
    }
    const void* b = std::memchr(base + i, '\\', quote - i);
    if (b == nullptr) return length + (quote - i);
    const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(b) - base);
    length += stop - i;
    // An escape: what it stands for, its text skipped (one that does not
    // read counts as a byte; the reading that follows refuses it).
    i = stop + 2;
    if (stop + 1 >= n || text_[stop + 1] != 'u') {
      ++length;
      continue;
    }
    const int cp = hex_at(stop + 2);
    if (cp < 0) {
      ++length;
      continue;
    }
    i = stop + 6;
    if (cp >= 0xD800 && cp <= 0xDBFF && n - i >= 6 && text_[i] == '\\' && text_[i + 1] == 'u') {
      const int low = hex_at(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        length += 4;
        i += 6;
        continue;
      }
    }
    length += cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3;
  }
  return length;
}

// Inlined into its two callers: a call between scan_string and this body
// costs every string of a document.
template <bool Decode>
[[gnu::always_inline]] inline Result<std::string_view> Reader::scan_string_as() {
  const char* base = text_.data();
  const std::size_t n = text_.size();
  std::size_t i = pos_;
  std::size_t start = i;
  bool copied = false;
  bool bad_utf8 = false;
  // The decoded text goes into the room scratch_ has (an earlier string's);
  // when it may not fit, room for the whole decoded text is made at once,
  // the old buffer let go first, and the string decoded again from its
  // start: a buffer grown by doubling would hold up to three times as much
  // at its peak. A string that fits is never counted, so that the common
  // short string costs no second look.
  [[maybe_unused]] const std::size_t first = i;
  [[maybe_unused]] bool sized = false;
  [[maybe_unused]] auto make_room = [&] {
    const std::size_t most = decoded_rest_of_string(first);
    if (scratch_.capacity() < most) std::string().swap(scratch_);
    scratch_.clear();
    scratch_.reserve(most);
    sized = true;
    bad_utf8 = false;
  };
  for (;;) {
    i = find_string_stop(base, i, n);
    if (i == n) {
      pos_ = n;
      return tl::unexpected(error_here(Syntax::eof_while_parsing_string));
    }
    const auto c = static_cast<unsigned char>(base[i]);
    if (c == '"') {
      pos_ = i + 1;
      if (bad_utf8) return tl::unexpected(error_here(Syntax::invalid_unicode_code_point));
      if constexpr (!Decode) return std::string_view();
      if (!copied) return std::string_view(base + start, i - start);
      if (!sized && scratch_.capacity() - scratch_.size() < i - start) {
        make_room();
        i = start = first;
        continue;
      }
      scratch_.append(base + start, i - start);
      return std::string_view(scratch_);
    }
    if (c == '\\') {
      if constexpr (Decode) {
        if (!copied) {
          scratch_.clear();
          copied = true;
        }
        // What is decoded so far, the text before this escape and the at
        // most four bytes it stands for.
        if (!sized && scratch_.capacity() - scratch_.size() < (i - start) + 4) {
          make_room();
          i = start = first;
          continue;
        }
        scratch_.append(base + start, i - start);
      }
      pos_ = i + 1;
      if (auto e = parse_escape(Decode ? &scratch_ : nullptr); !e) return tl::unexpected(std::move(e.error()));
      i = start = pos_;
      continue;
    }
    if (c < 0x20) {
      pos_ = i + 1;
      return tl::unexpected(error_here(Syntax::control_character_while_parsing_string));
    }
    const std::size_t len = utf8_sequence(reinterpret_cast<const unsigned char*>(base + i),
                                          reinterpret_cast<const unsigned char*>(base + n));
    if (len == 0) {
      bad_utf8 = true;
      ++i;
    } else {
      i += len;
    }
  }
}

Result<std::string_view> Reader::scan_string() { return scan_string_as<true>(); }

Result<void> Reader::check_string() {
  auto checked = scan_string_as<false>();
  if (!checked) return tl::unexpected(std::move(checked.error()));
  return {};
}

Result<std::uint16_t> Reader::decode_hex_escape() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return tl::unexpected(error_here(Syntax::eof_while_parsing_string));
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int d = hex_digit(text_[pos_ + static_cast<std::size_t>(k)]);
    if (d < 0) ok = false;
    v = (v << 4) | (d & 15);
  }
  pos_ += 4;
  if (!ok) return tl::unexpected(error_here(Syntax::invalid_escape));
  return static_cast<std::uint16_t>(v);
}

Result<void> Reader::parse_escape(std::string* out) {
  if (pos_ >= text_.size()) return tl::unexpected(error_here(Syntax::eof_while_parsing_string));
  const char ch = text_[pos_++];
  auto put = [out](char decoded) -> Result<void> {
    if (out != nullptr) out->push_back(decoded);
    return {};
  };
  switch (ch) {
    case '"': return put('"');
    case '\\': return put('\\');
    case '/': return put('/');
    case 'b': return put('\b');
    case 'f': return put('\f');
    case 'n': return put('\n');
    case 'r': return put('\r');
    case 't': return put('\t');
    case 'u': break;
    default: return tl::unexpected(error_here(Syntax::invalid_escape));
  }
  auto first = decode_hex_escape();
  if (!first) return tl::unexpected(std::move(first.error()));
  const std::uint32_t n1 = *first;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return tl::unexpected(error_here(Syntax::lone_leading_surrogate_in_hex_escape));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    if (out != nullptr) utf8::append(*out, n1);
    return {};
  }
  // A leading surrogate must be followed by \u and a trailing one.
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return tl::unexpected(error_here(Syntax::eof_while_parsing_string));
    if (text_[pos_++] != expected) return tl::unexpected(error_here(Syntax::unexpected_end_of_hex_escape));
  }
  auto second = decode_hex_escape();
  if (!second) return tl::unexpected(std::move(second.error()));
  const std::uint32_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return tl::unexpected(error_here(Syntax::lone_leading_surrogate_in_hex_escape));
  if (out != nullptr) utf8::append(*out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

// Skipped strings are checked for escapes and controls only, as serde_json's
// ignore path does: their content is dropped.
Result<void> Reader::skip_string() {
  const char* base = text_.data();
  const std::size_t n = text_.size();
  std::size_t i = pos_;
  for (;;) {
    while (i < n && !skip_stop[static_cast<unsigned char>(base[i])]) ++i;
    if (i == n) {
      pos_ = n;
      return tl::unexpected(error_here(Syntax::eof_while_parsing_string));
    }
    const char c = base[i];
    if (c == '"') {
      pos_ = i + 1;
      return {};
    }
    if (c == '\\') {
      pos_ = i + 1;
      if (pos_ >= n) return tl::unexpected(error_here(Syntax::eof_while_parsing_string));
      switch (base[pos_++]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': break;
        case 'u':
          if (auto h = decode_hex_escape(); !h) return tl::unexpected(std::move(h.error()));
          break;
        default: return tl::unexpected(error_here(Syntax::invalid_escape));
      }
      i = pos_;
      continue;
    }
    pos_ = i + 1;
    return tl::unexpected(error_here(Syntax::control_character_while_parsing_string));
  }
}

Result<std::string_view> Reader::scan_number() {
  const char* t = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  auto peek_digit = [&] { return pos_ < n && is_digit(t[pos_]); };
  if (t[pos_] == '-') ++pos_;
  if (pos_ >= n) return tl::unexpected(error_here(Syntax::invalid_number));
  const char first = t[pos_++];
  if (first == '0') {
    if (peek_digit()) return tl::unexpected(error_peek(Syntax::invalid_number));
  } else if (is_digit(first)) {
    while (peek_digit()) ++pos_;
  } else {
    return tl::unexpected(error_here(Syntax::invalid_number));
  }
  if (pos_ < n && t[pos_] == '.') {
    ++pos_;
    if (!peek_digit()) {
      return tl::unexpected(error_peek(pos_ < n ? Syntax::invalid_number : Syntax::eof_while_parsing_value));
    }
    while (peek_digit()) ++pos_;
  }
  if (pos_ < n && (t[pos_] == 'e' || t[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (t[pos_] == '+' || t[pos_] == '-')) ++pos_;
    if (pos_ >= n) return tl::unexpected(error_here(Syntax::invalid_number));
    if (!is_digit(t[pos_++])) return tl::unexpected(error_here(Syntax::invalid_number));
    while (peek_digit()) ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

Result<void> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return tl::unexpected(error_here(Syntax::eof_while_parsing_value));
    if (text_[pos_++] != expected) return tl::unexpected(error_here(Syntax::expected_some_ident));
  }
  return {};
}

Error Reader::invalid_type_here(std::string_view expected) {
  auto c = value_start();
  if (!c) return std::move(c.error());
  switch (*c) {
    case 'n': {
      ++pos_;
      if (auto e = parse_ident("ull"); !e) return std::move(e.error());
      return fix(invalid_type(Unexpected::null(), expected));
    }
    case 't':
    case 'f': {
      const bool b = *c == 't';
      ++pos_;
      if (auto e = parse_ident(b ? "rue" : "alse"); !e) return std::move(e.error());
      return fix(invalid_type(Unexpected::boolean(b), expected));
    }
    case '"': {
      ++pos_;
      auto s = scan_string();
      if (!s) return std::move(s.error());
      return fix(invalid_type(Unexpected::string(*s), expected));
    }
    case '[': return fix(invalid_type(Unexpected::sequence(), expected));
    case '{': return fix(invalid_type(Unexpected::map(), expected));
    case -1: return error_peek(Syntax::eof_while_parsing_value);
    default:
      if (*c == '-' || is_digit(*c)) {
        auto t = scan_number();
        if (!t) return std::move(t.error());
        return fix(invalid_type(Unexpected::number_text(*t), expected));
      }
      return error_peek(Syntax::expected_some_value);
  }
}

Result<std::string_view> Reader::read_string(std::string_view expected) {
  auto c = value_start();
  if (!c) return tl::unexpected(std::move(c.error()));
  if (*c == '"') {
    ++pos_;
    return scan_string();
  }
  return tl::unexpected(invalid_type_here(expected));
}

Result<std::string_view> Reader::read_number_text(std::string_view expected) {
  auto c = value_start();
  if (!c) return tl::unexpected(std::move(c.error()));
  if (*c == '-' || is_digit(*c)) return scan_number();
  return tl::unexpected(invalid_type_here(expected));
}

Result<bool> Reader::read_bool(std::string_view expected) {
  auto c = value_start();
  if (!c) return tl::unexpected(std::move(c.error()));
  if (*c == 't' || *c == 'f') {
    const bool b = *c == 't';
    ++pos_;
    if (auto e = parse_ident(b ? "rue" : "alse"); !e) return tl::unexpected(std::move(e.error()));
    return b;
  }
  return tl::unexpected(invalid_type_here(expected));
}

Result<void> Reader::read_null(std::string_view expected) {
  auto c = value_start();
  if (!c) return tl::unexpected(std::move(c.error()));
  if (*c == 'n') {
    ++pos_;
    return parse_ident("ull");
  }
  return tl::unexpected(invalid_type_here(expected));
}

Result<bool> Reader::read_null_if_present() {
  auto c = value_start();
  if (!c) return tl::unexpected(std::move(c.error()));
  if (*c != 'n') return false;
  ++pos_;
  if (auto e = parse_ident("ull"); !e) return tl::unexpected(std::move(e.error()));
  return true;
}

Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view name) {
  auto t = read_number_text(name);
  if (!t) return tl::unexpected(std::move(t.error()));
  auto v = detail::number_to_unsigned(*t, max, name);
  if (!v) return tl::unexpected(fix(std::move(v.error())));
  return v;
}

Result<std::int64_t> Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view name) {
  auto t = read_number_text(name);
  if (!t) return tl::unexpected(std::move(t.error()));
  auto v = detail::number_to_signed(*t, min, max, name);
  if (!v) return tl::unexpected(fix(std::move(v.error())));
  return v;
}

Result<double> Reader::read_double(std::string_view name) {
  auto t = read_number_text(name);
  if (!t) return tl::unexpected(std::move(t.error()));
  auto v = detail::number_to_double(*t);
  if (!v) return tl::unexpected(fix(std::move(v.error())));
  return v;
}

Result<void> Reader::close_variant_object() {
  const int c = skip_blanks();
  if (c == '}') {
    ++pos_;
    --depth_;
    first_ = false;
    return {};
  }
  return tl::unexpected(error_here(c < 0 ? Syntax::eof_while_parsing_object : Syntax::expected_some_value));
}

Error Reader::error_next(Syntax code) const { return error_peek(code); }

Result<void> Reader::end_array() {
  int c = skip_blanks();
  if (c == ']') {
    ++pos_;
    --depth_;
    first_ = false;
    return {};
  }
  if (c < 0) return tl::unexpected(error_peek(Syntax::eof_while_parsing_list));
  if (c == ',') {
    ++pos_;
    c = skip_blanks();
    if (c == ']') return tl::unexpected(error_peek(Syntax::trailing_comma));
  }
  return tl::unexpected(error_peek(Syntax::trailing_characters));
}

Result<Value> Reader::read_value() {
  Parser<true> parser(*this);
  Value v;
  if (auto e = parser.value(&v); !e) return tl::unexpected(std::move(e.error()));
  return v;
}

Result<std::string_view> Reader::capture_raw() {
  auto c = value_start();
  if (!c) return tl::unexpected(std::move(c.error()));
  const std::size_t start = pos_;
  Parser<false> parser(*this);
  if (auto e = parser.value(nullptr); !e) return tl::unexpected(std::move(e.error()));
  return text_.substr(start, pos_ - start);
}

// Iterative, with its own stack of open brackets: no recursion. The brackets
// it opens count towards the same nesting limit as those read by enter(), on
// top of the levels already open around the skipped value.
Result<void> Reader::skip_value() {
  // Names are not kept while skipping; a reader that must see every repeated
  // name reads the value through the (recursive, depth-bounded) validator.
  if (refuse_duplicate_names_) {
    auto raw = capture_raw();
    if (!raw) return tl::unexpected(std::move(raw.error()));
    return {};
  }
  return skip_iteratively(true, false, false);
}

Result<std::string_view> Reader::capture_raw_any_depth() {
  auto c = value_start();
  if (!c) return tl::unexpected(std::move(c.error()));
  const std::size_t start = pos_;
  // Validated as capture_raw() validates: strings decoded, so a text it
  // refuses (a lone surrogate escape) is refused here too.
  if (auto e = skip_iteratively(false, refuse_duplicate_names_, true); !e) return tl::unexpected(std::move(e.error()));
  return text_.substr(start, pos_ - start);
}

Result<void> Reader::skip_iteratively(bool bounded, bool keep_names, bool decode_strings) {
  Brackets open;  // '[' or '{' per level
  // With keep_names: the names read in every open object, checked for a
  // repeat when the object closes.
  ObjectNames names;
  auto c = value_start();
  if (!c) return tl::unexpected(std::move(c.error()));
  int ch = *c;
  for (;;) {
    bool opened = false;
    switch (ch) {
      case 'n':
        ++pos_;
        if (auto e = parse_ident("ull"); !e) return e;
        break;
      case 't':
        ++pos_;
        if (auto e = parse_ident("rue"); !e) return e;
        break;
      case 'f':
        ++pos_;
        if (auto e = parse_ident("alse"); !e) return e;
        break;
      case '"':
        ++pos_;
        if (decode_strings) {
          if (auto t = check_string(); !t) return tl::unexpected(std::move(t.error()));
        } else if (auto e = skip_string(); !e) {
          return e;
        }
        break;
      case '[':
      case '{':
        if (bounded && depth_ + open.size() + 1 >= max_depth_)
          return tl::unexpected(error_peek(Syntax::recursion_limit_exceeded));
        open.push(static_cast<char>(ch));
        if (keep_names && ch == '{') names.open(pos_);
        ++pos_;
        opened = true;
        break;
      case -1: return tl::unexpected(error_peek(Syntax::eof_while_parsing_value));
      default:
        if (ch == '-' || is_digit(ch)) {
          if (auto t = scan_number(); !t) return tl::unexpected(std::move(t.error()));
          break;
        }
        return tl::unexpected(error_peek(Syntax::expected_some_value));
    }
    if (open.empty()) {
      first_ = false;
      return {};
    }
    bool accept_comma = !opened;
    char frame = open.back();
    for (;;) {
      const int next = skip_blanks();
      if (next == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((next == ']' && frame == '[') || (next == '}' && frame == '{')) {
        ++pos_;
        if (frame == '{' && keep_names) {
          if (auto e = names.close(*this); !e) return e;
        }
        open.pop();
        if (open.empty()) {
          first_ = false;
          return {};
        }
        frame = open.back();
        accept_comma = true;
        continue;
      }
      if (next < 0) {
        return tl::unexpected(
            error_peek(frame == '[' ? Syntax::eof_while_parsing_list : Syntax::eof_while_parsing_object));
      }
      if (accept_comma) {
        return tl::unexpected(
            error_peek(frame == '[' ? Syntax::expected_list_comma_or_end : Syntax::expected_object_comma_or_end));
      }
      break;
    }
    if (frame == '{') {
      const int q = skip_blanks();
      if (q != '"') {
        return tl::unexpected(error_peek(q < 0 ? Syntax::eof_while_parsing_object : Syntax::key_must_be_a_string));
      }
      ++pos_;
      if (keep_names) {
        auto name = scan_string();
        if (!name) return tl::unexpected(std::move(name.error()));
        names.add(*name);
      } else if (decode_strings) {
        if (auto e = check_string(); !e) return e;
      } else if (auto e = skip_string(); !e) {
        return e;
      }
      const int colon = skip_blanks();
      if (colon != ':') {
        return tl::unexpected(error_peek(colon < 0 ? Syntax::eof_while_parsing_object : Syntax::expected_colon));
      }
      ++pos_;
    }
    ch = skip_blanks();
  }
}

std::size_t Reader::next_value_length() const {
  Reader ahead(text_, mode_, std::numeric_limits<std::size_t>::max());
  ahead.pos_ = pos_;
  ahead.colon_pending_ = colon_pending_;
  if (auto c = ahead.value_start(); !c || *c < 0) return 0;
  const std::size_t start = ahead.pos_;
  if (!ahead.skip_iteratively(false, false, false)) return 0;
  return ahead.pos_ - start;
}

std::optional<Error> Reader::repeated_name_in(std::size_t open_at, std::span<const std::uint32_t> hashes) const {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  // Per shared hash, where the first name of that hash starts in the text
  // (after its quote): a repeat is that name again.
  std::vector<std::size_t> first(hashes.size(), kNone);
  // Names that differ from the first of their hash (hash index, start):
  // distinct names whose keyed hashes collide, a few in a text of millions
  // of names.
  std::vector<std::pair<std::size_t, std::size_t>> colliding;
  Reader again(text_, mode_, std::numeric_limits<std::size_t>::max());
  // Reads a kept name again, into a scratch buffer of its own.
  Reader kept(text_, mode_, std::numeric_limits<std::size_t>::max());
  auto same_as = [&kept](std::size_t start, std::string_view name) {
    kept.pos_ = start;
    auto earlier = kept.scan_string();
    return earlier && *earlier == name;
  };
  again.pos_ = open_at;
  std::string_view key;
  if (!again.begin_object()) return std::nullopt;
  for (;;) {
    const std::size_t before = again.pos_;
    auto more = again.next_key(key);
    if (!more || !*more) break;
    const std::uint32_t hash = ObjectNames::hash_of(key);
    const auto at = std::lower_bound(hashes.begin(), hashes.end(), hash);
    if (at != hashes.end() && *at == hash) {
      const auto group = static_cast<std::size_t>(at - hashes.begin());
      // Only blanks and a comma come between the last value and the name's quote.
      const std::size_t start = text_.find('"', before) + 1;
      if (first[group] == kNone) {
        first[group] = start;
      } else {
        if (same_as(first[group], key)) return duplicate_field(key);
        for (const auto& [g, other] : colliding)
          if (g == group && same_as(other, key)) return duplicate_field(key);
        colliding.emplace_back(group, start);
      }
    }
    if (!again.skip_iteratively(false, false, false)) break;
  }
  return std::nullopt;
}

Result<void> Reader::finish() {
  if (skip_blanks() >= 0) return tl::unexpected(error_peek(Syntax::trailing_characters));
  return {};
}

// ---------------------------------------------------------------------------

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  Reader r(text, Reader::Mode::text, options.max_depth, options.refuse_duplicate_names);
  auto v = r.read_value();
  if (!v) return v;
  if (auto e = r.finish(); !e) return tl::unexpected(std::move(e.error()));
  return v;
}

}  // namespace common::json
