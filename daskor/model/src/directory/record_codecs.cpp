// The JSON codecs of the records below, compiled here once for every user
// of the headers (which declare them extern).
#include "daskor/directory/attestation.hpp"
#include "daskor/directory/key_graph.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/directory/local_attestation.hpp"
#include "daskor/directory/peer.hpp"
#include "daskor/directory/revocation.hpp"
#include "daskor/directory/trust.hpp"

// An explicit instantiation compiles every member of the codec, so the record's full definition
// must be included above. A type may be instantiated this way only once in the whole program.
template struct common::json::RecordCodec<daskor::directory::Attestation>;
template struct common::json::RecordCodec<daskor::directory::SignedAttestation>;
template struct common::json::RecordCodec<daskor::directory::ProvenanceLink>;
template struct common::json::RecordCodec<daskor::directory::ProvenanceChain>;
template struct common::json::RecordCodec<daskor::directory::TopologyNode>;
template struct common::json::RecordCodec<daskor::directory::TopologyEdge>;
template struct common::json::RecordCodec<daskor::directory::TrustTopology>;
template struct common::json::RecordCodec<daskor::directory::WithdrawalEntry>;
template struct common::json::RecordCodec<daskor::directory::DelegationEdge>;
template struct common::json::RecordCodec<daskor::directory::DelegationGraph>;
// The rule's row hash is not taken over this codec's output but over row_hash_form, which is
// written by hand; a new member has to be considered in both.
template struct common::json::RecordCodec<daskor::directory::BlackholeRecord>;
// The row hash of a key record covers its JSON value, so a changed member name or format changes
// the hash. The same goes for Attestation, PeerMetadataRow and Revocation.
template struct common::json::RecordCodec<daskor::directory::KeyRecord>;
template struct common::json::RecordCodec<daskor::directory::SignedKeyRecord>;
template struct common::json::RecordCodec<daskor::directory::LocalAttestationInput>;
template struct common::json::RecordCodec<daskor::directory::AddPeerRecordPayload>;
template struct common::json::RecordCodec<daskor::directory::EncryptionPubkeys>;
template struct common::json::RecordCodec<daskor::directory::PeerMetadataRow>;
template struct common::json::RecordCodec<daskor::directory::Revocation>;
template struct common::json::RecordCodec<daskor::directory::SignedRevocation>;
template struct common::json::RecordCodec<daskor::directory::TrustGrant>;
template struct common::json::RecordCodec<daskor::directory::TrustRow>;
// These three records are also mapped to SQL rows; they are the same three whose signed envelopes
// are compared with their members.
template struct common::sql::RowMapping<daskor::directory::KeyRecord>;
template struct common::sql::RowMapping<daskor::directory::Attestation>;
template struct common::sql::RowMapping<daskor::directory::Revocation>;
