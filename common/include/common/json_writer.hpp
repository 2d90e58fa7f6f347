#pragma once

// Streaming writers. Writer appends compact JSON text (no blanks); ValueWriter
// builds an in-memory Value through the same calls, so record writers are
// written once as templates over the writer type.
//
//   std::string out;
//   Writer w(out);
//   w.begin_object();
//   w.key("id");    w.string("t-1");
//   w.key("n");     w.integer(3);
//   w.key("tags");  w.begin_array(); w.string("a"); w.end_array();
//   w.end_object();                      // {"id":"t-1","n":3,"tags":["a"]}
//
//
// Ownership: a Writer appends to the string the caller lends it, which must
// outlive the writer; a ValueWriter owns the value it builds until the caller
// takes it. Thread-safety: one writer serves one document on one thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/export.hpp"
#include "common/json.hpp"

namespace common::json {

// What a writer does with NaN and infinities, which JSON cannot hold.
enum class NonFinite : std::uint8_t {
  write_null,  // as serde_json does
  fail,        // the writer records an error (see Writer::error)
};

struct WriteOptions {
  NonFinite non_finite = NonFinite::write_null;
};

class VISTREL_EXPORT Writer {
 public:
  explicit Writer(std::string& out, WriteOptions options = {}) noexcept : out_(out), options_(options) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void boolean(bool b);
  void string(std::string_view s);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void floating(double v);             // shortest text that reads back the same
  void number_text(std::string_view);  // a JSON number text, written as is
  void value(const Value& v);          // members in name order
  void raw(std::string_view json);     // already valid JSON text, written as is

  // Set when a value could not be written (non-finite with NonFinite::fail).
  bool failed() const noexcept { return failed_; }
  const std::string& error() const noexcept { return error_; }
  void fail(std::string message);

  std::string& out() noexcept { return out_; }

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = false;
  }
  std::string& out_;
  WriteOptions options_;
  bool need_comma_ = false;
  bool failed_ = false;
  std::string error_;
};

// Builds a Value; same calls as Writer.
class ValueWriter {
 public:
  explicit ValueWriter(WriteOptions options = {}) : options_(options) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void boolean(bool b);
  void string(std::string_view s);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void floating(double v);
  void number_text(std::string_view);
  void value(const Value& v);
  void raw(std::string_view json);  // parsed; must be valid JSON

  bool failed() const noexcept { return failed_; }
  const std::string& error() const noexcept { return error_; }
  void fail(std::string message);

  // The finished value (call once, after the last end_*).
  Value take();

 private:
  struct Frame {
    Value container;
    std::vector<Member> members;  // objects collect members, sorted at the end
    std::string pending_key;
  };
  void put(Value v);
  WriteOptions options_;
  std::vector<Frame> stack_;
  Value result_;
  bool failed_ = false;
  std::string error_;
};

}  // namespace common::json
