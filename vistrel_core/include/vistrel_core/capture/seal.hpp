// What a captured trace's signature covers, and stamping the signature on it.
//
//   auto bytes = trace_signing_bytes(trace);            // RFC 8785 for "3.0.0"
//   auto signature = signer.sign(*bytes);
//   apply_signature(trace, *signature, signer.alias());
//
// The signed object is the one the engine's ingest rebuilds from the batch's
// "trace" object, by the same writer, so a trace sealed here verifies there. Pure functions of
// their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/json.hpp"
#include "verification/canonical.hpp"
#include "vistrel_core/capture/partial_trace_store.hpp"

namespace vistrel_core::capture {

// The trace as signed, built by the trace model's one writer of signed forms
// (daskor/trace/signed_form.hpp): its own members (null for an unset
// task_id, completed_at or trace_level), its components (each pruned of
// empty values as the verifier prunes them, its data an object carrying
// attempt_index) and deployment_profile only when set.
// Neither signature nor signature_key_id is part of it.
common::json::Value trace_canonical_object(const CaptureTrace& trace);

// Why a trace has no signing bytes: its RFC 8785 form failed (a number
// with no such form), the canonicalizer's error kept whole.
struct TraceSealErrorCases {
  struct Unsignable {
    static constexpr std::string_view kind = "trace_unsignable";
    verification::CanonicalizationError error;
    std::string message() const;  // "canonicalize trace: jcs (rfc 8785): {}"
  };
};

class VISTREL_EXPORT TraceSealError : public TraceSealErrorCases,
                                      public common::ErrorCases<TraceSealErrorCases::Unsignable> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// The bytes a trace signature covers: RFC 8785 when the major of the trace's
// schema version is above 2, else the engine's sorted-key canonical JSON.
// Fails only on the RFC 8785 branch.
tl::expected<std::string, TraceSealError> trace_signing_bytes(const CaptureTrace& trace);

// Sets `signature` (URL-safe base64 without padding) and `signature_key_id`.
void apply_signature(CaptureTrace& trace, std::span<const std::uint8_t> signature, std::string key_id);

}  // namespace vistrel_core::capture
