/*
 * Turns the transport's queued actions into concrete frames, one per interface that has to
 * transmit. Both public functions run the same planner: one reads the actions and copies their
 * bytes, the other may move bytes out and leave those actions with emptied payloads. A targeted
 * send yields at most one frame, a broadcast one for each interface it does not exclude. Access
 * codes are applied here per interface, so one broadcast can produce different bytes on different
 * interfaces. Results follow the order of the actions, then that of the interface list.
 */
#include "telvane_core/transport/interface_sends.hpp"

#include <string>

#include "common/log.hpp"
#include "common/overloaded.hpp"

namespace telvane_core::transport {

namespace {

constexpr std::string_view kInterfaceSendsLogTarget = "telvane_core::transport";

std::string interface_send_label(const InterfaceTarget& target) {
  return target.name.empty() ? fmt::format("iface:{}", target.id) : std::string(target.name);
}

// The frame for one interface, with its access code when it has one;
// nothing when the code cannot be applied.
std::optional<Bytes> coded_frame_for(const InterfaceTarget& target, ByteView data,
                                     const std::map<InterfaceId, ifac::IfacConfig>& ifac) {
  // An interface without a config gets a plain copy, so an empty result can mean just one thing:
  // the code could not be applied and this frame is skipped.
  const auto config = ifac.find(target.id);
  if (config == ifac.end()) return Bytes(data.begin(), data.end());
  auto coded = config->second.apply(data);
  if (!coded) {
    VLOG_WARN(kInterfaceSendsLogTarget, "IFAC apply failed on iface {}: {}", interface_send_label(target),
              coded.error());
    return std::nullopt;
  }
  return std::move(*coded);
}

}  // namespace

namespace {

// `take`: the bytes of a send action whose interface has no access code move
// into its send instead of being copied.
template <class Actions>
std::vector<InterfaceSend> plan(Actions& actions, std::span<const InterfaceTarget> interfaces,
                                const std::map<InterfaceId, ifac::IfacConfig>& ifac, bool take) {
  std::vector<InterfaceSend> sends;
  sends.reserve(actions.size());
  // `movable`: the action's own bytes, when they may be taken.
  auto send_one = [&](const action::SendOnInterface& send, Bytes* movable) {
    for (const InterfaceTarget& target : interfaces) {
      if (target.id != send.interface_index) continue;
      // Moving is possible when no access code has to be computed from the bytes. It happens at
      // most once per action, because the loop returns after the first matching interface.
      if (movable != nullptr && !ifac.contains(target.id)) {
        sends.push_back({target.id, std::move(*movable), true});
      } else if (auto frame = coded_frame_for(target, send.data, ifac)) {
        sends.push_back({target.id, std::move(*frame), true});
      }
      // Stops at the first match even if coding failed. An action whose interface is not in the
      // list falls out of the loop and yields nothing.
      return;
    }
  };
  for (auto& action : actions) {
    // Constness selects the overload: a read-only action list lands on the const one, which passes
    // no movable bytes, so both are needed for the template to compile for either caller.
    std::visit(common::Overloaded{
                   [&](action::SendOnInterface& send) { send_one(send, take ? &send.data : nullptr); },
                   [&](const action::SendOnInterface& send) { send_one(send, nullptr); },
                   [&](const action::Broadcast& broadcast) {
                     for (const InterfaceTarget& target : interfaces) {
                       if (broadcast.exclude_interface == target.id) continue;
                       if (auto frame = coded_frame_for(target, broadcast.data, ifac))
                         sends.push_back({target.id, std::move(*frame), false});
                     }
                   },
               },
               action);
  }
  return sends;
}

}  // namespace

std::vector<InterfaceSend> plan_interface_sends(std::span<const TransportAction> actions,
                                                std::span<const InterfaceTarget> interfaces,
                                                const std::map<InterfaceId, ifac::IfacConfig>& ifac) {
  return plan(actions, interfaces, ifac, false);
}

std::vector<InterfaceSend> take_interface_sends(std::vector<TransportAction>& actions,
                                                std::span<const InterfaceTarget> interfaces,
                                                const std::map<InterfaceId, ifac::IfacConfig>& ifac) {
  return plan(actions, interfaces, ifac, true);
}

}  // namespace telvane_core::transport
