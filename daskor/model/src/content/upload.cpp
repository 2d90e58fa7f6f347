/*
 * Turns upload requests into storage plans in two stages, without storing anything itself. The
 * decode functions parse JSON or separate arguments into typed values, undoing hex and base64, and
 * report an UploadDecodeError. The plan functions then check those values against the inline cap,
 * their hashes and the size limit, and report a BlobStorageError. A decoded blob is therefore well
 * formed, but its bytes are compared with its address only during planning. Both stages stop at
 * the first failure, so the order of checks decides which error a caller sees.
 */
#include "daskor/content/upload.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "crypto/sha.hpp"

namespace daskor::content {

std::string UploadDecodeErrorCases::ShaNotHex::message() const { return fmt::format("sha256 hex decode: {}", detail); }
std::string UploadDecodeErrorCases::ShaWrongLength::message() const {
  return fmt::format("sha256 must be 32 bytes (64 hex chars), got {} bytes", size);
}
std::string UploadDecodeErrorCases::Undecodable::message() const {
  return fmt::format("{} decode: {}", argument, error);
}
std::string UploadDecodeErrorCases::InlineNotBase64::message() const {
  return fmt::format("{} inline base64 decode: {}", operation, detail);
}
std::string UploadDecodeErrorCases::BothBodies::message() const {
  return "put_blob_signing: pass either body_inline_b64 or external_ref_json, not both";
}
std::string UploadDecodeErrorCases::NoBody::message() const {
  return "put_blob_signing: one of body_inline_b64 / external_ref_json required";
}
std::string UploadDecodeErrorCases::NowInvalid::message() const {
  return fmt::format("put_blob_signing now_iso parse: {}", error);
}
std::string UploadDecodeErrorCases::AttestationIdInvalid::message() const {
  return fmt::format("put_blob_signing attestation_id_uuid parse: {}", detail);
}
std::string UploadDecodeError::message() const { return common::case_message(*this); }

namespace {

using Refused = tl::unexpected<UploadDecodeError>;

// `operation` names the payload in its error texts ("put_blob_json").
UploadDecoded<InlineBytes> decode_inline(std::string_view base64, std::string_view operation) {
  auto bytes = common::base64_decode(base64);
  if (!bytes)
    return Refused(UploadDecodeError::InlineNotBase64{std::string(operation), fmt::format("{}", bytes.error())});
  return std::move(*bytes);
}

// An external reference is copied through as it is; only inline text needs decoding. The std::get
// throws if the body holds neither form, so a new body form needs its own branch here.
UploadDecoded<DecodedBody> decode_body(const BlobBodyWire& body, std::string_view operation) {
  if (const auto* external = std::get_if<ExternalRef>(&body)) return DecodedBody(*external);
  auto bytes = decode_inline(std::get<InlineBase64>(body).text, operation);
  if (!bytes) return Refused(std::move(bytes).error());
  return DecodedBody(std::move(*bytes));
}

// Works for each wire record that has sha256, body and media_type. The address is decoded before
// the body, so when both are bad the address error is the one reported. Whether the two belong
// together is left to check_inline.
template <class Wire>
UploadDecoded<DecodedBlob> decode_blob(const Wire& wire, std::string_view operation) {
  auto sha = decode_sha256_hex(wire.sha256);
  if (!sha) return Refused(std::move(sha).error());
  auto body = decode_body(wire.body, operation);
  if (!body) return Refused(std::move(body).error());
  return DecodedBlob{*sha, std::move(*body), wire.media_type};
}

template <class Wire>
UploadDecoded<Wire> decode_payload(std::string_view payload, std::string_view operation) {
  auto wire = common::json::from_text<Wire>(payload);
  if (!wire) return Refused(UploadDecodeError::Undecodable{std::string(operation), std::move(wire).error()});
  return std::move(*wire);
}

std::string hex(const Sha256& sha) { return common::hex_encode(sha); }

BlobStorageError invalid(std::string message) { return BlobStorageError::InvalidArgument{std::move(message)}; }

// Inline bytes checked against the cap and their address.
tl::expected<void, BlobStorageError> check_inline(const Sha256& expected, const InlineBytes& bytes,
                                                  std::uint64_t inline_cap) {
  // The size comes first so that an oversized body is refused without being hashed. The cap itself
  // is allowed: with a cap of 1024, 1024 bytes pass and 1025 are refused.
  if (bytes.size() > inline_cap) return tl::unexpected(BlobStorageError::InlineTooLarge{bytes.size(), inline_cap});
  const Sha256 computed = crypto::sha256(bytes);
  if (computed != expected) {
    return tl::unexpected(BlobStorageError::HashMismatch{hex(expected), hex(computed)});
  }
  return {};
}

}  // namespace

UploadDecoded<Sha256> decode_sha256_hex(std::string_view text) {
  auto bytes = common::hex_decode(text);
  if (!bytes) return Refused(UploadDecodeError::ShaNotHex{fmt::format("{}", bytes.error())});
  // Valid hex can still have the wrong length: 62 digits decode to 31 bytes and are refused with
  // size 31.
  if (bytes->size() != 32) return Refused(UploadDecodeError::ShaWrongLength{bytes->size()});
  Sha256 sha{};
  std::copy(bytes->begin(), bytes->end(), sha.begin());
  return sha;
}

UploadDecoded<DecodedPutBlob> decode_put_blob_json(std::string_view payload) {
  auto wire = decode_payload<PutBlobJsonWire>(payload, "put_blob_json");
  if (!wire) return Refused(std::move(wire).error());
  auto blob = decode_blob(*wire, "put_blob_json");
  if (!blob) return Refused(std::move(blob).error());
  // The attestation is moved out only now that decode_blob has finished reading the wire record.
  // Its key and id are still unchecked text; check_holder_attestation validates them.
  return DecodedPutBlob{std::move(*blob), std::move(wire->attestation)};
}

UploadDecoded<DecodedBlob> decode_store_blob_local_json(std::string_view payload) {
  auto wire = decode_payload<StoreBlobLocalJsonWire>(payload, "store_blob_local_json");
  if (!wire) return Refused(std::move(wire).error());
  return decode_blob(*wire, "store_blob_local_json");
}

// Decodes the manifest entries and then the chunk bodies, keeping the order of both lists, because
// plan_chunked_upload pairs them by position. Counts, sums and matching hashes are not compared at
// this stage.
UploadDecoded<DecodedChunkUpload> decode_put_blob_chunks_json(std::string_view payload) {
  auto wire = decode_payload<PutBlobChunksJsonWire>(payload, "put_blob_chunks_json");
  if (!wire) return Refused(std::move(wire).error());
  DecodedChunkUpload upload;
  upload.manifest.version = wire->manifest.v;
  upload.manifest.total_size = wire->manifest.total_size;
  upload.manifest.entries.reserve(wire->manifest.chunks.size());
  for (const ChunkRefWire& entry : wire->manifest.chunks) {
    auto sha = decode_sha256_hex(entry.sha);
    if (!sha) return Refused(std::move(sha).error());
    upload.manifest.entries.push_back(ManifestEntry{*sha, entry.size});
  }
  upload.chunks.reserve(wire->chunks.size());
  for (const ChunkBodyWire& chunk : wire->chunks) {
    auto sha = decode_sha256_hex(chunk.sha);
    if (!sha) return Refused(std::move(sha).error());
    auto body = decode_body(chunk.body, "put_blob_chunks_json");
    if (!body) return Refused(std::move(body).error());
    upload.chunks.push_back(DecodedChunk{*sha, std::move(*body)});
  }
  return upload;
}

UploadDecoded<DecodedPutBlobSigning> decode_put_blob_signing(const PutBlobSigningArgs& args) {
  auto sha = decode_sha256_hex(args.sha256_hex);
  if (!sha) return Refused(std::move(sha).error());
  // Exactly one body form must be given. Presence is what counts, not content: an empty
  // body_inline_b64 next to an external_ref_json is still refused as both.
  if (args.body_inline_b64 && args.external_ref_json) return Refused(UploadDecodeError::BothBodies{});
  if (!args.body_inline_b64 && !args.external_ref_json) return Refused(UploadDecodeError::NoBody{});
  DecodedBody body;
  if (args.body_inline_b64) {
    auto bytes = decode_inline(*args.body_inline_b64, "put_blob_signing");
    if (!bytes) return Refused(std::move(bytes).error());
    body = std::move(*bytes);
  } else {
    // The longer label makes the error text name the argument that failed, not just the operation.
    auto external = decode_payload<ExternalRef>(*args.external_ref_json, "put_blob_signing external_ref_json");
    if (!external) return Refused(std::move(external).error());
    body = std::move(*external);
  }
  auto now = common::parse_rfc3339_utc(args.now_iso);
  if (!now) return Refused(UploadDecodeError::NowInvalid{now.error()});
  auto id = common::parse_uuid(args.attestation_id_uuid);
  if (!id) return Refused(UploadDecodeError::AttestationIdInvalid{fmt::format("{}", id.error())});
  return DecodedPutBlobSigning{DecodedBlob{*sha, std::move(body), args.media_type}, args.attesting_key_id, *now, *id};
}

// Checks one decoded blob and describes how it is to be stored. An inline body is measured and
// hashed; for an external reference the size is the one it declares, and neither the cap nor the
// hash check applies. size_column_type only completes the wording of the size error.
tl::expected<PlannedBlob, BlobStorageError> plan_blob(const DecodedBlob& blob, std::uint64_t inline_cap,
                                                      std::string_view size_column_type) {
  PlannedBlob planned;
  planned.sha256 = blob.sha256;
  planned.media_type = blob.media_type;
  if (const auto* bytes = std::get_if<InlineBytes>(&blob.body)) {
    if (auto ok = check_inline(blob.sha256, *bytes, inline_cap); !ok) return tl::unexpected(std::move(ok.error()));
    planned.kind = StorageKind::Inline;
    // A copy, since the caller keeps the blob; plan_chunked_upload owns its upload and moves the
    // bytes instead.
    planned.inline_bytes = *bytes;
    planned.size = bytes->size();
  } else {
    const auto& external = std::get<ExternalRef>(blob.body);
    planned.kind = external_storage_kind(external.uri);
    planned.external = external;
    planned.size = external.size_bytes;
  }
  if (planned.size > kMaxStoredSize) {
    return tl::unexpected(
        invalid(fmt::format("size_bytes exceeds i64 \u2014 federation_blobs.size_bytes is {}", size_column_type)));
  }
  return planned;
}

// Refuses an empty key id before parsing the attestation id, and returns the parsed id so that the
// caller need not parse the text again.
tl::expected<common::Uuid, BlobStorageError> check_holder_attestation(const PutBlobAttestationWire& attestation) {
  if (attestation.attesting_key_id.empty()) return tl::unexpected(invalid("attesting_key_id is empty"));
  auto id = common::parse_uuid(attestation.attestation_id);
  if (!id) return tl::unexpected(invalid(fmt::format("attestation_id is not a valid UUID: {}", id.error())));
  return *id;
}

// Takes the upload by value so that chunk bytes can be moved into the plan; the manifest reference
// stays valid because only bodies are moved out. The result has one planned blob per manifest
// entry, in manifest order, plus one for the manifest itself. An empty manifest with total_size 0
// and no chunks passes these checks and yields an empty chunk list.
tl::expected<ChunkedUploadPlan, BlobStorageError> plan_chunked_upload(DecodedChunkUpload upload,
                                                                      std::uint64_t inline_cap) {
  const ChunkManifest& manifest = upload.manifest;
  // 32-bit sizes: the sum of up to 2^32 entries fits in 64 bits.
  std::uint64_t sum = 0;
  for (const ManifestEntry& entry : manifest.entries) sum += entry.size;
  // Entries of 100 and 50 bytes need a total_size of 150; 149 or 151 is refused.
  if (sum != manifest.total_size) {
    return tl::unexpected(
        invalid(fmt::format("chunk_dag manifest total_size {} != sum of chunk sizes {}", manifest.total_size, sum)));
  }
  // Equal counts are what keep manifest.entries[i] in range in the loop below.
  if (upload.chunks.size() != manifest.entries.size()) {
    return tl::unexpected(invalid(fmt::format("put_blob_chunks: {} chunk bodies supplied but manifest names {} chunks",
                                              upload.chunks.size(), manifest.entries.size())));
  }

  ChunkedUploadPlan plan;
  plan.chunks.reserve(upload.chunks.size());
  for (std::size_t i = 0; i < upload.chunks.size(); ++i) {
    DecodedChunk& chunk = upload.chunks[i];
    const ManifestEntry& entry = manifest.entries[i];
    // Bodies must come in manifest order: the right chunks in another order are refused. A chunk
    // the manifest names twice must be supplied twice, and is planned twice.
    if (chunk.sha != entry.sha) {
      return tl::unexpected(invalid(fmt::format("put_blob_chunks: chunk[{}] sha {} does not match manifest entry {}", i,
                                                hex(chunk.sha), hex(entry.sha))));
    }
    PlannedBlob planned;
    planned.sha256 = chunk.sha;
    if (auto* bytes = std::get_if<InlineBytes>(&chunk.body)) {
      if (auto ok = check_inline(entry.sha, *bytes, inline_cap); !ok) return tl::unexpected(std::move(ok.error()));
      // The hash already matched, so a difference here means that the manifest states a wrong size
      // for the right bytes.
      if (bytes->size() != entry.size) {
        return tl::unexpected(invalid(fmt::format("put_blob_chunks: chunk[{}] is {} bytes but manifest size is {}", i,
                                                  bytes->size(), entry.size)));
      }
      planned.kind = StorageKind::Inline;
      // Read before the move on the next line, which would leave the source vector without its
      // bytes.
      planned.size = bytes->size();
      planned.inline_bytes = std::move(*bytes);
    } else {
      const auto& external = std::get<ExternalRef>(chunk.body);
      if (external.size_bytes > kMaxStoredSize) {
        return tl::unexpected(invalid("put_blob_chunks: chunk size_bytes exceeds i64"));
      }
      // Range reads walk the manifest's sizes; a reference of another length
      // would serve the wrong bytes.
      if (external.size_bytes != entry.size) {
        return tl::unexpected(
            invalid(fmt::format("put_blob_chunks: chunk[{}] external size_bytes {} but manifest size is {}", i,
                                external.size_bytes, entry.size)));
      }
      planned.kind = external_storage_kind(external.uri);
      planned.external = external;
      planned.size = external.size_bytes;
    }
    plan.chunks.push_back(std::move(planned));
  }

  std::string canonical = canonical_manifest_bytes(manifest);
  // The manifest is stored as an inline blob, so the cap also limits the number of chunks. An
  // entry with a seven-digit size takes 90 bytes with its comma, so a cap of 1048576 bytes holds
  // about 11650 entries.
  if (canonical.size() > inline_cap) {
    return tl::unexpected(BlobStorageError::InlineTooLarge{canonical.size(), inline_cap});
  }
  if (manifest.total_size > kMaxStoredSize) {
    return tl::unexpected(invalid("put_blob_chunks: total_size exceeds i64"));
  }
  // The same address manifest_address would give, taken from the bytes already written so that
  // address and stored text cannot differ.
  plan.manifest.sha256 = crypto::sha256(canonical);
  plan.manifest.kind = StorageKind::ChunkDag;
  plan.manifest.inline_bytes.assign(canonical.begin(), canonical.end());
  // The size of the whole content, not the length of the manifest text in inline_bytes: for chunks
  // of 100 and 50 bytes it is 150.
  plan.manifest.size = manifest.total_size;
  return plan;
}

}  // namespace daskor::content
