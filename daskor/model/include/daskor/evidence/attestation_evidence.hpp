// Hardware attestation evidence of a federation key: the JSON value a key
// record carries as attestation_evidence, read for the accord-holder
// admission check. The evidence is kept as the caller's JSON value; these
// records are only read, never written back.
//
// Every record reads from an object (unknown members skipped) or from an
// array holding exactly one element per field, optional fields included
// (null for none). PlatformAttestation is an object with one member named
// "Android", "Ios", "Tpm" or "Software". Byte strings are arrays of
// integers 0..255.
//
// Plain values that own their bytes; the reader borrows the JSON value for the
// call. Pure; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "common/record_codecs.hpp"
#include "common/record_external.hpp"
#include "common/time.hpp"
#include "daskor/errors.hpp"

namespace daskor::evidence {

using Bytes = std::vector<std::uint8_t>;

struct PcrValue {
  std::uint8_t index = 0;
  Bytes digest;

  friend bool operator==(const PcrValue&, const PcrValue&) = default;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r =
        record<PcrValue>("PcrValue", field("index", &PcrValue::index), field("digest", &PcrValue::digest));
    return r;
  }
};

struct TpmQuoteData {
  Bytes quoted;  // TPMS_ATTEST as the TPM produced it
  Bytes signature;
  Bytes pcr_selection;
  Bytes qualifying_data;  // the nonce
  std::optional<std::vector<PcrValue>> pcr_values;
  std::uint64_t timestamp = 0;  // carried, never interpreted

  friend bool operator==(const TpmQuoteData&, const TpmQuoteData&) = default;

  static const auto& json_record() {
    using namespace common::json;
    using T = TpmQuoteData;
    static const auto r =
        record<T>("TpmQuoteData", field("quoted", &T::quoted), field("signature", &T::signature),
                  field("pcr_selection", &T::pcr_selection), field("qualifying_data", &T::qualifying_data),
                  field("pcr_values", &T::pcr_values).required_in_array(), field("timestamp", &T::timestamp));
    return r;
  }
};

struct TpmAttestation {
  std::string tpm_version;
  std::string manufacturer;
  bool discrete = false;
  std::optional<TpmQuoteData> quote;
  std::optional<Bytes> ek_cert;
  std::optional<Bytes> ak_public_key;

  friend bool operator==(const TpmAttestation&, const TpmAttestation&) = default;

  static const auto& json_record() {
    using namespace common::json;
    using T = TpmAttestation;
    static const auto r =
        record<T>("TpmAttestation", field("tpm_version", &T::tpm_version), field("manufacturer", &T::manufacturer),
                  field("discrete", &T::discrete), field("quote", &T::quote).required_in_array(),
                  field("ek_cert", &T::ek_cert).required_in_array(),
                  field("ak_public_key", &T::ak_public_key).required_in_array());
    return r;
  }
};

struct AndroidAttestation {
  std::vector<Bytes> key_attestation_chain;
  std::optional<std::string> play_integrity_token;
  bool strongbox_backed = false;

  friend bool operator==(const AndroidAttestation&, const AndroidAttestation&) = default;

  static const auto& json_record() {
    using namespace common::json;
    using T = AndroidAttestation;
    static const auto r = record<T>("AndroidAttestation", field("key_attestation_chain", &T::key_attestation_chain),
                                    field("play_integrity_token", &T::play_integrity_token).required_in_array(),
                                    field("strongbox_backed", &T::strongbox_backed));
    return r;
  }
};

struct IosAttestation {
  bool secure_enclave = false;
  std::optional<Bytes> app_attest;
  std::optional<Bytes> device_check_token;

  friend bool operator==(const IosAttestation&, const IosAttestation&) = default;

  static const auto& json_record() {
    using namespace common::json;
    using T = IosAttestation;
    static const auto r = record<T>("IosAttestation", field("secure_enclave", &T::secure_enclave),
                                    field("app_attest", &T::app_attest).required_in_array(),
                                    field("device_check_token", &T::device_check_token).required_in_array());
    return r;
  }
};

struct SoftwareAttestation {
  std::string key_derivation;
  std::string storage;
  std::string security_warning;

  friend bool operator==(const SoftwareAttestation&, const SoftwareAttestation&) = default;

  static const auto& json_record() {
    using namespace common::json;
    using T = SoftwareAttestation;
    static const auto r = record<T>("SoftwareAttestation", field("key_derivation", &T::key_derivation),
                                    field("storage", &T::storage), field("security_warning", &T::security_warning));
    return r;
  }
};

using PlatformAttestation = std::variant<AndroidAttestation, IosAttestation, TpmAttestation, SoftwareAttestation>;

}  // namespace daskor::evidence

template <>
struct common::json::ExternallyTagged<daskor::evidence::PlatformAttestation> {
  static constexpr std::string_view name = "PlatformAttestation";
  static constexpr std::array<std::string_view, 4> variants{"Android", "Ios", "Tpm", "Software"};
};

namespace daskor::evidence {

struct AttestationEvidence {
  PlatformAttestation platform_attestation;
  common::UtcTime nonce_captured_at;

  friend bool operator==(const AttestationEvidence&, const AttestationEvidence&) = default;

  static const auto& json_record() {
    using namespace common::json;
    using T = AttestationEvidence;
    static const auto r = record<T>("AttestationEvidence", field("platform_attestation", &T::platform_attestation),
                                    field("nonce_captured_at", &T::nonce_captured_at));
    return r;
  }
};

common::json::Result<AttestationEvidence> read_attestation_evidence(const common::json::Value& value);

// The hardware type the evidence claims, by its name: "AndroidStrongbox",
// "AndroidKeystore", "IosSecureEnclave", "TpmDiscrete", "TpmFirmware",
// "SoftwareOnly".
std::string_view hardware_type_name(const PlatformAttestation& platform) noexcept;

// The items admission requires and the evidence lacks, in the order checked.
std::vector<std::string> missing_evidence_items(const PlatformAttestation& platform);

// What accord-holder admission accepts.
struct EvidencePolicy {
  std::set<std::string> accepted_hardware_types;  // names as hardware_type_name gives them
  std::chrono::seconds max_age{86400};
  std::chrono::nanoseconds max_age_subsec{0};

  // Every hardware type but SoftwareOnly, evidence at most a day old.
  static EvidencePolicy default_policy();
};

// The accord-holder check of a key's evidence, first failure wins: absent
// ("missing") or null ("null") or unreadable ("malformed: {}") evidence; a
// hardware type the policy does not accept; missing items; evidence older
// than the policy's maximum age (a capture time in the future counts as age
// zero). The evidence's certificates, tokens, quotes and signatures are
// carried for the audit trail, not verified.
tl::expected<void, FederationError> validate_attestation_evidence(const EvidencePolicy& policy, std::string_view key_id,
                                                                  const common::json::Value* evidence,
                                                                  common::UtcTime now);

}  // namespace daskor::evidence

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::evidence::PcrValue>;
extern template struct common::json::RecordCodec<daskor::evidence::TpmQuoteData>;
extern template struct common::json::RecordCodec<daskor::evidence::TpmAttestation>;
extern template struct common::json::RecordCodec<daskor::evidence::AndroidAttestation>;
extern template struct common::json::RecordCodec<daskor::evidence::IosAttestation>;
extern template struct common::json::RecordCodec<daskor::evidence::SoftwareAttestation>;
extern template struct common::json::RecordCodec<daskor::evidence::AttestationEvidence>;
