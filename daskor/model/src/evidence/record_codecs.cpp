// The JSON codecs of the records below, compiled here once for every user
// of the headers (which declare them extern).
#include "daskor/evidence/attestation_evidence.hpp"

template struct common::json::RecordCodec<daskor::evidence::PcrValue>;
template struct common::json::RecordCodec<daskor::evidence::TpmQuoteData>;
template struct common::json::RecordCodec<daskor::evidence::TpmAttestation>;
template struct common::json::RecordCodec<daskor::evidence::AndroidAttestation>;
template struct common::json::RecordCodec<daskor::evidence::IosAttestation>;
template struct common::json::RecordCodec<daskor::evidence::SoftwareAttestation>;
template struct common::json::RecordCodec<daskor::evidence::AttestationEvidence>;
