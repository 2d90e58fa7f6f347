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

#include "common/json.hpp"
#include "vistrel_core/capture/partial_trace_store.hpp"

namespace vistrel_core::capture {

// The trace as signed, built by the trace model's one writer of signed forms
// (daskor/trace/signed_form.hpp): its own members (null for an unset
// task_id, completed_at or trace_level), its components (each pruned of
// empty values as the verifier prunes them, its data an object carrying
// attempt_index) and deployment_profile only when set.
// Neither signature nor signature_key_id is part of it.
common::json::Value trace_canonical_object(const CaptureTrace& trace);

// The bytes a trace signature covers: RFC 8785 when the major of the trace's
// schema version is above 2, else the engine's sorted-key canonical JSON.
// Fails only on the RFC 8785 branch: "canonicalize trace: jcs (rfc 8785): {}".
tl::expected<std::string, std::string> trace_signing_bytes(const CaptureTrace& trace);

// Sets `signature` (URL-safe base64 without padding) and `signature_key_id`.
void apply_signature(CaptureTrace& trace, std::span<const std::uint8_t> signature, std::string key_id);

}  // namespace vistrel_core::capture
