#include "resource/bzip2_codec.hpp"

#include <bzlib.h>

#include <algorithm>
#include <climits>

namespace telvane_core::resource::bzip2_codec {

namespace {

// libbz2 counts in unsigned int; larger inputs go in slices of this.
constexpr std::size_t kBzipChunk = 1u << 30;
// Output grows by at most this much at a time.
constexpr std::size_t kBzipGrowth = 1u << 20;

char* as_chars(const std::uint8_t* p) { return reinterpret_cast<char*>(const_cast<std::uint8_t*>(p)); }

}  // namespace

std::optional<Bytes> compress(ByteView input) {
  if (input.size() > UINT_MAX / 2) return std::nullopt;
  const std::size_t bound = input.size() + input.size() / 100 + 601;
  Bytes out(bound);
  unsigned int out_len = static_cast<unsigned int>(bound);
  const int rc = BZ2_bzBuffToBuffCompress(as_chars(out.data()), &out_len, as_chars(input.data()),
                                          static_cast<unsigned int>(input.size()), 9, 0, 0);
  if (rc != BZ_OK) return std::nullopt;
  out.resize(out_len);
  return out;
}

Decompressed decompress(ByteView input, std::size_t limit) {
  Decompressed result;
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return result;
  std::size_t consumed = 0;
  std::size_t produced = 0;
  int rc = BZ_OK;
  while (true) {
    if (stream.avail_in == 0 && consumed < input.size()) {
      const std::size_t n = std::min(kBzipChunk, input.size() - consumed);
      stream.next_in = as_chars(input.data() + consumed);
      stream.avail_in = static_cast<unsigned int>(n);
      consumed += n;
    }
    if (produced == result.output.size()) {
      if (produced > limit) {
        result.status = DecompressStatus::TooLarge;
        break;
      }
      // One byte past the limit tells a stream that ends exactly at it from
      // one that goes on.
      const std::size_t room = std::min(kBzipGrowth, limit + 1 - produced);
      result.output.resize(produced + room);
    }
    stream.next_out = as_chars(result.output.data() + produced);
    stream.avail_out = static_cast<unsigned int>(result.output.size() - produced);
    const unsigned int before_out = stream.avail_out;
    const unsigned int before_in = stream.avail_in;
    rc = BZ2_bzDecompress(&stream);
    produced += before_out - stream.avail_out;
    if (rc == BZ_STREAM_END) {
      result.status = produced > limit ? DecompressStatus::TooLarge : DecompressStatus::Ok;
      break;
    }
    if (rc != BZ_OK) break;
    // No progress and nothing left to give it: a truncated stream.
    if (before_out == stream.avail_out && before_in == stream.avail_in && consumed == input.size() &&
        stream.avail_in == 0) {
      break;
    }
  }
  BZ2_bzDecompressEnd(&stream);
  if (result.status == DecompressStatus::Ok) {
    result.output.resize(produced);
  } else {
    result.output = Bytes{};
  }
  return result;
}

}  // namespace telvane_core::resource::bzip2_codec
