// The frame's own symbols: the contract version, the checksums, the buffer
// functions, the future scaffolding and the interface descriptions.
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "frame.hpp"

using namespace wendril::ffi::c_abi;

extern "C" {

// The header generates the declarations from the same operation list, so an entry added there gets
// its declaration and this definition together.
#define WENDRIL_CHECKSUM_DEFINITION_(op, sum) \
  std::uint16_t wendril_checksum_func_##op(void) { return sum; }
WENDRIL_C_ABI_OPERATIONS(WENDRIL_CHECKSUM_DEFINITION_)
#undef WENDRIL_CHECKSUM_DEFINITION_

std::uint32_t wendril_contract_version(void) { return WENDRIL_CONTRACT_VERSION; }

#define WENDRIL_NAME_ 7, 'w', 'e', 'n', 'd', 'r', 'i', 'l'
// The name macro expands to eight bytes, the length 7 and seven letters, hence the sizes 1 + 2 * 8
// = 17 and 1 + 3 * 8 = 25. A namespace-scope const has internal linkage in C++ unless declared
// extern before; the header's declarations are what let these two be exported.
const std::uint8_t WENDRIL_META_NAMESPACE[17] = {6, WENDRIL_NAME_, WENDRIL_NAME_};
const std::uint8_t WENDRIL_META_INTERFACE_FILE[25] = {8, WENDRIL_NAME_, WENDRIL_NAME_, WENDRIL_NAME_};
#undef WENDRIL_NAME_

// The buffer comes back zeroed with len equal to size, not 0, so all of it already counts as
// content. Size 0 allocates nothing and answers null data. The memory has to come from the C
// allocator because wendril_buffer_reserve may pass it to realloc.
ByteBuffer wendril_buffer_alloc(std::uint64_t size, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    if (size == 0) return ByteBuffer{0, 0, nullptr};
    if (size > std::numeric_limits<std::int32_t>::max())
      return unexpected_fault(fmt::format("buffer size {} exceeds the largest buffer", size));
    auto* data = static_cast<std::uint8_t*>(std::calloc(size, 1));
    if (data == nullptr) return unexpected_fault("std::bad_alloc");
    return ByteBuffer{size, size, data};
  });
}

ByteBuffer wendril_buffer_from_bytes(BorrowedBytes bytes, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    if (bytes.data == nullptr) {
      if (bytes.len != 0)
        return unexpected_fault(fmt::format("borrowed bytes have null data with length {}", bytes.len));
      return ByteBuffer{0, 0, nullptr};
    }
    // Checked before the cast to size_t below, which would turn -1 into a huge length.
    if (bytes.len < 0) return unexpected_fault(fmt::format("bytes length negative or overflowed: {}", bytes.len));
    return make_buffer(
        std::string_view(reinterpret_cast<const char*>(bytes.data), static_cast<std::size_t>(bytes.len)));
  });
}

void wendril_buffer_free(ByteBuffer buf, CallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    // A buffer that fails the check is reported and not released.
    C_ABI_CHECK(check_buffer(buf));
    release_buffer(buf);
    return {};
  });
}

ByteBuffer wendril_buffer_reserve(ByteBuffer buf, std::uint64_t additional, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    C_ABI_CHECK(check_buffer(buf));
    const std::uint64_t limit = std::numeric_limits<std::int32_t>::max();
    // Testing additional first keeps the unsigned subtraction from wrapping, and the sum below
    // then stays within the limit.
    if (additional > limit || buf.len > limit - additional)
      return unexpected_fault(fmt::format("buffer of {} bytes cannot grow by {}", buf.len, additional));
    const std::uint64_t wanted = buf.len + additional;
    // Enough room returns the same buffer, data pointer included. This also covers a wanted size
    // of 0, so realloc below is never asked for zero bytes.
    if (wanted <= buf.capacity) return buf;
    // A buffer without room of ours (capacity 0) is never passed to realloc.
    void* old = buf.capacity == 0 ? nullptr : buf.data;
    // With len 10, capacity 16 and additional 20, wanted is 30: the buffer grows to exactly 30 and
    // len stays 10. Unlike a fresh allocation, the added bytes are not zeroed. The block may move,
    // so the caller must go on with the returned buffer.
    auto* data = static_cast<std::uint8_t*>(std::realloc(old, wanted));
    if (data == nullptr) return unexpected_fault("std::bad_alloc");
    return ByteBuffer{wanted, buf.len, data};
  });
}

// No operation is asynchronous, so no future handle exists: polling answers
// ready at once (a caller never waits for nothing), completing reports that
// the handle is unknown, and cancelling or freeing has nothing to release.
#define WENDRIL_FUTURE_DEFINITIONS_(suffix, type)                                                             \
  void wendril_future_poll_##suffix(std::uint64_t, WendrilFutureContinuation callback, std::uint64_t data) {  \
    if (callback != nullptr) callback(data, 0);                                                               \
  }                                                                                                           \
  void wendril_future_cancel_##suffix(std::uint64_t) {}                                                       \
  type wendril_future_complete_##suffix(std::uint64_t handle, CallStatus* status) {                           \
    return guarded<type>(status, [&]() -> CallResult<type> {                                                  \
      return unexpected_fault(fmt::format("no future with handle {}: no operation is asynchronous", handle)); \
    });                                                                                                       \
  }                                                                                                           \
  void wendril_future_free_##suffix(std::uint64_t) {}
// Twelve result types with four functions each; for void, complete returns nothing and reports
// through status alone.
WENDRIL_C_ABI_FUTURE_TYPES(WENDRIL_FUTURE_DEFINITIONS_)
#undef WENDRIL_FUTURE_DEFINITIONS_

}  // extern "C"
