#pragma once
// The Engine methods, by family. Each family's file defines its table
// (entries only, no terminator, living for the process); engine_type joins
// them in this order.

#include <Python.h>

#include <span>

namespace daskor::ffi::python {

std::span<const PyMethodDef> lifecycle_methods();     // engine.cpp: close, engine_handle
std::span<const PyMethodDef> registry_methods();      // registry_methods.cpp: consumers, change feed
std::span<const PyMethodDef> capsule_methods();       // capsule_methods.cpp: capsules for other modules
std::span<const PyMethodDef> signing_methods();       // signing_methods.cpp: the two signers, body_sha256
std::span<const PyMethodDef> key_exchange_methods();  // key_exchange_methods.cpp: key exchange, key grants
std::span<const PyMethodDef> verification_methods();  // verification_methods.cpp: locale, skill import, regions
std::span<const PyMethodDef>
signature_check_methods();                      // signature_check_methods.cpp: hybrid, signed records, canonical forms
std::span<const PyMethodDef> ingest_methods();  // ingest_methods.cpp: ingest, derived-column writes, erasure
std::span<const PyMethodDef> maintenance_methods();  // maintenance_methods.cpp: vacuum, archive, prune
std::span<const PyMethodDef> read_methods();         // read_methods.cpp: trace counts, summaries, pages, details
std::span<const PyMethodDef> statistics_methods();   // statistics_methods.cpp: statistics, scoring analytics
std::span<const PyMethodDef> calibration_methods();  // calibration_methods.cpp: calibration bundles
std::span<const PyMethodDef> detection_methods();    // detection_methods.cpp: detection events, transport events
std::span<const PyMethodDef> accord_key_methods();   // accord_key_methods.cpp: agent verification key registration
std::span<const PyMethodDef> stream_methods();       // stream_methods.cpp: streams, tree heads, receipts, identity
std::span<const PyMethodDef> peer_methods();         // peer_methods.cpp: peers, deny-list, trust grants, goals
std::span<const PyMethodDef> outbound_methods();     // outbound_methods.cpp: the durable outbound queue
std::span<const PyMethodDef> blob_methods();      // blob_methods.cpp: blobs, holders, eviction and the storage budget
std::span<const PyMethodDef> topology_methods();  // topology_methods.cpp: organizations, families, rooting, graphs
std::span<const PyMethodDef> attestation_methods();  // attestation_methods.cpp: attestations, revocations, deny-list
std::span<const PyMethodDef> pqc_methods();          // pqc_methods.cpp: a key row's post-quantum half, the sweep

std::span<const PyMethodDef> federation_key_methods();  // federation_key_methods.cpp: key records, look-ups, listing

// The read-only properties (engine.cpp), terminated.
PyGetSetDef* engine_properties();

}  // namespace daskor::ffi::python
