/*
 * Converts records, enumerations and tagged variants between JSON and C++ members, driven by a
 * RecordLayout table and a parallel array of per-field read or write functions. Input comes either
 * from a streaming Reader or from a Value already in memory, so most reading routines exist in two
 * overloads. Reading a record picks the object or array form, fills the members that are present,
 * then lets a completion step report a missing required field or apply defaults. Failures come
 * back as an unexpected Result, and a record that fails halfway keeps the members already stored.
 * Tagged variants start with buffer_tagged, which finds the variant index and rebuilds the
 * remaining content as JSON text for a later read.
 */
#include "common/record.hpp"

#include <algorithm>
#include <bitset>

#include "json/number.hpp"

namespace common::json {

// On failure the error is passed up and out keeps its previous content; the other simple codecs
// below behave the same way.
Result<void> Codec<std::string>::read(Reader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return tl::unexpected(std::move(s.error()));
  out.assign(*s);
  return {};
}

Result<void> Codec<std::string>::read(const Value& v, std::string& out) {
  const std::string* s = v.if_string();
  if (!s) return tl::unexpected(invalid_type(v.unexpected(), "a string"));
  out = *s;
  return {};
}

Result<void> Codec<bool>::read(Reader& r, bool& out) {
  auto b = r.read_bool();
  if (!b) return tl::unexpected(std::move(b.error()));
  out = *b;
  return {};
}

Result<void> Codec<bool>::read(const Value& v, bool& out) {
  const bool* b = v.if_bool();
  if (!b) return tl::unexpected(invalid_type(v.unexpected(), "a boolean"));
  out = *b;
  return {};
}

Result<void> Codec<Value>::read(Reader& r, Value& out) {
  auto v = r.read_value();
  if (!v) return tl::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

// Any Value is acceptable here, so this cannot report a type error. The source is const, hence a
// copy where the Reader overload moves.
Result<void> Codec<Value>::read(const Value& v, Value& out) {
  out = v;
  return {};
}

// The token is checked before anything is parsed, so a wrong type is reported at once instead of
// after building a whole Value. The check also makes the later as_object() call valid.
Result<void> Codec<Object>::read(Reader& r, Object& out) {
  auto t = r.peek();
  if (!t) return tl::unexpected(std::move(t.error()));
  if (*t != Token::object) return tl::unexpected(r.invalid_type_here("a map"));
  auto v = r.read_value();
  if (!v) return tl::unexpected(std::move(v.error()));
  out = std::move(v->as_object());
  return {};
}

Result<void> Codec<Object>::read(const Value& v, Object& out) {
  const Object* o = v.if_object();
  if (!o) return tl::unexpected(invalid_type(v.unexpected(), "a map"));
  out = *o;
  return {};
}

namespace detail {

// The conversion works on the number's text, with the bound handed down to it. The name argument
// serves as the expectation in the type error as well as in the conversion's own errors.
Result<std::uint64_t> unsigned_from_value(const Value& v, std::uint64_t max, std::string_view name) {
  if (!v.is_number()) return tl::unexpected(invalid_type(v.unexpected(), name));
  return number_to_unsigned(v.number_text(), max, name);
}

Result<std::int64_t> signed_from_value(const Value& v, std::int64_t min, std::int64_t max, std::string_view name) {
  if (!v.is_number()) return tl::unexpected(invalid_type(v.unexpected(), name));
  return number_to_signed(v.number_text(), min, max, name);
}

// Unlike the integer helpers there are no bounds to pass, and name is used only when the value is
// not a number.
Result<double> double_from_value(const Value& v, std::string_view name) {
  if (!v.is_number()) return tl::unexpected(invalid_type(v.unexpected(), name));
  return number_to_double(v.number_text());
}

// ---------------------------------------------------------------------------
// Records.

RecordTexts record_texts(std::string_view name, std::size_t size) {
  // Size 1 gives "struct P with 1 element"; 0 and 2 give "0 elements" and "2 elements".
  const char* plural = size == 1 ? "" : "s";
  return RecordTexts{fmt::format("struct {}", name), fmt::format("struct {} with {} element{}", name, size, plural),
                     fmt::format("struct variant {} with {} element{}", name, size, plural)};
}

// A default takes precedence over the empty state. With neither a default nor set_none the member
// is left as the caller constructed it.
void set_absent(const FieldSlot& f, void* record) {
  if (f.default_value)
    f.ops->assign(member_at(record, f), f.default_value);
  else if (f.ops->set_none)
    f.ops->set_none(member_at(record, f));
}

namespace {

using SeenFields = std::bitset<kMaxRecordFields>;

// Linear search by exact name. The field count doubles as the "not found" result, so callers must
// compare against it before indexing.
std::size_t find_field(const RecordLayout& rec, std::string_view key) noexcept {
  for (std::size_t i = 0; i < rec.fields.size(); ++i)
    if (rec.fields[i].name == key) return i;
  return rec.fields.size();
}

const std::string& expecting_length(const RecordLayout& rec, bool variant) noexcept {
  return variant ? rec.texts->expecting_variant_length : rec.texts->expecting_length;
}

// After the object closed: the first required member missing, defaults for the rest.
Result<void> complete(const RecordLayout& rec, const SeenFields& seen, void* out) {
  // Walks in layout order, so the error names the first missing field of the layout, whatever
  // order the input had. With fields a, b, c where b is required and only a was seen, the error
  // names b and c never gets its default.
  for (std::size_t i = 0; i < rec.fields.size(); ++i) {
    if (seen[i]) continue;
    const FieldSlot& f = rec.fields[i];
    if (f.required) return tl::unexpected(missing_field(f.name));
    set_absent(f, out);
  }
  return {};
}

// Array form after element `from` was found missing (the array has ended).
Result<void> complete_short(const RecordLayout& rec, std::size_t from, void* out, bool variant) {
  for (std::size_t i = from; i < rec.fields.size(); ++i) {
    const FieldSlot& f = rec.fields[i];
    // Tests required_in_array, a separate flag from the one used for objects. The length reported
    // is the index of the required field, not from: if the array ended at 1, field 1 is optional
    // and field 2 is required, field 1 is filled in and the error says length 2.
    if (f.required_in_array) return tl::unexpected(invalid_length(i, expecting_length(rec, variant)));
    set_absent(f, out);
  }
  return {};
}

// Object body, after begin_object.
Result<void> read_members(const RecordLayout& rec, const ReadText* read, Reader& r, void* out) {
  // The read array must run parallel to rec.fields, because one index selects both the slot and
  // its reader.
  const std::size_t n = rec.fields.size();
  // One bit per field index, so a layout may not have more than kMaxRecordFields fields.
  SeenFields seen;
  std::string_view key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return tl::unexpected(std::move(more.error()));
    if (!*more) break;
    const std::size_t i = find_field(rec, key);
    if (i == n) {
      // Unknown names are tolerated, but their value must still be consumed to bring the reader to
      // the next key.
      if (auto s = r.skip_value(); !s) return s;
      continue;
    }
    const FieldSlot& f = rec.fields[i];
    // A repeated field is rejected before its second value is read, so the first value stays in
    // the member. Repeated unknown names never get this far.
    if (seen[i]) return tl::unexpected(r.fail_in_object(duplicate_field(f.name)));
    seen.set(i);
    if (auto res = read[i](r, member_at(out, f)); !res) return tl::unexpected(r.fail_in_object(std::move(res.error())));
  }
  if (auto res = complete(rec, seen, out); !res) return tl::unexpected(r.fix(std::move(res.error())));
  return {};
}

// Array end after `taken` elements. More elements are "trailing
// characters" in text, and an invalid length in buffered text (as serde's
// buffered content reports it).
Result<void> expect_array_end(Reader& r, std::size_t taken) {
  // Plain text leaves the complaint about extra elements to end_array. Only buffered input goes on
  // to count them.
  if (!r.buffered()) return r.end_array();
  auto more = r.next_element();
  if (!more) return tl::unexpected(std::move(more.error()));
  if (!*more) return {};
  // Counts what was read plus everything left over. For a two-field record given five elements,
  // total starts at 2, the loop adds 3, and the error reports length 5 against an expectation
  // built from 2.
  std::size_t total = taken;
  do {
    ++total;
    if (auto s = r.skip_value(); !s) return s;
    more = r.next_element();
    if (!more) return tl::unexpected(std::move(more.error()));
  } while (*more);
  return tl::unexpected(r.fix(invalid_length(total, elements_in_sequence(taken))));
}

// Array body, after begin_array.
Result<void> read_elements(const RecordLayout& rec, const ReadText* read, Reader& r, void* out, bool variant) {
  const std::size_t n = rec.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto more = r.next_element();
    if (!more) return tl::unexpected(std::move(more.error()));
    // The array ended early: fields from i onwards are defaulted or reported. The end has already
    // been seen here, so expect_array_end must not run as well.
    if (!*more) {
      if (auto res = complete_short(rec, i, out, variant); !res) return tl::unexpected(r.fix(std::move(res.error())));
      return {};
    }
    const FieldSlot& f = rec.fields[i];
    if (auto res = read[i](r, member_at(out, f)); !res) return tl::unexpected(r.fail_in_array(std::move(res.error())));
  }
  return expect_array_end(r, n);
}

// Shared by the text and the in-memory writer. It emits only keys and values; opening and closing
// the object is up to the caller, which lets a caller add members of its own around these.
template <class W>
void write_members(const RecordLayout& rec, void (*const* write)(W&, const void*), W& w, const void* record,
                   std::span<const std::string_view> left_out = {}) {
  for (std::size_t i = 0; i < rec.fields.size(); ++i) {
    const FieldSlot& f = rec.fields[i];
    if (std::find(left_out.begin(), left_out.end(), f.name) != left_out.end()) continue;
    const void* member = member_at(record, f);
    // The none test comes before omit_if, so an empty member is decided by write_null alone:
    // either an explicit null or no key at all. is_none may be a null pointer for fields that have
    // no empty state.
    if (f.ops->is_none && f.ops->is_none(member)) {
      if (f.write_null) {
        w.key(f.name);
        w.null();
      }
      continue;
    }
    // The key must not be written until this test has passed, otherwise it would be left without a
    // value.
    if (f.omit_if && f.ops->omitted(f.omit_if, member)) continue;
    w.key(f.name);
    write[i](w, member);
  }
}

}  // namespace

// Peeking selects the form before anything is opened. The helpers expect the opening bracket to be
// consumed already, so begin_object or begin_array has to come first.
Result<void> read_record(const RecordLayout& rec, const ReadText* read, Reader& r, void* out, bool variant) {
  auto t = r.peek();
  if (!t) return tl::unexpected(std::move(t.error()));
  if (*t == Token::object) {
    if (auto b = r.begin_object(); !b) return b;
    return read_members(rec, read, r, out);
  }
  if (*t == Token::array) {
    if (auto b = r.begin_array(); !b) return b;
    return read_elements(rec, read, r, out, variant);
  }
  return tl::unexpected(r.invalid_type_here(rec.texts->expecting));
}

// In-memory counterpart of read_members. Names outside the layout are simply passed over, since
// there is no input position to advance.
Result<void> read_record_members(const RecordLayout& rec, const ReadValue* read, const Object& o, void* out) {
  const std::size_t n = rec.fields.size();
  SeenFields seen;
  for (const Member& m : o) {
    const std::size_t i = find_field(rec, m.name);
    if (i == n) continue;
    seen.set(i);
    const FieldSlot& f = rec.fields[i];
    if (auto res = read[i](m.value, member_at(out, f)); !res) return res;
  }
  return complete(rec, seen, out);
}

Result<void> read_record_elements(const RecordLayout& rec, const ReadValue* read, std::span<const Value> a, void* out,
                                  bool variant) {
  const std::size_t n_fields = rec.fields.size();
  // Reads only the overlap of array and layout. With 3 fields, an array of 2 fills two members and
  // goes to complete_short from index 2; an array of 4 fills all three and then fails on its
  // length.
  const std::size_t n = std::min(a.size(), n_fields);
  for (std::size_t i = 0; i < n; ++i)
    if (auto res = read[i](a[i], member_at(out, rec.fields[i])); !res) return res;
  if (a.size() < n_fields) return complete_short(rec, a.size(), out, variant);
  // Parsed values name the array's length; buffered alternatives count as
  // buffered content does.
  if (a.size() > n_fields) {
    return tl::unexpected(
        invalid_length(a.size(), variant ? elements_in_sequence(n_fields) : "fewer elements in array"));
  }
  return {};
}

Result<void> read_record(const RecordLayout& rec, const ReadValue* read, const Value& v, void* out, bool variant) {
  if (const Object* o = v.if_object()) return read_record_members(rec, read, *o, out);
  if (const Array* a = v.if_array()) return read_record_elements(rec, read, *a, out, variant);
  return tl::unexpected(invalid_type(v.unexpected(), rec.texts->expecting));
}

void write_record_members(const RecordLayout& rec, const WriteText* write, Writer& w, const void* record,
                          std::span<const std::string_view> left_out) {
  write_members(rec, write, w, record, left_out);
}
// Nothing can be left out here; write_members gets its empty default list.
void write_record_members(const RecordLayout& rec, const WriteValue* write, ValueWriter& w, const void* record) {
  write_members(rec, write, w, record);
}

// ---------------------------------------------------------------------------
// Enumerations and tagged variants.

namespace {
constexpr std::string_view single_key = "map with a single key";

// Buffered content also takes an empty object for unit; a parsed value only null.
bool is_buffered_unit(const Value& v) { return v.is_null() || (v.is_object() && v.as_object().empty()); }
}  // namespace

// From text, serde_json's rules: "name" or {"name":null}; anything else is a
// syntax fault. Buffered text follows the in-memory rules below.
Result<void> read_variant_name(Reader& r, NameResolver resolve, void* context) {
  // The variant is delivered through the resolve callback and its context; the Result carries only
  // success or failure.
  auto t = r.peek();
  if (!t) return tl::unexpected(std::move(t.error()));
  if (*t == Token::string) {
    auto s = r.read_string();
    if (!s) return tl::unexpected(std::move(s.error()));
    if (auto e = resolve(context, *s); !e) return tl::unexpected(r.fix(std::move(e.error())));
    return {};
  }
  if (*t == Token::object) {
    if (auto b = r.begin_object(); !b) return b;
    std::string_view key;
    auto more = r.next_key(key);
    if (!more) return tl::unexpected(std::move(more.error()));
    if (!r.buffered()) {
      if (!*more) return tl::unexpected(r.fix(syntax_error(Syntax::expected_some_value)));
      // The name is resolved before its value is read, so for text an unknown variant is reported
      // ahead of a bad value. The null and the closing of the object are checked afterwards.
      if (auto e = resolve(context, key); !e) return tl::unexpected(r.fix(std::move(e.error())));
      if (auto e = r.read_null("unit"); !e) return e;
      return r.close_variant_object();
    }
    if (!*more) return tl::unexpected(invalid_value(Unexpected::map(), single_key));
    // The next call to next_key overwrites key, so the name needs its own copy to survive until it
    // is resolved.
    std::string name(key);
    auto value = r.read_value();
    if (!value) return tl::unexpected(std::move(value.error()));
    more = r.next_key(key);
    if (!more) return tl::unexpected(std::move(more.error()));
    // Here the shape of the map is checked before the name: {"x":null,"y":null} fails for having
    // two keys even if x is not a known variant.
    if (*more) return tl::unexpected(invalid_value(Unexpected::map(), single_key));
    if (auto e = resolve(context, name); !e) return e;
    if (!is_buffered_unit(*value)) return tl::unexpected(invalid_type(value->unexpected(), "unit"));
    return {};
  }
  if (r.buffered()) return tl::unexpected(r.invalid_type_here("string or map"));
  if (*t == Token::end) return tl::unexpected(r.error_next(Syntax::eof_while_parsing_value));
  return tl::unexpected(r.error_next(Syntax::expected_some_value));
}

Result<void> read_variant_name(const Value& v, NameResolver resolve, void* context) {
  if (const std::string* s = v.if_string()) return resolve(context, *s);
  if (const Object* o = v.if_object()) {
    // Rejects the empty object as well as one with several members, which also makes the
    // dereference of begin() below valid.
    if (o->size() != 1) return tl::unexpected(invalid_value(Unexpected::map(), single_key));
    const Member& m = *o->begin();
    if (auto e = resolve(context, m.name); !e) return e;
    if (!m.value.is_null()) return tl::unexpected(invalid_type(m.value.unexpected(), "unit"));
    return {};
  }
  return tl::unexpected(invalid_type(v.unexpected(), "string or map"));
}

namespace {
std::size_t index_of(std::string_view name, std::span<const std::string_view> variants) {
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == name) return i;
  return variants.size();
}
constexpr std::string_view variant_identifier = "variant identifier";
}  // namespace

// Returns the position of the name in variants, so the order of that list defines the meaning of
// the result.
Result<std::size_t> read_tag(Reader& r, std::span<const std::string_view> variants) {
  auto s = r.read_string(variant_identifier);
  if (!s) return tl::unexpected(std::move(s.error()));
  const std::size_t i = index_of(*s, variants);
  if (i == variants.size()) return tl::unexpected(r.fix(unknown_variant(*s, variants)));
  return i;
}

Result<std::size_t> read_tag(const Value& v, std::span<const std::string_view> variants) {
  const std::string* s = v.if_string();
  if (!s) return tl::unexpected(invalid_type(v.unexpected(), variant_identifier));
  const std::size_t i = index_of(*s, variants);
  if (i == variants.size()) return tl::unexpected(unknown_variant(*s, variants));
  return i;
}

// Separates the tag from the rest of the content. With tag "type" and variants a, b, the object
// {"x":1,"type":"b","y":2} returns 1 and leaves {"x":1,"y":2} in rest; the array ["b",1,2] returns
// 1 and leaves [1,2]. is_array tells the caller which form rest has. After a failure rest may hold
// an unfinished fragment.
Result<std::size_t> buffer_tagged(Reader& r, std::string_view tag, std::span<const std::string_view> variants,
                                  std::string_view expecting, std::string& rest, bool& is_array) {
  auto t = r.peek();
  if (!t) return tl::unexpected(std::move(t.error()));
  // The buffered members are at most as long as their text (a name written
  // again is never longer than it was read): room for all of them at once,
  // so that a long object is not held three times over while its buffer
  // doubles.
  if (*t == Token::object || *t == Token::array) rest.reserve(r.next_value_length());
  if (*t == Token::object) {
    if (auto b = r.begin_object(); !b) return tl::unexpected(std::move(b.error()));
    is_array = false;
    rest.assign(1, '{');
    // Stays empty until the tag turns up, which tells a missing tag from index 0 and exposes a
    // second one.
    std::optional<std::size_t> index;
    std::string_view key;
    std::string name;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) break;
      if (key == tag) {
        if (index) return tl::unexpected(r.fail_in_object(duplicate_field(tag)));
        auto i = read_tag(r, variants);
        if (!i) return tl::unexpected(r.fail_in_object(std::move(i.error())));
        index = *i;
        continue;
      }
      // The name is copied before capture_raw moves the reader past the value, because it is
      // written out only after that.
      name.assign(key);
      auto raw = r.capture_raw();
      if (!raw) return tl::unexpected(r.fail_in_object(std::move(raw.error())));
      // Size 1 means only the opening brace is there, so the first kept member gets no comma.
      // Counting input members instead would go wrong when the tag comes first.
      if (rest.size() > 1) rest.push_back(',');
      write_string(rest, name);
      rest.push_back(':');
      rest.append(*raw);
    }
    // The tag may stand anywhere in the object, so its absence is certain only once every member
    // has been read.
    if (!index) return tl::unexpected(r.fix(missing_field(tag)));
    rest.push_back('}');
    return *index;
  }
  if (*t == Token::array) {
    if (auto b = r.begin_array(); !b) return tl::unexpected(std::move(b.error()));
    is_array = true;
    auto more = r.next_element();
    if (!more) return tl::unexpected(std::move(more.error()));
    // In array form the tag must be the first element, so an empty array counts as a missing tag.
    if (!*more) return tl::unexpected(r.fix(missing_field(tag)));
    auto index = read_tag(r, variants);
    if (!index) return tl::unexpected(r.fail_in_array(std::move(index.error())));
    rest.assign(1, '[');
    for (;;) {
      more = r.next_element();
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) break;
      auto raw = r.capture_raw();
      if (!raw) return tl::unexpected(r.fail_in_array(std::move(raw.error())));
      if (rest.size() > 1) rest.push_back(',');
      rest.append(*raw);
    }
    // An array holding nothing but the tag yields [], and the record reader then decides whether
    // its fields may be absent.
    rest.push_back(']');
    return *index;
  }
  return tl::unexpected(r.invalid_type_here(expecting));
}

}  // namespace detail
}  // namespace common::json
