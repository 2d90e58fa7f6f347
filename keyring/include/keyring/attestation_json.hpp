// JSON form of the attestation records: PlatformAttestation is an object with
// one member named by its variant ("Android", "Ios", "Tpm", "Software") whose
// value is the record; bytes are arrays of integers 0-255; an absent optional
// member is written as null and reads as none.
//
// Stateless codecs: the readers borrow their text or value for the call and
// return records that own their bytes. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/record.hpp"
#include "keyring/signer.hpp"

namespace keyring {

std::string platform_attestation_to_json(const PlatformAttestation& attestation);
common::json::Value platform_attestation_to_value(const PlatformAttestation& attestation);
common::json::Result<PlatformAttestation> platform_attestation_from_json(std::string_view text);
common::json::Result<PlatformAttestation> platform_attestation_from_value(const common::json::Value& value);

}  // namespace keyring

namespace common::json {

template <>
struct RecordOf<keyring::PcrValue> {
    static const auto& get() {
        using T = keyring::PcrValue;
        static const auto r = record<T>("PcrValue", field("index", &T::index), field("digest", &T::digest));
        return r;
    }
};

template <>
struct RecordOf<keyring::TpmQuoteData> {
    static const auto& get() {
        using T = keyring::TpmQuoteData;
        static const auto r =
            record<T>("TpmQuoteData", field("quoted", &T::quoted), field("signature", &T::signature),
                      field("pcr_selection", &T::pcr_selection), field("qualifying_data", &T::qualifying_data),
                      field("timestamp", &T::timestamp), field("pcr_values", &T::pcr_values).write_null());
        return r;
    }
};

template <>
struct RecordOf<keyring::TpmAttestation> {
    static const auto& get() {
        using T = keyring::TpmAttestation;
        static const auto r =
            record<T>("TpmAttestation", field("tpm_version", &T::tpm_version), field("manufacturer", &T::manufacturer),
                      field("discrete", &T::discrete), field("ek_cert", &T::ek_cert).write_null(),
                      field("quote", &T::quote).write_null(), field("ak_public_key", &T::ak_public_key).write_null());
        return r;
    }
};

template <>
struct RecordOf<keyring::AndroidAttestation> {
    static const auto& get() {
        using T = keyring::AndroidAttestation;
        static const auto r = record<T>("AndroidAttestation", field("key_attestation_chain", &T::key_attestation_chain),
                                        field("play_integrity_token", &T::play_integrity_token).write_null(),
                                        field("strongbox_backed", &T::strongbox_backed));
        return r;
    }
};

template <>
struct RecordOf<keyring::IosAttestation> {
    static const auto& get() {
        using T = keyring::IosAttestation;
        static const auto r = record<T>("IosAttestation", field("secure_enclave", &T::secure_enclave),
                                        field("app_attest", &T::app_attest).write_null(),
                                        field("device_check_token", &T::device_check_token).write_null());
        return r;
    }
};

template <>
struct RecordOf<keyring::SoftwareAttestation> {
    static const auto& get() {
        using T = keyring::SoftwareAttestation;
        static const auto r = record<T>("SoftwareAttestation", field("key_derivation", &T::key_derivation),
                                        field("storage", &T::storage), field("security_warning", &T::security_warning));
        return r;
    }
};

// Externally tagged: {"Tpm": {...}}.
template <>
struct Codec<keyring::PlatformAttestation> {
    static constexpr std::array<std::string_view, 4> variant_names{"Android", "Ios", "Tpm", "Software"};

    static Result<void> read(Reader& r, keyring::PlatformAttestation& out);
    static Result<void> read(const Value& v, keyring::PlatformAttestation& out);

    template <class W>
    static void write(W& w, const keyring::PlatformAttestation& v) {
        w.begin_object();
        w.key(variant_names[v.index()]);
        std::visit([&w](const auto& record) { Codec<std::decay_t<decltype(record)>>::write(w, record); }, v);
        w.end_object();
    }
};

}  // namespace common::json

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<keyring::PcrValue>;
extern template struct common::json::RecordCodec<keyring::TpmQuoteData>;
extern template struct common::json::RecordCodec<keyring::TpmAttestation>;
extern template struct common::json::RecordCodec<keyring::AndroidAttestation>;
extern template struct common::json::RecordCodec<keyring::IosAttestation>;
extern template struct common::json::RecordCodec<keyring::SoftwareAttestation>;
