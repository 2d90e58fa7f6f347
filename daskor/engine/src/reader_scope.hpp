// What a reading key may see: the one rule behind the trace reads, the
// analytics and the directory's attestation listings. The store reads the
// directory's plain facts about the caller (store::ReaderFacts) and calls the
// admission the engine hands it on the lane, just before the read's own
// statements, so that the rule lives here and the store only stores.
//
//   auto admission = reader_admission(caller);                  // judged at the moment it runs
//   co_await cell->backend().trace_reads().count_traces(filter, std::move(admission));
//   store::ReaderScope scope = reader_scope_of(facts, now);      // the judgement itself
//
// A key reads as the identity of its occurrence's newest binding, unless a
// revocation of that binding has taken effect (at or before now), in which
// case, and when it is bound to none, it reads as itself. It sees the
// "family" and "community" rows of the groups whose rosters list that
// identity, less those any of whose removals of it has taken effect. A stored
// instant that does not read as one never takes effect. No key reads only
// the public scopes.
//
// Engine-private: it names the store's fact and scope types.
// Thread-safety: pure functions; an admission may run on any thread.
#pragma once

#include <optional>
#include <string>

#include "common/time.hpp"
#include "daskor/store/analytics/analytics_store.hpp"
#include "daskor/store/reads/reader_facts.hpp"

namespace daskor::engine {

store::ReaderScope reader_scope_of(const store::ReaderFacts& facts, const common::UtcTime& now);

// The scope as the analytics read it: the identity and its groups, the
// occurrence key dropped, so that occurrences of one identity share their
// cached answers.
store::AdmittedScope admitted_scope_of(const store::ReaderScope& scope);

// `caller`'s admission, judged by the wall clock when the store runs it.
store::ReaderAdmission reader_admission(std::optional<std::string> caller);
store::AnalyticsAdmission analytics_admission(std::optional<std::string> caller);

}  // namespace daskor::engine
