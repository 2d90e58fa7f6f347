// How a stored blob's row is read on both backends: the whole row a blob
// read serves its body from (BlobRow), and the metadata a ranged read checks
// before it fetches any bytes (BlobMetaRow). Both look the blob up by its
// 32-byte SHA-256.
//
//   auto row = read_blob_row(db, sha);                      // optional<BlobRow>
//   if (row && *row && (*row)->storage_kind == "inline") ...
//
// The readers take the values as stored: the storage kind is the column's
// word ("inline", "s3", "external_url", "chunk_dag"), and which body columns
// go with which kind is the table's rule, not checked here. A blob that is
// not stored reads as none. Failures are the Db's: the query's own text, or a
// column that does not read (a NULL storage_kind or size_bytes, a value of
// another type) in the dialect's words.
//
// The readers change nothing. They run on a Db the caller holds, inside the
// caller's transaction when it has one, on the thread that holds it (a Db is
// one connection, used by one thread at a time); the rows they return are
// values the caller owns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/result.hpp"
#include "daskor/content/blob_body.hpp"
#include "daskor/db/db.hpp"

namespace daskor::store {

struct BlobRow {
  std::string storage_kind;
  std::optional<std::vector<std::uint8_t>> bytes_inline;  // the body (inline) or the manifest (chunk_dag)
  std::optional<std::string> external_ref;
  std::int64_t size_bytes = 0;
  std::optional<std::string> media_type;
  friend bool operator==(const BlobRow&, const BlobRow&) = default;

  static const auto& json_record() {
    using namespace common::json;
    using B = BlobRow;
    using OptionalBytes = OptionalOf<Base64BytesCodec, std::vector<std::uint8_t>>;
    static const auto r =
        record<B>("BlobRow", field("storage_kind", &B::storage_kind),
                  field<OptionalBytes>("bytes_inline", &B::bytes_inline), field("external_ref", &B::external_ref),
                  field("size_bytes", &B::size_bytes), field("media_type", &B::media_type));
    return r;
  }
};

struct BlobMetaRow {
  std::string storage_kind;
  std::int64_t size_bytes = 0;
  std::optional<std::string> external_ref;
  std::optional<std::string> media_type;
  friend bool operator==(const BlobMetaRow&, const BlobMetaRow&) = default;

  static const auto& json_record() {
    using namespace common::json;
    using B = BlobMetaRow;
    static const auto r =
        record<B>("BlobMetaRow", field("storage_kind", &B::storage_kind), field("size_bytes", &B::size_bytes),
                  field("external_ref", &B::external_ref), field("media_type", &B::media_type));
    return r;
  }
};

db::DbResult<std::optional<BlobRow>> read_blob_row(db::Db& db, const content::Sha256& sha256);
db::DbResult<std::optional<BlobMetaRow>> read_blob_meta_row(db::Db& db, const content::Sha256& sha256);

}  // namespace daskor::store
