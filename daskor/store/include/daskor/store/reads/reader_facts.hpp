// What the directory holds about a reading key, and the reader a scoped read
// reads as. The store reads the facts as they are stored; which binding
// revocation or roster removal is in force, and so what the key may see, is
// the engine's judgement, which every scoped read takes with its caller
// (ReaderAdmission) and runs on the lane between fetching the facts and its
// own statements: the admission and the read see one moment of the
// directory, on one connection.
//
//   ReaderAdmission admission{caller, [](const ReaderFacts& facts) { return decide(facts, common::utc_now()); }};
//   auto page = co_await reads.list_trace_summaries(filter, cursor, 100, std::move(admission));
//
// A directory statement that fails is ScopedReadError::AdmissionFailed with
// the database's text.
//
// Plain values; fetch_reader_facts runs inside a body on the lane.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daskor/db/db.hpp"
#include "daskor/service_errors.hpp"

namespace daskor::store {

// What a key may read as: its identity, and the families and communities
// whose rows it sees.
struct AuthenticatedReader {
  std::string occurrence_key_id;  // as passed, the empty text included
  std::string identity_key_id;
  std::set<std::string> family_key_ids;     // ascending, the order they bind in
  std::set<std::string> community_key_ids;  // ascending

  friend bool operator==(const AuthenticatedReader&, const AuthenticatedReader&) = default;
};
// No value: a caller without a key.
using ReaderScope = std::optional<AuthenticatedReader>;

// The occurrence's newest binding (by asserted_at, then identity) and the
// effective_at of each revocation of that binding, as the stored text (a
// null one as none).
struct OccurrenceBinding {
  std::string identity_key_id;
  std::vector<std::optional<std::string>> revoked_at;

  friend bool operator==(const OccurrenceBinding&, const OccurrenceBinding&) = default;
};

// A group whose roster lists `member_key_id`, once with no removal when the
// group never removed that key, else once per removal of it with that
// removal's effective_at as stored.
struct RosterListing {
  std::string member_key_id;
  std::string group_key_id;
  std::optional<std::string> removed_at;

  friend bool operator==(const RosterListing&, const RosterListing&) = default;
};

// Everything admission reads about a caller. The rosters are read for every
// key the caller could read as: the bound identity, and the caller's own key
// when it is bound to none or its binding has revocations (in force or not).
struct ReaderFacts {
  std::optional<std::string> caller;  // none: no key, and no statement ran
  std::optional<OccurrenceBinding> binding;
  std::vector<RosterListing> families;
  std::vector<RosterListing> communities;

  friend bool operator==(const ReaderFacts&, const ReaderFacts&) = default;
};

// The caller of a scoped read and the rule that turns its facts into the
// scope the read restricts its rows by.
template <class Scope>
struct Admission {
  std::optional<std::string> caller;
  std::function<Scope(const ReaderFacts&)> scope_of;
};
using ReaderAdmission = Admission<ReaderScope>;

// The facts of `caller` (none runs no statement), inside a body on the lane.
ScopedRead<ReaderFacts> fetch_reader_facts(db::Db& db, const std::optional<std::string>& caller);

// The facts, then the admission's judgement of them.
template <class Scope>
ScopedRead<Scope> admit(db::Db& db, const Admission<Scope>& admission) {
  auto facts = fetch_reader_facts(db, admission.caller);
  if (!facts) return common::make_unexpected(std::move(facts).error());
  return admission.scope_of(*facts);
}

}  // namespace daskor::store
