// Blob upload payloads and their decoding: put_blob_json (blob plus its
// signed holder attestation), store_blob_local_json (blob alone),
// put_blob_chunks_json (chunks under a manifest). Decoding turns hashes and
// inline bodies into bytes before any storage work; the plans check what the
// store relies on and refuse with a BlobStorageError.
//
// Ownership: the decoders borrow the payload for the call and return records
// that own their bytes; PutBlobSigningArgs only borrows its texts (views into
// the caller's arguments, read by decode_put_blob_signing during the call);
// plan_chunked_upload consumes its upload and moves the inline bytes into the
// plan. The decoders refuse with an UploadDecodeError, a value that owns its
// texts. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/json_error.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "daskor/content/blob_body.hpp"
#include "daskor/content/manifest.hpp"
#include "daskor/errors.hpp"

namespace daskor::content {

struct PutBlobAttestationWire {
  std::string attesting_key_id;
  std::string attestation_id;
  std::string original_content_hash_hex;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  common::UtcTime scrub_timestamp;

  friend bool operator==(const PutBlobAttestationWire&, const PutBlobAttestationWire&) = default;

  static const auto& json_record() {
    using namespace common::json;
    using T = PutBlobAttestationWire;
    static const auto r = record<T>(
        "PutBlobAttestationWire", field("attesting_key_id", &T::attesting_key_id),
        field("attestation_id", &T::attestation_id), field("original_content_hash_hex", &T::original_content_hash_hex),
        field("scrub_signature_classical", &T::scrub_signature_classical),
        field("scrub_signature_pqc", &T::scrub_signature_pqc), field("scrub_key_id", &T::scrub_key_id),
        field("scrub_timestamp", &T::scrub_timestamp));
    return r;
  }
};

struct PutBlobJsonWire {
  std::string sha256;
  BlobBodyWire body;
  std::optional<std::string> media_type;
  PutBlobAttestationWire attestation;

  friend bool operator==(const PutBlobJsonWire&, const PutBlobJsonWire&) = default;

  static const auto& json_record() {
    using namespace common::json;
    using T = PutBlobJsonWire;
    static const auto r = record<T>("PutBlobJsonWire", field("sha256", &T::sha256), field("body", &T::body),
                                    field("media_type", &T::media_type), field("attestation", &T::attestation));
    return r;
  }
};

struct StoreBlobLocalJsonWire {
  std::string sha256;
  BlobBodyWire body;
  std::optional<std::string> media_type;

  friend bool operator==(const StoreBlobLocalJsonWire&, const StoreBlobLocalJsonWire&) = default;

  static const auto& json_record() {
    using namespace common::json;
    using T = StoreBlobLocalJsonWire;
    static const auto r = record<T>("StoreBlobLocalJsonWire", field("sha256", &T::sha256), field("body", &T::body),
                                    field("media_type", &T::media_type));
    return r;
  }
};

struct PutBlobChunksJsonWire {
  ChunkManifestWire manifest;
  std::vector<ChunkBodyWire> chunks;

  friend bool operator==(const PutBlobChunksJsonWire&, const PutBlobChunksJsonWire&) = default;

  static const auto& json_record() {
    using namespace common::json;
    using T = PutBlobChunksJsonWire;
    static const auto r =
        record<T>("PutBlobChunksJsonWire", field("manifest", &T::manifest), field("chunks", &T::chunks));
    return r;
  }
};

// ---------------------------------------------------------------------------
// Decoded forms.

// Inline bytes or a reference; never a chunk DAG.
using DecodedBody = std::variant<InlineBytes, ExternalRef>;

struct DecodedBlob {
  Sha256 sha256{};
  DecodedBody body;
  std::optional<std::string> media_type;
};

struct DecodedPutBlob {
  DecodedBlob blob;
  PutBlobAttestationWire attestation;
};

struct DecodedChunk {
  Sha256 sha{};
  DecodedBody body;
};

struct DecodedChunkUpload {
  ChunkManifest manifest;
  std::vector<DecodedChunk> chunks;
};

// Why an upload's arguments do not decode: each case is the caller's fault,
// and its message the whole text the caller is told, naming the operation
// ("put_blob_json", "store_blob_local_json", "put_blob_chunks_json",
// "put_blob_signing") where the fault is the operation's own.
struct UploadDecodeErrorCases {
  struct ShaNotHex {
    static constexpr std::string_view kind = "upload_sha256_not_hex";
    std::string detail;           // the hex decoder's text
    std::string message() const;  // "sha256 hex decode: {}"
  };
  struct ShaWrongLength {
    static constexpr std::string_view kind = "upload_sha256_wrong_length";
    std::size_t size = 0;         // decoded bytes
    std::string message() const;  // "sha256 must be 32 bytes (64 hex chars), got {} bytes"
  };
  // A JSON argument that is not its record.
  struct Undecodable {
    static constexpr std::string_view kind = "upload_undecodable";
    std::string argument;  // "put_blob_json", "put_blob_signing external_ref_json"
    common::json::Error error;
    std::string message() const;  // "{argument} decode: {}"
  };
  struct InlineNotBase64 {
    static constexpr std::string_view kind = "upload_inline_not_base64";
    std::string operation;
    std::string detail;           // the base64 decoder's text
    std::string message() const;  // "{operation} inline base64 decode: {}"
  };
  struct BothBodies {
    static constexpr std::string_view kind = "upload_both_bodies";
    std::string message() const;  // "put_blob_signing: pass either body_inline_b64 or external_ref_json, not both"
  };
  struct NoBody {
    static constexpr std::string_view kind = "upload_no_body";
    std::string message() const;  // "put_blob_signing: one of body_inline_b64 / external_ref_json required"
  };
  struct NowInvalid {
    static constexpr std::string_view kind = "upload_now_invalid";
    common::TimeParseError error;
    std::string message() const;  // "put_blob_signing now_iso parse: {}"
  };
  struct AttestationIdInvalid {
    static constexpr std::string_view kind = "upload_attestation_id_invalid";
    std::string detail;           // the UUID parser's text
    std::string message() const;  // "put_blob_signing attestation_id_uuid parse: {}"
  };
};

class VISTREL_EXPORT UploadDecodeError
    : public UploadDecodeErrorCases,
      public common::ErrorCases<UploadDecodeErrorCases::ShaNotHex, UploadDecodeErrorCases::ShaWrongLength,
                                UploadDecodeErrorCases::Undecodable, UploadDecodeErrorCases::InlineNotBase64,
                                UploadDecodeErrorCases::BothBodies, UploadDecodeErrorCases::NoBody,
                                UploadDecodeErrorCases::NowInvalid, UploadDecodeErrorCases::AttestationIdInvalid> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

template <class T>
using UploadDecoded = tl::expected<T, UploadDecodeError>;

// A content address from hex, either case (ShaNotHex, ShaWrongLength).
VISTREL_EXPORT UploadDecoded<Sha256> decode_sha256_hex(std::string_view hex);

// The payload's record (Undecodable), its address (as decode_sha256_hex)
// and its inline bodies (InlineNotBase64), in that order.
VISTREL_EXPORT UploadDecoded<DecodedPutBlob> decode_put_blob_json(std::string_view payload);
VISTREL_EXPORT UploadDecoded<DecodedBlob> decode_store_blob_local_json(std::string_view payload);
VISTREL_EXPORT UploadDecoded<DecodedChunkUpload> decode_put_blob_chunks_json(std::string_view payload);

// put_blob_signing's arguments: the blob of put_blob_json given one by one;
// the engine builds and signs the holder attestation itself.
struct PutBlobSigningArgs {
  std::string_view sha256_hex;
  std::optional<std::string_view> body_inline_b64;
  std::optional<std::string_view> external_ref_json;
  std::optional<std::string> media_type;
  std::string attesting_key_id;
  std::string_view now_iso;
  std::string_view attestation_id_uuid;
};

struct DecodedPutBlobSigning {
  DecodedBlob blob;
  std::string attesting_key_id;
  common::UtcTime now;  // the attestation's scrub time stamp
  common::Uuid attestation_id;
};

// Checked in order: the address (as decode_sha256_hex), exactly one body
// (BothBodies, NoBody), the body itself (InlineNotBase64, or Undecodable
// naming "put_blob_signing external_ref_json"), now_iso (NowInvalid) and
// the attestation id (AttestationIdInvalid).
VISTREL_EXPORT UploadDecoded<DecodedPutBlobSigning> decode_put_blob_signing(const PutBlobSigningArgs& args);

// ---------------------------------------------------------------------------
// What the store writes, checked.

inline constexpr std::uint64_t kMaxStoredSize = 9223372036854775807ull;  // the signed size column

struct PlannedBlob {
  Sha256 sha256{};
  StorageKind kind = StorageKind::Inline;
  InlineBytes inline_bytes;  // inline and chunk-DAG rows
  std::optional<ExternalRef> external;
  std::uint64_t size = 0;
  std::optional<std::string> media_type;
};

// A single blob: inline bytes within `inline_cap` whose SHA-256 is the
// address (InlineTooLarge, HashMismatch), or an external reference; a size
// above kMaxStoredSize is refused naming the backend's size column type
// ("BIGINT" on PostgreSQL, "INTEGER" on SQLite).
tl::expected<PlannedBlob, BlobStorageError> plan_blob(const DecodedBlob& blob, std::uint64_t inline_cap,
                                                      std::string_view size_column_type);

// The holder attestation's own checks: a non-empty attesting key and a UUID
// attestation id (InvalidArgument "attesting_key_id is empty",
// "attestation_id is not a valid UUID: {}").
tl::expected<common::Uuid, BlobStorageError> check_holder_attestation(const PutBlobAttestationWire& attestation);

struct ChunkedUploadPlan {
  std::vector<PlannedBlob> chunks;  // in manifest order
  PlannedBlob manifest;             // storage kind chunk_dag, size = total size
};

// Checks chunks against the manifest, stopping at the first failure: the
// total size, the number of bodies, then per position the hash, and for
// inline chunks the cap, the content hash and the length, for external ones
// the stored-size limit and the length against the entry's size. Then the
// manifest's canonical bytes (within the cap) and its address.
// The inline bytes move from the upload into the plan.
tl::expected<ChunkedUploadPlan, BlobStorageError> plan_chunked_upload(DecodedChunkUpload upload,
                                                                      std::uint64_t inline_cap);

}  // namespace daskor::content

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::content::PutBlobAttestationWire>;
extern template struct common::json::RecordCodec<daskor::content::PutBlobJsonWire>;
extern template struct common::json::RecordCodec<daskor::content::StoreBlobLocalJsonWire>;
extern template struct common::json::RecordCodec<daskor::content::PutBlobChunksJsonWire>;
