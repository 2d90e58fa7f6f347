/*
 * Turns replication messages into JSON text and into binary frames, and reads the frames back. A
 * frame is a magic prefix, one version byte and the JSON text. The RecordOf and Tagged
 * specializations describe the JSON members once, so that writing and reading go through the same
 * description. Decoding checks the length, the magic, the version and the JSON in that order, and
 * finally that the version fits the kind found in the message. Failures come back as
 * ReplicationWireError values.
 */
#include "wendril/model/replication.hpp"

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "json_records.hpp"

namespace wendril::model {
namespace json = common::json;
}  // namespace wendril::model

// The `type` member tells the reader which of the four message structs the remaining members
// belong to.
template <>
struct common::json::Tagged<wendril::model::ReplicationMessage> {
  static constexpr std::string_view name = "ReplicationMessage";
  static constexpr std::string_view tag = "type";
  // The array size is written out, so a fifth name does not compile until the 4 is raised as well.
  static constexpr std::array<std::string_view, 4> variants{"summary", "diff", "fetch", "deliver"};
};

template <>
struct common::json::RecordOf<wendril::model::EnvelopeRef> {
  static const auto& get() {
    using R = wendril::model::EnvelopeRef;
    // Built on the first call and then shared by reference; the language makes the initialization
    // of a local static thread-safe. The hash needs its codec named because it is a fixed run of
    // 32 bytes.
    static const auto r =
        record<R>("EnvelopeRef", field<FixedBytesCodec<32>>("envelope_hash", &R::envelope_hash), field("seq", &R::seq));
    return r;
  }
};

template <>
struct common::json::RecordOf<wendril::model::SummaryPages> {
  static const auto& get() {
    using P = wendril::model::SummaryPages;
    // `answer` is left out of the text when false and read as false when absent, so both values
    // survive a round trip and a page set that is no answer carries no extra member.
    static const auto r = record<P>(
        "SummaryPages", field("bits", &P::bits), field("digests", &P::digests), field("ref_pages", &P::ref_pages),
        field("answer", &P::answer).with_default(false).omit_if([](const bool& answer) { return !answer; }));
    return r;
  }
};

template <>
struct common::json::RecordOf<wendril::model::SummaryMessage> {
  static const auto& get() {
    using M = wendril::model::SummaryMessage;
    static const auto r = record<M>("ReplicationMessage::Summary", field("kind", &M::kind), field("refs", &M::refs),
                                    field("pages", &M::pages));
    return r;
  }
};

template <>
struct common::json::RecordOf<wendril::model::DiffMessage> {
  static const auto& get() {
    using M = wendril::model::DiffMessage;
    // Entries of `want` are hashes of 32 bytes, the same size as `envelope_hash` in EnvelopeRef.
    static const auto r = record<M>("ReplicationMessage::Diff", field("kind", &M::kind),
                                    field<FixedBytesListCodec<32>>("want", &M::want));
    return r;
  }
};

template <>
struct common::json::RecordOf<wendril::model::FetchMessage> {
  static const auto& get() {
    using M = wendril::model::FetchMessage;
    static const auto r = record<M>("ReplicationMessage::Fetch", field("kind", &M::kind),
                                    field<FixedBytesListCodec<32>>("want", &M::want));
    return r;
  }
};

template <>
struct common::json::RecordOf<wendril::model::DeliverMessage> {
  static const auto& get() {
    using M = wendril::model::DeliverMessage;
    static const auto r =
        record<M>("ReplicationMessage::Deliver", field("kind", &M::kind), field("envelopes", &M::envelopes));
    return r;
  }
};

namespace wendril::model {

// Works because each alternative has a `kind` member of one common type; a new alternative without
// it does not compile. A variant left without a value would make std::visit throw, which under
// noexcept ends the program.
EnvelopeKind kind_of(const ReplicationMessage& m) noexcept {
  return std::visit([](const auto& v) { return v.kind; }, m);
}

namespace replication_wire_error {
std::string UnknownVersion::message() const {
  // The version is printed in lower-case hexadecimal, so 16 reads as 0x10.
  return fmt::format("unknown replication wire-protocol version: 0x{:x}", version);
}
std::string Decode::message() const { return "replication message decode failed: " + detail; }
}  // namespace replication_wire_error

std::string ReplicationWireError::message() const { return common::case_message(*this); }

std::string serialize_replication_message(const ReplicationMessage& m) { return json::to_text(m); }

// The version is written as given, without a check against the message. Callers must pass
// frame_version_of(kind_of(m)), otherwise decode_replication_frame refuses the frame.
std::vector<std::uint8_t> encode_replication_frame(const ReplicationMessage& m, std::uint8_t version) {
  std::string text(kReplicationFrameMagic);
  text.push_back(static_cast<char>(version));
  json::append_text(text, m);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

tl::expected<DecodedFrame, ReplicationWireError> decode_replication_frame(std::span<const std::uint8_t> frame) {
  using replication_wire_error::Decode;
  // The extra 1 is the version byte, and this check keeps the read of that byte below in range. A
  // frame that ends right after its header passes here and fails later, when the empty text is
  // parsed as JSON.
  if (frame.size() < kReplicationFrameMagic.size() + 1)
    return tl::unexpected(
        ReplicationWireError(Decode{fmt::format("frame of {} bytes is shorter than its header", frame.size())}));
  // A view of the caller's bytes, not a copy, so it must not outlive `frame`.
  const std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());
  if (text.substr(0, kReplicationFrameMagic.size()) != kReplicationFrameMagic)
    return tl::unexpected(ReplicationWireError(Decode{"frame does not start with the QSYN magic"}));
  const std::uint8_t version = frame[kReplicationFrameMagic.size()];
  // Checked before the JSON is parsed, so a frame of another version is reported as UnknownVersion
  // even when its payload would not parse here.
  if (version != 1 && version != 2)
    return tl::unexpected(ReplicationWireError(replication_wire_error::UnknownVersion{version}));
  auto message = json::from_text<ReplicationMessage>(text.substr(kReplicationFrameMagic.size() + 1));
  if (!message) return tl::unexpected(ReplicationWireError(Decode{message.error().to_string()}));
  // A peer of the first version never expects the later kinds, and the
  // sender always sets the version from the kind: a mismatch is a fault.
  const EnvelopeKind kind = kind_of(*message);
  if (frame_version_of(kind) != version)
    return tl::unexpected(ReplicationWireError(Decode{fmt::format("kind {} travels in wire-protocol version {}, not {}",
                                                                  wire_name(kind), frame_version_of(kind), version)}));
  return DecodedFrame{version, std::move(*message)};
}

}  // namespace wendril::model
