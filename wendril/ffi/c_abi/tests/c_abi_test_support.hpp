// What the C ABI's tests share: building argument bytes, taking result
// buffers back, and reading a call's status as a binding does.
#pragma once

#include <cstdint>
#include <string>

#include "daskor/engine/engine_cell.hpp"
#include "runtime_test_fixture.hpp"
#include "wendril/ffi/c_abi/slot.hpp"
#include "wendril/ffi/c_abi/wendril.h"
#include "wire.hpp"

namespace c_abi_test {

using wendril::ffi::c_abi::Reader;

inline const std::string kPubkey = "WGZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmY=";

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string str(const std::string& s) { return be32(static_cast<std::uint32_t>(s.size())) + s; }
inline std::string some(const std::string& value) { return std::string(1, '\1') + value; }
inline const std::string kNone(1, '\0');

inline ByteBuffer buf(const std::string& bytes) {
  CallStatus status{};
  BorrowedBytes b{static_cast<std::int32_t>(bytes.size()), reinterpret_cast<const std::uint8_t*>(bytes.data())};
  return wendril_buffer_from_bytes(b, &status);
}
inline std::string take(ByteBuffer b) {
  std::string out(reinterpret_cast<const char*>(b.data), b.len);
  CallStatus status{};
  wendril_buffer_free(b, &status);
  return out;
}

// One call's status, read the way a binding reads it.
// A failed call's error_buf belongs to the caller whether or not the test
// reads it, so one left unread is freed when the status is handed to the next
// call or goes out of scope.
struct Status {
  CallStatus raw{};
  Status() = default;
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;
  ~Status() { release(); }
  CallStatus* operator&() {
    release();
    raw = CallStatus{};
    taken_ = false;
    text_.clear();
    return &raw;
  }
  std::int8_t code() const { return raw.code; }
  // The error kind of a code-1 status, 0 otherwise.
  std::int32_t kind() {
    if (raw.code != 1) return 0;
    const std::string bytes = payload();
    Reader r(bytes);
    return r.i32();
  }
  std::string payload() {
    if (!taken_) {
      text_ = take(raw.error_buf);
      taken_ = true;
    }
    return text_;
  }

 private:
  void release() {
    if (!taken_) take(raw.error_buf);
    taken_ = true;
  }
  bool taken_ = false;
  std::string text_;
};

// A result's bytes with a reader over them.
class Decoded {
 public:
  explicit Decoded(std::string bytes) : bytes_(std::move(bytes)), reader_(bytes_) {}
  Reader* operator->() { return &reader_; }

 private:
  std::string bytes_;
  Reader reader_;
};

// An engine (SQLite) whose Wendril object the C ABI acts on.
class CAbiFixture : public wendril_test::EngineFixture {
 public:
  // Assembles an object over the engine with `transport` and installs it,
  // with the engine (the storage operations go to it) unless told not to.
  void install(std::shared_ptr<wendril::runtime::Transport> transport, std::vector<std::string> canonical = {},
               bool with_engine = true) {
    auto builder =
        wendril::runtime::Wendril::builder()
            .directory(wendril::runtime::engine_verify_directory(cell_->directory()))
            .queue(queue_)
            .signer(seed_signer("sender", 1))
            .runtime(runtime())
            .transport(std::move(transport))
            .canonical_bootstrap_peers(std::move(canonical));
    if (with_engine) builder = std::move(builder).directory_service(cell_->directory());
    auto built = std::move(builder).build();
    ASSERT_TRUE(built) << built.error().message();
    wendril_ = std::make_shared<const wendril::runtime::Wendril>(std::move(*built));
    wendril::ffi::c_abi::install_wendril(wendril_, with_engine ? cell_ : nullptr);
  }
  void TearDown() override {
    wendril_.reset();
    EngineFixture::TearDown();
  }

  std::shared_ptr<const wendril::runtime::Wendril> wendril_;
};

}  // namespace c_abi_test
