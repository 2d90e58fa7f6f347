#include "wire.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace wendril::ffi::c_abi {

std::string_view error_message(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::RuntimeNotInitialized: return "wendril runtime not initialized (call init_wendril_runtime first)";
    case ErrorKind::NotImplemented: return "not implemented";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::InvalidArgument: return "invalid argument";
    case ErrorKind::Internal: return "internal error";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::Daskor: return "daskor error";
    case ErrorKind::Transport: return "transport error";
    case ErrorKind::CanonicalBootstrapPeer: return "cannot hard-remove canonical bootstrap peer";
  }
  return "internal error";
}

CallResult<void> check_buffer(const ByteBuffer& buffer) {
  if (buffer.data == nullptr) {
    if (buffer.capacity != 0 || buffer.len != 0)
      return unexpected_fault(
          fmt::format("ByteBuffer has null data with capacity {} and len {}", buffer.capacity, buffer.len));
    return {};
  }
  if (buffer.len > buffer.capacity)
    return unexpected_fault(fmt::format("ByteBuffer len {} exceeds its capacity {}", buffer.len, buffer.capacity));
  return {};
}

CallResult<ByteBuffer> make_buffer(std::string_view bytes) {
  if (bytes.empty()) return ByteBuffer{0, 0, nullptr};
  auto* data = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (data == nullptr) return unexpected_fault("std::bad_alloc");
  std::memcpy(data, bytes.data(), bytes.size());
  return ByteBuffer{bytes.size(), bytes.size(), data};
}

void release_buffer(const ByteBuffer& buffer) noexcept {
  // Only a buffer of ours has room; a foreign empty one is not ours to free.
  if (buffer.data != nullptr && buffer.len <= buffer.capacity && buffer.capacity != 0) std::free(buffer.data);
}

CallResult<std::string_view> OwnedArg::bytes() const {
  C_ABI_CHECK(check_buffer(buffer_));
  if (buffer_.len == 0) return std::string_view{};
  if (buffer_.len > std::numeric_limits<std::size_t>::max() / 2)
    return unexpected_fault(fmt::format("ByteBuffer len {} is too large", buffer_.len));
  return std::string_view(reinterpret_cast<const char*>(buffer_.data), buffer_.len);
}

void Writer::u32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(v >> shift));
}
void Writer::u64(std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(v >> shift));
}
void Writer::f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
void Writer::length(std::size_t n) {
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    if (!fault_) fault_ = fmt::format("length {} does not fit a signed 32-bit count", n);
    return;
  }
  u32(static_cast<std::uint32_t>(n));
}
CallResult<ByteBuffer> Writer::finish() const {
  if (fault_) return unexpected_fault(*fault_);
  return make_buffer(out_);
}

void Reader::fail(std::string fault) {
  if (!fault_) fault_ = std::move(fault);
}
bool Reader::need(std::size_t n) {
  if (fault_) return false;
  const std::size_t left = bytes_.size() - pos_;
  if (left >= n) return true;
  fail(fmt::format("not enough bytes remaining in buffer ({} < {})", left, n));
  return false;
}
std::string_view Reader::take(std::size_t n) {
  if (!need(n)) return {};
  auto part = bytes_.substr(pos_, n);
  pos_ += n;
  return part;
}
std::uint8_t Reader::u8() {
  const auto part = take(1);
  return part.empty() ? 0 : static_cast<std::uint8_t>(part[0]);
}
bool Reader::boolean() {
  const std::uint8_t b = u8();
  if (b > 1) fail("unexpected byte for Boolean");
  return b == 1;
}
std::uint32_t Reader::u32() {
  const auto part = take(4);
  std::uint32_t v = 0;
  for (char c : part) v = (v << 8) | static_cast<std::uint8_t>(c);
  return v;
}
std::uint64_t Reader::u64() {
  const auto part = take(8);
  std::uint64_t v = 0;
  for (char c : part) v = (v << 8) | static_cast<std::uint8_t>(c);
  return v;
}
std::size_t Reader::length() {
  const std::int32_t n = i32();
  if (n < 0) {
    fail("out of range integral type conversion attempted");
    return 0;
  }
  return static_cast<std::size_t>(n);
}
std::string Reader::string() {
  const auto part = take(length());
  if (auto fault = utf8_fault(part); !fault.empty()) {
    fail(std::move(fault));
    return {};
  }
  return std::string(part);
}
std::vector<std::uint8_t> Reader::bytes() {
  const auto part = take(length());
  return std::vector<std::uint8_t>(part.begin(), part.end());
}
bool Reader::tag() {
  const std::uint8_t t = u8();
  if (t > 1) {
    fail(fmt::format("unexpected tag byte {} for Optional", t));
    return false;
  }
  return t == 1;
}
std::vector<std::string> Reader::strings() {
  const std::size_t n = length();
  std::vector<std::string> out;
  // Each element takes at least its 4-byte length: a count the bytes left
  // cannot hold reserves no more than they could.
  out.reserve(std::min(n, (bytes_.size() - pos_) / 4));
  for (std::size_t i = 0; i < n && !failed(); ++i) out.push_back(string());
  return out;
}
std::optional<std::string> Reader::finish() const {
  if (fault_) return fault_;
  if (pos_ != bytes_.size())
    return fmt::format("junk data left in buffer after lifting (count: {})", bytes_.size() - pos_);
  return std::nullopt;
}

CallResult<void> named_fault(const char* name, const std::optional<std::string>& fault) {
  if (!fault) return {};
  return unexpected_fault("Failed to convert arg '" + std::string(name) + "':\n" + *fault);
}

std::string utf8_fault(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= text.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const std::uint8_t b = byte(i + k);
      const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += width;
  }
  return {};
}

CallResult<bool> lift_bool(const char* name, std::int8_t value) {
  if (value != 0 && value != 1)
    return unexpected_fault("Failed to convert arg '" + std::string(name) + "':\nunexpected byte for Boolean");
  return value == 1;
}

}  // namespace wendril::ffi::c_abi
