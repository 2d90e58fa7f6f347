#pragma once
// The byte level of the C ABI: the library's own buffers, the big-endian
// serialized form every compound value crosses in, and the failures a call
// reports. Internal to the C ABI library.
//
// A failure inside an operation is a value, CallError: Refused carries an
// error kind (status code 1), Unexpected a message (code 2). The frame
// (frame.hpp) writes it into the caller's status, in one place. Decoding
// keeps its first fault in the Reader (every later read answers a zero
// value), and lift names it with its argument.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error_cases.hpp"
#include "common/result.hpp"
#include "wendril/ffi/c_abi/wendril.h"

namespace wendril::ffi::c_abi {

enum class ErrorKind : std::int32_t {
  RuntimeNotInitialized = 1,
  NotImplemented,
  NotFound,
  InvalidArgument,
  Internal,
  Unsupported,
  Daskor,
  Transport,
  CanonicalBootstrapPeer,
};
std::string_view error_message(ErrorKind kind) noexcept;

namespace call_error {
struct Refused {
  static constexpr std::string_view kind = "refused";
  ErrorKind error_kind = ErrorKind::Internal;
  std::string message() const { return std::string(error_message(error_kind)); }
};
struct Unexpected {
  static constexpr std::string_view kind = "unexpected";
  std::string text;
  std::string message() const { return text; }
};
}  // namespace call_error

class CallError : public common::ErrorCases<call_error::Refused, call_error::Unexpected> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const { return common::case_message(*this); }
};

template <class T>
using CallResult = common::Result<T, CallError>;

inline tl::unexpected<CallError> refused(ErrorKind kind) {
  return tl::unexpected(CallError(call_error::Refused{kind}));
}
inline tl::unexpected<CallError> unexpected_fault(std::string text) {
  return tl::unexpected(CallError(call_error::Unexpected{std::move(text)}));
}

// Declares `name` as the value of `expr` (a CallResult), or returns its
// error from the enclosing function (which answers a CallResult).
#define C_ABI_TRY(name, expr)                                                  \
  auto name##_result = (expr);                                                 \
  if (!name##_result) return tl::unexpected(std::move(name##_result).error()); \
  auto name = std::move(*name##_result)
// Returns the error of `expr` (a CallResult<void>) from the enclosing function.
#define C_ABI_CHECK(expr)                                                                      \
  do {                                                                                         \
    if (auto checked_ = (expr); !checked_) return tl::unexpected(std::move(checked_).error()); \
  } while (false)

// Unexpected naming the broken invariant.
CallResult<void> check_buffer(const ByteBuffer& buffer);
CallResult<ByteBuffer> make_buffer(std::string_view bytes);
// Frees a buffer that keeps its invariants; a broken one is left alone.
void release_buffer(const ByteBuffer& buffer) noexcept;

// Owns an argument buffer for the length of a call: the call consumes it
// whatever its outcome.
class OwnedArg {
 public:
  explicit OwnedArg(ByteBuffer buffer) noexcept : buffer_(buffer) {}
  OwnedArg(const OwnedArg&) = delete;
  OwnedArg& operator=(const OwnedArg&) = delete;
  ~OwnedArg() { release_buffer(buffer_); }
  // The bytes, once the buffer's invariants are checked.
  CallResult<std::string_view> bytes() const;

 private:
  ByteBuffer buffer_;
};

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void u32(std::uint32_t v);
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void u64(std::uint64_t v);
  void f64(double v);
  // A length or count; one beyond a signed 32-bit number is the writer's
  // fault, which finish() answers.
  void length(std::size_t n);
  void string(std::string_view s) {
    length(s.size());
    out_.append(s);
  }
  void bytes(std::span<const std::uint8_t> b) {
    length(b.size());
    out_.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  template <class T, class F>
  void optional(const std::optional<T>& v, F&& write) {
    u8(v ? 1 : 0);
    if (v) write(*v);
  }
  void optional_string(const std::optional<std::string>& s) {
    optional(s, [&](const std::string& v) { string(v); });
  }
  void strings(const std::vector<std::string>& list) {
    length(list.size());
    for (const auto& s : list) string(s);
  }
  const std::string& data() const { return out_; }
  CallResult<ByteBuffer> finish() const;

 private:
  std::string out_;
  std::optional<std::string> fault_;  // the first
};

// A sequence with no element: its count 0.
inline CallResult<ByteBuffer> empty_sequence() {
  Writer w;
  w.length(0);
  return w.finish();
}

// Reads the serialized form. The first fault (too few bytes, a bad tag or
// boolean, malformed UTF-8, a record decoder's own `fail`) is kept; every
// read after it answers a zero value and consumes nothing, so a decoder
// reads on and finish() reports the fault.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  std::uint8_t u8();
  bool boolean();
  std::uint32_t u32();
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::uint64_t u64();
  std::size_t length();
  std::string string();  // checked UTF-8
  std::vector<std::uint8_t> bytes();
  // The tag of an optional: true when a value follows.
  bool tag();
  template <class F>
  auto optional(F&& read) -> std::optional<decltype(read())> {
    if (!tag()) return std::nullopt;
    return read();
  }
  std::optional<std::string> optional_string() {
    return optional([&] { return string(); });
  }
  std::vector<std::string> strings();
  // Keeps `fault` unless an earlier one is kept.
  void fail(std::string fault);
  bool failed() const { return fault_.has_value(); }
  // The kept fault, or bytes left over; nothing when the bytes were read whole.
  std::optional<std::string> finish() const;

 private:
  bool need(std::size_t n);
  std::string_view take(std::size_t n);
  std::string_view bytes_;
  std::size_t pos_ = 0;
  std::optional<std::string> fault_;
};

// "" when `text` is well-formed UTF-8, else the decoder's description.
std::string utf8_fault(std::string_view text);

// Decodes argument `name` with `read` (which must consume it whole); a
// fault is Unexpected "Failed to convert arg '{name}':\n{fault}".
CallResult<void> named_fault(const char* name, const std::optional<std::string>& fault);
template <class F>
auto lift(const char* name, const OwnedArg& arg, F&& read) -> CallResult<decltype(read(std::declval<Reader&>()))> {
  C_ABI_TRY(bytes, arg.bytes());
  Reader reader(bytes);
  auto value = read(reader);
  C_ABI_CHECK(named_fault(name, reader.finish()));
  return value;
}
// A top-level string: its raw bytes, unchecked.
inline CallResult<std::string> lift_string(const OwnedArg& arg) {
  C_ABI_TRY(bytes, arg.bytes());
  return std::string(bytes);
}
CallResult<bool> lift_bool(const char* name, std::int8_t value);

}  // namespace wendril::ffi::c_abi
