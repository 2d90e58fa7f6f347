// The JSON codecs of the records below, compiled here once for every user
// of the headers (which declare them extern).
#include "keyring/attestation_json.hpp"

template struct common::json::RecordCodec<keyring::PcrValue>;
template struct common::json::RecordCodec<keyring::TpmQuoteData>;
template struct common::json::RecordCodec<keyring::TpmAttestation>;
template struct common::json::RecordCodec<keyring::AndroidAttestation>;
template struct common::json::RecordCodec<keyring::IosAttestation>;
template struct common::json::RecordCodec<keyring::SoftwareAttestation>;
