/*
 * Turns JSON values into text, and offers two writers driven by similar calls: Writer appends to a
 * string as the calls arrive, while ValueWriter builds a Value. Writer tracks separators with a
 * flag that is set once a value is complete. ValueWriter keeps a stack with one frame per open
 * container, and a finished container is handed to the frame below it or becomes the result. Both
 * remember the first failure and carry on, so the caller has to look at the error afterwards.
 */
#include <array>
#include <cmath>
#include <cstring>

#include "common/json.hpp"
#include "common/json_escape.hpp"
#include "common/json_writer.hpp"
#include "json/number.hpp"

namespace common::json {

namespace {

// Recurses once per nesting level. Members come out in name order, because that is how Object
// stores them.
void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::null: out += "null"; return;
    case Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
    case Kind::number: out += v.number_text(); return;
    case Kind::string: write_string(out, v.as_string()); return;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, m.name);
        out.push_back(':');
        write_value(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  StringAppender appender(out);
  append_escaped_to<false>(appender, s);
}

void write_string(std::string& out, std::string_view s) {
  // Room for the text and both quotes; escapes can make the result longer.
  out.reserve(out.size() + s.size() + 2);
  StringAppender appender(out);
  write_json_string<false>(appender, s);
}

void write(const Value& value, std::string& out) { write_value(out, value); }

std::string to_string(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// ---------------------------------------------------------------------------
// Writer

void Writer::begin_object() {
  separate();
  out_.push_back('{');
}
void Writer::end_object() {
  out_.push_back('}');
  // The closed container is itself a value of the level around it, so what follows there needs a
  // comma.
  need_comma_ = true;
}
void Writer::begin_array() {
  separate();
  out_.push_back('[');
}
void Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
}
void Writer::key(std::string_view name) {
  separate();
  write_string(out_, name);
  // The comma flag is not set here, as the member's value must follow the colon directly.
  out_.push_back(':');
}
void Writer::null() {
  separate();
  out_ += "null";
  need_comma_ = true;
}
void Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  need_comma_ = true;
}
void Writer::string(std::string_view s) {
  separate();
  write_string(out_, s);
  need_comma_ = true;
}
void Writer::integer(std::int64_t v) {
  separate();
  detail::append_int64(out_, v);
  need_comma_ = true;
}
void Writer::unsigned_integer(std::uint64_t v) {
  separate();
  detail::append_uint64(out_, v);
  need_comma_ = true;
}
void Writer::floating(double v) {
  if (!std::isfinite(v)) {
    // The failure is recorded and a null still written, so the array slot or member does not stay
    // empty.
    if (options_.non_finite == NonFinite::fail) fail("cannot write a NaN or infinite number");
    null();
    return;
  }
  separate();
  detail::append_double(out_, v);
  need_comma_ = true;
}
void Writer::number_text(std::string_view text) {
  separate();
  out_ += text;
  need_comma_ = true;
}
void Writer::value(const Value& v) {
  separate();
  write_value(out_, v);
  need_comma_ = true;
}
// The text goes in unparsed, so it must be exactly one JSON value; ValueWriter::raw parses it
// instead.
void Writer::raw(std::string_view json) {
  separate();
  out_ += json;
  need_comma_ = true;
}
void Writer::fail(std::string message) {
  if (!failed_) error_ = std::move(message);
  failed_ = true;
}

// ---------------------------------------------------------------------------
// ValueWriter

void ValueWriter::put(Value v) {
  // With no container open, the value is the whole result; a second one replaces it.
  if (stack_.empty()) {
    result_ = std::move(v);
    return;
  }
  // In an object the value takes the name left by the last key() call, so each value there needs
  // its own key() before it.
  Frame& top = stack_.back();
  if (top.container.is_array())
    top.container.as_array().push_back(std::move(v));
  else
    top.members.push_back(Member{std::move(top.pending_key), std::move(v)});
}

void ValueWriter::begin_object() { stack_.push_back(Frame{Value(Object{}), {}, {}}); }
void ValueWriter::end_object() {
  Frame f = std::move(stack_.back());
  stack_.pop_back();
  // Sorting waits until the object closes: from_members orders the members once and lets the last
  // of a repeated name win.
  put(Value(Object::from_members(std::move(f.members))));
}
void ValueWriter::begin_array() { stack_.push_back(Frame{Value(Array{}), {}, {}}); }
void ValueWriter::end_array() {
  Frame f = std::move(stack_.back());
  stack_.pop_back();
  put(std::move(f.container));
}
void ValueWriter::key(std::string_view name) { stack_.back().pending_key.assign(name); }
void ValueWriter::null() { put(Value()); }
void ValueWriter::boolean(bool b) { put(Value(b)); }
void ValueWriter::string(std::string_view s) { put(Value(s)); }
void ValueWriter::integer(std::int64_t v) { put(Value(v)); }
void ValueWriter::unsigned_integer(std::uint64_t v) { put(Value(v)); }
void ValueWriter::floating(double v) {
  if (!std::isfinite(v) && options_.non_finite == NonFinite::fail) fail("cannot write a NaN or infinite number");
  // The Value constructor turns a non-finite number into null, whether or not a failure was
  // recorded.
  put(Value(v));
}
void ValueWriter::number_text(std::string_view text) { put(Value::number(std::string(text))); }
void ValueWriter::value(const Value& v) { put(v); }
void ValueWriter::raw(std::string_view json) {
  auto parsed = parse(json);
  if (!parsed) {
    fail(parsed.error().to_string());
    put(Value());
    return;
  }
  put(std::move(*parsed));
}
void ValueWriter::fail(std::string message) {
  if (!failed_) error_ = std::move(message);
  failed_ = true;
}
// Moves the result out, so call it once, after the outermost container is closed.
Value ValueWriter::take() { return std::move(result_); }

}  // namespace common::json
