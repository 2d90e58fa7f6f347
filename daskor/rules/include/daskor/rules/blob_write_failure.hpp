// How a failed SQLite write transaction of a blob becomes a blob-store error,
// by SQLite's own constraint messages in the error's display text:
//
//   "FOREIGN KEY ..."              -> AttestationEmissionFailed "FK violation on holds_bytes attestation: {text}"
//   "UNIQUE constraint failed ..." -> AttestationEmissionFailed "attestation_id collision: {text}"
//   anything else                  -> Backend "put_blob tx: {text}"
//
// A text holding both substrings is the foreign-key case. Pure.
//
// Reads the text for the call and returns a new error value; safe from any
// thread.
#pragma once

#include <string_view>

#include "daskor/errors.hpp"

namespace daskor::rules {

BlobStorageError classify_blob_write_failure(std::string_view database_error_text);

}  // namespace daskor::rules
