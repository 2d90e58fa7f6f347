#include "verification/python_canonical.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/json_reader.hpp"
#include "common/utf8.hpp"

#include "canonical_walk.hpp"

namespace verification {

namespace {

struct PythonForm {
  static bool name_less(std::string_view a, std::string_view b) noexcept { return a < b; }
  void string(detail::Sink& out, std::string_view s) { detail::write_json_string<true>(out, s); }
  bool number(detail::Sink& out, std::string_view text) {
    out.append(text);
    return true;
  }
};

constexpr std::array<std::string_view, 2> kSignatureMembers{"signature", "signature_pqc"};

void write_form(std::string& out, const common::json::Value& value, std::span<const std::string_view> drop) {
  detail::Sink sink(out);
  PythonForm form;
  detail::CanonicalWalk<PythonForm> walk(form);
  walk.write(sink, value, drop);
}

// The byte a canonically written name stands for at `p` (inside the name,
// after its opening quote), advancing `p` past it; -1 at the closing quote.
// The canonical escapes each stand for one byte: \" \\ \b \f \n \r \t, and
// \u00xx for the other bytes below 0x20.
inline int name_byte(const char*& p) noexcept {
  const auto c = static_cast<unsigned char>(*p);
  if (c == '"') return -1;
  ++p;
  if (c != '\\') return c;
  const char e = *p++;
  switch (e) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'u': {
      auto digit = [](char d) { return d <= '9' ? d - '0' : d - 'a' + 10; };
      const int v = digit(p[2]) * 16 + digit(p[3]);
      p += 4;
      return v;
    }
    default: return static_cast<unsigned char>(e);  // '"' or '\\'
  }
}

// The order of two canonically written names (each from after its opening
// quote) by the bytes they stand for: Python's order. The escapes are the
// canonical ones, so two names are equal exactly where their texts are.
inline int compare_names(const char* a, const char* b) noexcept {
  for (;;) {
    const auto x = static_cast<unsigned char>(*a);
    const auto y = static_cast<unsigned char>(*b);
    if (x != '\\' && y != '\\') {
      // Plain bytes, or a closing quote, which ends the name (a quote inside
      // one is escaped): the shorter name comes first.
      if (x == y) {
        if (x == '"') return 0;
        ++a, ++b;
        continue;
      }
      if (x == '"') return -1;
      if (y == '"') return 1;
      return x < y ? -1 : 1;
    }
    const int dx = name_byte(a);
    const int dy = name_byte(b);
    if (dx != dy) return dx < dy ? -1 : 1;
    if (dx < 0) return 0;
  }
}

// The canonical form straight from the reader, written once into the
// output: strings as UTF-8 (the ASCII escapes come last, over the whole
// form), each object's members as they come. An object whose names came in
// order, as a compact writer that sorts them writes them, is then done; any
// other is put in order in place, through a copy of its own text. So the
// form costs its own bytes, and an object out of order its text once more
// and 8 bytes a member while it is put in order. Recursion is bounded by the
// reader's depth.
class TextWalk {
 public:
  explicit TextWalk(common::json::Reader& r) : r_(r) {}

  common::json::Result<void> value(std::string& out) {
    using common::json::Token;
    auto token = r_.peek();
    if (!token) return tl::unexpected(std::move(token.error()));
    switch (*token) {
      case Token::null: {
        if (auto e = r_.read_null(); !e) return e;
        out.append("null");
        return {};
      }
      case Token::boolean: {
        auto b = r_.read_bool();
        if (!b) return tl::unexpected(std::move(b.error()));
        out.append(*b ? "true" : "false");
        return {};
      }
      case Token::number: {
        auto n = r_.read_number_text("a number");
        if (!n) return tl::unexpected(std::move(n.error()));
        out.append(*n);
        return {};
      }
      case Token::string: {
        auto s = r_.read_string();
        if (!s) return tl::unexpected(std::move(s.error()));
        common::json::StringAppender sink(out);
        detail::write_json_string<false>(sink, *s);
        return {};
      }
      case Token::array: return array(out);
      case Token::object: return object(out);
      case Token::end:
      case Token::other: break;
    }
    // Not the start of a value: the value reader's own refusal, which builds nothing.
    auto refused = r_.read_value();
    if (!refused) return tl::unexpected(std::move(refused.error()));
    return {};
  }

 private:
  common::json::Result<void> array(std::string& out) {
    if (auto e = r_.begin_array(); !e) return e;
    out.push_back('[');
    bool first = true;
    for (;;) {
      auto more = r_.next_element();
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) break;
      if (!first) out.push_back(',');
      first = false;
      if (auto e = value(out); !e) return e;
    }
    out.push_back(']');
    return {};
  }

  // Repeated names are refused where the value reader refuses them: a name
  // equal to the one before at once, any other once the object has closed.
  common::json::Result<void> object(std::string& out) {
    if (auto e = r_.begin_object(); !e) return e;
    const std::size_t open = out.size();
    out.push_back('{');
    std::size_t members = 0;
    std::size_t previous = 0;  // where the name before starts, after its quote
    bool in_order = true;
    std::string_view key;
    for (;;) {
      auto more = r_.next_key(key);
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) break;
      if (members != 0) out.push_back(',');
      const std::size_t name = out.size() + 1;
      {
        common::json::StringAppender sink(out);
        detail::write_json_string<false>(sink, key);
      }
      if (members != 0) {
        const int order = compare_names(out.data() + previous, out.data() + name);
        if (order == 0) return tl::unexpected(r_.fix(common::json::duplicate_field(key)));
        in_order = in_order && order < 0;
      }
      out.push_back(':');
      if (auto e = value(out); !e) return e;
      previous = name;
      ++members;
    }
    out.push_back('}');
    if (in_order) return {};
    if (out.size() - open <= std::numeric_limits<std::uint32_t>::max())
      return put_in_order<std::uint32_t>(out, open, members);
    return put_in_order<std::size_t>(out, open, members);
  }

  // One past the string whose opening quote is at `p`, in canonical text:
  // a quote inside it comes after a backslash that is not itself escaped.
  static const char* past_string(const char* p, const char* end) noexcept {
    for (++p;;) {
      const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
      std::size_t backslashes = 0;
      while (quote[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return quote + 1;
      p = quote + 1;
    }
  }
  // One past the value that starts at `p`, in canonical text.
  static const char* past_value(const char* p, const char* end) noexcept {
    if (*p == '"') return past_string(p, end);
    std::size_t depth = 0;
    for (;; ++p) {
      switch (*p) {
        case '"': p = past_string(p, end) - 1; break;
        case '{':
        case '[': ++depth; break;
        case '}':
        case ']':
          if (depth == 0) return p;  // a number or word ends at its container's end
          if (--depth == 0) return p + 1;
          break;
        case ',':
          if (depth == 0) return p;
          break;
        default: break;
      }
    }
  }

  // Sorts the members of the object written from `open` to the end of `out`.
  template <class Offset>
  common::json::Result<void> put_in_order(std::string& out, std::size_t open, std::size_t members) {
    struct Member {
      Offset begin;  // from the object's '{': the name's opening quote
      Offset end;    // one past the value
    };
    // Where each member stands, found again in the form just written.
    std::vector<Member> spans;
    spans.reserve(members);
    const char* base = out.data() + open;
    const char* end = out.data() + out.size();
    for (const char* p = base + 1; spans.size() < members; ++p) {
      const char* begin = p;
      p = past_value(past_string(p, end) + 1, end);
      spans.push_back(Member{static_cast<Offset>(begin - base), static_cast<Offset>(p - base)});
    }
    std::sort(spans.begin(), spans.end(), [base](const Member& a, const Member& b) {
      return compare_names(base + a.begin + 1, base + b.begin + 1) < 0;
    });
    // The value reader names the last repeat in name order.
    const Member* repeated = nullptr;
    for (std::size_t i = 1; i < spans.size(); ++i)
      if (compare_names(base + spans[i - 1].begin + 1, base + spans[i].begin + 1) == 0) repeated = &spans[i];
    if (repeated != nullptr) {
      common::json::Reader name(std::string_view(out).substr(open + repeated->begin));
      auto key = name.read_string();
      return tl::unexpected(r_.fix(common::json::duplicate_field(key ? *key : std::string_view())));
    }
    // The members are put in order through a copy of the object's text:
    // in the room the form keeps for its escapes, when it holds the copy
    // (a text with many characters to escape leaves that much room), else
    // in a buffer kept for the next object: most of the objects out of order
    // in a text are small and many. The object keeps its length.
    const std::size_t length = out.size() - open;
    const char* copy = nullptr;
    if (out.capacity() - out.size() >= length) {
      out.append(out, open, length);
      copy = out.data() + open + length;
    } else {
      // Let go before it grows: a buffer grown in place would hold its old
      // room and twice the new one at once. An eighth more keeps the next,
      // enclosing object of a nest from growing it again at once.
      if (moved_.capacity() < length) {
        std::string().swap(moved_);
        moved_.reserve(length + length / 8);
      }
      moved_.assign(out, open, length);
      copy = moved_.data();
    }
    char* to = out.data() + open + 1;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      if (i != 0) *to++ = ',';
      const std::size_t n = spans[i].end - spans[i].begin;
      std::memcpy(to, copy + spans[i].begin, n);
      to += n;
    }
    *to = '}';
    out.resize(open + length);
    return {};
  }

  common::json::Reader& r_;
  std::string moved_;
};

// The bytes of the ASCII form of `form` (canonical JSON text with its
// characters from U+007F up as themselves): each such character becomes a
// \u escape of 6 bytes, or two above U+FFFF.
std::size_t ascii_length(std::string_view form) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  std::size_t length = 0;
  for (std::size_t i = 0; i < form.size();) {
    if (i + 8 <= form.size()) {
      std::uint64_t x;
      std::memcpy(&x, form.data() + i, 8);
      if (((x | (x + ones)) & highs) == 0) {  // no byte from 0x7F up
        i += 8;
        length += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(form[i]) < 0x7F) {
      ++i;
      ++length;
      continue;
    }
    length += common::utf8::decode_lossy(form, i) >= 0x10000 ? 12 : 6;
  }
  return length;
}

// Writes the ASCII form (see above) of the `length` bytes at `from` to `to`,
// which is at or before `from`: a form never gets shorter, so no byte is
// written before it is read.
void write_ascii(char* to, const char* from, std::size_t length) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const std::string_view form(from, length);
  std::size_t i = 0, run = 0;
  char escape[12];
  auto put = [&to](const char* bytes, std::size_t n) {
    std::memmove(to, bytes, n);
    to += n;
  };
  while (i < form.size()) {
    if (i + 8 <= form.size()) {
      std::uint64_t x;
      std::memcpy(&x, form.data() + i, 8);
      if (((x | (x + ones)) & highs) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(form[i]) < 0x7F) {
      ++i;
      continue;
    }
    put(form.data() + run, i - run);
    const char32_t cp = common::utf8::decode_lossy(form, i);
    char* p = escape;
    if (cp >= 0x10000) {
      p = common::json::escape::put_u(p, 0xD800 + ((cp - 0x10000) >> 10));
      p = common::json::escape::put_u(p, 0xDC00 + (cp & 0x3FF));
    } else {
      p = common::json::escape::put_u(p, cp);
    }
    put(escape, static_cast<std::size_t>(p - escape));
    run = i;
  }
  put(form.data() + run, form.size() - run);
}

}  // namespace

std::size_t escape_room(std::string_view text) noexcept {
  // What each byte may add: 2 for one from 0x80 up, 5 for 0x7F.
  std::size_t total = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes a step, four steps at a time: a run of ASCII, most of
  // most texts, costs one test for 64 bytes. Each byte's room is summed in
  // its own lane, at most 5 a step, so 48 steps fit in a byte before the
  // lanes are added up.
  const __m128i del = _mm_set1_epi8(0x7E);
  const __m128i zero = _mm_setzero_si128();
  const __m128i two = _mm_set1_epi8(2), five = _mm_set1_epi8(5);
  auto rest = [&](__m128i v) { return _mm_or_si128(v, _mm_cmpgt_epi8(v, del)); };  // top bit: from 0x7F up
  auto room_of = [&](__m128i v) {
    return _mm_add_epi8(_mm_and_si128(_mm_cmplt_epi8(v, zero), two), _mm_and_si128(_mm_cmpgt_epi8(v, del), five));
  };
  auto sum = [&](__m128i lanes) {
    const __m128i halves = _mm_sad_epu8(lanes, zero);
    return static_cast<std::size_t>(_mm_cvtsi128_si32(halves)) +
           static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(halves, 8)));
  };
  __m128i room = zero;
  unsigned steps = 0;
  for (; i + 64 <= text.size(); i += 64) {
    __m128i v[4];
    for (int k = 0; k < 4; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + 16 * k));
    const __m128i any = _mm_or_si128(_mm_or_si128(rest(v[0]), rest(v[1])), _mm_or_si128(rest(v[2]), rest(v[3])));
    if (_mm_movemask_epi8(any) == 0) continue;
    for (int k = 0; k < 4; ++k) room = _mm_add_epi8(room, room_of(v[k]));
    if ((steps += 4) >= 48) {
      total += sum(room);
      room = zero;
      steps = 0;
    }
  }
  total += sum(room);
#endif
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    total += c == 0x7F ? 5 : c >= 0x80 ? 2 : 0;
  }
  return total;
}

common::json::Result<void> append_canonical_form_of_text(std::string& out, std::string_view text,
                                                         std::size_t levels_around) {
  const common::json::ParseOptions& options = common::json::kSignedDocument;
  common::json::Reader r(text, common::json::Reader::Mode::text, options.max_depth + levels_around,
                         options.refuse_duplicate_names);
  const std::size_t from = out.size();
  TextWalk walk(r);
  auto written = walk.value(out);
  if (written) written = r.finish();
  if (!written) out.resize(from);
  return written;
}

void escape_to_ascii(std::string& out, std::size_t from, std::size_t room_after) {
  escape_to_ascii_at(out, from, from, room_after);
}

void escape_to_ascii_at(std::string& out, std::size_t to, std::size_t from, std::size_t room_after) {
  const std::size_t form = out.size() - from;
  const std::size_t ascii = ascii_length(std::string_view(out).substr(from));
  if (ascii == form && to == from) return;
  if (out.capacity() >= to + ascii + room_after) {
    // Escaped where it is to stand: the form moves to the end of that room
    // first, so no byte is written before it is read.
    if (to + ascii > out.size()) out.resize(to + ascii);
    char* base = out.data() + to;
    std::memmove(base + ascii - form, out.data() + from, form);
    if (ascii != form) write_ascii(base, base + ascii - form, form);
    out.resize(to + ascii);
    return;
  }
  std::string escaped;
  escaped.reserve(to + ascii + room_after);
  escaped.resize(to + ascii);
  std::memcpy(escaped.data(), out.data(), to);
  write_ascii(escaped.data() + to, out.data() + from, form);
  out.swap(escaped);
}

common::json::Result<std::string> canonical_bytes_of_text(std::string_view text) {
  std::string out;
  // The form before its escapes is never longer than the text: it drops
  // blanks, keeps numbers as written, and writes each string with escapes
  // no longer than the text's own. The room its escapes need comes with it,
  // so they are made where the form stands.
  out.reserve(text.size() + std::max(text.size() / 8, escape_room(text)));
  if (auto e = append_canonical_form_of_text(out, text); !e) return tl::unexpected(std::move(e.error()));
  escape_to_ascii(out, 0, 0);
  return out;
}

void write_canonical_json(std::string& out, const common::json::Value& value) { write_form(out, value, {}); }

std::string to_canonical_bytes(const common::json::Value& value) {
  std::string out;
  out.reserve(256);
  write_form(out, value, {});
  return out;
}

std::string canonicalize_envelope_for_signing(const common::json::Value& value) {
  std::string out;
  out.reserve(256);
  write_form(out, value, kSignatureMembers);
  return out;
}

}  // namespace verification
