// The JSON codecs of the records below, compiled here once for every user
// of the headers (which declare them extern).
#include "crypto/hybrid_signature.hpp"
#include "crypto/kex_json.hpp"
#include "crypto/key_grant_json.hpp"

template struct common::json::RecordCodec<crypto::TaggedClassicalSignature>;
template struct common::json::RecordCodec<crypto::TaggedPqcSignature>;
template struct common::json::RecordCodec<crypto::HybridSignature>;
template struct common::json::RecordCodec<crypto::hybrid_kex::HybridHandshakeMsgB64>;
template struct common::json::RecordCodec<crypto::hybrid_kex::ClassicalHandshakeMsgB64>;
template struct common::json::RecordCodec<crypto::hybrid_kex::SessionKeyB64>;
template struct common::json::RecordCodec<crypto::hybrid_kex::HybridKexInitiationB64>;
template struct common::json::RecordCodec<crypto::hybrid_kex::ClassicalKexInitiationB64>;
template struct common::json::RecordCodec<crypto::key_grant::KeyGrantWrapB64>;
template struct common::json::RecordCodec<crypto::key_grant::KeyGrantWrapV2B64>;
