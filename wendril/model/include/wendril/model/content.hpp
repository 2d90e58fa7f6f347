// Content answers and the small bodies around them.
//
// A node fetches content-addressed bytes with a `ContentFetch` envelope
// (ContentFetch body); the peer answers with a `ContentBody` envelope holding
// either the bytes (ContentBody) or, marked by "kind":"external", where to
// find them (ContentBodyExternalProbe), or with a `ContentMiss` (ContentMiss,
// and why: MissReason). A received miss is answered with a `Withdraws`
// (Withdraws, WithdrawalReason). InlineText is a plain text message; one
// sent durably also carries its own message id, which every attempt of it
// repeats, so the receiver hands it on once however often it arrives.
//
// Byte strings are JSON arrays of integers 0..255 unless a member's name
// ends in `_hex`. Readers follow the envelope's rules (envelope.hpp) over one
// whole body text; writers produce the bodies the transport sends, built as
// JSON values (members in byte order of their names).
//
// Plain values; the functions are pure. Thread-safe as values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/json_error.hpp"
#include "common/record.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "wendril/model/announcement.hpp"
#include "wendril/model/envelope.hpp"

namespace wendril::model {

struct ContentBody {
  Digest32 sha256{};                // the content address: SHA-256 of `bytes`
  std::vector<std::uint8_t> bytes;  // the content
  std::optional<AttestationRef> attestation_ref;
  friend bool operator==(const ContentBody&, const ContentBody&) = default;
};

enum class MissReason : std::uint8_t { NotHeld, Withdrawn, Revoked, PolicyDenied };

struct ContentMiss {
  Digest32 sha256{};
  MissReason reason = MissReason::NotHeld;
  friend bool operator==(const ContentMiss&, const ContentMiss&) = default;
};

// Where content can be fetched outside the transport (the `kind` member that
// marks it is not kept).
struct ContentBodyExternalProbe {
  std::string external_uri;
  std::string external_sha256_hex;  // 64 hexadecimal digits
  friend bool operator==(const ContentBodyExternalProbe&, const ContentBodyExternalProbe&) = default;
};

struct InlineText {
  std::string text;
  // Set by a durable send: a fresh random id per message. Readers that do
  // not know the member drop it, so the body is still an InlineText to them.
  // (Declared after `text`, so the array form of a text without it stays one
  // element; the written body is in name order all the same.)
  std::optional<common::Uuid> message_id;
  friend bool operator==(const InlineText&, const InlineText&) = default;
};

enum class WithdrawalReason : std::uint8_t { content_miss, integrity_failure, timeout };

// The body of a `Withdraws` envelope: `holder_key_id` no longer serves `sha256`.
struct Withdraws {
  std::string holder_key_id;
  Digest32 sha256{};
  WithdrawalReason withdrawal_reason = WithdrawalReason::content_miss;
  common::UtcTime observed_at;
  friend bool operator==(const Withdraws&, const Withdraws&) = default;
};

// How a fetcher would like the answer.
struct ResponseHint {
  std::optional<std::uint64_t> max_body_bytes;
  bool prefer_chunked = false;
  friend bool operator==(const ResponseHint&, const ResponseHint&) = default;
};

// The body of a `ContentFetch` envelope.
struct ContentFetch {
  Digest32 sha256{};
  std::optional<ResponseHint> response_hint;
  friend bool operator==(const ContentFetch&, const ContentFetch&) = default;
};

}  // namespace wendril::model

template <>
struct common::json::EnumNames<wendril::model::MissReason> {
  using R = wendril::model::MissReason;
  static constexpr std::array<std::pair<R, std::string_view>, 4> names{{{R::NotHeld, "not_held"},
                                                                        {R::Withdrawn, "withdrawn"},
                                                                        {R::Revoked, "revoked"},
                                                                        {R::PolicyDenied, "policy_denied"}}};
};

template <>
struct common::json::EnumNames<wendril::model::WithdrawalReason> {
  using R = wendril::model::WithdrawalReason;
  static constexpr std::array<std::pair<R, std::string_view>, 3> names{
      {{R::content_miss, "content_miss"}, {R::integrity_failure, "integrity_failure"}, {R::timeout, "timeout"}}};
};

namespace wendril::model {

// "not_held" ...: the JSON form.
constexpr std::string_view wire_name(MissReason r) noexcept { return common::json::enum_name(r); }
// "NotHeld" ...: how a waiting fetch and the logs are told.
std::string_view debug_name(MissReason r) noexcept;
constexpr std::string_view wire_name(WithdrawalReason r) noexcept { return common::json::enum_name(r); }

common::json::Result<ContentBody> read_content_body(std::string_view body_text);
common::json::Result<ContentMiss> read_content_miss(std::string_view body_text);
common::json::Result<ContentBodyExternalProbe> read_external_probe(std::string_view body_text);
common::json::Result<InlineText> read_inline_text(std::string_view body_text);
common::json::Result<ContentFetch> read_content_fetch(std::string_view body_text);

// The bodies as JSON values, for build_envelope: members in name order.
common::json::Value to_value(const Withdraws& w);     // holder_key_id, observed_at, sha256, withdrawal_reason
common::json::Value to_value(const InlineText& t);    // {"message_id":... (when given),"text":...}
common::json::Value to_value(const ContentFetch& f);  // response_hint (when given), sha256
common::json::Value to_value(const ContentBody& b);   // for peers that answer fetches
common::json::Value to_value(const ContentMiss& m);

}  // namespace wendril::model
