#pragma once
// The table of message kinds: what each kind needs at dispatch beyond what
// every envelope gets. Beside the handler registry (handlers.hpp), which
// holds what the application registered for a type, it holds what the
// transport itself does with one: one entry per kind, each in a file of its
// own under kinds/, named by the table (message_kinds.cpp); a kind without
// an entry of its own takes the plain one.
//
// An entry has three steps, each run by dispatch_inbound (inbound.cpp) in
// this order around the steps every envelope takes:
//   accept   whether the envelope is taken (before its sender's admission);
//   arrived  once the sender is admitted: the kind's gate, and what its
//            arrival completes or emits (unless it answers an earlier send,
//            the envelope then goes on);
//   deliver  where it goes when it answers no earlier send.
// An Ending ends the dispatch with that outcome; none goes on.
#include <optional>

#include "common/task.hpp"
#include "dispatch_steps.hpp"

namespace wendril::runtime::dispatch {

using Ending = std::optional<DispatchOutcome>;

// Where a delivery ended, and whether it is acknowledged now: a handler took
// it (a durable text is acknowledged once its consumers answered); the
// refusal of one that ended refused after its sender had the answer.
struct Delivered {
  End end = End::delivered;
  bool acknowledge = false;
  std::optional<DispatchRefusal> refusal;
};

struct KindEntry {
  common::Task<Ending> (*accept)(const DispatchContext& context, Arrival& arrival, const VerdictGuard& guard);
  common::Task<Ending> (*arrived)(const DispatchContext& context, const Arrival& arrival);  // null: nothing
  common::Task<Delivered> (*deliver)(const DispatchContext& context, Arrival& arrival, ArrivalTurn* turn);
};

// The plain entry's steps, which a kind's own may run.
// Its pair remembered in the replay window, as being judged until the guard
// gives its verdict (a twin verified meanwhile is the copy); a copy of an
// acknowledged envelope is acknowledged again instead.
common::Task<Ending> accept_once(const DispatchContext& context, Arrival& arrival, const VerdictGuard& guard);
// To the handler of its type; acknowledged when the handler took it.
common::Task<Delivered> deliver_to_handler(const DispatchContext& context, Arrival& arrival, ArrivalTurn* turn);

extern const KindEntry kPlainKind;
extern const KindEntry kInlineTextKind;                  // kinds/inline_text.cpp: the durable hand-over
extern const KindEntry kContentBodyKind;                 // kinds/content_body.cpp: integrity gate, fetch completion
extern const KindEntry kContentMissKind;                 // kinds/content_miss.cpp: fetch completion, withdraws
extern const KindEntry kFederationAnnouncementKind;      // kinds/federation_announcement.cpp: accord gate, attestation
extern const KindEntry kDeliveryAttestationKind;         // kinds/delivery_attestation.cpp: the confirmed reach
extern const KindEntry kDeliveryRefusalAttestationKind;  // kinds/delivery_attestation.cpp: a text's refusal
extern const KindEntry kStewardDirectiveKind;            // kinds/steward_directive.cpp: attestation
extern const KindEntry kContributionSubmitKind;          // kinds/contribution_submit.cpp: the dispatch hooks

// The entry of a message type.
const KindEntry& kind_of(model::MessageType type);

}  // namespace wendril::runtime::dispatch
