#pragma once
// The two unsigned envelopes the send paths start from: an inline text and
// a content fetch, each addressed and stamped (a fresh random version-4
// nonce, `sent_at` now, `signature` empty), ready for signing. They read no
// shared state, sign nothing and send nothing.
//
//   auto env = build_inline_text_envelope(MessageType::InlineText, "me", "peer", "hi", std::nullopt);
//   auto fetch = build_content_fetch_envelope(MessageType::ContentFetch, "me", "peer", {digest, {}}, std::nullopt);
//
// Bodies: {"text":...} and {"response_hint":...,"sha256":[...]} (the hint
// only when given), compact, members in byte order. A failure (the system's
// random source) is the configuration error "config error: body raw: {}".
// Pure functions; thread-safe.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "wendril/model/content.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/wendril_error.hpp"

namespace wendril::replication {

common::Result<model::WendrilEnvelope, model::WendrilError> build_inline_text_envelope(
    model::MessageType message_type, std::string signing_key_id, std::string destination_key_id,
    std::string_view text, std::optional<daskor::trace::CohortScope> cohort_scope);

common::Result<model::WendrilEnvelope, model::WendrilError> build_content_fetch_envelope(
    model::MessageType message_type, std::string signing_key_id, std::string destination_key_id,
    const model::ContentFetch& body, std::optional<daskor::trace::CohortScope> cohort_scope);

}  // namespace wendril::replication
