/*
 * Reads and writes attestation evidence as JSON, where a PlatformAttestation is an object with one
 * member whose name picks the variant alternative. The keyring functions at the end hand over to
 * the common JSON layer, and reading goes through the codec here: the text form is first read into
 * a Value, then both forms share one dispatch on the member name.
 */
#include "keyring/attestation_json.hpp"

namespace common::json {

namespace {

template <std::size_t I>
Result<void> read_alternative(const Value& v, keyring::PlatformAttestation& out) {
    using Record = std::variant_alternative_t<I, keyring::PlatformAttestation>;
    // The record is parsed in full before out is assigned, so a parse error leaves out as it was.
    auto record = from_value<Record>(v);
    if (!record) return tl::unexpected(std::move(record.error()));
    out.emplace<I>(std::move(*record));
    return {};
}

}  // namespace

Result<void> Codec<keyring::PlatformAttestation>::read(Reader& r, keyring::PlatformAttestation& out) {
    auto value = r.read_value();
    if (!value) return tl::unexpected(std::move(value.error()));
    // An error found in the finished Value is passed through the reader's fix before it is
    // returned; one from read_value goes back directly.
    if (auto res = read(*value, out); !res) return tl::unexpected(r.fix(std::move(res.error())));
    return {};
}

Result<void> Codec<keyring::PlatformAttestation>::read(const Value& v, keyring::PlatformAttestation& out) {
    constexpr std::string_view kExpected = "map with a single key";
    const Object* object = v.if_object();
    if (object == nullptr) return tl::unexpected(invalid_type(v.unexpected(), kExpected));
    // Both {} and an object with two members are refused, which also guarantees that front() below
    // has a member to return.
    if (object->size() != 1) return tl::unexpected(invalid_value(Unexpected::map(), kExpected));
    const Member& member = object->members().front();
    // Name and index must agree with the order of the variant: {"Tpm": {...}} matches
    // variant_names[2] and fills alternative 2, TpmAttestation. Reordering either one alone would
    // parse records as the wrong type.
    if (member.name == variant_names[0]) return read_alternative<0>(member.value, out);
    if (member.name == variant_names[1]) return read_alternative<1>(member.value, out);
    if (member.name == variant_names[2]) return read_alternative<2>(member.value, out);
    if (member.name == variant_names[3]) return read_alternative<3>(member.value, out);
    return tl::unexpected(unknown_variant(member.name, std::span<const std::string_view>(variant_names)));
}

}  // namespace common::json

namespace keyring {

std::string platform_attestation_to_json(const PlatformAttestation& attestation) {
    return common::json::to_text(attestation);
}

common::json::Value platform_attestation_to_value(const PlatformAttestation& attestation) {
    return common::json::to_value(attestation);
}

common::json::Result<PlatformAttestation> platform_attestation_from_json(std::string_view text) {
    return common::json::from_text<PlatformAttestation>(text);
}

common::json::Result<PlatformAttestation> platform_attestation_from_value(const common::json::Value& value) {
    return common::json::from_value<PlatformAttestation>(value);
}

}  // namespace keyring
