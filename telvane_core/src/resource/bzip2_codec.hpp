// bzip2 (Debian's libbz2) for resource payloads. Decompression writes into a
// buffer that grows with the output and stops at the caller's bound, so a
// small stream that expands enormously is refused without a large allocation.
#pragma once

#include <cstddef>
#include <optional>

#include "telvane_core/types.hpp"

namespace telvane_core::resource::bzip2_codec {

// Block size 9, default work factor; nothing when the library fails.
std::optional<Bytes> compress(ByteView input);

enum class DecompressStatus { Ok, TooLarge, Failed };

struct Decompressed {
  DecompressStatus status = DecompressStatus::Failed;
  Bytes output;
};

// One complete bzip2 stream; output beyond `limit` bytes is TooLarge, a
// damaged or truncated stream Failed.
Decompressed decompress(ByteView input, std::size_t limit);

}  // namespace telvane_core::resource::bzip2_codec
