/*
 * Writes a blob body as a JSON object whose single key names the body's form, and maps storage
 * kinds to their names and reference URIs to their kind.
 */
#include "daskor/content/blob_body.hpp"

#include "common/encoding.hpp"
#include "common/json_writer.hpp"
#include "daskor/content/manifest.hpp"

namespace daskor::content {

std::string_view storage_kind_name(StorageKind kind) noexcept {
  switch (kind) {
    case StorageKind::Inline: return "inline";
    case StorageKind::S3: return "s3";
    case StorageKind::ExternalUrl: return "external_url";
    case StorageKind::ChunkDag: return "chunk_dag";
  }
  // Reached only by a value outside the four enumerators, which gets an empty name.
  return {};
}

StorageKind external_storage_kind(std::string_view uri) noexcept {
  return uri.starts_with("s3://") ? StorageKind::S3 : StorageKind::ExternalUrl;
}

std::string blob_body_json(const BlobBody& body) {
  using common::json::Value;
  std::string out;
  if (const auto* bytes = std::get_if<InlineBytes>(&body)) {
    common::json::Writer w(out);
    w.begin_object();
    w.key("inline");
    w.string(common::base64_encode(*bytes));
    w.end_object();
  } else if (const auto* external = std::get_if<ExternalRef>(&body)) {
    // As a JSON value, so the reference's keys come out in byte order.
    common::json::Writer w(out);
    w.begin_object();
    w.key("external");
    w.value(common::json::to_value(*external));
    w.end_object();
  } else {
    // The canonical bytes already have their keys in byte order.
    out = "{\"chunk_dag\":";
    // Spliced in verbatim, so the embedded text is the same bytes that manifest_address hashes.
    out += canonical_manifest_bytes(std::get<ChunkManifest>(body));
    out += '}';
  }
  return out;
}

}  // namespace daskor::content
