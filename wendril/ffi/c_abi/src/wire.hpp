#pragma once
// The byte level of the C ABI: the library's own buffers, the big-endian
// serialized form every compound value crosses in, and the failures a call
// reports. Internal to the C ABI library.
//
// A failure inside an operation is thrown, caught once by the frame
// (frame.hpp) and written into the caller's status: Refused carries an error
// kind (code 1), Unexpected a message (code 2), LiftError a decoding fault
// that the frame names with its argument.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct Refused {
  ErrorKind kind;
};
struct Unexpected {
  std::string message;
};
struct LiftError {
  std::string message;
};

[[noreturn]] inline void refuse(ErrorKind kind) { throw Refused{kind}; }

// Throws Unexpected naming the broken invariant.
void check_buffer(const ByteBuffer& buffer);
ByteBuffer make_buffer(std::string_view bytes);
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
  std::string_view bytes() const;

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
  // A length or count; one beyond a signed 32-bit number throws Unexpected.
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
  ByteBuffer finish() const { return make_buffer(out_); }

 private:
  std::string out_;
};

// A sequence with no element: its count 0.
inline ByteBuffer empty_sequence() {
  Writer w;
  w.length(0);
  return w.finish();
}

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
  // Refuses bytes left over.
  void finish() const;

 private:
  void need(std::size_t n) const;
  std::string_view take(std::size_t n);
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// "" when `text` is well-formed UTF-8, else the decoder's description.
std::string utf8_fault(std::string_view text);

// Decodes argument `name` with `read` (which must consume it whole);
// a fault becomes Unexpected "Failed to convert arg '{name}':\n{fault}".
template <class F>
auto lift(const char* name, const OwnedArg& arg, F&& read) -> decltype(read(std::declval<Reader&>())) {
  std::string_view bytes = arg.bytes();
  try {
    Reader reader(bytes);
    auto value = read(reader);
    reader.finish();
    return value;
  } catch (const LiftError& e) {
    throw Unexpected{"Failed to convert arg '" + std::string(name) + "':\n" + e.message};
  }
}
// A top-level string: its raw bytes, unchecked.
inline std::string lift_string(const OwnedArg& arg) { return std::string(arg.bytes()); }
bool lift_bool(const char* name, std::int8_t value);

}  // namespace wendril::ffi::c_abi
