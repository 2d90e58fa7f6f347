// The scrubber's classification vocabulary and its JSON forms: what kind of
// content a match found (ContentClass), how it was found (DetectionMethod),
// how sensitive it is (Sensitivity), what is to be done (Action), the
// matcher's learning state, where the match lies (MatchAddress), and the match
// record itself (ContentClassMatch).
//
// The classifications of one trace row are one document: an array with one
// list of matches per trace component.
//
//   auto doc = classifications_from_json_text(text);   // Result<Classifications>
//   std::string stored = classifications_to_json_text(*doc);
//
// Names are matched exactly (case-sensitive, no alias); enumerations are
// written as strings and also read from {"name": null}.
//
// Plain values that own their members; the readers borrow their text or value
// for the call. Safe from any thread like any value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_adjacent.hpp"
#include "common/record_codecs.hpp"
#include "common/record_float.hpp"
#include "common/time.hpp"
#include "daskor/trace/json_forms.hpp"

namespace daskor::scrub {

// ---------------------------------------------------------------------------
// ContentClass: {"kind":"ApiKey"} or {"kind":"Custom","value":"<name>"}.

enum class ContentKind : std::uint8_t {
  ApiKey,
  BearerToken,
  Password,
  UrlWithAuth,
  PrivateKey,
  CreditCard,
  SocialSecurity,
  AwsAccessKey,
  AwsSecretKey,
  GithubToken,
  SlackToken,
  DiscordToken,
  AgentMention,
  AgentName,
  DirectMessage,
  WallOfText,
  MessageFlood,
  EmojiSpam,
  CapsAbuse,
  PromptInjection,
  MalformedJson,
  ExcessiveLength,
  PersonName,
  Organization,
  Location,
  EmailAddress,
  PhoneNumber,
  IpAddress,
  UserId,
  MessageId,
  ChannelId,
  MiscNamedEntity,
  FreeFormText,
  ToolArgs,
  ObservationContent,
  ThoughtContent,
  Custom,  // carries its own name
};

inline constexpr std::array<std::string_view, 37> kContentKindNames = {
    "ApiKey",         "BearerToken",     "Password",     "UrlWithAuth",  "PrivateKey",
    "CreditCard",     "SocialSecurity",  "AwsAccessKey", "AwsSecretKey", "GithubToken",
    "SlackToken",     "DiscordToken",    "AgentMention", "AgentName",    "DirectMessage",
    "WallOfText",     "MessageFlood",    "EmojiSpam",    "CapsAbuse",    "PromptInjection",
    "MalformedJson",  "ExcessiveLength", "PersonName",   "Organization", "Location",
    "EmailAddress",   "PhoneNumber",     "IpAddress",    "UserId",       "MessageId",
    "ChannelId",      "MiscNamedEntity", "FreeFormText", "ToolArgs",     "ObservationContent",
    "ThoughtContent", "Custom"};

struct ContentClass : trace::JsonForms<ContentClass> {
  ContentKind kind = ContentKind::ApiKey;
  std::string custom_name;  // Custom only; any text, the empty one included

  static ContentClass of(ContentKind k) {
    ContentClass c;
    c.kind = k;
    return c;
  }
  static ContentClass custom(std::string name) {
    ContentClass c;
    c.kind = ContentKind::Custom;
    c.custom_name = std::move(name);
    return c;
  }

  std::string_view wire_name() const noexcept { return kContentKindNames[static_cast<std::size_t>(kind)]; }

  // The kind a wire name stands for; any other text fails with the
  // unknown-variant error listing all 37 names.
  static common::json::Result<ContentKind> from_variant_name(std::string_view name);

  friend bool operator==(const ContentClass&, const ContentClass&) = default;
};

}  // namespace daskor::scrub

template <>
struct common::json::Codec<daskor::scrub::ContentClass> {
  static Result<void> read(Reader& r, daskor::scrub::ContentClass& out);
  static Result<void> read(const Value& v, daskor::scrub::ContentClass& out);
  template <class W>
  static void write(W& w, const daskor::scrub::ContentClass& c) {
    w.begin_object();
    w.key("kind");
    w.string(c.wire_name());
    if (c.kind == daskor::scrub::ContentKind::Custom) {
      w.key("value");
      w.string(c.custom_name);
    }
    w.end_object();
  }
};

namespace daskor::scrub {

// ---------------------------------------------------------------------------
// Plain names.

enum class DetectionMethod : std::uint8_t { Regex, Walker, Length, Count, Frequency, Custom, Semantic, Ner };
enum class Action : std::uint8_t {
  AnnotateOnly,
  ScrubReplace,
  EncryptAndStore,
  Hash,
  Pseudonymize,
  Drop,
  Reject,
};
enum class Sensitivity : std::uint8_t { Low, Medium, High, Critical };

}  // namespace daskor::scrub

template <>
struct common::json::EnumNames<daskor::scrub::DetectionMethod> {
  using E = daskor::scrub::DetectionMethod;
  static constexpr std::array<std::pair<E, std::string_view>, 8> names{{
      {E::Regex, "regex"},
      {E::Walker, "walker"},
      {E::Length, "length"},
      {E::Count, "count"},
      {E::Frequency, "frequency"},
      {E::Custom, "custom"},
      {E::Semantic, "semantic"},
      {E::Ner, "ner"},
  }};
};

template <>
struct common::json::EnumNames<daskor::scrub::Action> {
  using E = daskor::scrub::Action;
  static constexpr std::array<std::pair<E, std::string_view>, 7> names{{
      {E::AnnotateOnly, "annotate_only"},
      {E::ScrubReplace, "scrub_replace"},
      {E::EncryptAndStore, "encrypt_and_store"},
      {E::Hash, "hash"},
      {E::Pseudonymize, "pseudonymize"},
      {E::Drop, "drop"},
      {E::Reject, "reject"},
  }};
};

template <>
struct common::json::EnumNames<daskor::scrub::Sensitivity> {
  using E = daskor::scrub::Sensitivity;
  static constexpr std::array<std::pair<E, std::string_view>, 4> names{{
      {E::Low, "low"},
      {E::Medium, "medium"},
      {E::High, "high"},
      {E::Critical, "critical"},
  }};
};

namespace daskor::scrub {

template <class E>
concept ScrubName = std::is_same_v<E, DetectionMethod> || std::is_same_v<E, Action> || std::is_same_v<E, Sensitivity>;

template <ScrubName E>
constexpr std::string_view as_str(E e) noexcept {
  return common::json::enum_name(e);
}

// The variant a wire name stands for; any other text fails with the
// unknown-variant error listing the type's names in declaration order.
template <ScrubName E>
common::json::Result<E> from_variant_name(std::string_view name) {
  if (auto e = common::json::enum_from_name<E>(name)) return *e;
  return tl::unexpected(
      common::json::unknown_variant(name, std::span<const std::string_view>(common::json::Codec<E>::wire_names)));
}

// ---------------------------------------------------------------------------
// LearningState: how a matcher has fared. Only `last_triggered` may be
// absent; it is always written, as null when none.

struct LearningState : trace::JsonForms<LearningState> {
  float effectiveness = 0;
  float false_positive_rate = 0;
  std::uint64_t true_positive_count = 0;
  std::uint64_t false_positive_count = 0;
  std::optional<common::UtcTime> last_triggered;
  common::UtcTime created_at;
  std::string created_by;
  bool enabled = false;

  static const auto& json_record() {
    using namespace common::json;
    using L = LearningState;
    static const auto r = record<L>(
        "LearningState", field<FloatCodec<float>>("effectiveness", &L::effectiveness),
        field<FloatCodec<float>>("false_positive_rate", &L::false_positive_rate),
        field("true_positive_count", &L::true_positive_count), field("false_positive_count", &L::false_positive_count),
        field("last_triggered", &L::last_triggered).write_null().required_in_array(),
        field("created_at", &L::created_at), field("created_by", &L::created_by), field("enabled", &L::enabled));
    return r;
  }

  friend bool operator==(const LearningState&, const LearningState&) = default;
};

// ---------------------------------------------------------------------------
// MatchAddress: where a match lies, tagged inside its object by `kind`:
// {"kind":"batch_component","index":2,"json_path":"$.data"} or
// {"kind":"inline_text"}. `json_path` is left out when none.

namespace match_address {
struct BatchComponent {
  std::uint64_t index = 0;
  std::optional<std::string> json_path;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<BatchComponent>("MatchAddress::BatchComponent", field("index", &BatchComponent::index),
                                                 field("json_path", &BatchComponent::json_path));
    return r;
  }
  friend bool operator==(const BatchComponent&, const BatchComponent&) = default;
};

struct InlineText {
  std::optional<std::string> json_path;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<InlineText>("MatchAddress::InlineText", field("json_path", &InlineText::json_path));
    return r;
  }
  friend bool operator==(const InlineText&, const InlineText&) = default;
};
}  // namespace match_address

using MatchAddress = std::variant<match_address::BatchComponent, match_address::InlineText>;

}  // namespace daskor::scrub

template <>
struct common::json::Tagged<daskor::scrub::MatchAddress> {
  static constexpr std::string_view name = "MatchAddress";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> variants{"batch_component", "inline_text"};
};

namespace daskor::scrub {

// The index of an address kind's wire name; any other text fails with the
// unknown-variant error listing `batch_component` and `inline_text`.
common::json::Result<std::size_t> match_address_kind_from_str(std::string_view name);

// ---------------------------------------------------------------------------
// ContentClassMatch: one span a matcher found in one component. All ten
// members are always written; `span`, `learning` and `secret_uuid` as null
// when none.

struct ContentClassMatch : trace::JsonForms<ContentClassMatch> {
  ContentClass content_class;
  DetectionMethod method = DetectionMethod::Regex;
  Sensitivity sensitivity = Sensitivity::Low;
  Action action = Action::AnnotateOnly;
  std::string matcher_id;
  MatchAddress address;
  std::optional<std::array<std::uint64_t, 2>> span;  // (start, end) as the matcher gives them
  float confidence = 0;
  std::optional<LearningState> learning;
  std::optional<std::string> secret_uuid;  // free text

  static const auto& json_record() {
    using namespace common::json;
    using M = ContentClassMatch;
    static const auto r = record<M>("ContentClassMatch", field("class", &M::content_class), field("method", &M::method),
                                    field("sensitivity", &M::sensitivity), field("action", &M::action),
                                    field("matcher_id", &M::matcher_id), field("address", &M::address),
                                    field("span", &M::span).write_null().required_in_array(),
                                    field<FloatCodec<float>>("confidence", &M::confidence),
                                    field("learning", &M::learning).write_null().required_in_array(),
                                    field("secret_uuid", &M::secret_uuid).write_null().required_in_array());
    return r;
  }

  friend bool operator==(const ContentClassMatch&, const ContentClassMatch&) = default;
};

// One list of matches per trace component.
using Classifications = std::vector<std::vector<ContentClassMatch>>;

common::json::Result<Classifications> classifications_from_json_text(std::string_view text);
common::json::Result<Classifications> classifications_from_json_value(const common::json::Value& value);
std::string classifications_to_json_text(const Classifications& doc);
common::json::Value classifications_to_json_value(const Classifications& doc);

}  // namespace daskor::scrub

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::scrub::LearningState>;
extern template struct common::json::RecordCodec<daskor::scrub::match_address::BatchComponent>;
extern template struct common::json::RecordCodec<daskor::scrub::match_address::InlineText>;
extern template struct common::json::RecordCodec<daskor::scrub::ContentClassMatch>;
