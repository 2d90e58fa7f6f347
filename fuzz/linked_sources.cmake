# The library sources the fuzz targets link, the only library code the fuzz
# tree compiles (VISTREL_FUZZ; cmake/vistrel.cmake filters each library's
# sources by this list). The targets reach about half of the libraries they
# link, and compiling the rest with the fuzzer's instrumentation and the
# sanitizers is CPU time every fuzz run in CI paid for nothing.
#
# A target that comes to need another file fails to link, naming the symbol
# it misses: add the file that defines it. A file listed here that is gone
# stops the configure step. Configure with -DVISTREL_FUZZ_ALL_SOURCES=ON to
# compile whole libraries instead.
set(VISTREL_FUZZ_LINKED_SOURCES
    common/src/display_text.cpp
    common/src/encoding.cpp
    common/src/json/error.cpp
    common/src/json/number.cpp
    common/src/json/reader.cpp
    common/src/json/record.cpp
    common/src/json/value.cpp
    common/src/json/write.cpp
    common/src/operation_error.cpp
    common/src/record_sql.cpp
    common/src/sql_row.cpp
    common/src/time.cpp
    common/src/utf8.cpp
    common/src/uuid.cpp
    crypto/src/aead.cpp
    crypto/src/crypto_error.cpp
    crypto/src/hybrid_signature.cpp
    crypto/src/keccak.cpp
    crypto/src/keccak_avx2.cpp
    crypto/src/kex.cpp
    crypto/src/kex_json.cpp
    crypto/src/key_grant.cpp
    crypto/src/key_grant_json.cpp
    crypto/src/mldsa65.cpp
    crypto/src/mldsa65_avx2.cpp
    crypto/src/mldsa65_portable.cpp
    crypto/src/mlkem768.cpp
    crypto/src/mlkem_avx2.cpp
    crypto/src/mlkem_portable.cpp
    crypto/src/openssl_util.cpp
    crypto/src/primitives_ed25519.cpp
    crypto/src/primitives_kdf.cpp
    crypto/src/primitives_pqc.cpp
    crypto/src/primitives_x25519.cpp
    crypto/src/random.cpp
    crypto/src/record_codecs.cpp
    crypto/src/sha.cpp
    daskor/model/src/directory/attestation.cpp
    daskor/model/src/directory/key_graph.cpp
    daskor/model/src/directory/key_record.cpp
    daskor/model/src/directory/peer.cpp
    daskor/model/src/directory/record_codecs.cpp
    daskor/model/src/directory/revocation.cpp
    daskor/model/src/directory/row_hash.cpp
    daskor/model/src/geo/h3.cpp
    daskor/model/src/groups/content_probe.cpp
    daskor/model/src/groups/family.cpp
    daskor/model/src/groups/goal.cpp
    daskor/model/src/groups/identity_occurrence.cpp
    daskor/model/src/groups/location_proof.cpp
    daskor/model/src/groups/membership_revocation.cpp
    daskor/model/src/groups/organization.cpp
    daskor/model/src/groups/partner_record.cpp
    daskor/model/src/groups/record_codecs.cpp
    daskor/model/src/trace/batch.cpp
    daskor/model/src/trace/codecs.cpp
    daskor/model/src/trace/kinds.cpp
    daskor/model/src/trace/record_codecs.cpp
    daskor/model/src/trace/schema_error.cpp
    daskor/model/src/trace/schema_version.cpp
    daskor/model/src/trace/timestamp.cpp
    daskor/pipeline/src/ingest/batch_check.cpp
    daskor/read/src/read/detection_query.cpp
    daskor/read/src/read/llm_call_query.cpp
    daskor/read/src/read/paging.cpp
    daskor/read/src/read/record_codecs.cpp
    daskor/read/src/read/trace_query.cpp
    daskor/rules/src/encryption_pubkeys.cpp
    daskor/rules/src/vocabularies.cpp
    keyring/src/error.cpp
    verification/src/jcs.cpp
    verification/src/locale.cpp
    verification/src/merkle.cpp
    verification/src/python_canonical.cpp
    verification/src/record_codecs.cpp
    verification/src/skill_import.cpp
    verification/src/threshold.cpp
    verification/src/transparency.cpp
    verification/src/verification_error.cpp
)
