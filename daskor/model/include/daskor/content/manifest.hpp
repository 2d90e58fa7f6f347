// Chunk manifests: the caller's form inside a chunked upload
// (ChunkManifestWire), the canonical bytes the engine stores and hashes for a
// chunk-DAG blob, and the stored form read back (ManifestWire).
//
// Canonical bytes, RFC 8785 form of the manifest:
//   {"chunks":[{"sha":"<64 lower-case hex>","size":S},...],"total_size":T,"v":V}
//
// Plain values that own their members (ManifestReadError too); the functions
// read their arguments for the call and return new values. Pure; safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/json_error.hpp"
#include "daskor/content/blob_body.hpp"

namespace daskor::content {

// Both manifest records: the same fields and rules under two names.
template <class Name>
struct BasicManifestWire {
  std::uint32_t v = 0;
  std::uint64_t total_size = 0;
  std::vector<ChunkRefWire> chunks;

  friend bool operator==(const BasicManifestWire&, const BasicManifestWire&) = default;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<BasicManifestWire>(Name::value, field("v", &BasicManifestWire::v),
                                                    field("total_size", &BasicManifestWire::total_size),
                                                    field("chunks", &BasicManifestWire::chunks));
    return r;
  }
};

struct ChunkManifestWireName {
  static constexpr std::string_view value = "ChunkManifestWire";
};
struct ManifestWireName {
  static constexpr std::string_view value = "ManifestWire";
};

using ChunkManifestWire = BasicManifestWire<ChunkManifestWireName>;
using ManifestWire = BasicManifestWire<ManifestWireName>;

// The bytes stored for a chunk-DAG blob; the blob's address is their SHA-256.
std::string canonical_manifest_bytes(const ChunkManifest& manifest);
Sha256 manifest_address(const ChunkManifest& manifest);

// Why stored manifest bytes do not read as a manifest. Stored rows are the
// store's own, so every case is a fault of the stored state.
struct ManifestReadErrorCases {
  struct Unparsable {
    static constexpr std::string_view kind = "manifest_unparsable";
    common::json::Error error;
    std::string message() const;  // "chunk_dag manifest JSON parse: {}"
  };
  struct ShaNotHex {
    static constexpr std::string_view kind = "manifest_sha_not_hex";
    std::string detail;           // the hex decoder's text
    std::string message() const;  // "chunk_dag manifest chunk sha hex: {}"
  };
  struct ShaWrongLength {
    static constexpr std::string_view kind = "manifest_sha_wrong_length";
    std::size_t size = 0;         // decoded bytes
    std::string message() const;  // "chunk_dag manifest chunk sha is {} bytes, expected 32"
  };
};

class ManifestReadError
    : public ManifestReadErrorCases,
      public common::ErrorCases<ManifestReadErrorCases::Unparsable, ManifestReadErrorCases::ShaNotHex,
                                ManifestReadErrorCases::ShaWrongLength> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// Reads the stored bytes of a chunk-DAG blob, refusing at the first entry
// that is not a content address. Neither the version nor the sum of the sizes
// is checked here.
tl::expected<ChunkManifest, ManifestReadError> read_stored_manifest(std::string_view bytes);

}  // namespace daskor::content
