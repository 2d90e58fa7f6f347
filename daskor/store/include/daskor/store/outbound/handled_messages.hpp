// HandledMessages: the receiving side of durable delivery. One row per
// durable message this node handed to its consumers and saw them return, by
// the sender's signing key and the message's own id (or, for a text whose
// body names none, "nonce:" and its envelope's nonce in hex), in
// wendril_handled_messages on either dialect. A sender retries a message
// whose acknowledgement it did not hear, each time under a fresh signature
// (or, naming no id, with the same signed bytes); the row is how the
// receiver knows the retry is a message it already handled, so it answers
// it again instead of handing it on again. A Store hands out the handle
// (Store::handled_messages()).
//
//   auto ledger = store.handled_messages();
//   auto seen = co_await ledger.find_handled("peer-a", message_id);      // optional row
//   co_await ledger.record_handled(row, 1'000'000);                      // the 1,000,000 sent last kept
//
// Bounded twice over: a row lives until its expires_at (the writer sets it
// past the last time its sender may send it again: for a message id its
// lifetime after it was handled, for a nonce those very bytes' sent_at, each
// plus the skew), and record_handled keeps the `max_rows` rows whose handled
// attempts were sent last (by their envelopes' sent_at, then the order they
// were recorded in), in whatever order the messages arrive: the one sent
// first goes first, so that a copy of an old attempt recorded again (after a
// restart, say) pushes out no message sent after it. Rows go in batches, at
// one record in every ceil(max_rows / 32) (the one whose insert drew the
// next multiple of that from the numbers every engine over the database
// shares), which lets the expired ones go and every row past the max_rows
// sent last: whatever peers send, the table never holds more than
// max_rows + ceil(max_rows / 32) - 1 rows once a record committed (plus, on
// PostgreSQL, the rows of records committing at the same time), expired ones
// included. The batch is what keeps a record cheap: finding the max_rows-th
// row from the newest walks max_rows index entries, which a batch shares out
// at some 32 entries a record. A row evicted while its sender still retries
// costs a second hand-over of that one message; a row is never found after
// its expires_at. A row takes about 300 bytes on SQLite, its indexes
// included.
//
// A look-up goes with the records through the queue's group commit
// (grouped_writes.hpp): one that waits for the lane shares the next group's
// lane job and transaction, and sees every record of the groups before it.
//
// Instants are written in the store's microsecond form and compared as such
// (the fixed-width text on SQLite, timestamptz on PostgreSQL); the database's
// clock is never used: each operation reads its clock once.
//
// Failures are OutboundError values (the durable delivery group's error):
//   InvalidArgument: a row the statement cannot bind. The message's own
//     checks (a body_sha256 of 32 bytes, max_rows of at least 1, a sender and
//     message id) are the engine's OutboundService's, made before it calls.
//   Backend: "find_handled: {}" / "record_handled: {}" with the cause; a
//     failed record leaves the table as it was.
//
// Ownership: shares the store's lane. Thread-safety: an immutable handle; any
// number of operations may run at once from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/db/db.hpp"
#include "daskor/store/outbound/outbound_queue.hpp"

namespace daskor::store {

using outbound::HandledMessage;

class HandledMessages {
 public:
  using Clock = std::function<common::UtcTime()>;

  // `clock` defaults to the wall clock; tests pass their own.
  explicit HandledMessages(std::shared_ptr<db::DbLane> lane, Clock clock = {});
  // Its records grouped with the other changes of `group` (a Store's queue).
  HandledMessages(std::shared_ptr<db::DbLane> lane, std::shared_ptr<GroupedWrites> group, Clock clock = {});

  // The row of that message, unless none was recorded or it has expired.
  OutboundTask<std::optional<HandledMessage>> find_handled(std::string sender_key_id, std::string message_id) const;
  // Records the message (a second record of the same message keeps the
  // first); at its batch's turn, drops the expired rows and then those sent
  // before the `max_rows` sent last.
  OutboundTask<void> record_handled(HandledMessage message, std::int64_t max_rows) const;
  // How many rows the table holds, expired ones included.
  OutboundTask<std::int64_t> handled_count() const;

 private:
  common::UtcTime now() const;

  std::shared_ptr<db::DbLane> lane_;
  std::shared_ptr<GroupedWrites> group_;
  Clock clock_;
};

}  // namespace daskor::store
