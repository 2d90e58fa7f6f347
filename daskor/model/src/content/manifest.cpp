/*
 * Writes a chunk manifest as its canonical JSON, derives the manifest's address from those bytes,
 * and reads a stored manifest back with each chunk hash checked for form.
 */
#include "daskor/content/manifest.hpp"

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "crypto/sha.hpp"

namespace daskor::content {

// Keys stand in byte order with no spaces, since the address is the hash of exactly these bytes;
// any change here changes every manifest's address. An empty manifest of version 1 gives
// {"chunks":[],"total_size":0,"v":1}.
std::string canonical_manifest_bytes(const ChunkManifest& manifest) {
  std::string out = "{\"chunks\":[";
  // An entry takes 83 bytes with its comma, plus the digits of its size, so 90 leaves room for
  // seven digits; longer sizes merely let the string grow.
  out.reserve(out.size() + manifest.entries.size() * 90 + 40);
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    if (i != 0) out += ',';
    out += "{\"sha\":\"";
    common::append_hex(out, manifest.entries[i].sha);
    fmt::format_to(std::back_inserter(out), "\",\"size\":{}}}", manifest.entries[i].size);
  }
  fmt::format_to(std::back_inserter(out), "],\"total_size\":{},\"v\":{}}}", manifest.total_size, manifest.version);
  return out;
}

std::string ManifestReadErrorCases::Unparsable::message() const {
  return fmt::format("chunk_dag manifest JSON parse: {}", error);
}
std::string ManifestReadErrorCases::ShaNotHex::message() const {
  return fmt::format("chunk_dag manifest chunk sha hex: {}", detail);
}
std::string ManifestReadErrorCases::ShaWrongLength::message() const {
  return fmt::format("chunk_dag manifest chunk sha is {} bytes, expected 32", size);
}
std::string ManifestReadError::message() const { return common::case_message(*this); }

Sha256 manifest_address(const ChunkManifest& manifest) { return crypto::sha256(canonical_manifest_bytes(manifest)); }

// The first bad entry refuses the whole manifest. The sizes are taken as stored;
// plan_chunked_upload is where they are summed against total_size.
tl::expected<ChunkManifest, ManifestReadError> read_stored_manifest(std::string_view bytes) {
  using Refused = tl::unexpected<ManifestReadError>;
  auto wire = common::json::from_text<ManifestWire>(bytes);
  if (!wire) return Refused(ManifestReadError::Unparsable{std::move(wire).error()});
  ChunkManifest manifest;
  manifest.version = wire->v;
  manifest.total_size = wire->total_size;
  manifest.entries.reserve(wire->chunks.size());
  for (const ChunkRefWire& chunk : wire->chunks) {
    auto decoded = common::hex_decode(chunk.sha);
    if (!decoded) return Refused(ManifestReadError::ShaNotHex{fmt::format("{}", decoded.error())});
    // Must precede the copy below, which writes as many bytes as were decoded into a 32-byte
    // array.
    if (decoded->size() != 32) return Refused(ManifestReadError::ShaWrongLength{decoded->size()});
    ManifestEntry& entry = manifest.entries.emplace_back();
    std::copy(decoded->begin(), decoded->end(), entry.sha.begin());
    entry.size = chunk.size;
  }
  return manifest;
}

}  // namespace daskor::content
