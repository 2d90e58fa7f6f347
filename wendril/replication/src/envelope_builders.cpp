/*
 * Turns typed message bodies into addressed envelopes: the public builders convert their body to a
 * JSON value, and one shared helper builds the envelope, translates a failure and attaches the
 * cohort scope.
 */
#include "wendril/replication/envelope_builders.hpp"

namespace wendril::replication {

namespace {

common::Result<model::WendrilEnvelope, model::WendrilError> addressed(
    model::MessageType message_type, std::string signing_key_id, std::string destination_key_id,
    const common::json::Value& body, std::optional<daskor::trace::CohortScope> cohort_scope) {
  auto built = model::build_envelope(message_type, std::move(signing_key_id), std::move(destination_key_id), body,
                                     std::nullopt);
  // Only the message text of the build error survives, prefixed and rewrapped as Config, so
  // callers can't branch on the original error.
  if (!built) return common::unexpected(model::WendrilError(model::wendril_error::Config{"body raw: " + built.error().message()}));
  // Set after the check because a failed result holds no envelope to write to; an absent scope is
  // assigned too.
  built->cohort_scope = std::move(cohort_scope);
  return std::move(*built);
}

}  // namespace

common::Result<model::WendrilEnvelope, model::WendrilError> build_inline_text_envelope(
    model::MessageType message_type, std::string signing_key_id, std::string destination_key_id,
    std::string_view text, std::optional<daskor::trace::CohortScope> cohort_scope) {
  // The view is copied into an owned string, so the caller's buffer need only outlive this call.
  return addressed(message_type, std::move(signing_key_id), std::move(destination_key_id),
                   model::to_value(model::InlineText{std::string(text)}), std::move(cohort_scope));
}

common::Result<model::WendrilEnvelope, model::WendrilError> build_content_fetch_envelope(
    model::MessageType message_type, std::string signing_key_id, std::string destination_key_id,
    const model::ContentFetch& body, std::optional<daskor::trace::CohortScope> cohort_scope) {
  // message_type is forwarded as given; the caller picks one that goes with a fetch body.
  return addressed(message_type, std::move(signing_key_id), std::move(destination_key_id), model::to_value(body),
                   std::move(cohort_scope));
}

}  // namespace wendril::replication
