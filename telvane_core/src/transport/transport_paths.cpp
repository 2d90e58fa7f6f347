// The transport's announces and path table, path requests and the timer.

#include "telvane_core/transport/transport.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "common/log.hpp"
#include "telvane_core/saturating.hpp"
#include "transport/transport_log.hpp"

namespace telvane_core::transport {

// ---- Announces ------------------------------------------------------------------

RoutingResult Transport::handle_announce(packet::Packet packet, InterfaceId iface, ByteView raw, std::uint64_t now) {
  // The announce runs through fixed stages: signature, own-destination echo, held-entry
  // bookkeeping, replay, path comparison, then path update, rebroadcast entry, client forwarding
  // and events. A parse or validation failure returns an error, while an announce that is merely
  // unwanted returns success with nothing further done. hops is this node's own distance, whereas
  // raw still carries the count the frame arrived with, so the two must not be mixed.
  const bool is_path_response = packet.context == packet::PacketContext::PathResponse;
  auto parsed = destination::parse_announce(packet);
  if (!parsed) return common::make_unexpected(RoutingError(routing_error::Announce{parsed.error()}));
  const Hash32 announce_hash = packet::Packet::hash(raw);
  // Validation runs only for a frame not yet recorded here. The record is made after validation
  // succeeds, so a frame that fails is validated again if it returns and cannot pass on the
  // strength of its first try.
  if (!verified_announces_.contains(announce_hash, packet.context_flag)) {
    if (auto valid = destination::validate_announce(*parsed); !valid) {
      return common::make_unexpected(RoutingError(routing_error::Announce{valid.error()}));
    }
    verified_announces_.add(announce_hash, packet.context_flag);
  }
  destination::ReceivedAnnounce& announce = *parsed;
  const DestinationHash dest = packet.destination_hash;
  const std::uint8_t hops = packet.hops;

  // An announce for a destination of this node is only its own coming back. It stops here, before
  // it can create a path, an announce entry or an event that would make the local destination look
  // remote.
  if (local_destinations_.contains(dest)) {
    VLOG_TRACE(kTransportLogTarget, {{"dest", dest}}, "Dropped announce for own destination (echo)");
    return {};
  }
  VLOG_DEBUG(kTransportLogTarget, "received announce dest=<{}> iface={} hops={} path_response={}", dest, label(iface),
             hops, is_path_response);
  VLOG_DEBUG(kTransportLogTarget,
             {{"event", "ANN_RX"},
              {"dst", dest},
              {"hops", hops},
              {"iface", label(iface)},
              {"path_response", is_path_response}},
             "");

  // A neighbour's rebroadcast of an announce this node holds for
  // rebroadcast carries the same random hash, so it is counted before the
  // replay check drops it: enough of them make this node's repeat moot. Only
  // those heard after this node's own first try count; a relay that stayed
  // silent because two neighbours spoke would leave its other neighbours,
  // which may hear neither, without the announce.
  bool rate_limited = false;
  // Being inside the hold window has two effects: the held entry is updated from what the
  // neighbours send, and rate_limited later keeps this announce from replacing that entry. The
  // path may still improve while the flag is set.
  if (const AnnounceEntry* held = storage_->get_announce_entry(dest);
      held != nullptr && saturating::elapsed(now, held->timestamp_ms) < config_.announce_hold_window_ms) {
    rate_limited = true;
    storage_->update_announce_entry(dest, [&](AnnounceEntry& entry) {
      // The distance tells who sent the copy. If the entry was stored at 2 hops, a copy heard at 3
      // comes from a neighbour that sits 2 hops out as well and repeated it, and a copy heard at 4
      // comes from a node that took the announce one hop further on. Both additions saturate, so a
      // count of 255 cannot wrap to a small one.
      if (hops == saturating::add(entry.hops, std::uint8_t{1})) {
        if (entry.retries != 0) {
          entry.local_rebroadcasts = saturating::add(entry.local_rebroadcasts, std::uint8_t{1});
        }
        if (entry.local_rebroadcasts >= 2 && entry.retries != 0) {
          // With no retransmit time tick passes over the entry, and next_deadline has no reason to
          // wake for it. Since the count is now above 1, the next tick removes it.
          entry.retransmit_at_ms.reset();
          VLOG_TRACE(kTransportLogTarget, {{"dest", dest}},
                     "Rebroadcasted announce has been passed on to another node, no further tries needed");
        }
      } else if (hops == saturating::add(entry.hops, std::uint8_t{2}) && entry.retries != 0 &&
                 entry.retransmit_at_ms) {
        entry.retransmit_at_ms.reset();
        VLOG_TRACE(kTransportLogTarget, {{"dest", dest}},
                   "Rebroadcasted announce has been forwarded by another node, no further tries needed");
      }
    });
  }

  // The pointer looks into storage and is used until the insert_path calls below, after which it
  // must not be read.
  const PathEntry* path = storage_->get_path(dest);
  const bool unresponsive = storage_->path_state(dest) == PathState::Unresponsive;
  // A known random hash counts as a replay only at the same or a greater distance. A copy that
  // came by a shorter way goes on to the comparison below and can shorten the path, and so does
  // any copy while the path is marked unresponsive.
  if (path != nullptr && !unresponsive && hops >= path->hops &&
      std::find(path->random_blobs.begin(), path->random_blobs.end(), announce.random_hash) !=
          path->random_blobs.end()) {
    VLOG_TRACE(kTransportLogTarget, {{"dest", dest}}, "Dropped announce, random hash already seen (replay)");
    drop();
    return {};
  }

  // An unknown destination takes whatever announce comes first. Otherwise the newest emission time
  // among the stored random hashes is the yardstick, not the time of arrival.
  bool improves = path == nullptr;
  if (path != nullptr) {
    const std::uint64_t latest = destination::latest_emission_time(path->random_blobs);
    const std::uint64_t emitted = destination::emission_time(announce.random_hash);
    // Suppose the path has 3 hops and its latest emission time is 100. At 4 hops, 101 wins, while
    // 100 wins only if the path has expired or is unresponsive. At 2 hops, 100 wins and 99 loses.
    // At 3 hops it takes 101, because an equal time needs strictly fewer hops.
    if (hops > path->hops)
      improves = now >= path->expires_ms || emitted > latest || (emitted == latest && unresponsive);
    else
      improves = emitted > latest || (emitted == latest && hops < path->hops);
    // Every update starts the new path's state afresh, whichever rule let
    // the announce replace it.
    if (improves) mark_path_unknown(dest);
  }

  const bool from_local = is_local_client(iface);
  if (from_local) storage_->touch_local_client_destination(dest, now);
  // The ratchet is kept before the path decision takes effect, so an announce that does not
  // improve the path still delivers it. It is stamped from the wall clock because tick ages
  // ratchets against that same clock; stamping it with now would mix two time sources.
  if (announce.ratchet) {
    const std::uint64_t received = wall_clock_->now_ms();
    storage_->remember_ratchet(dest, *announce.ratchet, received);
    persist_.emplace_back(storage::persist::ReceivedRatchet{dest, *announce.ratchet, received});
  }

  // Appends the new random hash and trims from the front, so the oldest go first. With a limit of
  // 3, a, b, c plus d becomes b, c, d. A null path gives a list holding just the new hash.
  auto with_blob = [&](const PathEntry* old) {
    std::vector<RandomBlob> blobs = old ? old->random_blobs : std::vector<RandomBlob>{};
    blobs.push_back(announce.random_hash);
    if (blobs.size() > config_.max_random_blobs) {
      blobs.erase(blobs.begin(), blobs.begin() + static_cast<std::ptrdiff_t>(blobs.size() - config_.max_random_blobs));
    }
    return blobs;
  };

  if (!improves) {
    if (rate_limited) {
      VLOG_TRACE(kTransportLogTarget, {{"dest", dest}}, "Dropped announce, rate limited (no path improvement)");
      drop();
      return {};
    }
    VLOG_TRACE(kTransportLogTarget,
               "Valid announce for <{}> {} hops away on {}, but path not updated (current path is equal or better)",
               dest, hops, label(iface));
    // The path stays as it is, but the random hash is added so that a later copy of this announce
    // is caught by the replay check. The entry is copied first because insert_path takes a whole
    // entry and may replace the one path points to.
    if (path != nullptr) {
      PathEntry kept = *path;
      kept.random_blobs = with_blob(path);
      storage_->insert_path(dest, std::move(kept));
    }
    return {};
  }

  // The old hashes are carried over into the new path. Starting with an empty list would forget
  // which announces were seen and let an older one win the next comparison. with_blob reads
  // through path, so it has to run before insert_path.
  PathEntry updated;
  updated.random_blobs = with_blob(path);
  updated.expires_ms = saturating::add(now, path_lifetime_ms());
  updated.interface_index = iface;
  // Empty when the announce came without a transport id, which the log below reports as a direct
  // path.
  updated.next_hop = packet.transport_id;
  updated.hops = hops;
  storage_->insert_path(dest, std::move(updated));
  path = nullptr;  // replaced
  VLOG_DEBUG(kTransportLogTarget,
             {{"event", "PATH_ADD"},
              {"dst", dest},
              {"hops", hops},
              {"iface", label(iface)},
              {"next_hop", detail::optional_hex(packet.transport_id)},
              {"source", "announce"},
              {"ok", storage_->get_path(dest) != nullptr},
              {"table_len", storage_->path_count()}},
             "");
  if (packet.transport_id) {
    VLOG_DEBUG(kTransportLogTarget, "Destination <{}> is now {} hops away via <{}> on {}", dest, hops,
               *packet.transport_id, label(iface));
  } else {
    VLOG_DEBUG(kTransportLogTarget, "Destination <{}> is now {} hops away (direct) on {}", dest, hops, label(iface));
  }

  // A waiting discovery request is answered as soon as the path is stored, without regard to the
  // rate limits below, which govern only the rebroadcast.
  if (config_.enable_transport) answer_discovery_path_request(dest, hops, raw, now);

  bool rate_blocked = false;
  // Path responses skip the per-destination rate check, so they are neither blocked by it nor
  // counted in it. They are not rebroadcast in any case, as should_rebroadcast below excludes
  // them.
  if (!is_path_response) {
    rate_blocked = check_announce_rate(dest, now);
    if (rate_blocked) {
      VLOG_TRACE(kTransportLogTarget, {{"dest", dest}}, "Announce rebroadcast blocked by per-destination rate limit");
    }
  }
  // The left operand guards the call: add_interface_announce runs only for announces from a local
  // client, so other interfaces leave no mark there.
  const bool new_for_client = from_local && storage_->add_interface_announce(iface, dest);
  // A local client's announce is passed on even when transport is off, since the client reaches
  // the network through this node. The other three conditions hold for clients too.
  const bool should_rebroadcast =
      (config_.enable_transport || from_local) && !rate_limited && !rate_blocked && !is_path_response;
  VLOG_DEBUG(kTransportLogTarget,
             {{"dest", dest},
              {"hops", hops},
              {"transport", config_.enable_transport},
              {"from_local", from_local},
              {"is_path_response", is_path_response},
              {"rate_blocked", rate_blocked},
              {"rate_limited", rate_limited},
              {"should_rebroadcast", should_rebroadcast}},
             "announce rebroadcast decision");

  // An entry that is rate-limited or blocked leaves the table as it is.
  if (!rate_blocked && !rate_limited) {
    // An entry is stored even if nothing is to be rebroadcast. It then has no retransmit time and
    // tick does not send it, but its timestamp still opens the hold window checked at the top of
    // this method.
    AnnounceEntry entry;
    if (new_for_client && should_rebroadcast) {
      VLOG_DEBUG(kTransportLogTarget, "Delaying rebroadcast of local client announce for <{}> by {}ms", dest,
                 kLocalClientRebroadcastDelayMs);
      entry.retransmit_at_ms = saturating::add(now, kLocalClientRebroadcastDelayMs);
      // Starting at 1 leaves a single send: transmit_announce raises the count to 2, and tick
      // removes entries above 1. It also means that neighbours' repeats count from the outset,
      // because the bookkeeping above ignores them while retries is 0.
      entry.retries = 1;
    } else if (should_rebroadcast) {
      entry.retransmit_at_ms = saturating::add(now, rebroadcast_delay(dest, rebroadcast_window()));
    }
    // The frame is stored as received, with the old hop count in it. transmit_announce writes
    // entry.hops into the packet before sending, so the two fields belong together.
    entry.raw.assign(raw.begin(), raw.end());
    entry.timestamp_ms = now;
    entry.received_from = iface;
    entry.is_path_response = is_path_response;
    entry.hops = hops;
    // Copied out for the log line below, as the entry is moved into storage first.
    const std::optional<std::uint64_t> retransmit_at = entry.retransmit_at_ms;
    const std::uint8_t retries = entry.retries;
    storage_->insert_announce_entry(dest, std::move(entry));
    if (retransmit_at) {
      VLOG_DEBUG(kTransportLogTarget,
                 "announce queued for rebroadcast dest=<{}> hops={} retransmit_at_ms={} retries={}", dest, hops,
                 fmt::format("Some({})", *retransmit_at), retries);
    }
    note_interface_announce(iface, now);
  }

  storage_->cache_announce(dest, raw);

  // Local clients get the announce at once instead of waiting for the retransmit timer, and also
  // when the rebroadcast was rate-limited or blocked. The frame is rewritten with this node's id
  // and distance, and the client it came from is left out.
  if (!local_client_interfaces_.empty()) {
    if (auto forwarded = detail::rewrite_announce(raw, transport_id_, hops, std::nullopt)) {
      for (InterfaceId client : local_client_interfaces_) {
        if (client != iface) actions_.emplace_back(action::SendOnInterface{client, *forwarded});
      }
    }
  }

  ++counters_.announces_processed;
  events_.emplace_back(event::PathFound{dest, iface, hops});
  // announce is a reference into parsed and is moved from here, so this has to stay the last use
  // of it.
  events_.emplace_back(event::AnnounceReceived{std::move(announce), iface});
  return {};
}

// The event goes out only if a path was really there, so removing an unknown destination or
// removing one twice reports a single loss at most.
bool Transport::remove_path(const DestinationHash& dest) {
  if (!storage_->remove_path(dest)) return false;
  events_.emplace_back(event::PathLost{dest});
  return true;
}

// ---- Path requests ---------------------------------------------------------------

void Transport::queue_deferred_path_response(const DestinationHash& dest, InterfaceId iface, Bytes raw,
                                             std::uint8_t hops, std::uint64_t now) {
  // A path response shares the announce table with the rebroadcasts and is sent by tick once the
  // delay is over. The attached interface makes transmit_announce send it there alone, and
  // is_path_response makes it mark the packet as a response. Nothing is sent from here directly.
  AnnounceEntry entry;
  entry.retransmit_at_ms = saturating::add(now, kPathResponseDelayMs);
  entry.attached_interface = iface;
  entry.raw = std::move(raw);
  entry.timestamp_ms = now;
  entry.received_from = iface;
  entry.is_path_response = true;
  entry.hops = hops;
  storage_->insert_announce_entry(dest, std::move(entry));
}

// The cases are tried in order, and the first that fits ends the request: own destination, local
// client with a cached announce, transport switched off, cached announce, local client without
// one, and last a discovery on the requester's behalf. Moving one changes who gets an answer; own
// destinations, for instance, are answered before the transport setting is looked at.
RoutingResult Transport::handle_path_request(packet::Packet packet, InterfaceId iface, std::uint64_t now) {
  const ByteView payload = packet.as_bytes();
  // The destination is the first 16 bytes and the tag the last 16, so 32 is the least at which
  // they do not overlap. In a 48-byte payload, bytes 0 to 15 and 32 to 47 are read and the 16
  // between them are ignored.
  if (payload.size() < 32) {
    VLOG_TRACE(kTransportLogTarget, {{"len", payload.size()}}, "Dropped truncated path request");
    return {};
  }
  DestinationHash requested;
  std::copy_n(payload.begin(), 16, requested.bytes.begin());
  Hash16 tag{};
  std::copy_n(payload.end() - 16, 16, tag.begin());
  VLOG_DEBUG(kTransportLogTarget, "Path request for <{}> on {}", requested, label(iface));

  // Destination and tag are checked as one 32-byte value, so the same tag used for another
  // destination is not a duplicate.
  storage::PathRequestTag pair{};
  std::copy(requested.bytes.begin(), requested.bytes.end(), pair.begin());
  std::copy(tag.begin(), tag.end(), pair.begin() + 16);
  if (storage_->check_path_request_tag(pair)) {
    VLOG_TRACE(kTransportLogTarget, "Ignoring duplicate path request for <{}>", requested);
    return {};
  }

  const Bytes* cached = storage_->get_cached_announce(requested);
  if (local_destinations_.contains(requested)) {
    VLOG_DEBUG(kTransportLogTarget, "Answering path request for <{}> on {}, destination is local", requested,
               label(iface));
    // The event is raised whether or not an announce is cached. Without a cached one no response
    // is queued here, and the event is the only outcome.
    events_.emplace_back(event::PathRequestReceived{requested, iface});
    if (cached != nullptr) {
      auto announce = packet::Packet::unpack(*cached);
      const std::uint8_t hops = announce ? announce->hops : 0;
      VLOG_DEBUG(kTransportLogTarget, "Setting up deferred path response for local dest <{}>", requested);
      queue_deferred_path_response(requested, iface, *cached, hops, now);
    }
    return {};
  }

  const bool from_local = is_local_client(iface);
  // A client is answered at once rather than through the announce table. The cached frame's count
  // is one short of this node's distance, hence the added hop: a frame cached with 2 is sent on
  // with 3.
  if (from_local && cached != nullptr) {
    if (auto announce = packet::Packet::unpack(*cached)) {
      if (auto answer = detail::rewrite_announce(*cached, transport_id_,
                                                 saturating::add(announce->hops, std::uint8_t{1}), std::nullopt)) {
        VLOG_DEBUG(kTransportLogTarget, "Answering path request for <{}> from local client, path is known", requested);
        actions_.emplace_back(action::SendOnInterface{iface, std::move(*answer)});
      }
    }
    return {};
  }

  // Passes the client's packet on with its tag intact to the interfaces that are not local
  // clients. A send that fails on one interface is ignored so that the others still get the
  // request; only a packing failure is returned.
  auto relay_client_request = [&]() -> RoutingResult {
    auto bytes = packet.pack();
    if (!bytes) return common::make_unexpected(RoutingError(routing_error::Packet{bytes.error()}));
    VLOG_DEBUG(kTransportLogTarget, "Path request for <{}> from local client, forwarding to network interfaces",
               requested);
    for (const auto& [other, name] : interface_names_) {
      if (other != iface && !is_local_client(other)) (void)send_on_interface(other, *bytes);
    }
    return {};
  };

  // With transport off, a request from the network for a destination that is not local ends here
  // without an answer, and only local clients have theirs carried further.
  if (!config_.enable_transport) return from_local ? relay_client_request() : RoutingResult{};

  if (cached != nullptr) {
    VLOG_DEBUG(kTransportLogTarget, "Answering path request for <{}> on {}, path is known", requested, label(iface));
    if (auto announce = packet::Packet::unpack(*cached)) {
      // The cached frame holds the hop count it arrived with, one short of
      // this node's distance; the path holds the distance itself. Sent as
      // cached, the answer would put the requester one hop too close.
      const PathEntry* known = storage_->get_path(requested);
      const std::uint8_t hops = known != nullptr ? known->hops : announce->hops;
      queue_deferred_path_response(requested, iface, *cached, hops, now);
    }
    return {};
  }
  if (from_local) return relay_client_request();

  // A pending request keeps its first requesting interface and expiry, so the eventual answer goes
  // to that interface. The request below is sent out either way.
  if (storage_->get_discovery_request(requested)) {
    VLOG_DEBUG(kTransportLogTarget, "Already have a pending discovery path request for <{}>", requested);
  } else {
    storage_->insert_discovery_request(requested, saturating::add(now, kDiscoveryRequestLifetimeMs), iface);
  }
  VLOG_DEBUG(kTransportLogTarget, "Attempting to discover unknown path to <{}> on behalf of path request on {}",
             requested, label(iface));
  // The requester's tag is kept. A node that hears the request by two routes then sees the same
  // destination and tag twice and can discard the second by the duplicate check above.
  auto bytes = detail::build_path_request_packet(path_request_destination_, requested, transport_id_.bytes, tag).pack();
  if (!bytes) return common::make_unexpected(RoutingError(routing_error::Packet{bytes.error()}));
  broadcast_except(iface, *bytes);
  for (InterfaceId client : local_client_interfaces_) {
    if (client != iface) (void)send_on_interface(client, *bytes);
  }
  return {};
}

// Sends to the given interface, or broadcasts when there is none. A destination asked for less
// than kPathRequestMinIntervalMs ago is skipped with a success result, so a caller cannot take
// success to mean that a packet went out.
RoutingResult Transport::build_path_request(const DestinationHash& dest, std::optional<InterfaceId> iface,
                                            const Hash16& tag, std::uint64_t now) {
  if (auto last = storage_->last_path_request(dest);
      last && saturating::elapsed(now, *last) < kPathRequestMinIntervalMs) {
    return {};
  }
  // The time is noted before packing and sending, so a failed attempt also counts towards the
  // interval. expire_link_entries reads the same time to decide whether it may act.
  storage_->set_last_path_request(dest, now);
  std::optional<Hash16> own_id;
  if (config_.enable_transport) own_id = transport_id_.bytes;
  auto bytes = detail::build_path_request_packet(path_request_destination_, dest, own_id, tag).pack();
  if (!bytes) return common::make_unexpected(RoutingError(routing_error::Packet{bytes.error()}));
  if (iface) return send_on_interface(*iface, *bytes);
  broadcast(*bytes);
  return {};
}

// Repeats the requests that handle_path_request left open. One interval is shared by all
// destinations, and it restarts only after a pass that found something pending; after an idle
// spell the first new request can therefore be repeated on the next call.
void Transport::retry_discovery_path_requests(RandomSource& random, std::uint64_t now) {
  if (now < saturating::add(last_discovery_retry_ms_, kDiscoveryRetryIntervalMs)) return;
  const std::vector<DestinationHash> pending = storage_->discovery_requests();
  if (pending.empty()) return;
  std::optional<Hash16> own_id;
  if (config_.enable_transport) own_id = transport_id_.bytes;
  for (const DestinationHash& dest : pending) {
    const std::optional<DiscoveryPathRequest> request = storage_->get_discovery_request(dest);
    // Expired requests are only skipped here. Their removal is left to tick or to
    // answer_discovery_path_request.
    if (!request || now >= request->expires_ms) continue;
    // Each repeat needs a fresh tag. With the old one, nodes that heard the first request would
    // drop this one as a duplicate.
    Hash16 tag{};
    random.fill(tag);
    auto bytes = detail::build_path_request_packet(path_request_destination_, dest, own_id, tag).pack();
    if (!bytes) continue;
    VLOG_DEBUG(kTransportLogTarget, "Retrying discovery path request for <{}>", dest);
    broadcast_except(request->requesting_interface, *bytes);
  }
  last_discovery_retry_ms_ = now;
}

// Closes the discovery that handle_path_request opened, called once the new path is stored. The
// request is removed after one answer even if the send fails, so later announces for the
// destination are not sent to the requester as further responses.
void Transport::answer_discovery_path_request(const DestinationHash& dest, std::uint8_t hops, ByteView raw,
                                              std::uint64_t now) {
  const std::optional<DiscoveryPathRequest> request = storage_->get_discovery_request(dest);
  if (!request) return;
  if (now >= request->expires_ms) {
    storage_->remove_discovery_request(dest);
    return;
  }
  VLOG_DEBUG(kTransportLogTarget, "Answering discovery path request for <{}> on {}", dest,
             label(request->requesting_interface));
  if (auto answer = detail::rewrite_announce(raw, transport_id_, hops, packet::PacketContext::PathResponse)) {
    (void)send_on_interface(request->requesting_interface, *answer);
  }
  storage_->remove_discovery_request(dest);
}

// ---- The timer ---------------------------------------------------------------------

void Transport::tick(std::uint64_t now) {
  // Expired paths go first, so the steps below, such as the link check that looks up a path, do
  // not work with one that has run out.
  for (const DestinationHash& dest : storage_->expire_paths(now)) events_.emplace_back(event::PathLost{dest});
  storage_->expire_reverse_entries(now, kReverseEntryMaxAgeMs);
  for (const auto& [key, receipt] : storage_->expire_receipts(now)) {
    events_.emplace_back(event::ReceiptTimeout{detail::truncate(receipt.packet_hash)});
  }

  // The loop only sorts entries into lists, and the table is changed afterwards. Removing or
  // updating an entry while walking it could invalidate the pointer being read. to_send holds
  // copies, because transmit_announce can remove the stored entry while it still needs the item.
  std::vector<DestinationHash> to_remove;
  std::vector<std::pair<DestinationHash, std::uint64_t>> to_defer;
  std::vector<std::pair<DestinationHash, AnnounceEntry>> to_send;
  for (const DestinationHash& dest : storage_->announce_entry_keys()) {
    const AnnounceEntry* entry = storage_->get_announce_entry(dest);
    if (entry == nullptr) continue;
    // An entry starting at 0 retries is sent at 0 and again at 1, each send adding one, and is
    // removed here at 2. Two neighbours' repeats end it early.
    if (entry->retries > 1 || entry->local_rebroadcasts > 1) {
      to_remove.push_back(dest);
      continue;
    }
    if (!entry->retransmit_at_ms || *entry->retransmit_at_ms > now || entry->raw.empty()) continue;
    if (entry->attached_interface) {
      // For a targeted response only its own interface matters, and an interface with no recorded
      // time counts as ready. Deferring moves the retransmit time and does not use up a retry.
      auto ready = interface_ready_at_.find(*entry->attached_interface);
      if (ready != interface_ready_at_.end() && ready->second > now) {
        to_defer.emplace_back(dest, ready->second);
      } else {
        to_send.emplace_back(dest, *entry);
      }
      continue;
    }
    if (interface_ready_at_.empty() || interface_hw_mtus_.empty()) {
      to_send.emplace_back(dest, *entry);
      continue;
    }
    // One ready interface is enough to send. If none is, the entry waits for the first to come
    // free: with interfaces busy until 500 and 300, it is deferred to 300. The map is not empty
    // here, so earliest_ready has a value whenever can_send stays false.
    std::optional<std::uint64_t> earliest_ready;
    bool can_send = false;
    for (const auto& [iface, mtu] : interface_hw_mtus_) {
      auto ready = interface_ready_at_.find(iface);
      if (ready == interface_ready_at_.end() || ready->second <= now) {
        can_send = true;
        break;
      }
      earliest_ready = earliest_ready ? std::min(*earliest_ready, ready->second) : ready->second;
    }
    if (can_send) {
      to_send.emplace_back(dest, *entry);
    } else {
      to_defer.emplace_back(dest, *earliest_ready);
    }
  }
  for (const DestinationHash& dest : to_remove) storage_->remove_announce_entry(dest);
  for (const auto& [dest, at] : to_defer) {
    storage_->update_announce_entry(dest, [at = at](AnnounceEntry& entry) { entry.retransmit_at_ms = at; });
  }
  for (const auto& [dest, item] : to_send) transmit_announce(dest, item, now);

  std::vector<std::pair<InterfaceId, Bytes>> released;
  for (auto& [iface, queue] : interface_announce_queues_) {
    if (queue.queued.empty() || queue.allowed_at_ms > now) continue;
    // Each interface releases at most one queued announce per tick. The fewest hops win, and the
    // oldest wins a tie: of 3 hops queued at 10, 1 hop at 20 and 1 hop at 15, the last is sent.
    auto best = std::min_element(queue.queued.begin(), queue.queued.end(), [](const auto& a, const auto& b) {
      return a.hops != b.hops ? a.hops < b.hops : a.queued_at_ms < b.queued_at_ms;
    });
    // The wait is worked out from the size before the data is moved out, and the emptied element
    // is erased only after that. Swapping these steps would compute the wait from a moved-from
    // buffer.
    queue.allowed_at_ms = saturating::add(now, queue.airtime_wait_ms(best->data.size()));
    released.emplace_back(iface, std::move(best->data));
    queue.queued.erase(best);
  }
  for (auto& [iface, data] : released) {
    actions_.emplace_back(action::SendOnInterface{iface, std::move(data)});
    push_announce_time(outgoing_announce_times_, iface, now);
  }

  expire_link_entries(now);

  storage_->cull_path_states();
  storage_->expire_local_client_destinations(now, kLocalClientDestinationMaxAgeMs);
  // Uses the wall clock, as the ratchets were stamped with it on arrival. Each expiry is also
  // handed to persist_ so that the stored copy follows.
  for (const DestinationHash& dest : storage_->expire_ratchets(wall_clock_->now_ms(), kRatchetMaxAgeMs)) {
    persist_.emplace_back(storage::persist::RatchetExpired{dest});
  }
  storage_->expire_discovery_requests(now);
  // The announces of own and local client destinations are named as ones to keep, as
  // handle_path_request answers from this cache. Client destinations were expired just above, so
  // one that has gone quiet for too long no longer holds its place.
  std::set<DestinationHash> keep(local_destinations_.begin(), local_destinations_.end());
  for (const DestinationHash& dest : storage_->local_client_destinations()) keep.insert(dest);
  storage_->cull_announce_cache(keep);

  // Logs once 10000 ms have passed since the last time; at 9999 it still waits.
  if (saturating::elapsed(now, last_path_table_log_ms_) > 9999) {
    last_path_table_log_ms_ = now;
    log_path_table(now);
  }
}

// Sends one due announce and then schedules its next try. item is the copy taken by tick, while
// the retry count is read from and written to the stored entry. Early returns are those that
// remove the entry, so nothing is left to schedule.
void Transport::transmit_announce(const DestinationHash& dest, const AnnounceEntry& item, std::uint64_t now) {
  const AnnounceEntry* current = storage_->get_announce_entry(dest);
  const std::uint8_t retries = current ? current->retries : 0;
  const std::string target =
      item.attached_interface ? fmt::format("Some({})", *item.attached_interface) : std::string("None");
  VLOG_DEBUG(kTransportLogTarget, "announce retry firing dest=<{}> retries={} target={}", dest, retries, target);
  VLOG_DEBUG(kAnnounceTraceLogTarget, "ANNOUNCE_EMIT dest={} retries={} hops={} target={}", dest, retries, item.hops,
             target);

  auto parsed = packet::Packet::unpack(item.raw);
  if (parsed) {
    packet::Packet packet = std::move(*parsed);
    packet.hops = item.hops;
    // At 0 hops the announce is not a relayed one and goes out without this node's transport id.
    // From 1 hop on, the id names this node as the next hop.
    if (item.hops != 0) detail::address_via(packet, transport_id_);
    if (item.is_path_response) packet.context = packet::PacketContext::PathResponse;
    // The relay's transport id makes the announce 16 bytes longer than it
    // came: one that no longer fits a mesh packet is not passed on (a node
    // takes no packet over the MTU), and its entry goes.
    if (auto packed = packet.pack(); packed && packed->size() > packet::MTU) {
      VLOG_DEBUG(kTransportLogTarget, {{"dest", dest}, {"bytes", packed->size()}},
                 "Dropped announce, too large to pass on with a transport header");
      drop();
      storage_->remove_announce_entry(dest);
      return;
    }

    // A targeted response skips the airtime queues and the broadcast counters and goes straight to
    // its interface.
    if (item.attached_interface) {
      if (auto bytes = packet.pack()) {
        VLOG_DEBUG(kTransportLogTarget, "Sending targeted path response for <{}> to iface:{} ({} bytes)", dest,
                   *item.attached_interface, bytes->size());
        actions_.emplace_back(action::SendOnInterface{*item.attached_interface, std::move(*bytes)});
      }
    } else {
      if (item.hops != 0 && !interface_announce_queues_.empty()) {
        if (item.hops > config_.max_hops) {
          drop();
        } else if (auto bytes = packet.pack(); bytes && bytes->size() <= packet::MTU) {
          storage_->add_packet_hash(packet::Packet::hash(*bytes));
          for (auto& [iface, queue] : interface_announce_queues_) {
            // A free interface sends now and is then closed for the airtime of this frame. With
            // now at 1000 and a wait of 400 it opens at 1400, so an announce at 1200 is queued for
            // tick to release. When the queue is full, the announce is left out for that interface
            // only.
            if (now >= queue.allowed_at_ms) {
              actions_.emplace_back(action::SendOnInterface{iface, *bytes});
              queue.allowed_at_ms = saturating::add(now, queue.airtime_wait_ms(bytes->size()));
            } else if (queue.queued.size() < config_.max_queued_announces) {
              queue.queued.push_back(QueuedAnnounce{*bytes, now, item.hops});
            }
          }
          // Interfaces without an announce queue have no airtime limit to keep, so they get the
          // frame directly.
          for (const auto& [iface, name] : interface_names_) {
            if (!interface_announce_queues_.contains(iface))
              actions_.emplace_back(action::SendOnInterface{iface, *bytes});
          }
          ++counters_.packets_forwarded;
        }
      } else if (item.hops > config_.max_hops) {
        VLOG_DEBUG(kTransportLogTarget, {{"hops", item.hops}, {"max_hops", config_.max_hops}},
                   "Dropped broadcast packet, max hops exceeded");
        drop();
      } else if (auto bytes = packet.pack()) {
        storage_->add_packet_hash(packet::Packet::hash(*bytes));
        actions_.emplace_back(action::Broadcast{std::move(*bytes), std::nullopt});
        ++counters_.packets_forwarded;
      }
      for (const auto& [iface, name] : interface_names_) {
        if (iface != item.received_from) push_announce_time(outgoing_announce_times_, iface, now);
      }
    }
    // Past the hop limit a further try would be refused too, so the entry goes now instead of
    // being scheduled again.
    if (item.hops > config_.max_hops) {
      storage_->remove_announce_entry(dest);
      return;
    }
  }

  // Looked up again, since the storage calls above may have changed the table. A frame that could
  // not be unpacked also arrives here, so its retries still count up and tick eventually removes
  // it.
  current = storage_->get_announce_entry(dest);
  // The window doubles with each retry, up to 16 times the base: a base of 1000 gives 1000 at 0
  // retries, 2000 at 1 and 16000 from 4 on. The comparison is made before the shift, because a
  // shift that overflowed would wrap to a short window.
  const std::uint8_t shift = std::min<std::uint8_t>(current ? current->retries : 0, 4);
  const std::uint64_t base = rebroadcast_window();
  const std::uint64_t window = base > (std::numeric_limits<std::uint64_t>::max() >> shift)
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : base << shift;
  const std::uint64_t delay = rebroadcast_delay(dest, window);
  storage_->update_announce_entry(dest, [&](AnnounceEntry& entry) {
    entry.retransmit_at_ms = saturating::add(saturating::add(now, kAnnounceRetryFixedDelayMs), delay);
    entry.retries = saturating::add(entry.retries, std::uint8_t{1});
    VLOG_DEBUG(kTransportLogTarget, "announce retry scheduled dest=<{}> retries={} next_at_ms={}", dest, entry.retries,
               *entry.retransmit_at_ms);
  });
}

// Treats a link that expired without being validated as a sign that its path may be dead, and asks
// for a new one. With transport on the path is kept but marked unresponsive, which lets
// handle_announce accept an equally old announce over a longer route. With transport off the path
// is removed.
void Transport::expire_link_entries(std::uint64_t now) {
  for (const LinkRemoval& removal : storage_->expire_link_entries(now, kLinkEntryMaxAgeMs)) {
    if (removal.validated) continue;
    const DestinationHash& dest = removal.entry.destination_hash;
    const std::optional<std::uint64_t> last = storage_->last_path_request(dest);
    const bool throttled = last && saturating::elapsed(now, *last) < kPathRequestMinIntervalMs;
    if (const PathEntry* path = storage_->get_path(dest)) {
      if (throttled) continue;
      // A known path is doubted only if the destination is one hop away or the link entry had
      // taken one hop. For anything further off the loop moves on without a request.
      if (path->hops != 1 && removal.entry.taken_hops != 1) continue;
      if (config_.enable_transport) storage_->set_path_state(dest, PathState::Unresponsive);
    }
    if (!config_.enable_transport) remove_path(dest);
    Hash16 tag{};
    // The tag is the time in big-endian order followed by the first 8 bytes of the destination. A
    // time of 0x0102 ends the first half in 01 02. Requests made at different milliseconds thus
    // have different tags and are not taken for duplicates.
    for (std::size_t i = 0; i < 8; ++i) tag[i] = static_cast<std::uint8_t>(now >> (56 - 8 * i));
    std::copy_n(dest.bytes.begin(), 8, tag.begin() + 8);
    if (auto sent = build_path_request(dest, std::nullopt, tag, now); !sent) {
      VLOG_DEBUG(kTransportLogTarget, {{"e", sent.error().message()}}, "path request failed (best-effort)");
    }
  }
}

void Transport::log_path_table(std::uint64_t now) {
  // Checked first so that the table is not collected when the records would be discarded.
  if (!common::log::enabled(common::log::Level::Debug, kTransportLogTarget)) return;
  const auto entries = storage_->path_table_entries();
  VLOG_DEBUG(kTransportLogTarget, {{"event", "PATH_TABLE"}, {"size", entries.size()}}, "");
  for (const auto& [dest, path] : entries) {
    // The remaining time is elapsed with its arguments turned round, expiry first and now second.
    VLOG_DEBUG(kTransportLogTarget,
               {{"event", "PATH_TABLE_ENTRY"},
                {"dst", dest},
                {"hops", path.hops},
                {"iface", label(path.interface_index)},
                {"next_hop", path.next_hop ? path.next_hop->hex() : std::string("None")},
                {"expires_in_ms", saturating::elapsed(path.expires_ms, now)}},
               "");
  }
}

// Gives the earliest time at which tick or the discovery retry has work, or nothing if no work is
// waiting. The result can lie in the past, which means the work is already due.
std::optional<std::uint64_t> Transport::next_deadline(std::uint64_t now) const {
  std::optional<std::uint64_t> next;
  auto consider = [&](std::optional<std::uint64_t> candidate) {
    if (candidate && (!next || *candidate < *next)) next = candidate;
  };
  consider(storage_->next_path_expiry());
  consider(storage_->next_receipt_timeout());
  // Also without transport: path responses for local destinations and local
  // clients' announces wait in the announce table too.
  consider(storage_->next_announce_retransmit());
  consider(storage_->next_link_timeout(kLinkEntryMaxAgeMs));
  for (const auto& [iface, queue] : interface_announce_queues_) {
    // An empty queue is left out, since its opening time would wake the caller with nothing to
    // release.
    if (!queue.queued.empty()) consider(queue.allowed_at_ms);
  }
  if (storage_->has_discovery_requests()) {
    consider(saturating::add(last_discovery_retry_ms_, kDiscoveryRetryIntervalMs));
  }
  // With transport on, the wait is capped at kTransportTickMaxIntervalMs from now, so there is a
  // deadline even when nothing else is pending.
  if (config_.enable_transport) consider(saturating::add(now, kTransportTickMaxIntervalMs));
  return next;
}

}  // namespace telvane_core::transport
