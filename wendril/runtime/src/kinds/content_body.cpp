// A ContentBody: its integrity gate, then the fetch waiting for it. A body
// whose kind is "external" names where the content lies and completes its
// fetch with that; any other must read as the content, no longer than
// max_content_body_bytes, and hash to the SHA-256 it claims, else the
// dispatch ends with that refusal (counted as a verification failure) and no
// handler sees it.
#include <fmt/format.h>

#include <algorithm>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "crypto/sha.hpp"
#include "message_kinds.hpp"
#include "wendril/model/content.hpp"
#include "wendril/runtime/config.hpp"
#include "wendril/runtime/content_fetches.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime::dispatch {

namespace {

void complete_external(const DispatchContext& context, const model::WendrilEnvelope& env) {
  auto probe = model::read_external_probe(env.body);
  if (!probe) return;
  auto hash = common::hex_decode(probe->external_sha256_hex);
  if (!hash || hash->size() != 32) return;
  model::Digest32 key{};
  std::copy(hash->begin(), hash->end(), key.begin());
  FetchedContent answer;
  answer.kind = FetchedContent::Kind::external;
  answer.external_uri = probe->external_uri;
  answer.external_sha256_hex = probe->external_sha256_hex;
  (void)context.fetches.complete(key, env.signing_key_id, std::move(answer));
}

// Why the content fails the gate, none when it passes.
std::optional<model::VerifyError> integrity_failure(const common::json::Result<model::ContentBody>& content,
                                                    std::uint64_t max_bytes) {
  namespace ve = model::verify_error;
  if (!content) return ve::SchemaInvalid{fmt::format("ContentBody body parse: {}", content.error().message())};
  if (content->bytes.size() > max_bytes) return ve::BodyTooLarge{content->bytes.size(), max_bytes};
  const auto computed = crypto::sha256(content->bytes);
  if (std::equal(computed.begin(), computed.end(), content->sha256.begin())) return std::nullopt;
  return ve::ContentIntegrity{common::hex_encode(std::span<const std::uint8_t>(content->sha256)),
                              common::hex_encode(std::span<const std::uint8_t>(computed))};
}

common::Task<Ending> content_body_arrived(const DispatchContext& context, const Arrival& arrival) {
  const model::WendrilEnvelope& env = arrival.envelope;
  if (body_names(env.body, "kind", "external")) {
    complete_external(context, env);
    co_return std::nullopt;
  }
  auto content = model::read_content_body(env.body);
  if (auto failure = integrity_failure(content, context.config.max_content_body_bytes)) {
    VLOG_DEBUG(kTarget,
               {{"transport", transport_debug(arrival.transport_id)},
                {"error", failure->message()},
                {"body_sha256", byte_list(arrival.body_hash)}},
               "ContentBody rejected at dispatch gate: its body fails the integrity check");
    co_return DispatchOutcome{End::content_gate, dispatch_refusal::Verify{std::move(*failure)}, false};
  }
  FetchedContent answer;
  answer.kind = FetchedContent::Kind::bytes;
  answer.bytes = content->bytes;
  (void)context.fetches.complete(content->sha256, env.signing_key_id, std::move(answer));
  co_return std::nullopt;
}

}  // namespace

const KindEntry kContentBodyKind{accept_once, content_body_arrived, deliver_to_handler};

}  // namespace wendril::runtime::dispatch

VISTREL_FRAME_DELETE_WARNING_ON
