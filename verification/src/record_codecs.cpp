// The JSON codecs of the records below, compiled here once for every user
// of the headers (which declare them extern).
#include "verification/delivery_receipt.hpp"
#include "verification/filing_guard.hpp"
#include "verification/locale.hpp"
#include "verification/skill_import.hpp"
#include "verification/threshold.hpp"
#include "verification/transparency.hpp"

// Each line below is an explicit instantiation definition, which makes this translation unit emit
// the codec's members for one record type. Includers see only the extern declaration and leave the
// symbols to the linker, so a record declared extern but dropped from this list can end as an
// undefined symbol at link time.
template struct common::json::RecordCodec<verification::DeliveryReceipt>;
template struct common::json::RecordCodec<verification::EventRateLimited>;
template struct common::json::RecordCodec<verification::ActorBudgetExhausted>;
template struct common::json::RecordCodec<verification::HarassmentClusterDetected>;
template struct common::json::RecordCodec<verification::locale_merkle::LocaleLeaf>;
template struct common::json::RecordCodec<verification::locale_merkle::LocaleInclusionProof>;
template struct common::json::RecordCodec<verification::skill_import::ManifestSignature>;
template struct common::json::RecordCodec<verification::skill_import::SkillImportManifest>;
template struct common::json::RecordCodec<verification::ThresholdMember>;
template struct common::json::RecordCodec<verification::ThresholdSignature>;
template struct common::json::RecordCodec<verification::WireBallot>;
// An instantiation needs the record's full definition in scope, so a new entry here also needs its
// header among the includes above. The same instantiation definition must not appear in a second
// source file.
template struct common::json::RecordCodec<verification::transparency::WitnessConsistencyProof>;
template struct common::json::RecordCodec<verification::transparency::WitnessSignature>;
template struct common::json::RecordCodec<verification::transparency::SignedTreeHead>;
template struct common::json::RecordCodec<verification::transparency::MerkleProof>;
template struct common::json::RecordCodec<verification::transparency::ConsistencyProof>;
