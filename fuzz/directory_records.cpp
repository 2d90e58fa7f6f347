// The directory records a node receives from peers and operators, one reader
// per input chosen by its first byte: federation keys, attestations,
// revocations, peers and their metadata, key provenance and topology,
// delegation graphs, blackhole rules and trust grants. Every record read
// must survive the round trip of support.hpp, and its row hash (the
// canonical form stored beside it) must come out for any record that reads.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "daskor/directory/attestation.hpp"
#include "daskor/directory/key_graph.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/directory/local_attestation.hpp"
#include "daskor/directory/peer.hpp"
#include "daskor/directory/revocation.hpp"
#include "daskor/directory/trust.hpp"
#include "daskor/rules/encryption_pubkeys.hpp"
#include "support.hpp"

namespace {

using namespace daskor::directory;

// Reads T and hands it to `then` when it reads.
template <class T, class Then>
void read_then(std::string_view text, Then then) {
  if (auto record = fuzz::read_record<T>(text)) then(*record);
}

template <class T>
void read_only(std::string_view text) {
  fuzz::read_record<T>(text);
}

void row_hash_is_hex(const std::string& hash) {
  fuzz::require(hash.size() == 64 && hash.find_first_not_of("0123456789abcdef") == std::string::npos,
                "row hash is not 64 lower-case hex digits", hash);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::select(data, size, 16);
  if (!input) return 0;
  const std::string_view text = input->text;
  switch (input->reader) {
    case 0: read_then<KeyRecord>(text, [](const KeyRecord& r) { row_hash_is_hex(row_hash_key(r)); }); break;
    case 1: read_only<SignedKeyRecord>(text); break;
    case 2: read_then<Attestation>(text, [](const Attestation& a) { row_hash_is_hex(row_hash_attestation(a)); }); break;
    case 3: read_only<SignedAttestation>(text); break;
    case 4: fuzz::read_only_record<AttestationFilter>(text); break;
    case 5: read_then<Revocation>(text, [](const Revocation& r) { row_hash_is_hex(row_hash_revocation(r)); }); break;
    case 6: read_only<SignedRevocation>(text); break;
    case 7: read_only<AddPeerRecordPayload>(text); break;
    case 8:
      read_then<EncryptionPubkeys>(text, [](const EncryptionPubkeys& k) {
        (void)daskor::rules::validate_encryption_pubkeys(k.x25519_base64, k.ml_kem_768_base64);
      });
      break;
    case 9:
      read_then<PeerMetadataRow>(text, [](const PeerMetadataRow& r) { row_hash_is_hex(row_hash_peer_metadata(r)); });
      break;
    case 10: read_only<LocalAttestationInput>(text); break;
    case 11: read_only<ProvenanceChain>(text); break;
    case 12: read_only<TrustTopology>(text); break;
    case 13: read_only<DelegationGraph>(text); break;
    case 14:
      read_then<BlackholeRecord>(text, [](const BlackholeRecord& r) { row_hash_is_hex(row_hash_blackhole_rule(r)); });
      break;
    default: read_only<std::vector<TrustGrant>>(text); break;
  }
  return 0;
}
