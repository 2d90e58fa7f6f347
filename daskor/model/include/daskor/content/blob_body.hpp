// The smallest records of the blob road: a body as callers hand it over
// (inline base64 or an external reference), the reference itself, and the
// chunk entries of manifests and chunked uploads; plus the stored body of a
// blob and its JSON presentation.
//
// Readers keep texts as they stand (base64 and hex are decoded by the upload
// operations, upload.hpp); every record also reads from an array of its
// values in declaration order.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/export.hpp"
#include "common/record.hpp"
#include "common/record_external.hpp"

namespace daskor::content {

using Sha256 = std::array<std::uint8_t, 32>;

// Where bytes held outside the engine are. Written with media_type left out
// when none.
struct ExternalRef {
  std::string uri;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> media_type;

  friend bool operator==(const ExternalRef&, const ExternalRef&) = default;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<ExternalRef>("ExternalRef", field("uri", &ExternalRef::uri),
                                              field("size_bytes", &ExternalRef::size_bytes),
                                              field("media_type", &ExternalRef::media_type));
    return r;
  }
};

// The storage_kind column of a blob row.
enum class StorageKind : std::uint8_t { Inline, S3, ExternalUrl, ChunkDag };

// "inline", "s3", "external_url", "chunk_dag".
std::string_view storage_kind_name(StorageKind kind) noexcept;

// "s3" for a URI that begins "s3://", "external_url" for any other text.
StorageKind external_storage_kind(std::string_view uri) noexcept;

// The base64 text of an inline body, as given.
struct InlineBase64 {
  std::string text;
  friend bool operator==(const InlineBase64&, const InlineBase64&) = default;
};

// {"inline": "<base64>"} or {"external": ExternalRef}.
using BlobBodyWire = std::variant<InlineBase64, ExternalRef>;

}  // namespace daskor::content

// Declared before any record holds a body.
namespace common::json {

template <>
struct Codec<daskor::content::InlineBase64> {
  static Result<void> read(Reader& r, daskor::content::InlineBase64& out) {
    return Codec<std::string>::read(r, out.text);
  }
  static Result<void> read(const Value& v, daskor::content::InlineBase64& out) {
    return Codec<std::string>::read(v, out.text);
  }
  template <class W>
  static void write(W& w, const daskor::content::InlineBase64& v) {
    w.string(v.text);
  }
};

template <>
struct ExternallyTagged<daskor::content::BlobBodyWire> {
  static constexpr std::string_view name = "BlobBodyWire";
  static constexpr std::array<std::string_view, 2> variants{"inline", "external"};
};

}  // namespace common::json

namespace daskor::content {

// A manifest's entry for one chunk.
struct ChunkRefWire {
  std::string sha;  // 64 hex digits, either case
  std::uint32_t size = 0;

  friend bool operator==(const ChunkRefWire&, const ChunkRefWire&) = default;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r =
        record<ChunkRefWire>("ChunkRefWire", field("sha", &ChunkRefWire::sha), field("size", &ChunkRefWire::size));
    return r;
  }
};

// One chunk with its body, as the chunked upload carries it.
struct ChunkBodyWire {
  std::string sha;
  BlobBodyWire body;

  friend bool operator==(const ChunkBodyWire&, const ChunkBodyWire&) = default;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r =
        record<ChunkBodyWire>("ChunkBodyWire", field("sha", &ChunkBodyWire::sha), field("body", &ChunkBodyWire::body));
    return r;
  }
};

// The engine's own form of a manifest: hashes as bytes.
struct ManifestEntry {
  Sha256 sha{};
  std::uint32_t size = 0;
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct ChunkManifest {
  std::uint32_t version = 1;
  std::uint64_t total_size = 0;
  std::vector<ManifestEntry> entries;
  friend bool operator==(const ChunkManifest&, const ChunkManifest&) = default;
};

// The stored body of a blob.
using InlineBytes = std::vector<std::uint8_t>;
using BlobBody = std::variant<InlineBytes, ExternalRef, ChunkManifest>;

// How get_blob_json presents a stored body, compact with keys in byte order:
// {"inline":"<base64>"}, {"external":{"media_type":..,"size_bytes":..,"uri":..}},
// {"chunk_dag":{"chunks":[{"sha":..,"size":..}],"total_size":..,"v":..}}.
VISTREL_EXPORT std::string blob_body_json(const BlobBody& body);

}  // namespace daskor::content

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::content::ExternalRef>;
extern template struct common::json::RecordCodec<daskor::content::ChunkRefWire>;
extern template struct common::json::RecordCodec<daskor::content::ChunkBodyWire>;
