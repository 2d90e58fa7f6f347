// A resource transfer between the two ends of an active link, driven the way
// the node drives it: every packet goes through the wire format and the link's
// encryption, the clock is moved by hand to the next deadline whenever nothing
// is in flight, and a path policy may drop or corrupt part packets and
// requests.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <variant>

#include "mesh_link_pair.hpp"
#include "telvane_core/resource/incoming.hpp"
#include "telvane_core/resource/outgoing.hpp"
#include "telvane_test_support.hpp"

namespace telvane_core::test_support {

// n reproducible random bytes.
inline Bytes seeded_bytes(std::size_t n, std::uint64_t seed) {
  // Each call starts a fresh generator, so results for one seed share their prefix:
  // seeded_bytes(40, 3) begins with the bytes of seeded_bytes(8, 3).
  SeededRandom random(seed);
  Bytes out(n);
  random.fill(out);
  return out;
}

enum class Fate { Deliver, Drop, Corrupt };

// The hooks are tested before they are called, so an unset one leaves its step unchanged.
struct TransferOptions {
  std::optional<ByteView> metadata;
  bool compress = false;
  // Applies at the receiver: it is passed to IncomingResource::create, not to the sender's create.
  std::uint64_t size_limit = resource::kDefaultMaxResourceSize;
  // Decides for each resource part packet (by the part's index in the sender's
  // hashmap and how often it went so far); the default delivers.
  std::function<Fate(std::size_t part, int transmission)> part_fate;
  // Decides for each part request (1 for the first).
  std::function<Fate(int request)> request_fate;
  // Rewrites the advertisement the receiver sees (a lying sender).
  std::function<void(resource::ResourceAdvertisement&)> tamper_advertisement;
  // Rewrites the proof the sender sees.
  std::function<void(Bytes&)> tamper_proof;
};

// If the sender cannot even create the resource, that error also lands in receiver_error and the
// other fields keep their defaults, so sender_status still reads Advertised.
struct TransferResult {
  std::optional<resource::AssembledResource> received;
  std::optional<resource::ResourceError> receiver_error;
  std::optional<resource::ResourceError> proof_error;
  resource::ResourceStatus sender_status = resource::ResourceStatus::Advertised;
  // Empty until the receiver has accepted an advertisement.
  std::optional<resource::ResourceStatus> receiver_status;
  // Counts only the time-outs that made the receiver ask again; sender_timeouts counts each poll
  // that called for some action.
  std::uint64_t receiver_timeouts = 0;
  std::uint64_t sender_timeouts = 0;
  std::uint64_t hashmap_updates = 0;
  std::uint64_t ignored_parts = 0;
  // Counted before the path policy acts, so dropped and corrupted parts are included.
  std::uint64_t part_packets = 0;
  bool compressed = false;
  // Simulated time: it grows only by jumps to a deadline, so a transfer that needs no waiting
  // reports 0.
  std::uint64_t elapsed_ms = 0;
};

// The link, the random source and the clock live on between transfers, so a second transfer starts
// at the time and link state the first one left.
class ResourceEndpoints {
 public:
  explicit ResourceEndpoints(std::uint64_t seed = 7) : random_(seed), pair_(*make_active_link_pair(random_)) {}

  link::Link& sender() { return pair_.initiator; }
  link::Link& receiver() { return pair_.responder; }
  FakeClock& clock() { return clock_; }
  RandomSource& random() { return random_; }

  // The inner loop delivers frames until the wire is empty. Only then does the outer loop move the
  // clock and let both ends act on their time-outs, which may put new frames on the wire for the
  // next round.
  TransferResult transfer(ByteView data, const TransferOptions& options = {}) {
    TransferResult result;
    const std::uint64_t start = clock_.now_ms;
    auto created = resource::OutgoingResource::create(data, options.metadata, std::nullopt, sender(), options.compress,
                                                      random_, clock_.now_ms);
    if (!created) {
      result.receiver_error = created.error();
      return result;
    }
    resource::OutgoingResource out = std::move(*created);
    result.compressed = out.compressed();
    std::map<std::size_t, int> part_transmissions;
    int requests = 0;
    std::optional<resource::IncomingResource> in;
    // First in, first out: this path can lose or damage frames but does not reorder them.
    std::deque<std::pair<bool, Bytes>> wire;  // (towards the receiver, frame)
    auto send = [&](bool to_receiver, Bytes frame) { wire.emplace_back(to_receiver, std::move(frame)); };
    // The count rises before the policy is asked, so a dropped request uses up its number and the
    // retry after the time-out is request 2.
    auto send_request = [&](Bytes request) {
      ++requests;
      if (options.request_fate && options.request_fate(requests) == Fate::Drop) return;
      send(false, *receiver().build_packet(request, packet::PacketContext::ResourceReq, random_));
    };
    // Used both after assembly and for a later proof query. The proof travels in a plain packet,
    // which is why the sender's case below passes the payload on without decrypting it.
    auto send_proof = [&] {
      auto proof = in->build_proof();
      if (!proof) return;
      Bytes bytes(proof->begin(), proof->end());
      if (options.tamper_proof) options.tamper_proof(bytes);
      send(false, *receiver().build_plain_proof_packet(bytes, packet::PacketContext::ResourcePrf));
    };
    // A failure here sets receiver_error, which ends both loops; no proof is sent in that case.
    auto assemble = [&] {
      auto assembled = in->assemble(receiver());
      if (!assembled) {
        result.receiver_error = assembled.error();
        return;
      }
      result.received = std::move(*assembled);
      send_proof();
    };
    send(true, *sender().build_packet(out.advertisement(), packet::PacketContext::ResourceAdv, random_));

    // The bound ends a transfer whose two ends keep timing out without reaching a final state.
    for (int round = 0; round < 100'000; ++round) {
      while (!wire.empty() && !result.receiver_error) {
        // The frame is moved out before the pop, because pop_front destroys the element it came
        // from.
        auto [to_receiver, frame] = std::move(wire.front());
        wire.pop_front();
        auto packet = packet::Packet::unpack(frame);
        if (!packet) continue;
        const ByteView payload = packet->as_bytes();
        // The context alone picks the end that handles a packet: requests and proofs go to the
        // sender, the rest to the receiver.
        switch (packet->context) {
          case packet::PacketContext::ResourceAdv: {
            // The sender may repeat its advertisement. Starting over would discard the parts
            // already received, so a repeat is ignored.
            if (in) break;
            auto ad = resource::ResourceAdvertisement::unpack(*receiver().decrypt(payload));
            if (options.tamper_advertisement) options.tamper_advertisement(*ad);
            auto start_in = resource::IncomingResource::create(
                *ad, link::link_mdu(receiver().mtu()), receiver().mtu() - 36, clock_.now_ms, options.size_limit);
            if (!start_in) {
              result.receiver_error = start_in.error();
              break;
            }
            in.emplace(std::move(start_in->resource));
            send_request(std::move(start_in->request));
            break;
          }
          // Part payloads are handed over as they came, without a decrypt call; assemble gets the
          // link instead.
          case packet::PacketContext::Resource: {
            ++result.part_packets;
            Bytes part(payload.begin(), payload.end());
            Fate fate = Fate::Deliver;
            if (options.part_fate) {
              // The index is looked up by hash, so this has to happen before the part is
              // corrupted.
              const auto index = part_index(out, part);
              fate = options.part_fate(index, ++part_transmissions[index]);
            }
            if (fate == Fate::Drop) break;
            // Flips one bit in the middle and keeps the length: a 100-byte part changes in byte
            // 50.
            if (fate == Fate::Corrupt) part[part.size() / 2] ^= 0x01;
            auto outcome = in->receive_part(part, clock_.now_ms);
            if (std::holds_alternative<resource::part_outcome::Ignored>(outcome)) ++result.ignored_parts;
            if (auto* request = std::get_if<resource::part_outcome::Request>(&outcome))
              send_request(std::move(request->request));
            if (std::holds_alternative<resource::part_outcome::ReadyToAssemble>(outcome)) assemble();
            break;
          }
          case packet::PacketContext::ResourceHmu: {
            ++result.hashmap_updates;
            auto request = in->handle_hashmap_update(*receiver().decrypt(payload));
            if (request) send_request(std::move(*request));
            break;
          }
          case packet::PacketContext::ResourceReq: {
            auto packets = out.handle_request(*sender().decrypt(payload), sender(), random_, clock_.now_ms);
            if (packets)
              for (auto& p : *packets) send(true, std::move(p));
            break;
          }
          case packet::PacketContext::ResourcePrf: {
            // An error is recorded but does not stop the loop, so a later proof can still complete
            // the transfer.
            auto proved = out.handle_proof(payload);
            if (!proved) result.proof_error = proved.error();
            break;
          }
          default: break;
        }
      }
      using resource::ResourceStatus;
      // A receiver that has assembled everything is no reason to stop, since the sender still
      // waits for the proof.
      if (result.receiver_error || out.status() == ResourceStatus::Complete || out.status() == ResourceStatus::Failed ||
          (in && in->status() == ResourceStatus::Failed))
        break;
      // Nothing in flight: the clock runs to the next deadline.
      std::optional<std::uint64_t> next = out.next_deadline(sender().rtt_ms());
      // The earlier deadline wins: with the sender due at 900 and the receiver at 600, the clock
      // goes to 600.
      if (in) {
        if (auto d = in->next_deadline(receiver().rtt_ms()); d && (!next || *d < *next)) next = d;
      }
      // With no frame in flight and no deadline on either side, nothing more can happen.
      if (!next) break;
      // A deadline that has already passed must not turn the clock back.
      clock_.now_ms = std::max(clock_.now_ms, *next);
      if (in) {
        auto timeout = in->check_timeout(clock_.now_ms, receiver().rtt_ms());
        if (auto* request = std::get_if<resource::timeout_outcome::Request>(&timeout)) {
          ++result.receiver_timeouts;
          send_request(std::move(request->request));
        }
      }
      auto poll = out.poll_timeout(clock_.now_ms, sender().rtt_ms());
      if (!std::holds_alternative<resource::outgoing_poll::Nothing>(poll)) ++result.sender_timeouts;
      if (auto* resend = std::get_if<resource::outgoing_poll::ResendAdvertisement>(&poll))
        send(true, *sender().build_packet(resend->advertisement, packet::PacketContext::ResourceAdv, random_));
      // The receiving node answers a proof query from what it proved before.
      if (std::holds_alternative<resource::outgoing_poll::QueryProof>(poll) && in) send_proof();
    }
    result.sender_status = out.status();
    if (in) result.receiver_status = in->status();
    result.elapsed_ms = clock_.now_ms - start;
    return result;
  }

 private:
  // Returns the hashmap's size, one past the last index, for a part that matches no entry.
  static std::size_t part_index(const resource::OutgoingResource& out, ByteView part) {
    const auto h = resource::map_hash(part, out.random_hash());
    const auto& map = out.hashmap();
    return static_cast<std::size_t>(std::find(map.begin(), map.end(), h) - map.begin());
  }

  // Must stay declared before pair_: members are initialised in this order, and building the pair
  // draws from random_.
  SeededRandom random_;
  ActiveLinkPair pair_;
  FakeClock clock_;
};

}  // namespace telvane_core::test_support
