#include "verification/python_canonical.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "common/json_reader.hpp"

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

// The canonical form straight from the reader. An object's members are
// written into an arena of their own, each its name then its value's text,
// and copied out in name order once the object has closed; everything else
// goes straight to the output. Recursion is bounded by the reader's depth.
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
        detail::write_json_string<true>(sink, *s);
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
  struct Entry {
    std::size_t name;   // arena offset of the raw name
    std::size_t value;  // of the value's canonical text, which ends at `end`
    std::size_t end;
  };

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
    std::string arena;
    std::vector<Entry> entries;
    auto name_of = [&arena](const Entry& e) { return std::string_view(arena).substr(e.name, e.value - e.name); };
    std::string_view key;
    for (;;) {
      auto more = r_.next_key(key);
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) break;
      if (!entries.empty() && name_of(entries.back()) == key)
        return tl::unexpected(r_.fix(common::json::duplicate_field(key)));
      Entry entry{arena.size(), 0, 0};
      arena.append(key);
      entry.value = arena.size();
      if (auto e = value(arena); !e) return e;
      entry.end = arena.size();
      entries.push_back(entry);
    }
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) { return name_of(a) < name_of(b); });
    const Entry* repeated = nullptr;
    for (std::size_t i = 1; i < entries.size(); ++i)
      if (name_of(entries[i - 1]) == name_of(entries[i])) repeated = &entries[i];
    if (repeated) return tl::unexpected(r_.fix(common::json::duplicate_field(name_of(*repeated))));
    out.push_back('{');
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i != 0) out.push_back(',');
      common::json::StringAppender sink(out);
      detail::write_json_string<true>(sink, name_of(entries[i]));
      out.push_back(':');
      out.append(arena, entries[i].value, entries[i].end - entries[i].value);
    }
    out.push_back('}');
    return {};
  }

  common::json::Reader& r_;
};

}  // namespace

common::json::Result<std::string> canonical_bytes_of_text(std::string_view text) {
  const common::json::ParseOptions& options = common::json::kSignedDocument;
  common::json::Reader r(text, common::json::Reader::Mode::text, options.max_depth, options.refuse_duplicate_names);
  std::string out;
  // A compact text's canonical form is about as long as the text.
  out.reserve(text.size());
  TextWalk walk(r);
  if (auto e = walk.value(out); !e) return tl::unexpected(std::move(e.error()));
  if (auto e = r.finish(); !e) return tl::unexpected(std::move(e.error()));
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
