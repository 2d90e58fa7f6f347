// Calibration bundles in the store: one row per orvel_calibration_version,
// at most one of them current, on either backend.
//
//   auto stored = co_await store.derived().put_calibration_bundle(bundle);   // already verified
//   if (!stored) log(stored.error().message());  // "conflicts with existing row: ..."
//   auto current = co_await store.derived().get_current_calibration_bundle();  // optional bundle
//
// The put stores a bundle whose signatures the caller has verified. In one
// transaction it takes the current flag from the bundle that holds it (only
// when the new bundle is current), inserts the new row, and commits:
//   - a version stored with the same canonical bytes is a success that
//     changes nothing: the flag stays where it was, so a repeated put of the
//     current bundle leaves it current, and a retried put of an old bundle
//     does not take the flag back from a newer one;
//   - a version stored with other canonical bytes is the Conflict
//     "orvel_calibration_version {} already exists with different
//     canonical_bytes";
//   - a signature of the wrong length is InvalidArgument ("ed25519_sig must
//     be 64 bytes (got {})", "ml_dsa_65_sig must be 3309 bytes (got {})");
//   - any database failure is Backend "{step}: {cause}" with the steps
//     "begin tx", "lock current bundle" (PostgreSQL), "clear prior current",
//     "insert calibration_bundles", "bundle conflict check" (SQLite) or
//     "conflict check" (PostgreSQL), "commit tx"; the table's checks (positive
//     sizes and threshold) surface as a failed insert. On PostgreSQL a failed
//     pool ends the put before anything else: Backend "pool get (after 4
//     attempts): {}".
// A failed put leaves the table as it was.
//
// On PostgreSQL every put first takes the transaction-scoped advisory lock
// kCalibrationBundlesLockKey, so that puts from any number of engines sharing
// the database move the current flag one after another: without it, two
// puts of new current bundles would both clear the flag under snapshots that
// cannot see each other's row, and the second insert would fail on the
// one-current index.
//
// The reads return the row, or nothing when there is none. Their failures
// are Backend: on SQLite "{operation}: {cause}" (get_current_calibration_bundle,
// get_calibration_bundle_by_version), on PostgreSQL "select current bundle: {}"
// and "select bundle by version: {}", after the pool failure above. Two
// current rows (possible only once the one-current index is gone) fail the
// read: "query returned 2 rows, expected 1". A stored value that does not read as its member (a
// timestamp text that is no instant, an integer beyond 32 bits, JSON text
// that does not parse) fails the read naming its column; it is never read
// as another value.
//
// SQLite storage: timestamps as RFC 3339 text with "+00:00" and as many
// fraction digits as they need (0, 3, 6 or 9), JSON values as compact text
// with sorted keys, the flag as 1 or 0. PostgreSQL keeps timestamps to the
// microsecond and JSON values as JSONB, which spells numbers its own way
// (2e-3 comes back as 0.002).
//
// The operations are DerivedStore's (derived_store.hpp), each run on the
// store's lane, and may be called from any thread as that handle's may; the
// bundles are values the caller owns, copied into each operation.
#pragma once

#include <cstdint>

#include "common/result.hpp"
#include "daskor/derived/calibration.hpp"
#include "daskor/errors.hpp"

namespace daskor::store {

template <class T>
using DerivedResult = common::Result<T, BackendError>;

// The advisory lock that serialises calibration-bundle puts on one
// PostgreSQL database: the eight ASCII bytes "vstcalib" read as a big-endian
// integer. Every engine sharing a database must use this same key.
inline constexpr std::int64_t kCalibrationBundlesLockKey = 0x76737463616c6962;

inline constexpr std::size_t kEd25519SignatureBytes = 64;
inline constexpr std::size_t kMlDsa65SignatureBytes = 3309;

}  // namespace daskor::store
